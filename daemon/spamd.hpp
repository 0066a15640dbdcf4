// The spamd entrance: listens on spamd_socket, gives every connection an
// identifier and a spamd session in the client pool, and supplies the
// sessions with their drivers (the report driver over spamd_report_hook, the
// process driver that runs no hook). Each request is answered on its own
// connection; nothing is queued.
#pragma once

#include "daemon/hook_entrance.hpp"
#include "filters/spamd/client.hpp"
#include "foundation/client_pool.hpp"
#include "foundation/stream_acceptor.hpp"
#include "policy/spamd/driver.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace ks::service {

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

class spamd_t final : public hook_entrance_t<ks::lua::policy::incident_sender_t>,
                      public ks::util::stream_acceptor_t::delegate_t,
                      public ks::spamd::driver_factory_t {
public:
    // Nothing listens before the first apply.
    spamd_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state, ks::quorad::tie_t& tie,
            appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod);
    // Open sessions go with the pool, without a disconnected signal.
    ~spamd_t() override;

    void apply() override;

    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    std::unique_ptr<ks::spamd::process_driver_t> make_process_driver(ks::spamd::request_t request,
                                                                     const std::string& id) override;
    std::unique_ptr<ks::spamd::report_driver_t> make_report_driver(ks::spamd::request_t request,
                                                                   const std::string& id) override;

    std::size_t client_count() const noexcept { return pool_.size(); }

private:
    ks::util::stream_acceptor_t acceptor_;
    ks::util::client_pool_t<ks::spamd::client_t> pool_;
    std::unique_ptr<request_stat_collector_t> stat_collector_;
};

}  // namespace ks::service
