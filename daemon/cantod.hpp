// The statistics daemon's service: owns the cantod client, gives it its
// links (asking quorad for the socket path each time) and switches event
// sending on or off as quorad's state notifications list the statistics
// daemon among the installed components.
#pragma once

#include "clients/cantod/cantod.hpp"
#include "daemon/service.hpp"
#include "daemon/quorad/tie.hpp"

#include "foundation/callback_wrapper.hpp"
#include "lua/mail_event_sender.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace ks::service {

// A link request (quorad's answer and the connect together) that has not
// completed within this time fails, so the client never waits for ever.
inline constexpr std::chrono::milliseconds cantod_link_timeout{10000};

class cantod_t final : public ks::util::service_t,
                       public ks::cantod::cantod_t::link_provider_t,
                       public ks::lua::kestrad::mail_event_sender_t,
                       private ks::util::callback_wrapper_t {
public:
    cantod_t(boost::asio::io_context& io, ks::quorad::tie_t& tie);
    ~cantod_t() override;

    void get_cantod_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override;

    ks::cantod::cantod_t& client() { return client_; }

    // What the entrances see of the client: the switch, then the event.
    bool mail_events_enabled() override { return client_.is_enabled(); }
    void send_mail_event(const ca::MailEvent& event) override { client_.send_event(event); }

    // For tests; the daemon keeps the default.
    void set_link_timeout(std::chrono::milliseconds timeout) { link_timeout_ = timeout; }

private:
    struct link_request_t;

    void on_appinfo(const ks::quorad::tie_t::appinfo_list_t& records);

    boost::asio::io_context& io_;
    ks::quorad::tie_t& tie_;
    ks::cantod::cantod_t client_;
    std::chrono::milliseconds link_timeout_ = cantod_link_timeout;
    // Requests in flight, so that their timers go with the service and do
    // not keep the event loop busy after stop.
    std::vector<std::weak_ptr<link_request_t>> requests_;
    // Disconnected with the service, so a tie that outlives it (tests, a
    // late notification at stop) never calls into a destroyed object.
    boost::signals2::scoped_connection appinfo_connection_;
};

}  // namespace ks::service
