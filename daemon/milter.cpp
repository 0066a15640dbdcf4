/*
 * Takes MTA connections and turns them into milter sessions. Applying the configuration opens the
 * listening endpoints; an accepted socket then moves into the client pool under a random
 * identifier, with this object as its driver factory. For a message, make_driver wraps the
 * configured Lua hook and builds a policy driver over it. Drivers report to one shared collector,
 * which files the counts under the milter front end.
 */
#include "daemon/milter.hpp"

#include "clients/cantod/cantod.hpp"
#include "daemon/appstat_reporter.hpp"
#include "daemon/connection_caps.hpp"
#include "daemon/util/endpoints.hpp"
#include "daemon/quorad/tie.hpp"
#include "filters/milter/ipc.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "lua/names.hpp"
#include "lua/zx/state.hpp"
#include "policy/milter/driver.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include <lua.hpp>

namespace ks::service {

using zx::util::log_level_t;

void milter_stat_collector_t::count_request()
{
    reporter_->count_in(fe_milter);
}
void milter_stat_collector_t::count_passed()
{
    reporter_->count_passed(fe_milter);
}
void milter_stat_collector_t::count_rejected(const std::string& reason)
{
    reporter_->count_rejected(fe_milter, block_category(reason));
}
void milter_stat_collector_t::count_repacked(const std::string& reason)
{
    reporter_->count_repacked(fe_milter, block_category(reason));
}
void milter_stat_collector_t::count_error()
{
    reporter_->count_error(fe_milter);
}

namespace {

// Levels grow with importance: a message passes when its level is at or above the configured one.
bool logs(log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

}  // namespace

milter_t::milter_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state,
                   ks::quorad::tie_t& tie, appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod)
    : hook_entrance_t(io, config, lua_state, tie, cantod),
      acceptor_(io, this, {}),
      stat_collector_(std::make_unique<milter_stat_collector_t>(appstat))
{
    pool_.connected.connect([this] { client_connected(); });
    pool_.disconnected.connect([this] { client_disconnected(); });
    // The acceptor gave the socket away in on_accept, so this slot is how it learns that a
    // connection has ended, which the connection cap depends on.
    pool_.disconnected.connect([this] { acceptor_.connection_closed(); });
}

milter_t::~milter_t() = default;

void milter_t::apply()
{
    // Parsed before anything changes, so a bad setting throws while the old flags and listeners
    // still stand.
    const auto endpoints = util::make_endpoints(config_.milter_socket(), "milter_socket");
    ks::milter::ipc_t::debug_ipc = config_.milter_debug_ipc();
    ks::milter::ipc_t::trace_content = config_.milter_trace_content();
    util::open_endpoints(acceptor_, endpoints, "milter_socket");
    acceptor_.set_connection_cap(connection_cap(entrance_t::milter), ks::util::stream_acceptor_t::over_cap_t::wait,
                                 "Milter");
    util::log_endpoints(log_level_t::notice, "Milter: Listening at ", endpoints);
    boost::filesystem::path spool(config_.spool_dir());
    if (spool != spool_dir_)
        spool_dir_ = spool;
    // Reached only when nothing above threw; the empty pointer reports a good state.
    state_signal(std::exception_ptr());
}

void milter_t::on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                         const ks::util::stream_acceptor_t::endpoint_t& peer)
{
    // Each % becomes a random hex digit, giving for example 3f9a-07c2-b1e4.
    const std::string id = boost::filesystem::unique_path("%%%%-%%%%-%%%%").string();
    if (logs(log_level_t::info))
        zx::util::log(log_level_t::info, "Milter client " + id + ": Accepted (" + util::endpoint_text(peer) + ")");
    pool_.emplace(util::make_stream_socket(std::move(socket)), static_cast<driver_factory_t&>(*this), id);
}

std::unique_ptr<ks::milter::client_t::driver_t> milter_t::make_driver(const std::string& id, std::uint32_t actions)
{
    // The configured milter_hook behind the wrapper that adds the modifier's
    // changes to its result. The wrapper only captures the hook: a missing
    // hook fails later, inside the driver, as a hook error (TEMPFAIL).
    // lua_t::apply (daemon/lua.cpp) stores the hook under this key.
    const int top = lua_gettop(lua_state_);
    zx::lua::registry_get(lua_state_, ks::lua::names::make_modifications_wrapper);
    zx::lua::registry_get(lua_state_, ks::lua::names::milter_hook_function);
    // The call takes the wrapper and its one argument, the hook, and leaves one result: with top
    // at 3, the stack grows to 5, then shrinks to 4.
    if (lua_pcall(lua_state_, 1, 1, 0) != LUA_OK) {
        const std::string text = zx::lua::error_text(lua_state_);
        // Drops the error value, already copied into text, so that failed calls don't pile up on
        // the Lua stack.
        lua_settop(lua_state_, top);
        throw std::runtime_error("milter_hook wrapper: " + text);
    }
    // The driver takes the wrapped hook from the top of the stack.
    return std::make_unique<ks::lua::milter::driver_t>(io_, lua_state_, *stat_collector_, *this, *this, spool_dir_, id,
                                                       actions);
}

}  // namespace ks::service
