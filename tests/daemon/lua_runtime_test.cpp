// The Lua runtime service: state preparation, hook loading per configuration
// and its failures, module paths, scan options, and the garbage collector.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fstream>

#include "daemon/garbage_collector.hpp"
#include "auth/spf/checker.hpp"
#include "daemon/lua.hpp"
#include "foundation/fork/cemetery.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/fork/process_runner.hpp"
#include "kestrad_config.pb.h"
#include "lua/config.hpp"
#include "lua/names.hpp"
#include "lua/zx/coroutine.hpp"
#include "store/store.hpp"
#include "tests/store/null_store.hpp"
#include "ostrav_client_ipc.pb.h"

namespace {

using ks::test::null_store_t;

// Every name has no records.
class empty_dns_t : public ks::spf::dns_resolver_t {
public:
    explicit empty_dns_t(boost::asio::io_context& io) : io_(io) {}
    void resolve_a(const std::string&, a_callback_t cb) override { answer(std::move(cb)); }
    void resolve_aaaa(const std::string&, aaaa_callback_t cb) override { answer(std::move(cb)); }
    void resolve_mx(const std::string&, names_callback_t cb) override { answer(std::move(cb)); }
    void resolve_ptr(const std::string&, names_callback_t cb) override { answer(std::move(cb)); }
    void resolve_txt(const std::string&, names_callback_t cb) override { answer(std::move(cb)); }

private:
    template <class F>
    void answer(F cb)
    {
        boost::asio::post(io_, [cb = std::move(cb)] { cb(ks::spf::make_rcode(ks::spf::rcode_nxdomain), {}); });
    }
    boost::asio::io_context& io_;
};

class recording_t : public zx::lua::coroutine_t {
public:
    using coroutine_t::coroutine_t;
    std::string outcome;

protected:
    void on_coroutine_finished() override { outcome = zx::lua::tostring(thread(), -1); }
    void on_coroutine_error() override { outcome = "error: " + zx::lua::error_text(thread()); }
    void on_coroutine_yield() override {}
};

class LuaRuntimeTest : public ::testing::Test {
protected:
    void listen(zx::AnySocketList* list) { list->add_socket()->set_local("/tmp/unused.sock"); }

    // Applies and returns "" or the failure's text.
    std::string apply()
    {
        try {
            service.apply();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    static std::string script_path(const std::string& name) { return ::testing::TempDir() + "lua_runtime_" + name; }
    std::string write_script(const std::string& name, const std::string& text)
    {
        const std::string path = script_path(name);
        std::ofstream(path) << text;
        return path;
    }

    boost::asio::io_context io;
    ks::fork::cemetery_t cemetery{io};
    ks::fork::process_runner_t runner{io, cemetery};
    null_store_t store;
    ks::lua::kestrad::template_strings_t strings;
    zx::KestradConfig config;
    empty_dns_t dns{io};
    ks::spf::checker_t checker{io, dns};
    ks::service::lua_t service{io, config, strings, runner, checker, store};
};

// The ctx objects' metatables exist once the state is prepared, before any
// hook runs: a driver then allocates no metatable of its own.
TEST_F(LuaRuntimeTest, ContextMetatablesAreInstalledAtSetUp)
{
    for (const char* name : {ks::lua::names::smtp_context_metatable, ks::lua::names::milter_context_metatable}) {
        lua_State* L = service.state();
        EXPECT_EQ(zx::lua::registry_get(L, name), LUA_TTABLE) << name;
        if (lua_type(L, -1) == LUA_TTABLE) {
            EXPECT_EQ(lua_getfield(L, -1, "__gc"), LUA_TFUNCTION) << name;
        }
        lua_settop(L, 0);
    }
}

TEST_F(LuaRuntimeTest, NoListenerLoadsNoHook)
{
    EXPECT_EQ(apply(), "");
    zx::lua::registry_get(service.state(), ks::lua::names::smtp_hook_function);
    EXPECT_TRUE(lua_isnil(service.state(), -1));
    lua_pop(service.state(), 1);
}

TEST_F(LuaRuntimeTest, HookLoadFailures)
{
    struct row {
        const char* name;
        std::function<void(zx::KestradConfig&)> set;
        std::string want;
    };
    const row rows[] = {
        {"missing chunk", [this](auto& c) { listen(c.mutable_smtp_socket()); }, "Cannot load smtp hook: No chunk set"},
        {"chunk raises",
         [this](auto& c) {
             listen(c.mutable_milter_socket());
             c.mutable_milter_hook()->set_buffer("error('broken script', 0)");
         },
         "Cannot load milter hook: Cannot execute chunk: broken script"},
        {"function missing",
         [this](auto& c) {
             listen(c.mutable_rspamd_socket());
             c.mutable_rspamd_hook()->set_buffer("x = 1");
         },
         "Cannot load rspamd hook: Cannot find function rspamd_hook"},
        {"hook is a table",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             c.mutable_smtp_hook()->set_buffer("smtp_hook = {}");
         },
         "Cannot load smtp hook: Cannot find function smtp_hook"},
        {"syntax error",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             c.mutable_smtp_hook()->set_buffer("function smtp_hook(");
         },
         "Cannot load smtp hook: Cannot load chunk: smtp_hook:1: <name> or '...' expected near <eof>"},
        // Error positions name the file, not the chunk's first line.
        {"syntax error in a file",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             c.mutable_smtp_hook()->set_file(write_script("broken_hook.lua", "-- a hook\nfunction smtp_hook("));
         },
         "Cannot load smtp hook: Cannot load file " + script_path("broken_hook.lua") + ": " +
             script_path("broken_hook.lua") + ":2: <name> or '...' expected near <eof>"},
        {"file chunk raises",
         [this](auto& c) {
             listen(c.mutable_milter_socket());
             c.mutable_milter_hook()->set_file(write_script("raising_hook.lua", "\n\nerror('broken script')"));
         },
         "Cannot load milter hook: Cannot execute chunk: " + script_path("raising_hook.lua") + ":3: broken script"},
        {"package replaced",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             c.mutable_smtp_hook()->set_buffer("package = nil function smtp_hook() end");
         },
         ""},
    };
    for (const auto& r : rows) {
        config.Clear();
        r.set(config);
        EXPECT_EQ(apply(), r.want) << r.name;
        EXPECT_EQ(lua_gettop(service.state()), 0) << r.name << ": stack left as it was";
    }
    // The previous row's chunk removed package: the next apply refuses.
    EXPECT_EQ(apply(), "Global variable 'package' is not a table but nil");
}

TEST_F(LuaRuntimeTest, MissingFileKeepsItsErrorCode)
{
    listen(config.mutable_spamd_socket());
    config.mutable_spamd_report_hook()->set_file("/nonexistent/hook.lua");
    try {
        service.apply();
        FAIL() << "no failure";
    } catch (const cf_exception_t& e) {
        EXPECT_EQ(e.code.value(), ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind("Cannot load spamd_report hook: Cannot load file /nonexistent/hook.lua: "
                                              "No such file or directory",
                                              0),
                  0u)
            << e.what();
    }
}

TEST_F(LuaRuntimeTest, LoadsHooksOfListeningEntrances)
{
    const auto path = write_script("file_hook.lua", "function rspamd_hook(ctx) return 'from file ' .. ctx end");
    config.mutable_rspamd_http_socket()->add_socket()->set_local("/tmp/unused.sock");
    config.mutable_rspamd_hook()->set_file(path);
    listen(config.mutable_smtp_socket());
    config.mutable_smtp_hook()->set_buffer(
        "function smtp_hook(ctx) return require('zarnex.config').kestrad.version end");
    config.set_lua_package_path("/opt/scripts/?.lua");
    config.set_lua_package_c_path("/opt/scripts/?.so");
    ASSERT_EQ(apply(), "");

    lua_State* L = service.state();
    for (const auto& [key, argument, want] :
         {std::tuple{ks::lua::names::rspamd_hook_function, "x", std::string("from file x")},
          std::tuple{ks::lua::names::smtp_hook_function, "", std::string(ks::lua::config::version)}}) {
        zx::lua::registry_get(L, key);
        recording_t co(L, -1);
        lua_pushstring(co.thread(), argument);
        co.resume(1);
        EXPECT_EQ(co.outcome, want) << key;
    }
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    EXPECT_STREQ(lua_tostring(L, -1), "/opt/scripts/?.lua");
    lua_getfield(L, -2, "cpath");
    EXPECT_STREQ(lua_tostring(L, -1), "/opt/scripts/?.so");
    lua_settop(L, 0);

    // The global is cleared before each run: a chunk that stopped defining
    // the hook fails although the previous configuration had it.
    config.mutable_smtp_hook()->set_buffer("x = 1");
    EXPECT_EQ(apply(), "Cannot load smtp hook: Cannot find function smtp_hook");
}

TEST_F(LuaRuntimeTest, ModulesNeedNoFilesAndAreNoGlobals)
{
    config.set_lua_package_path("/nonexistent/?.lua");
    config.set_lua_package_c_path("/nonexistent/?.so");
    ASSERT_EQ(apply(), "");
    lua_State* L = service.state();
    for (const char* name : {"zarnex", "zarnex.regex", "zarnex.lookup", "zarnex.config", "zarnex.subprocess",
                             "zarnex.store", "coroutine.make"}) {
        const std::string code =
            std::string("local m = require('") + name + "') return type(m) .. tostring(rawget(_G, '" + name + "'))";
        ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << name << ": " << lua_tostring(L, -1);
        const std::string got = lua_tostring(L, -1);
        EXPECT_TRUE(got == "tablenil" || got == "functionnil") << name << ": " << got;
        lua_settop(L, 0);
    }
    ASSERT_EQ(luaL_dostring(L, "return tostring(rawget(_G, 'zarnex'))"), LUA_OK);
    EXPECT_STREQ(lua_tostring(L, -1), "nil");
    lua_settop(L, 0);
}

TEST_F(LuaRuntimeTest, ScriptsCannotEndTheDaemon)
{
    ASSERT_EQ(apply(), "");
    lua_State* L = service.state();
    for (const char* code : {"os.exit()", "os.exit(0)", "os.exit(true, true)", "local exit = os.exit exit(1)"}) {
        ASSERT_NE(luaL_dostring(L, code), LUA_OK) << code;
        // The error names the hook's line, as any script error does.
        const std::string error = lua_tostring(L, -1);
        EXPECT_TRUE(error.ends_with(":1: os.exit is not available to hooks: it would end the daemon"))
            << code << ": " << error;
        lua_settop(L, 0);
    }
}

TEST_F(LuaRuntimeTest, ScriptLookupsFailWithoutClient)
{
    listen(config.mutable_smtp_socket());
    config.mutable_smtp_hook()->set_buffer(
        "function smtp_hook() local ok, e = pcall(require('zarnex.lookup').lookup, 'ldap@x') return tostring(e) end");
    ASSERT_EQ(apply(), "");
    zx::lua::registry_get(service.state(), ks::lua::names::smtp_hook_function);
    recording_t co(service.state(), -1);
    co.resume(0);
    io.run();
    EXPECT_EQ(co.outcome, "Lookup: No lookup client found");
}

TEST_F(LuaRuntimeTest, ScanOptionsFollowTheConfiguration)
{
    config.set_scan_timeout(2500);
    config.set_archive_max_level(3);
    ASSERT_EQ(apply(), "");
    EXPECT_FALSE(service.scan_options().cure());
    EXPECT_TRUE(service.cure_options().cure());
    EXPECT_EQ(service.scan_options().scan_timeout_ms(), 2500u);
    EXPECT_EQ(service.cure_options().archive_max_level(), 3u);
    EXPECT_TRUE(service.scan_options().has_heuristic_analysis());
    EXPECT_TRUE(service.scan_options().list_clean_items());
    EXPECT_FALSE(service.scan_options().has_max_size_to_extract());

    config.Clear();
    config.mutable_max_size_to_extract()->set_bytes(1024);
    ASSERT_EQ(apply(), "");
    EXPECT_TRUE(service.scan_options().has_scan_timeout_ms());
    EXPECT_EQ(service.scan_options().scan_timeout_ms(), 0u);
    EXPECT_EQ(service.scan_options().max_size_to_extract(), 1024u);
    config.mutable_max_size_to_extract()->mutable_none();
    ASSERT_EQ(apply(), "");
    EXPECT_FALSE(service.cure_options().has_max_size_to_extract());
}

TEST_F(LuaRuntimeTest, GarbageCollectorRunsAFullCycle)
{
    lua_State* L = service.state();
    ASSERT_EQ(luaL_dostring(L, "garbage = {} for i = 1, 100000 do garbage[i] = {i} end garbage = nil"), LUA_OK);
    const int before = lua_gc(L, LUA_GCCOUNT, 0);
    ks::service::garbage_collector_t collector(L);
    collector.apply();
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), before / 2);
}

}  // namespace
