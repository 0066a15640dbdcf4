/*
 * Runs two listeners, one for each rspamd protocol, that share one hook and one statistics
 * collector. An accepted socket goes from the acceptor through its delegate into the client pool
 * of that protocol, and the session there calls make_driver on this object when it needs a verdict
 * from the Lua hook. The pools report clients coming and going both to the entrance and to the
 * acceptor that admitted them. Nothing is opened until apply has run.
 */
#include "daemon/rspamd.hpp"

#include "clients/cantod/cantod.hpp"
#include "daemon/appstat_reporter.hpp"
#include "daemon/connection_caps.hpp"
#include "daemon/util/endpoints.hpp"
#include "daemon/quorad/tie.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "lua/names.hpp"
#include "lua/zx/state.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include <lua.hpp>

namespace ks::service {

using zx::util::log_level_t;

template <typename Session>
void rspamd_t::acceptor_delegate_t<Session>::on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                                                       const ks::util::stream_acceptor_t::endpoint_t& peer)
{
    // Each percent sign becomes a random hexadecimal digit, giving an id of the form
    // 3f0a-91bc-7d2e. The log line and the session share it, so the two can be matched.
    const std::string id = boost::filesystem::unique_path("%%%%-%%%%-%%%%").string();
    if (zx::util::get_log_level() <= log_level_t::info)
        zx::util::log(log_level_t::info, log_prefix_ + id + ": Accepted (" + util::endpoint_text(peer) + ")");
    // The cast passes the session the factory interface only, so a session type need not know
    // rspamd_t.
    pool_->emplace(util::make_stream_socket(std::move(socket)), static_cast<ks::rspamd::driver_factory_t&>(*owner_),
                   owner_->spool_dir_, id);
}

rspamd_t::rspamd_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state,
                   ks::quorad::tie_t& tie, appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod)
    : hook_entrance_t(io, config, lua_state, tie, cantod),
      http_delegate_(this, &http_pool_, "Rspamd client "),
      http_acceptor_(io, &http_delegate_, {}),
      legacy_delegate_(this, &legacy_pool_, "Rspamd legacy client "),
      legacy_acceptor_(io, &legacy_delegate_, {}),
      stat_collector_(std::make_unique<request_stat_collector_t>(appstat, fe_rspamd))
{
    http_pool_.connected.connect([this] { client_connected(); });
    http_pool_.disconnected.connect([this] { client_disconnected(); });
    legacy_pool_.connected.connect([this] { client_connected(); });
    legacy_pool_.disconnected.connect([this] { client_disconnected(); });
    // Each acceptor counts against its own cap and must hear of the clients that leave its own
    // pool; without this, a listener waiting at its cap would not learn that a place is free.
    http_pool_.disconnected.connect([this] { http_acceptor_.connection_closed(); });
    legacy_pool_.disconnected.connect([this] { legacy_acceptor_.connection_closed(); });
}

rspamd_t::~rspamd_t() = default;

void rspamd_t::apply()
{
    // Both sets are built before either listener changes, so a bad address
    // leaves the entrance as it was.
    const auto http_endpoints = util::make_endpoints(config_.rspamd_http_socket(), "rspamd_http_socket");
    const auto legacy_endpoints = util::make_endpoints(config_.rspamd_socket(), "rspamd_socket");
    // The debug switch is a static of each client class, so it holds for the class as a whole and
    // not for one connection.
    ks::rspamd::client_t::debug = config_.rspamd_debug_ipc();
    ks::rspamd::legacy_client_t::debug = config_.rspamd_debug_ipc();
    util::open_endpoints(http_acceptor_, http_endpoints, "rspamd_http_socket");
    http_acceptor_.set_connection_cap(connection_cap(entrance_t::rspamd_http),
                                      ks::util::stream_acceptor_t::over_cap_t::wait, "Rspamd");
    util::log_endpoints(log_level_t::notice, "Rspamd: Listening at ", http_endpoints);
    util::open_endpoints(legacy_acceptor_, legacy_endpoints, "rspamd_socket");
    legacy_acceptor_.set_connection_cap(connection_cap(entrance_t::rspamd_legacy),
                                        ks::util::stream_acceptor_t::over_cap_t::wait, "Rspamd legacy");
    util::log_endpoints(log_level_t::notice, "Rspamd legacy: Listening at ", legacy_endpoints);
    boost::filesystem::path spool(config_.spool_dir());
    // on_accept reads spool_dir_ for each connection, so a changed directory applies to clients
    // accepted from now on.
    if (spool != spool_dir_)
        spool_dir_ = spool;
    // The empty exception_ptr stands for success; this point is reached only if no step above has
    // thrown.
    state_signal(std::exception_ptr());
}

std::unique_ptr<ks::rspamd::driver_t> rspamd_t::make_driver(ks::rspamd::request_t request,
                                                            const std::string& log_prefix, const std::string& id)
{
    // The hook is fetched anew for each request, before the driver is built on the same Lua state.
    // It is not among the driver's arguments, so keep these two steps together and in this order.
    zx::lua::registry_get(lua_state_, ks::lua::names::rspamd_hook_function);
    return std::make_unique<ks::lua::rspamd::driver_t>(io_, lua_state_, *stat_collector_, *this, *this,
                                                       std::move(request), log_prefix, id);
}

}  // namespace ks::service
