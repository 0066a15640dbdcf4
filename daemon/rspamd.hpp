// The rspamd entrances: the HTTP protocol on rspamd_http_socket and the older
// text protocol on rspamd_socket, each with its listeners and client pool,
// both supplied with the policy driver over rspamd_hook.
#pragma once

#include "daemon/hook_entrance.hpp"
#include "daemon/spamd.hpp"
#include "filters/rspamd/client.hpp"
#include "filters/rspamd/legacy_client.hpp"
#include "foundation/client_pool.hpp"
#include "foundation/stream_acceptor.hpp"
#include "policy/rspamd/driver.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace ks::service {

// Plays two parts: the entrance that is configured through apply, and the factory from which the
// sessions of both protocols obtain their drivers. Sessions keep using this object after they are
// accepted, so it has to outlast them.
class rspamd_t final : public hook_entrance_t<ks::lua::policy::incident_sender_t>,
                       public ks::rspamd::driver_factory_t {
public:
    rspamd_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state, ks::quorad::tie_t& tie,
             appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod);
    ~rspamd_t() override;

    void apply() override;

    std::unique_ptr<ks::rspamd::driver_t> make_driver(ks::rspamd::request_t request, const std::string& log_prefix,
                                                      const std::string& id) override;

    // Adds up both protocols, whereas the connection caps are set for each listener separately.
    std::size_t client_count() const noexcept { return http_pool_.size() + legacy_pool_.size(); }

private:
    // One accept path for both session types. They differ only in pool and log prefix, so a
    // session type must be constructible from the same four arguments: stream, driver factory,
    // spool directory and id.
    template <typename Session>
    class acceptor_delegate_t final : public ks::util::stream_acceptor_t::delegate_t {
    public:
        acceptor_delegate_t(rspamd_t* owner, ks::util::client_pool_t<Session>* pool, std::string log_prefix)
            : owner_(owner), pool_(pool), log_prefix_(std::move(log_prefix))
        {}
        void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                       const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    private:
        rspamd_t* owner_;
        ks::util::client_pool_t<Session>* pool_;
        std::string log_prefix_;
    };

    // Pool, delegate and acceptor are declared in the order in which they refer to each other: the
    // delegate points to the pool, the acceptor to the delegate. Destruction runs in reverse, so
    // an acceptor is gone before the delegate and pool it feeds.
    ks::util::client_pool_t<ks::rspamd::client_t> http_pool_;
    acceptor_delegate_t<ks::rspamd::client_t> http_delegate_;
    ks::util::stream_acceptor_t http_acceptor_;
    ks::util::client_pool_t<ks::rspamd::legacy_client_t> legacy_pool_;
    acceptor_delegate_t<ks::rspamd::legacy_client_t> legacy_delegate_;
    ks::util::stream_acceptor_t legacy_acceptor_;
    std::unique_ptr<request_stat_collector_t> stat_collector_;
};

}  // namespace ks::service
