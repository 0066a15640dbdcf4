// The milter entrance: listens on milter_socket, gives every MTA connection
// an identifier and a milter session in the client pool, and supplies each
// message of a session with its policy driver. Nothing is queued or relayed:
// the verdict goes back to the MTA on the same connection.
#pragma once

#include "daemon/hook_entrance.hpp"
#include "filters/milter/client.hpp"
#include "foundation/client_pool.hpp"
#include "foundation/stream_acceptor.hpp"
#include "policy/milter/driver.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace ks::service {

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

class milter_t final : public hook_entrance_t<ks::lua::milter::driver_t::incident_sender_t>,
                       public ks::util::stream_acceptor_t::delegate_t,
                       public ks::milter::client_t::driver_factory_t {
public:
    // Nothing listens before the first apply.
    milter_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state, ks::quorad::tie_t& tie,
             appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod);
    // Open sessions go with the pool, without a disconnected signal.
    ~milter_t() override;

    void apply() override;

    // stream_acceptor_t::delegate_t
    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    // client_t::driver_factory_t: the policy driver of one message, over
    // the configured milter_hook; throws when the hook cannot be wrapped.
    std::unique_ptr<ks::milter::client_t::driver_t> make_driver(const std::string& id, std::uint32_t actions) override;

    std::size_t client_count() const noexcept { return pool_.size(); }
    milter_stat_collector_t& stat_collector() noexcept { return *stat_collector_; }

private:
    ks::util::stream_acceptor_t acceptor_;
    ks::util::client_pool_t<ks::milter::client_t> pool_;
    std::unique_ptr<milter_stat_collector_t> stat_collector_;
};

}  // namespace ks::service
