/*
 * Keeps one Lua state in use across configurations. The constructor opens the libraries and script
 * modules once; apply then refreshes the scan options and module paths and loads the hooks into
 * that same state. Scripts' look-ups and SPF checks come back through lookup and the two check
 * overloads, which forward them to the clients. The destructor closes the state before it releases
 * what scripts may still be using.
 */
#include "daemon/lua.hpp"

#include "clients/selvad/selvad.hpp"
#include "daemon/script_clients.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "auth/spf/checker.hpp"
#include "foundation/zx/error.hpp"
#include "kestrad_config.pb.h"
#include "lua/config.hpp"
#include "lua/names.hpp"
#include "lua/store.hpp"
#include "lua/subprocess.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/regex.hpp"
#include "lua/zx/zarnex.hpp"
#include "policy/milter/context.hpp"
#include "policy/smtp/context.hpp"
#include "ostrav_client_ipc.pb.h"

namespace ks::service {
namespace {

// Without the look-up daemon's client (a runtime built without one, as in
// tests), every look-up fails the way a call without a client must, from the
// event loop.
constexpr char no_lookup_client[] = "No lookup client found";

void fill_scan_options(ov::ScanOptions& options, const zx::KestradConfig& config, bool cure)
{
    // max_size_to_extract is set only when configured, so without Clear a limit of 1000 bytes from
    // the previous configuration would stay in force after the setting was removed.
    options.Clear();
    options.set_cure(cure);
    options.set_scan_timeout_ms(config.scan_timeout());
    options.set_heuristic_analysis(config.heuristic_analysis());
    options.set_packer_max_level(config.packer_max_level());
    options.set_archive_max_level(config.archive_max_level());
    options.set_mail_max_level(config.mail_max_level());
    options.set_container_max_level(config.container_max_level());
    options.set_max_compression_ratio(config.max_compression_ratio());
    options.set_list_clean_items(true);
    options.set_report_component_info(true);
    if (config.has_max_size_to_extract() && config.max_size_to_extract().has_bytes())
        options.set_max_size_to_extract(config.max_size_to_extract().bytes());
}

}  // namespace

lua_t::lua_t(boost::asio::io_context& io, const zx::KestradConfig& config,
             const ks::lua::kestrad::template_strings_t& strings, ks::fork::process_runner_t& runner,
             ks::spf::checker_t& checker, ks::store::store_t& store)
    : io_(io),
      config_(config),
      checker_(checker),
      state_(zx::lua::new_state()),
      scan_options_(std::make_unique<ov::ScanOptions>()),
      cure_options_(std::make_unique<ov::ScanOptions>())
{
    lua_State* state = state_.get();
    luaL_openlibs(state);
    // Has to follow luaL_openlibs, which would otherwise put back the standard functions replaced
    // here.
    streams_.install(state);
    zx::lua::init_state(state);
    zx::lua::open_run_limit(state);
    zx::lua::open_coroutine_make(state);
    zx::lua::zarnex::init(state, io);
    zx::lua::zarnex::open(state);
    // The delegate is this object, not the client: lookup and check read selvad_ at each call, so
    // a client set after construction is picked up without reopening the module.
    zx::lua::lookup::set_delegate(state, *this);
    zx::lua::lookup::open(state);
    zx::lua::regex::open(state);
    ks::lua::kestrad::init(state, &config, &strings);
    ks::lua::kestrad::open_spf(state, this);
    ks::lua::smtp::install_context_metatable(state);
    ks::lua::milter::install_context_metatable(state);
    ks::lua::config::open(state);
    ks::lua::subprocess::set_process_runner(state, runner);
    ks::lua::subprocess::open(state);
    ks::lua::store::set_store(state, store);
    ks::lua::store::open(state);
}

// Left to themselves, the members would go in reverse declaration order, releasing the script
// clients and both option sets while the state's finalisers could still use them.
lua_t::~lua_t()
{
    state_.reset();  // runs every pending finaliser, the scripts' operations included
    script_clients_.reset();
    cure_options_.reset();
    scan_options_.reset();
}

void lua_t::set_script_clients(std::unique_ptr<script_clients_t> clients)
{
    // The state gets the new clients first, because the assignment below destroys any earlier set.
    // Moving the unique_ptr leaves the object at its address.
    clients->lend_to_scripts(state_.get());
    script_clients_ = std::move(clients);
}

// The first exception ends the pass: if the spamd hook fails to load, the milter hook has already
// been loaded and the rspamd and smtp hooks are not attempted. The hook of an entrance without
// sockets is skipped, so its registry key is not touched here.
void lua_t::apply()
{
    // Both sets are rewritten in place, so references handed out earlier by scan_options and
    // cure_options see the new values.
    fill_scan_options(*scan_options_, config_, false);
    fill_scan_options(*cure_options_, config_, true);
    set_package_paths();
    namespace names = ks::lua::names;
    // Each hook is stored under its registry key; the entrances' driver
    // factories read it from there (smtp_t::make_driver in daemon/smtp.cpp,
    // milter_t::make_driver in daemon/milter.cpp).
    if (config_.milter_socket().socket_size() > 0)
        load_hook(config_.milter_hook(), "milter", names::milter_hook_function);
    if (config_.spamd_socket().socket_size() > 0)
        load_hook(config_.spamd_report_hook(), "spamd_report", names::spamd_report_hook_function);
    if (config_.rspamd_http_socket().socket_size() > 0 || config_.rspamd_socket().socket_size() > 0)
        load_hook(config_.rspamd_hook(), "rspamd", names::rspamd_hook_function);
    if (config_.smtp_socket().socket_size() > 0)
        load_hook(config_.smtp_hook(), "smtp", names::smtp_hook_function);
}

void lua_t::set_package_paths()
{
    lua_State* state = state_.get();
    const int type = lua_getglobal(state, "package");
    // Scripts can overwrite this global, so its type is checked before the raw writes. The value
    // is popped before the throw to leave the stack balanced.
    if (type != LUA_TTABLE) {
        lua_pop(state, 1);
        throw std::runtime_error(std::string("Global variable 'package' is not a table but ") +
                                 zx::lua::type_name(type));
    }
    // With key and value pushed, the table sits at -3; lua_rawset pops both, which brings it back
    // to the top for cpath. The raw form bypasses any metamethods on the table.
    lua_pushliteral(state, "path");
    zx::lua::push_string(state, config_.lua_package_path());
    lua_rawset(state, -3);
    lua_pushliteral(state, "cpath");
    zx::lua::push_string(state, config_.lua_package_c_path());
    lua_rawset(state, -3);
    lua_pop(state, 1);
}

void lua_t::load_hook(const zx::LuaChunk& chunk, const char* word, const char* key)
{
    const std::string prefix = std::string("Cannot load ") + word + " hook: ";
    // The failure's own text is fixed and names no setting: say which one.
    if (chunk.chunk_case() == zx::LuaChunk::CHUNK_NOT_SET && zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error,
                      std::string("Lua: the entrance listens but ") + word + "_hook has neither file nor buffer");
    // The handler order matters: boost's system_error derives from std::runtime_error, so the
    // general handler placed first would catch it and lose the code.
    try {
        util::load_chunk(state_.get(), {&chunk, std::string(word) + "_hook", key});
    } catch (const boost::system::system_error& error) {
        // The code survives, so an unreadable file can lead to the restart path.
        throw cf_exception_t(error.code(), prefix + error.what());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(prefix + error.what());
    }
}

void lua_t::lookup(std::string type, std::string tag, zx::lua::lookup::params_t params,
                   std::function<void(std::exception_ptr, std::vector<std::string>)> completion)
{
    if (selvad_)
        return selvad_->lookup(std::move(type), std::move(tag), std::move(params), std::move(completion));
    // Posting keeps the completion from running inside this call, before the caller has returned.
    boost::asio::post(io_, [completion = std::move(completion)] {
        completion(std::make_exception_ptr(std::runtime_error(no_lookup_client)), {});
    });
}

void lua_t::check(std::string type, std::string tag, std::string value, zx::lua::lookup::params_t params,
                  std::function<void(std::exception_ptr, bool)> completion)
{
    if (selvad_)
        return selvad_->check(std::move(type), std::move(tag), std::move(value), std::move(params),
                              std::move(completion));
    boost::asio::post(io_, [completion = std::move(completion)] {
        completion(std::make_exception_ptr(std::runtime_error(no_lookup_client)), false);
    });
}

void lua_t::check(ks::spf::identity_t identity, const boost::asio::ip::address& client, std::string helo,
                  std::string sender, ks::lua::kestrad::spf_checker_t::callback_t completion)
{
    // Needs no fallback like the one for selvad_, since the constructor requires a checker.
    checker_.check(identity, client, std::move(helo), std::move(sender), std::move(completion));
}

}  // namespace ks::service
