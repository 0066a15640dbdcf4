// The spamd entrance: listens on spamd_socket, gives every connection an
// identifier and a spamd session in the client pool, and supplies the
// sessions with their drivers (the report driver over spamd_report_hook, the
// process driver that runs no hook). Each request is answered on its own
// connection; nothing is queued.
#pragma once

#include "daemon/appinfo_reporter.hpp"
#include "foundation/client_pool.hpp"
#include "daemon/service.hpp"
#include "filters/spamd/client.hpp"
#include "foundation/stream_acceptor.hpp"
#include "policy/spamd/driver.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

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

// Counts the runs of a request driver for one front end (spamd 2, rspamd 3).
class request_stat_collector_t final : public ks::lua::policy::request_stats_t {
public:
    request_stat_collector_t(appstat_reporter_t& reporter, int front_end) : reporter_(&reporter), front_end_(front_end)
    {}

    void count_request() override;
    void count_passed() override;
    // The reason ("threat", "url", "spam", else other) picks the category.
    void count_rejected(const std::string& reason) override;
    void count_error() override;

private:
    appstat_reporter_t* reporter_;
    int front_end_;
};

class spamd_t final : public ks::util::service_t,
                      public ks::util::stream_acceptor_t::delegate_t,
                      public ks::spamd::driver_factory_t,
                      public ks::lua::policy::incident_sender_t,
                      public ks::lua::kestrad::mail_event_sender_t {
public:
    // Nothing listens before the first apply.
    spamd_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state, ks::quorad::tie_t& tie,
            appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod);
    spamd_t(const spamd_t&) = delete;
    spamd_t& operator=(const spamd_t&) = delete;
    // Open sessions go with the pool, without a disconnected signal.
    ~spamd_t() override;

    void apply() override;

    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    std::unique_ptr<ks::spamd::process_driver_t> make_process_driver(ks::spamd::request_t request,
                                                                     const std::string& id) override;
    std::unique_ptr<ks::spamd::report_driver_t> make_report_driver(ks::spamd::request_t request,
                                                                   const std::string& id) override;

    void send_incident(const zx::NetIncident& incident) override;
    bool mail_events_enabled() override;
    void send_mail_event(const ca::MailEvent& event) override;

    std::size_t client_count() const noexcept { return pool_.size(); }
    const boost::filesystem::path& spool_dir() const noexcept { return spool_dir_; }

    // Fired at the end of every apply; empty when the entrance is in order.
    state_signal_t state_signal;
    boost::signals2::signal<void()> client_connected;
    boost::signals2::signal<void()> client_disconnected;

private:
    boost::asio::io_context& io_;
    const zx::KestradConfig& config_;
    boost::filesystem::path spool_dir_;
    lua_State* lua_state_;
    ks::quorad::tie_t& tie_;
    ks::cantod::cantod_t& cantod_;
    ks::util::stream_acceptor_t acceptor_;
    ks::util::client_pool_t<ks::spamd::client_t> pool_;
    std::unique_ptr<request_stat_collector_t> stat_collector_;
};

}  // namespace ks::service
