// What the milter, spamd and rspamd entrances have alike: the configuration,
// Lua state and spool directory their sessions and drivers use, the
// incidents to quorad and statistics events to cantod their drivers send,
// and the signals the appinfo reporter and the client counter watch. Each
// entrance keeps its listeners, pools and driver factory.
#pragma once

#include "daemon/appinfo_reporter.hpp"
#include "daemon/service.hpp"
#include "lua/mail_event_sender.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

struct lua_State;

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
class NetIncident;
}  // namespace zx
namespace ks::quorad {
class tie_t;
}
namespace ks::cantod {
class cantod_t;
}

namespace ks::service {

class appstat_reporter_t;

// IncidentSender: the incident interface of the entrance's drivers.
template <class IncidentSender>
class hook_entrance_t : public ks::util::service_t,
                        public IncidentSender,
                        public ks::lua::kestrad::mail_event_sender_t {
public:
    hook_entrance_t(const hook_entrance_t&) = delete;
    hook_entrance_t& operator=(const hook_entrance_t&) = delete;

    // For the drivers: an incident to quorad; whether the statistics daemon
    // wants mail events now, and one event to it.
    void send_incident(const zx::NetIncident& incident) override;
    bool mail_events_enabled() override;
    void send_mail_event(const ca::MailEvent& event) override;

    const boost::filesystem::path& spool_dir() const noexcept { return spool_dir_; }

    // Fired at the end of every apply; empty when the entrance is in order.
    state_signal_t state_signal;
    // Forwarded from the pools; the client counter watches them.
    boost::signals2::signal<void()> client_connected;
    boost::signals2::signal<void()> client_disconnected;

protected:
    hook_entrance_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state,
                    ks::quorad::tie_t& tie, ks::cantod::cantod_t& cantod);
    ~hook_entrance_t() override = default;

    boost::asio::io_context& io_;
    const zx::KestradConfig& config_;
    boost::filesystem::path spool_dir_;
    lua_State* lua_state_;
    ks::quorad::tie_t& tie_;
    ks::cantod::cantod_t& cantod_;
};

}  // namespace ks::service
