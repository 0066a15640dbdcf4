/*
 * Connects to a UNIX socket asynchronously and reports a socket or an exception through one
 * callback. connect_sibling asks the tie for the path and passes it to connect_local, which races
 * the connect against a timer. Both handlers share one attempt, which keeps the socket, the timer
 * and the callback alive until the last of them has run. Failures found before the connect starts
 * are posted to the io_context, so the callback does not run inside the call that found them. A
 * separate query searches application records for the statistics daemon.
 */
#include "daemon/util/sibling_link.hpp"

#include "application.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <sys/un.h>

#include <cerrno>
#include <memory>

namespace ks::service::util {

namespace {

using local_socket_t = boost::asio::local::stream_protocol::socket;

// One connect attempt: whichever of the connect and the timer completes first
// decides; the other finds `done` set.
struct attempt_t {
    attempt_t(boost::asio::io_context& io, std::string path, sibling_callback_t callback)
        : socket(io), timer(io), path(std::move(path)), callback(std::move(callback))
    {}

    void finish(const boost::system::error_code& ec)
    {
        if (done)
            return;
        // Set before the cancel and the callback: a timer handler already queued with success can
        // no longer be cancelled, and this flag makes its call to finish return at once.
        done = true;
        timer.cancel();
        if (ec) {
            boost::system::error_code ignored;
            // Closing ends a connect still pending after a timeout. Its handler then runs with an
            // abort error and stops at the flag.
            socket.close(ignored);
            callback(std::make_exception_ptr(boost::system::system_error(ec, "Cannot connect to " + path)),
                     std::nullopt);
        } else {
            // A null exception means success. The socket leaves the attempt here, so handlers that
            // run later must not use it.
            callback({}, std::move(socket));
        }
    }

    local_socket_t socket;
    boost::asio::steady_timer timer;
    std::string path;
    sibling_callback_t callback;
    // A plain flag without locking: the handlers of one attempt must not run concurrently.
    bool done = false;
};

}  // namespace

void connect_local(boost::asio::io_context& io, const std::string& path, sibling_callback_t callback,
                   std::chrono::milliseconds timeout)
{
    auto attempt = std::make_shared<attempt_t>(io, path, std::move(callback));
    // The equal case is refused too, since the terminating NUL needs a byte: where sun_path has
    // 108 bytes, 107 is the longest path.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        // Reported to the client like any other connect failure, not thrown.
        boost::asio::post(io, [attempt] {
            attempt->finish(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
        });
        return;
    }
    boost::system::error_code ec;
    // Opened before the timer is armed, so a failure here leaves no other handler pending.
    attempt->socket.open(boost::asio::local::stream_protocol(), ec);
    if (ec) {
        boost::asio::post(io, [attempt, ec] { attempt->finish(ec); });
        return;
    }
    attempt->timer.expires_after(timeout);
    attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
        // The cancel in finish also completes this wait, with an error, and that must not count as
        // a timeout.
        if (!ec)
            attempt->finish(boost::asio::error::timed_out);
    });
    attempt->socket.async_connect(boost::asio::local::stream_protocol::endpoint(path),
                                  [attempt](boost::system::error_code ec) {
                                      // A UNIX connect refused for a full accept queue (EAGAIN) leaves the
                                      // socket unconnected yet writable, which the library takes for
                                      // success: only a peer address proves the connection.
                                      if (!ec && !attempt->done) {
                                          // Not reached once the attempt is done, because the
                                          // socket has then been closed or given away.
                                          boost::system::error_code peer_ec;
                                          attempt->socket.remote_endpoint(peer_ec);
                                          if (peer_ec)
                                              ec = boost::asio::error::would_block;
                                      }
                                      attempt->finish(ec);
                                  });
}

void connect_sibling(boost::asio::io_context& io, ks::quorad::tie_t& tie, ks::quorad::sibling_t sibling,
                     sibling_callback_t callback, std::chrono::milliseconds timeout)
{
    // io is captured by reference and must outlive the answer. The lambda is mutable so that the
    // callback can be moved on from it.
    tie.get_socket(
        sibling, [&io, callback = std::move(callback), timeout](std::exception_ptr error, std::string path) mutable {
            if (error) {
                // Keep the contract: callbacks never run inside the answer's dispatch.
                boost::asio::post(io, [callback = std::move(callback), error] { callback(error, std::nullopt); });
                return;
            }
            // The attempt copies the path, so this local string may go as soon as the call
            // returns.
            connect_local(io, path, std::move(callback), timeout);
        });
}

// The first record that carries root_info decides, and later ones are not read: if it lacks
// APP_CANTOD, the result is false even when a later record lists it. No such record at all gives
// nullopt, which means unknown rather than absent.
std::optional<bool> statistics_daemon_listed(const ks::quorad::tie_t::appinfo_list_t& records)
{
    for (const auto& record : records) {
        if (!record.HasExtension(zx::root_info))
            continue;
        for (const auto& installed : record.GetExtension(zx::root_info).installed_app())
            if (installed.app() == zx::APP_CANTOD)
                return true;
        return false;
    }
    return std::nullopt;
}

}  // namespace ks::service::util
