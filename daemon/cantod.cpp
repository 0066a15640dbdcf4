/*
 * Answers the client's link requests by racing a connect to the sibling daemon against a timer on
 * the same event loop. The two handlers share ownership of the request while the service keeps
 * only weak pointers, so a request goes once both handlers have let go of it. Separately, the
 * component lists signalled by the tie switch the client on or off.
 */
#include "daemon/cantod.hpp"

#include "daemon/util/sibling_link.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

namespace ks::service {

using link_callback_t = std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)>;

// One link request: whichever of the outcome and the time limit comes first
// answers the client; the other finds `done` set.
struct cantod_t::link_request_t {
    link_request_t(boost::asio::io_context& io, link_callback_t callback) : timer(io), callback(std::move(callback)) {}

    void finish(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket)
    {
        if (done)
            return;
        done = true;
        timer.cancel();
        // Moved out after done is set, so the callback runs once even if it leads back here, and
        // its captures go when the call returns.
        auto call = std::move(callback);
        call(std::move(error), std::move(socket));
    }

    boost::asio::steady_timer timer;
    link_callback_t callback;
    bool done = false;
};

cantod_t::cantod_t(boost::asio::io_context& io, ks::quorad::tie_t& tie)
    : io_(io),
      tie_(tie),
      client_(io, this),
      appinfo_connection_(tie.appinfo_signal.connect([this](const auto& records) { on_appinfo(records); }))
{}

cantod_t::~cantod_t()
{
    // A wait that has just expired may already be queued when it is cancelled; done keeps it from
    // calling the client, whose callback is dropped unanswered.
    for (const auto& weak : requests_)
        if (auto request = weak.lock()) {
            request->done = true;
            request->timer.cancel();
        }
}

void cantod_t::get_cantod_link(link_callback_t callback)
{
    auto request = std::make_shared<link_request_t>(io_, std::move(callback));
    std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
    requests_.push_back(request);
    request->timer.expires_after(link_timeout_);
    request->timer.async_wait([request](const boost::system::error_code& ec) {
        // A cancelled wait arrives with an error code and only releases the request.
        if (!ec)
            request->finish(std::make_exception_ptr(boost::system::system_error(
                                boost::asio::error::timed_out, "No link to CantoD within the time limit")),
                            nullptr);
    });
    util::connect_sibling(
        io_, tie_, ks::quorad::sibling_t::cantod,
        wrap([request](std::exception_ptr error, std::optional<boost::asio::local::stream_protocol::socket> socket) {
            if (error || !socket)
                return request->finish(error, nullptr);
            request->finish(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(*socket)));
        }));
}

void cantod_t::on_appinfo(const ks::quorad::tie_t::appinfo_list_t& records)
{
    // An empty answer leaves the switch as it was; only a definite yes or no sets it.
    if (const auto listed = util::statistics_daemon_listed(records))
        client_.set_enabled(*listed);
}

}  // namespace ks::service
