/*
 * Accepts spamd connections on the configured sockets and runs each as a client in a pool. The
 * constructor only wires the pool's signals; apply opens the sockets, so it has to run before
 * on_accept can be reached. A client then comes back to this object, its driver factory, for a
 * process driver or a report driver, and the report driver sends its counts through the collector
 * to the statistics reporter.
 */
#include "daemon/spamd.hpp"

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

void request_stat_collector_t::count_request()
{
    reporter_->count_in(static_cast<front_end_t>(front_end_));
}
void request_stat_collector_t::count_passed()
{
    reporter_->count_passed(static_cast<front_end_t>(front_end_));
}
// The reason is reduced to its block category first, so rejections are counted by category and not
// by their text.
void request_stat_collector_t::count_rejected(const std::string& reason)
{
    reporter_->count_rejected(static_cast<front_end_t>(front_end_), block_category(reason));
}
void request_stat_collector_t::count_error()
{
    reporter_->count_error(static_cast<front_end_t>(front_end_));
}

spamd_t::spamd_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state,
                 ks::quorad::tie_t& tie, appstat_reporter_t& appstat, ks::cantod::cantod_t& cantod)
    : hook_entrance_t(io, config, lua_state, tie, cantod),
      acceptor_(io, this, {}),
      stat_collector_(std::make_unique<request_stat_collector_t>(appstat, fe_spamd))
{
    pool_.connected.connect([this] { client_connected(); });
    pool_.disconnected.connect([this] { client_disconnected(); });
    // Gives the ended client's place under the connection cap back to the acceptor; without it the
    // places would run out and new connections would be left waiting.
    pool_.disconnected.connect([this] { acceptor_.connection_closed(); });
}

spamd_t::~spamd_t() = default;

void spamd_t::apply()
{
    const auto endpoints = util::make_endpoints(config_.spamd_socket(), "spamd_socket");
    // A static flag: a change reaches the clients already running as well as new ones.
    ks::spamd::client_t::debug = config_.spamd_debug_ipc();
    util::open_endpoints(acceptor_, endpoints, "spamd_socket");
    acceptor_.set_connection_cap(connection_cap(entrance_t::spamd), ks::util::stream_acceptor_t::over_cap_t::wait,
                                 "Spamd");
    util::log_endpoints(log_level_t::notice, "Spamd: Listening at ", endpoints);
    boost::filesystem::path spool(config_.spool_dir());
    if (spool != spool_dir_)
        spool_dir_ = spool;
    // Reached only when no step above threw, so the empty exception pointer reports an entrance in
    // order.
    state_signal(std::exception_ptr());
}

void spamd_t::on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                        const ks::util::stream_acceptor_t::endpoint_t& peer)
{
    // Twelve random hex digits, such as 3f9a-01bc-77de; unique_path creates no file, and the id
    // here ties log lines to a client.
    const std::string id = boost::filesystem::unique_path("%%%%-%%%%-%%%%").string();
    if (zx::util::get_log_level() <= log_level_t::info)
        zx::util::log(log_level_t::info, "Spamd client " + id + ": Accepted (" + util::endpoint_text(peer) + ")");
    pool_.emplace(util::make_stream_socket(std::move(socket)), static_cast<ks::spamd::driver_factory_t&>(*this),
                  spool_dir_, id);
}

// This driver gets neither the Lua state nor the statistics collector, and the id goes unused.
std::unique_ptr<ks::spamd::process_driver_t> spamd_t::make_process_driver(ks::spamd::request_t request,
                                                                          const std::string&)
{
    return std::make_unique<ks::lua::spamd::process_driver_t>(io_, std::move(request));
}

std::unique_ptr<ks::spamd::report_driver_t> spamd_t::make_report_driver(ks::spamd::request_t request,
                                                                        const std::string& id)
{
    // The driver takes the hook from the top of the stack; a missing hook
    // (nil) fails inside the driver as a hook error.
    zx::lua::registry_get(lua_state_, ks::lua::names::spamd_report_hook_function);
    // Nothing may push to or pop from the Lua stack between the lookup above and this
    // construction, or the driver would take the wrong value as its hook.
    return std::make_unique<ks::lua::spamd::report_driver_t>(io_, lua_state_, *stat_collector_, *this, *this,
                                                             std::move(request), id);
}

}  // namespace ks::service
