/*
 * Turns each connect request into a single completion, for TCP addresses and for UNIX-domain
 * paths. The connector only picks the protocol and adapts the result; each attempt is a shared
 * operation that owns its socket and timer and lives as long as a handler holds it. TCP races
 * Asio's connect against the timer, while a UNIX-domain connect is called directly and repeated
 * until a deadline. Both paths end in finish, which hands over the socket, open on success and
 * closed on failure.
 */
#include "foundation/stream_connector.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <sstream>

namespace ks::util {

std::string to_string(const stream_endpoint_t& endpoint)
{
    // The pointer form of get yields null for the other alternative, so a null here means a
    // UNIX-domain endpoint and the reference form below cannot throw.
    if (const auto* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&endpoint)) {
        std::ostringstream out;
        out << *tcp;  // brackets around IPv6 addresses
        return out.str();
    }
    return boost::get<boost::asio::local::stream_protocol::endpoint>(endpoint).path();
}

namespace {

// Pause between attempts on a UNIX-domain listener whose backlog is full.
constexpr std::chrono::milliseconds local_retry_interval{20};

// Wraps the code in a system_error, so a receiver that rethrows can still compare code() with,
// say, timed_out.
std::exception_ptr connect_error(const boost::system::error_code& ec)
{
    return std::make_exception_ptr(boost::system::system_error(ec));
}

// One connect under its timer. Both handlers hold the operation; the connect
// handler alone reports, so the completion runs exactly once.
template <typename Protocol, typename Done>
struct connect_op_t : std::enable_shared_from_this<connect_op_t<Protocol, Done>> {
    using socket_t = typename Protocol::socket;

    connect_op_t(boost::asio::io_context& loop, Done done) : socket(loop), timer(loop), done(std::move(done)) {}

    void start(const typename Protocol::endpoint& endpoint, std::chrono::milliseconds limit)
    {
        boost::system::error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            // Posted because start still runs inside the caller's async_connect; calling finish
            // directly would run the completion on the caller's stack.
            boost::asio::post(socket.get_executor(), [self = this->shared_from_this(), ec] { self->finish(ec); });
            return;
        }
        if constexpr (std::is_same_v<Protocol, boost::asio::local::stream_protocol>) {
            // Fixed once here, so that all retries share one limit instead of each starting a new
            // one.
            deadline = std::chrono::steady_clock::now() + limit;
            try_local(endpoint);
            return;
        }
        timer.expires_after(limit);
        timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (ec)
                return;  // cancelled: the connect has finished
            // Set before the close: closing aborts the pending connect, whose handler then reads
            // this flag and reports timed_out instead of the abort.
            self->timed_out = true;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
        socket.async_connect(endpoint, [self = this->shared_from_this()](boost::system::error_code ec) {
            // Lets the waiting timer handler drop its reference now rather than at the limit. If
            // the timer has already expired and its handler is queued, that handler later closes
            // only the moved-from socket.
            self->timer.cancel();
            // A timer that fired first has closed the socket, whatever the
            // connect reports now.
            if (self->timed_out)
                ec = boost::asio::error::timed_out;
            self->finish(ec);
        });
    }

    // A UNIX-domain connect completes at once or fails with EAGAIN when the
    // listener's backlog is full; it is never left in progress, so waiting
    // for writability (what Asio does) would report a socket that is not
    // connected as connected. Try again shortly instead, until the deadline.
    void try_local(const typename Protocol::endpoint& endpoint)
    {
        // The system call itself: Asio's blocking connect would wait on the
        // same false readiness.
        boost::system::error_code ec;
        // Without this a full backlog would block the whole event loop inside connect. If the
        // switch fails, no connect is tried and the error goes straight to finish.
        socket.non_blocking(true, ec);
        if (!ec) {
            int rc;
            // A signal that interrupts the call says nothing about the listener, so the call is
            // repeated at once, without the pause.
            do
                rc = ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
            while (rc != 0 && errno == EINTR);
            if (rc != 0)
                ec.assign(errno, boost::system::system_category());
        }
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            // Gives up when the next attempt would fall past the deadline, so the failure can come
            // up to one interval early. With a limit of 50 ms, attempts run at about 0, 20 and 40
            // ms; at 40 the next would be at 60, so it times out there. A limit under 20 ms allows
            // a single attempt.
            if (std::chrono::steady_clock::now() + local_retry_interval > deadline) {
                ec = boost::asio::error::timed_out;
            } else {
                timer.expires_after(local_retry_interval);
                // The endpoint is captured by value, since the caller's reference may be gone when
                // the timer fires.
                timer.async_wait([self = this->shared_from_this(), endpoint](const boost::system::error_code&) {
                    self->try_local(endpoint);
                });
                return;
            }
        }
        // Non-blocking mode was needed only for the raw connect. If it cannot be undone, the
        // connect counts as failed and finish closes the socket.
        if (!ec)
            socket.non_blocking(false, ec);
        boost::asio::post(socket.get_executor(), [self = this->shared_from_this(), ec] { self->finish(ec); });
    }

    void finish(boost::system::error_code ec)
    {
        // A TCP connection that refuses the option is reported as a failed connect, not handed
        // over without it.
        if (!ec) {
            if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>)
                socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        }
        if (ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        // The socket is moved out here, so nothing may use it through the operation afterwards.
        done(ec, std::move(socket));
    }

    socket_t socket;
    // For TCP it measures the whole time limit; for UNIX-domain connects, just the pause between
    // two attempts.
    boost::asio::steady_timer timer;
    Done done;
    bool timed_out = false;
    std::chrono::steady_clock::time_point deadline;
};

template <typename Protocol, typename Done>
void start_connect(boost::asio::io_context& loop, const typename Protocol::endpoint& endpoint,
                   std::chrono::milliseconds limit, Done done)
{
    // The operation must be owned by a shared_ptr, as start calls shared_from_this. It keeps no
    // reference to the connector, which may be destroyed while a connect is pending; the loop may
    // not.
    std::make_shared<connect_op_t<Protocol, Done>>(loop, std::move(done))->start(endpoint, limit);
}

}  // namespace

stream_connector_t::stream_connector_t(boost::asio::io_context& loop, std::chrono::milliseconds time_limit)
    : loop_(loop), time_limit_(time_limit)
{}

void stream_connector_t::async_connect(const endpoint_t& endpoint, completion_t completion)
{
    if (const auto* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&endpoint)) {
        start_connect<boost::asio::ip::tcp>(
            loop_, *tcp, time_limit_,
            [completion = std::move(completion)](const boost::system::error_code& ec,
                                                 boost::asio::ip::tcp::socket socket) {
                if (ec)
                    completion(connect_error(ec), nullptr);
                else
                    completion(nullptr, std::make_unique<tcp_stream_socket_t>(std::move(socket)));
            });
        return;
    }
    start_connect<boost::asio::local::stream_protocol>(
        loop_, boost::get<boost::asio::local::stream_protocol::endpoint>(endpoint), time_limit_,
        [completion = std::move(completion)](const boost::system::error_code& ec,
                                             boost::asio::local::stream_protocol::socket socket) {
            if (ec)
                completion(connect_error(ec), nullptr);
            else
                completion(nullptr, std::make_unique<local_stream_socket_t>(std::move(socket)));
        });
}

void stream_connector_t::async_connect_local(const boost::asio::local::stream_protocol::endpoint& endpoint,
                                             local_completion_t completion)
{
    start_connect<boost::asio::local::stream_protocol>(
        loop_, endpoint, time_limit_,
        [completion = std::move(completion)](const boost::system::error_code& ec,
                                             boost::asio::local::stream_protocol::socket socket) {
            // Unlike async_connect, a failure still passes a socket object, already closed, beside
            // the exception.
            completion(ec ? connect_error(ec) : nullptr, std::move(socket));
        });
}

}  // namespace ks::util
