// The milter entrance: listens on milter_socket, gives every MTA connection
// an identifier and a milter session in the client pool, and supplies each
// message of a session with its policy driver. Nothing is queued or relayed:
// the verdict goes back to the MTA on the same connection.
#pragma once

#include "daemon/appinfo_reporter.hpp"
#include "foundation/client_pool.hpp"
#include "daemon/service.hpp"
#include "filters/milter/client.hpp"
#include "foundation/stream_acceptor.hpp"
#include "policy/milter/driver.hpp"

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

// Counts the milter runs of the policy driver (front end 1).
class milter_stat_collector_t final : public ks::lua::milter::driver_t::stat_collector_t {
public:
    explicit milter_stat_collector_t(appstat_reporter_t& reporter) : reporter_(&reporter) {}

    void count_request() override;
    void count_passed() override;
    // The reason ("threat", "url", "spam", else other) picks the category.
    void count_rejected(const std::string& reason) override;
    void count_repacked(const std::string& reason) override;
    void count_error() override;

private:
    appstat_reporter_t* reporter_;
};

class milter_t final : public ks::util::service_t,
                       public ks::util::stream_acceptor_t::delegate_t,
                       public ks::milter::client_t::driver_factory_t,
                       public ks::lua::milter::driver_t::incident_sender_t,
                       public ks::lua::kestrad::mail_event_sender_t {
public:
    // Nothing listens before the first apply.
    milter_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state, ks::quorad::tie_t& tie,
             appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod);
    milter_t(const milter_t&) = delete;
    milter_t& operator=(const milter_t&) = delete;
    // Open sessions go with the pool, without a disconnected signal.
    ~milter_t() override;

    void apply() override;

    // stream_acceptor_t::delegate_t
    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    // client_t::driver_factory_t: the policy driver of one message, over
    // the configured milter_hook; throws when the hook cannot be wrapped.
    std::unique_ptr<ks::milter::client_t::driver_t> make_driver(const std::string& id, std::uint32_t actions) override;

    // For the policy driver: an incident to quorad; whether the statistics
    // daemon wants mail events now, and one event to it.
    void send_incident(const zx::NetIncident& incident) override;
    bool mail_events_enabled() override;
    void send_mail_event(const ca::MailEvent& event) override;

    std::size_t client_count() const noexcept { return pool_.size(); }
    const boost::filesystem::path& spool_dir() const noexcept { return spool_dir_; }
    milter_stat_collector_t& stat_collector() noexcept { return *stat_collector_; }

    // Fired at the end of every apply; empty when the entrance is in order.
    state_signal_t state_signal;
    // Forwarded from the pool; the client counter watches them.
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
    ks::util::client_pool_t<ks::milter::client_t> pool_;
    std::unique_ptr<milter_stat_collector_t> stat_collector_;
};

}  // namespace ks::service
