// The Lua runtime service: state preparation, hook loading per configuration
// and its failures, module paths, scan options, and the garbage collector.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/garbage_collector.hpp"
#include "daemon/hook_functions.hpp"
#include "auth/spf/checker.hpp"
#include "daemon/lua.hpp"
#include "foundation/fork/cemetery.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/fork/process_runner.hpp"
#include "kestrad_config.pb.h"
#include "lua/config.hpp"
#include "lua/authentication_results.hpp"
#include "lua/dkim.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/modifier.hpp"
#include "lua/names.hpp"
#include "lua/reports.hpp"
#include "lua/services.hpp"
#include "scan_report.pb.h"
#include "spam_report.pb.h"
#include "protocol_info.pb.h"
#include "lua/spf.hpp"
#include "lua/url_object.hpp"
#include "lua/zx/ip_address.hpp"
#include "lua/zx/lua_api.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "policy/milter/context.hpp"
#include "policy/rspamd/context.hpp"
#include "policy/smtp/context.hpp"
#include "policy/spamd/context.hpp"
#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"
#include "smtp/pipeline/driver.hpp"
#include "lua/zx/coroutine.hpp"
#include "store/store.hpp"
#include "tests/store/null_store.hpp"
#include "ostrav_client_ipc.pb.h"

namespace {

using ks::test::null_store_t;

// Every name has no records.
class empty_dns_t : public ks::spf::dns_resolver_t {
public:
    // Keeps a reference to the loop for its answers, so the loop must outlive this object.
    explicit empty_dns_t(boost::asio::io_context& io) : io_(io) {}
    void resolve_a(const std::string&, a_callback_t cb) override { answer(std::move(cb)); }
    void resolve_aaaa(const std::string&, aaaa_callback_t cb) override { answer(std::move(cb)); }
    void resolve_mx(const std::string&, names_callback_t cb) override { answer(std::move(cb)); }
    void resolve_ptr(const std::string&, names_callback_t cb) override { answer(std::move(cb)); }
    void resolve_txt(const std::string&, names_callback_t cb) override { answer(std::move(cb)); }

private:
    // One template serves all three callback types, because the empty braces become an empty list
    // of whichever type the callback takes.
    template <class F>
    void answer(F cb)
    {
        // Posted to the loop and not called here, so a caller gets its answer after its own call
        // has returned. The answer is NXDOMAIN with an empty list.
        boost::asio::post(io_, [cb = std::move(cb)] { cb(ks::spf::make_rcode(ks::spf::rcode_nxdomain), {}); });
    }
    boost::asio::io_context& io_;
};

// Runs a script function as a coroutine and keeps how it ended as text. The outcome stays empty
// while the script is suspended or before it has run, so a comparison with the wanted text also
// catches a script that did not finish.
class recording_t : public zx::lua::coroutine_t {
public:
    using coroutine_t::coroutine_t;
    std::string outcome;

protected:
    // Reads the top of the thread's stack, so of several returned values it keeps the last.
    void on_coroutine_finished() override { outcome = zx::lua::tostring(thread(), -1); }
    // The prefix tells a raised error from a returned text; the walk over the reachable functions
    // looks for it.
    void on_coroutine_error() override { outcome = "error: " + zx::lua::error_text(thread()); }
    // Nothing to do: whatever the script waits for resumes it from the loop.
    void on_coroutine_yield() override {}
};

class LuaRuntimeTest : public ::testing::Test {
protected:
    // A hook is loaded when one of its entrances has a socket configured, so the tests add one
    // before they expect a hook. They open no connection to this path.
    void listen(zx::AnySocketList* list) { list->add_socket()->set_local("/tmp/unused.sock"); }

    // Applies and returns "" or the failure's text.
    std::string apply()
    {
        // Catches std::exception, so system errors come back as text as well. A test that needs
        // the error code calls service.apply() itself.
        try {
            service.apply();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Apart from write_script() so that an expected message can name the path without writing the
    // file.
    static std::string script_path(const std::string& name) { return ::testing::TempDir() + "lua_runtime_" + name; }
    // Replaces an older script of the same name, and the stream is closed before the path is
    // returned.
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
    // Declared last because it is made from the members above. It is therefore destroyed first,
    // while they still exist.
    ks::service::lua_t service{io, config, strings, runner, checker, store};
};

// The ctx objects' metatables exist once the state is prepared, before any
// hook runs: a driver then allocates no metatable of its own.
TEST_F(LuaRuntimeTest, ContextMetatablesAreInstalledAtSetUp)
{
    for (const char* name : {ks::lua::names::smtp_context_metatable, ks::lua::names::milter_context_metatable}) {
        lua_State* L = service.state();
        // registry_get pushes the value and returns its type, so an entry that is missing shows
        // here as a type other than table.
        EXPECT_EQ(zx::lua::registry_get(L, name), LUA_TTABLE) << name;
        // Reading a field of nil would raise a Lua error with no protected call around it, and
        // that ends the whole process. The check above has then already reported the failure.
        if (lua_type(L, -1) == LUA_TTABLE) {
            // Without __gc the collector would free the userdata without a call that lets its C++
            // object go.
            EXPECT_EQ(lua_getfield(L, -1, "__gc"), LUA_TFUNCTION) << name;
        }
        // Clears the stack whichever branch ran: one value is left without a table and two with
        // one.
        lua_settop(L, 0);
    }
}

TEST_F(LuaRuntimeTest, NoListenerLoadsNoHook)
{
    EXPECT_EQ(apply(), "");
    // The hook's registry entry must be nil. With no listener there is nothing to load, and the
    // missing hook text is no error.
    zx::lua::registry_get(service.state(), ks::lua::names::smtp_hook_function);
    EXPECT_TRUE(lua_isnil(service.state(), -1));
    lua_pop(service.state(), 1);
}

// All rows share one service and one Lua state, so this also checks that a refused configuration
// leaves the state usable for the next. Each row starts from an empty configuration, fills in what
// it needs and names the complete message, where "" means that the hook loads.
TEST_F(LuaRuntimeTest, HookLoadFailures)
{
    struct row {
        const char* name;
        std::function<void(zx::KestradConfig&)> set;
        std::string want;
    };
    // A listener without a hook text is refused; the same empty hook without a listener is
    // accepted, as the test above shows.
    const row rows[] = {
        {"missing chunk", [this](auto& c) { listen(c.mutable_smtp_socket()); }, "Cannot load smtp hook: No chunk set"},
        {"chunk raises",
         [this](auto& c) {
             listen(c.mutable_milter_socket());
             // Level 0 makes error() leave out the position, so the message holds the raised text
             // and nothing more.
             c.mutable_milter_hook()->set_buffer("error('broken script', 0)");
         },
         "Cannot load milter hook: Cannot execute chunk: broken script"},
        {"function missing",
         [this](auto& c) {
             listen(c.mutable_rspamd_socket());
             // The chunk runs without an error but defines no rspamd_hook, so the failure is found
             // after it has run.
             c.mutable_rspamd_hook()->set_buffer("x = 1");
         },
         "Cannot load rspamd hook: Cannot find function rspamd_hook"},
        {"hook is a table",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             // The global exists but is a table. The type is checked too, and the message is the
             // same as for a missing one.
             c.mutable_smtp_hook()->set_buffer("smtp_hook = {}");
         },
         "Cannot load smtp hook: Cannot find function smtp_hook"},
        {"syntax error",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             // A chunk given as text is named after its hook, hence the position "smtp_hook:1".
             c.mutable_smtp_hook()->set_buffer("function smtp_hook(");
         },
         "Cannot load smtp hook: Cannot load chunk: smtp_hook:1: <name> or '...' expected near <eof>"},
        // Error positions name the file, not the chunk's first line.
        {"syntax error in a file",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             // The text breaks off on the second line, so the position must end in ":2". A wrong
             // count or a wrong chunk name would both show.
             c.mutable_smtp_hook()->set_file(write_script("broken_hook.lua", "-- a hook\nfunction smtp_hook("));
         },
         "Cannot load smtp hook: Cannot load file " + script_path("broken_hook.lua") + ": " +
             script_path("broken_hook.lua") + ":2: <name> or '...' expected near <eof>"},
        {"file chunk raises",
         [this](auto& c) {
             listen(c.mutable_milter_socket());
             c.mutable_milter_hook()->set_file(write_script("raising_hook.lua", "\n\nerror('broken script')"));
         },
         "Cannot load milter hook: Cannot execute file " + script_path("raising_hook.lua") + ": " +
             script_path("raising_hook.lua") + ":3: broken script"},
        // The refusal is one log line: what the chunk raised, a syntax error
        // quoting a long string and the file's path come escaped.
        {"chunk raises line breaks",
         [this](auto& c) {
             listen(c.mutable_milter_socket());
             // The raw string hands Lua its escapes, and Lua makes real control bytes of them. In
             // the message the line feed becomes \x0A, the carriage return \x0D and the escape
             // byte \x1B. A backslash is doubled, so that it cannot be taken for the start of such
             // an escape.
             c.mutable_milter_hook()->set_buffer(R"(error('one\ntwo\r\27[0m\\', 0))");
         },
         R"(Cannot load milter hook: Cannot execute chunk: one\x0Atwo\x0D\x1B[0m\\)"},
        {"syntax error quotes a long string",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             c.mutable_smtp_hook()->set_buffer("x = 1 [[a\nb]]");
         },
         R"(Cannot load smtp hook: Cannot load chunk: smtp_hook:2: unexpected symbol near '[[a\x0Ab]]')"},
        {"file path holds a line break",
         [this](auto& c) {
             listen(c.mutable_milter_socket());
             // The file really has a line feed in its name. The expected path is built with the
             // escaped form in both places, the loader's and Lua's own.
             c.mutable_milter_hook()->set_file(write_script("line\nbreak.lua", "error('broken script')"));
         },
         "Cannot load milter hook: Cannot execute file " + script_path("line\\x0Abreak.lua") + ": " +
             script_path("line\\x0Abreak.lua") + ":1: broken script"},
        // The run limit's error has no position: the refusal still names the file.
        {"file whose top level loops",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             // The top level of a hook file runs under the same limit as a hook, so a loop in it
             // makes the configuration fail and does not hang the daemon.
             c.mutable_smtp_hook()->set_file(write_script("looping_hook.lua", "while true do end"));
         },
         "Cannot load smtp hook: Cannot execute file " + script_path("looping_hook.lua") +
             ": Script ran longer than 1000 ms without waiting"},
        {"package replaced",
         [this](auto& c) {
             listen(c.mutable_smtp_socket());
             // This row succeeds, since the hook is defined. It is the last one because it leaves
             // the state without its package table for the check after the loop.
             c.mutable_smtp_hook()->set_buffer("package = nil function smtp_hook() end");
         },
         ""},
    };
    for (const auto& r : rows) {
        config.Clear();
        r.set(config);
        EXPECT_EQ(apply(), r.want) << r.name;
        // The service keeps one state for all configurations, so a value left behind by each
        // failure would pile up.
        EXPECT_EQ(lua_gettop(service.state()), 0) << r.name << ": stack left as it was";
    }
    // The previous row's chunk removed package: the next apply refuses.
    EXPECT_EQ(apply(), "Global variable 'package' is not a table but nil");
}

// Calls service.apply() itself, because the helper keeps the text alone and this test needs the
// code as well.
TEST_F(LuaRuntimeTest, MissingFileKeepsItsErrorCode)
{
    listen(config.mutable_spamd_socket());
    config.mutable_spamd_report_hook()->set_file("/nonexistent/hook.lua");
    try {
        service.apply();
        FAIL() << "no failure";
    } catch (const cf_exception_t& e) {
        // The two prefixes are added to the message on the way up, and the original ENOENT must
        // still be in the exception.
        EXPECT_EQ(e.code.value(), ENOENT);
        // rfind() with position 0 finds the text at the very beginning or not at all, so this is a
        // test for a prefix and more may follow.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot load spamd_report hook: Cannot load file /nonexistent/hook.lua: "
                                              "No such file or directory",
                                              0),
                  0u)
            << e.what();
    }
}

TEST_F(LuaRuntimeTest, LoadsHooksOfListeningEntrances)
{
    // The hook returns its argument joined to a fixed text, which shows both that the file's
    // function was loaded and that the argument arrives.
    const auto path = write_script("file_hook.lua", "function rspamd_hook(ctx) return 'from file ' .. ctx end");
    // The HTTP socket alone is set here, not the legacy one: either entrance must make the shared
    // rspamd hook load.
    config.mutable_rspamd_http_socket()->add_socket()->set_local("/tmp/unused.sock");
    config.mutable_rspamd_hook()->set_file(path);
    listen(config.mutable_smtp_socket());
    // This hook requires a built-in module, which must work although the package paths set below
    // name a directory of scripts.
    config.mutable_smtp_hook()->set_buffer(
        "function smtp_hook(ctx) return require('zarnex.config').kestrad.version end");
    config.set_lua_package_path("/opt/scripts/?.lua");
    config.set_lua_package_c_path("/opt/scripts/?.so");
    ASSERT_EQ(apply(), "");

    lua_State* L = service.state();
    for (const auto& [key, argument, want] :
         {std::tuple{ks::lua::names::rspamd_hook_function, "x", std::string("from file x")},
          std::tuple{ks::lua::names::smtp_hook_function, "", std::string(ks::lua::config::version)}}) {
        // Pushes the loaded hook, which recording_t takes from the top of the stack as the
        // function to run.
        zx::lua::registry_get(L, key);
        recording_t co(L, -1);
        // The argument goes on the coroutine's own stack, and resume(1) says that there is one.
        // The SMTP hook ignores its empty string.
        lua_pushstring(co.thread(), argument);
        co.resume(1);
        // Neither hook waits for anything, so both have finished when resume() returns and the
        // loop need not run.
        EXPECT_EQ(co.outcome, want) << key;
    }
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    EXPECT_STREQ(lua_tostring(L, -1), "/opt/scripts/?.lua");
    // The path's value now lies on top, so the package table is one place further down, at -2.
    lua_getfield(L, -2, "cpath");
    EXPECT_STREQ(lua_tostring(L, -1), "/opt/scripts/?.so");
    lua_settop(L, 0);

    // The global is cleared before each run: a chunk that stopped defining
    // the hook fails although the previous configuration had it.
    config.mutable_smtp_hook()->set_buffer("x = 1");
    EXPECT_EQ(apply(), "Cannot load smtp hook: Cannot find function smtp_hook");
}

// The two package paths lead nowhere, so a module that loads must have come from the program
// itself.
TEST_F(LuaRuntimeTest, ModulesNeedNoFilesAndAreNoGlobals)
{
    config.set_lua_package_path("/nonexistent/?.lua");
    config.set_lua_package_c_path("/nonexistent/?.so");
    ASSERT_EQ(apply(), "");
    lua_State* L = service.state();
    for (const char* name : {"zarnex", "zarnex.regex", "zarnex.lookup", "zarnex.config", "zarnex.subprocess",
                             "zarnex.store", "coroutine.make"}) {
        // Joins the type of the module to the text of the global with the same name: a module that
        // is a table and sets no global gives "tablenil". rawget reads the global table without a
        // metatable taking part.
        const std::string code =
            std::string("local m = require('") + name + "') return type(m) .. tostring(rawget(_G, '" + name + "'))";
        ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << name << ": " << lua_tostring(L, -1);
        const std::string got = lua_tostring(L, -1);
        // A module may be a table or a function; either way the second half must be "nil".
        EXPECT_TRUE(got == "tablenil" || got == "functionnil") << name << ": " << got;
        lua_settop(L, 0);
    }
    // Looked at once more when all the modules are loaded: requiring a child such as zarnex.regex
    // must not create the parent's name as a global.
    ASSERT_EQ(luaL_dostring(L, "return tostring(rawget(_G, 'zarnex'))"), LUA_OK);
    EXPECT_STREQ(lua_tostring(L, -1), "nil");
    lua_settop(L, 0);
}

TEST_F(LuaRuntimeTest, ScriptsCannotEndTheDaemon)
{
    ASSERT_EQ(apply(), "");
    lua_State* L = service.state();
    // The last line calls through a local, so the refusal must sit in the function itself and not
    // in the name it is looked up by.
    for (const char* code : {"os.exit()", "os.exit(0)", "os.exit(true, true)", "local exit = os.exit exit(1)"}) {
        // If a call did exit, the whole test program would end here and not merely this check.
        ASSERT_NE(luaL_dostring(L, code), LUA_OK) << code;
        // The error names the hook's line, as any script error does.
        const std::string error = lua_tostring(L, -1);
        // Compares the end of the message, since what stands before ":1:" is the chunk's name,
        // here made from the code itself.
        EXPECT_TRUE(error.ends_with(":1: os.exit is not available to hooks: it would end the daemon"))
            << code << ": " << error;
        lua_settop(L, 0);
    }
}

// A row of LibraryCallsDoNotWait, run in a child process of its own so that
// a call that waits holds that child only.
struct child_run_t {
    // Stays -1 when the pipe or the fork fails, which the caller checks before it collects.
    pid_t pid = -1;
    int report = -1;  // what the child writes: the outcome, a NUL, the log lines
};

// Runs code in the state in a child whose standard input is a pipe that
// nobody writes and whose standard output and error are a full pipe that
// nobody reads. The outcome is the returned values, or "error: " and the
// error; each log line of the run follows.
child_run_t run_in_child(lua_State* L, const std::string& code, const std::string& fifo, int in, int out)
{
    // Carries the child's report back. Standard output cannot serve for this, because it is the
    // full pipe under test.
    int report[2];
    if (::pipe(report) != 0)
        return {};
    // The child gets a copy of the whole Lua state. Whatever a row does to globals, package paths
    // or open files ends with its child, so the rows do not affect each other through the state.
    // Files on disk do stay.
    const pid_t pid = ::fork();
    // The parent's part, which returns at once. It drops its copy of the writing end, without
    // which the reader would not see the end of file when the child is gone.
    if (pid != 0) {
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            return {};
        }
        // The reading end now belongs to the caller, and collect() closes it.
        return {pid, report[0]};
    }
    ::setpgid(0, 0);  // what the row starts is killed with it
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Set in the child's copy of the state, so each row sees a FIFO of its own under the same
    // name.
    lua_pushstring(L, fifo.c_str());
    lua_setglobal(L, "fifo");
    std::string log;
    // Threshold 0 lets lines of each level reach the function installed next.
    zx::util::set_log_level(0);
    // Keeps the log in memory, one line per call. The lambda refers to a local variable, which is
    // fine here because the child leaves through _exit() and does not return from this function.
    zx::util::exchange_log_function([&log](zx::util::log_level_t, const std::string& text) { log += text + "\n"; });
    std::string outcome;
    // The name "=row" makes positions read "row:1:", which the expected messages rely on. The
    // condition stops at the first failure, and in both cases the error is on top of the stack.
    if (luaL_loadbuffer(L, code.data(), code.size(), "=row") != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        outcome = std::string("error: ") + lua_tostring(L, -1);
    } else {
        // The stack was empty before the chunk was loaded and the call removed the chunk, so its
        // height is the number of results.
        const int results = lua_gettop(L);
        // luaL_tolstring pushes its text above the results, so the indexes from 1 on stay valid.
        // It turns nil and booleans into text as well: true and nil give "true, nil".
        for (int i = 1; i <= results; ++i)
            outcome += (i > 1 ? ", " : "") + std::string(luaL_tolstring(L, i, nullptr));
    }
    // A NUL parts the outcome from the log. collect() splits at the first one, so an outcome must
    // not hold a NUL itself.
    const std::string text = outcome + '\0' + log;
    // A pipe may take part of the text at a time. A long report waits here until the parent begins
    // to read, which it does after all the children have been started.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
        // Nobody is left to read, or the write failed; the parent then sees a shortened report.
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

// What the child reported by the deadline, or "blocked".
std::pair<std::string, std::string> collect(const child_run_t& child, std::chrono::steady_clock::time_point deadline)
{
    std::string text;
    // Becomes true at the end of file or at a read error, but not when the time runs out.
    bool ended = false;
    while (!ended) {
        // Past the deadline, what a child has written already still counts.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{child.report, POLLIN, 0};
        // A time left that is negative becomes 0. poll() then does not wait, but it still reports
        // data that lies in the pipe, so a child that finished long ago is read in full after the
        // deadline. A result of 0 means that there was nothing to read in time.
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 0)
            break;
        char buffer[65536];
        // Reads until the end of file and not until the NUL, because the log after it may be
        // longer than one buffer. A read that a signal interrupted is tried again.
        const ssize_t n = ::read(child.report, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.report);
    // The writing end was still open at the deadline, so the row counts as blocked even if part of
    // a report had arrived. The child has been killed and reaped by then in either case.
    if (!ended)
        return {"blocked", ""};
    const auto nul = text.find('\0');
    // The child closed its pipe without writing a whole outcome, for example because the call
    // under test ended the process.
    if (nul == std::string::npos)
        return {"ended without a report", text};
    // The outcome is what stands before the NUL, and the log is the rest.
    return {text.substr(0, nul), text.substr(nul + 1)};
}

// Every call of the os and io libraries that could wait for ever on the event
// loop without spending processor time (a shell, a pipe, a FIFO, a device,
// the daemon's standard streams) is refused or answers at once, in the state
// hooks run in; the rest of both libraries works as before.
TEST_F(LuaRuntimeTest, LibraryCallsDoNotWait)
{
    // Prepared by apply() first, so the rows meet the libraries as hooks do.
    ASSERT_EQ(apply(), "");
    const std::string dir = ::testing::TempDir() + "lua_runtime_io_" + std::to_string(::getpid());
    // A directory left by an earlier run with the same process id is used again.
    ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
    // Each row has a FIFO of its own: two rows must not open the two ends of one.
    const std::string fifo = "@FIFO@";
    const std::string file = dir + "/file";
    // Two lines, so that reading by line, by size and by iterator give different results in the
    // rows below.
    std::ofstream(file) << "one\ntwo\n";
    lua_State* L = service.state();
    // Set once in the parent's state; every child inherits the two globals through the fork.
    for (const auto& [name, value] : {std::pair{"file", file}, {"dir", dir}}) {
        lua_pushstring(L, value.c_str());
        lua_setglobal(L, name);
    }

    int in[2];
    int out[2];
    // Both ends stay open and nothing is written, so a real read of standard input would wait and
    // not see an end of file.
    ASSERT_EQ(::pipe(in), 0);
    // Non-blocking while the pipe is being filled: the write that finds no more room fails and
    // ends the loop, where a blocking one would hang the test.
    ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    // Stops at the first write that fails. From then on a child's write of any length to this pipe
    // would have to wait.
    while (::write(out[1], filler.data(), filler.size()) > 0) {
    }
    // Full now; the children's writes wait as a blocking descriptor's would.
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);

    // These messages must name the other way to do the work, since the author of a hook reads them
    // in the log.
    const std::string execute =
        "os.execute is not available to hooks: it would block the daemon; use zarnex.subprocess";
    const std::string popen = "io.popen is not available to hooks: it would block the daemon; use zarnex.subprocess";
    const std::string setlocale = "os.setlocale is not available to hooks: it would change the locale of the whole "
                                  "daemon; os.setlocale() and os.setlocale(nil, category) return the current one";
    // Builds the refusal for one option of collectgarbage. The list at its end names the options
    // that the rows further down find working.
    const auto collector = [](const char* option) {
        return std::string("collectgarbage('") + option +
               "') is not available to hooks: the collector is the whole state's, every hook's and the daemon's; "
               "'collect', 'step', 'count', 'isrunning' and 'restart' are";
    };
    // One call, or a short script, with what it must give. The code runs as a chunk named "row".
    struct row {
        const char* name;
        std::string code;
        // The returned values joined by ", ", or "error: " and the message. The text @FIFO@ in it
        // stands for the row's own FIFO and is replaced before the comparison.
        std::string want;
        // An empty text is found in every log, so a row that leaves this empty checks nothing
        // about the log.
        std::string logged;  // a text the log holds afterwards
    };
    // Calls that could wait come first and must fail or answer at once; ordinary use of files,
    // modules and the clock follows and must still work. Opening a FIFO for writing without
    // waiting fails with "No such device or address", 6, when nobody reads it. The long texts are
    // 1 << 20 = 1048576 bytes; a line keeps 64 KiB = 65536 of them, so 983040 are reported as left
    // out.
    const row rows[] = {
        {"shell command", "os.execute('sleep 600')", "error: row:1: " + execute, ""},
        {"shell probe", "return os.execute()", "error: row:1: " + execute, ""},
        {"pipe from a command", "return io.popen('sleep 600'):read('a')", "error: row:1: " + popen, ""},
        {"pipe to a command", "return io.popen('sleep 600', 'w')", "error: row:1: " + popen, ""},
        {"read a line", "return io.read()", "nil", ""},
        {"read everything", "return io.read('a')", "", ""},
        {"read a number", "return io.read('n')", "nil", ""},
        {"lines of the input", "for l in io.lines() do return l end return 'end'", "end", ""},
        {"stdin", "return io.stdin:read(1)", "nil", ""},
        {"default input", "return io.input() == io.stdin, io.input():read('l')", "true, nil", ""},
        {"open a FIFO", "return io.open(fifo)", "nil, " + fifo + ": Not a regular file, 22", ""},
        {"open a FIFO to write", "return io.open(fifo, 'w')", "nil, " + fifo + ": No such device or address, 6", ""},
        {"open a FIFO to append", "return io.open(fifo, 'a')", "nil, " + fifo + ": No such device or address, 6", ""},
        {"lines of a FIFO", "for l in io.lines(fifo) do end",
         "error: row:1: cannot open file '" + fifo + "' (Not a regular file)", ""},
        {"input from a FIFO", "io.input(fifo)", "error: row:1: cannot open file '" + fifo + "' (Not a regular file)",
         ""},
        {"output to a FIFO", "io.output(fifo)",
         "error: row:1: cannot open file '" + fifo + "' (No such device or address)", ""},
        {"open a device", "return io.open('/dev/zero')", "nil, /dev/zero: Not a regular file, 22", ""},
        {"open a directory", "return io.open(dir)", "nil, " + dir + ": Not a regular file, 22", ""},
        {"load a FIFO", "return loadfile(fifo)", "nil, cannot open " + fifo + ": Not a regular file", ""},
        {"run a FIFO", "dofile(fifo)", "error: cannot open " + fifo + ": Not a regular file", ""},
        {"module from a FIFO", "package.cpath = '' package.path = fifo return require 'm'",
         "error: row:1: module 'm' not found:\n\tno field package.preload['m']\n\tno file '" + fifo +
             "' (not a regular file)",
         ""},
        {"native module from a FIFO", "package.path = '' package.cpath = fifo return require 'm'",
         "error: row:1: module 'm' not found:\n\tno field package.preload['m']\n\tno file '" + fifo +
             "' (not a regular file)",
         ""},
        {"dotted native module from a FIFO", "package.path = '' package.cpath = fifo return require 'm.n'",
         "error: row:1: module 'm.n' not found:\n\tno field package.preload['m.n']\n\tno file '" + fifo +
             "' (not a regular file)\n\tno file '" + fifo + "' (not a regular file)",
         ""},
        {"search of a FIFO", "return package.searchpath('m', fifo)",
         "nil, \n\tno file '" + fifo + "' (not a regular file)", ""},
        {"debugger prompt", "debug.debug()",
         "error: row:1: debug.debug is not available to hooks: it reads the daemon's standard input", ""},
        {"native function", "package.loadlib('libc.so.6', 'abort')()",
         "error: row:1: package.loadlib is not available to hooks: it calls any native function, os.exit or abort "
         "among them",
         ""},
        // Lua calls a hook function with hooks off: the run limit would never stop it.
        {"hook function", "debug.sethook(function() while true do end end, '', 1) local x = 1",
         "error: row:1: debug.sethook is not available to hooks: a hook function runs outside the run limit", ""},
        {"module in a binary chunk",
         "local p = dir .. '/binary.lua' assert(io.open(p, 'wb')):write(string.dump(function() return 1 end)):close() "
         "package.path = dir .. '/?.lua' return require 'binary'",
         "error: error loading module 'binary' from file '" + dir +
             "/binary.lua':\n\tattempt to load a binary chunk (mode is 't')",
         ""},
        {"load standard input", "return type(loadfile())", "function", ""},
        {"run standard input", "return select('#', dofile())", "0", ""},
        {"print", "print(('p'):rep(1 << 17)) return 'printed'", "printed", "Lua: ppppp"},
        {"print of several values", "print('a', 1, nil, true) return 'printed'", "printed", "Lua: a 1 nil true\n"},
        {"write", "io.write(('w'):rep(1 << 17), '\\n') return 'written'", "written", "Lua: wwwww"},
        {"stdout", "io.stdout:write('to ', 'stdout\\n') return 'written'", "written", "Lua: to stdout\n"},
        {"stderr", "io.stderr:write(('e'):rep(1 << 17)) return 'written'", "written", "Lua: eeeee"},
        // A log line carries 64 KiB of a script's text, however it was written.
        {"print of a long line", "print(('p'):rep(1 << 20)) return 'printed'", "printed",
         "pp [983040 more bytes left out]\n"},
        {"write of a long line", "io.write(('w'):rep(1 << 20), '\\n') return 'written'", "written",
         "ww [983040 more bytes left out]\n"},
        {"log of a long line", "require('zarnex').log('info', ('z'):rep(1 << 20)) return 'logged'", "logged",
         "zz [983040 more bytes left out]\n"},
        {"info of a long line", "require('zarnex').info(('i'):rep(1 << 20)) return 'logged'", "logged",
         "ii [983040 more bytes left out]\n"},
        {"close stdout", "return io.stdout:close()", "nil, cannot close standard file", ""},
        // What hooks may go on using.
        {"read a file",
         "local f = assert(io.open(file)) local a, b = f:read('l', 'l') f:close() "
         "return a, b, io.type(f)",
         "one, two, closed file", ""},
        {"lines of a file", "local t = {} for l in io.lines(file) do t[#t + 1] = l end return table.concat(t, '+')",
         "one+two", ""},
        {"lines of a file by size", "for c in io.lines(file, 2) do return c end", "on", ""},
        {"input from a file", "io.input(file) local l = io.read() io.input(io.stdin) return l, io.read()", "one, nil",
         ""},
        {"output to a file",
         "io.output(dir .. '/out') io.write('new') io.close() io.output(io.stdout) "
         "return io.open(dir .. '/out'):read('a')",
         "new", ""},
        {"seek",
         "local f = assert(io.open(dir .. '/seek', 'w+')) f:write('abc') f:seek('set', 1) "
         "return f:read('a'), f:seek('end')",
         "bc, 3", ""},
        {"append",
         "local p = dir .. '/append' assert(io.open(p, 'w')):write('a'):close() "
         "assert(io.open(p, 'a')):write('b'):close() return io.open(p):read('a')",
         "ab", ""},
        {"temporary file", "local f = io.tmpfile() f:write('t') f:seek('set') return f:read('a')", "t", ""},
        {"missing file", "return io.open(dir .. '/none')", "nil, " + dir + "/none: No such file or directory, 2", ""},
        {"invalid mode", "return io.open(file, 'rw')", "error: row:1: bad argument #2 to 'open' (invalid mode)", ""},
        {"load a file",
         "local p = dir .. '/chunk.lua' assert(io.open(p, 'w')):write('#!/bin/lua\\nreturn x + 1'):close() "
         "return loadfile(p, 't', {x = 41})()",
         "42", ""},
        {"load a file with a byte order mark",
         "local p = dir .. '/mark.lua' "
         "assert(io.open(p, 'w')):write('\\xEF\\xBB\\xBFreturn 7'):close() "
         "return dofile(p)",
         "7", ""},
        {"run a file that raises",
         "local p = dir .. '/raises.lua' "
         "assert(io.open(p, 'w')):write('#!/bin/lua\\n\\nerror(\\'on three\\')'):close() "
         "dofile(p)",
         "error: " + dir + "/raises.lua:3: on three", ""},
        {"module from a file",
         "local p = dir .. '/module.lua' assert(io.open(p, 'w')):write('return ...'):close() "
         "package.path = dir .. '/none/?.lua;' .. dir .. '/?.lua' return require 'module', "
         "package.searchpath('module', package.path)",
         "module, " + dir + "/module.lua", ""},
        {"missing module", "package.path = dir .. '/?.lua' package.cpath = '' return pcall(require, 'absent')",
         "false, module 'absent' not found:\n\tno field package.preload['absent']\n\tno file '" + dir + "/absent.lua'",
         ""},
        {"rename and remove",
         "local p = dir .. '/r' assert(io.open(p, 'w')):close() assert(os.rename(p, p .. '2')) "
         "return os.remove(p .. '2')",
         "true", ""},
        // The locale is the daemon's: queries only.
        {"set the locale", "return os.setlocale('C')", "error: row:1: " + setlocale, ""},
        {"set a category's locale", "return os.setlocale('', 'numeric')", "error: row:1: " + setlocale, ""},
        {"query the locale", "return os.setlocale()", "C", ""},
        {"query a category", "return os.setlocale(nil, 'numeric')", "C", ""},
        {"query an unknown category", "return os.setlocale(nil, 'colour')",
         "error: row:1: bad argument #2 to 'setlocale' (invalid option 'colour')", ""},
        // The collector is the state's: a pause of 0 and a huge step make every allocation a full cycle.
        {"collector's pause", "return collectgarbage('setpause', 0)", "error: row:1: " + collector("setpause"), ""},
        {"collector's step multiplier", "return collectgarbage('setstepmul', 1 << 30)",
         "error: row:1: " + collector("setstepmul"), ""},
        {"stop the collector", "return collectgarbage('stop')", "error: row:1: " + collector("stop"), ""},
        {"collector still running", "return collectgarbage('isrunning'), collectgarbage('restart')", "true, 0", ""},
        {"collect", "return collectgarbage(), collectgarbage('collect'), type(collectgarbage('step', 1))",
         "0, 0, boolean", ""},
        {"count", "return math.type(collectgarbage('count')), collectgarbage('count') > 0", "float, true", ""},
        {"unknown option", "return collectgarbage('generational')",
         "error: row:1: bad argument #1 to 'collectgarbage' (invalid option 'generational')", ""},
        {"time and environment",
         "return type(os.time()), type(os.clock()), type(os.date('%Y')), os.getenv('KS_NO_SUCH_VARIABLE')",
         "number, number, string, nil", ""},
    };
    // All the children are started before the first is collected, so they run side by side and the
    // rows that wait would share one deadline.
    std::vector<child_run_t> children;
    std::vector<std::string> fifos;
    for (const auto& r : rows) {
        // The number is the row's index, since size() is read before the new path is added: fifo0,
        // fifo1 and so on.
        fifos.push_back(dir + "/fifo" + std::to_string(fifos.size()));
        ::unlink(fifos.back().c_str());
        // A leftover FIFO of that name was removed just before, because mkfifo() fails when the
        // path exists.
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
        // The child reads from the pipe that nobody writes and writes to the pipe that is full.
        children.push_back(run_in_child(L, r.code, fifos.back(), in[0], out[1]));
    }
    // Generous: a row that waits fails here instead of holding the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ASSERT_GT(children[i].pid, 0) << rows[i].name;
        const auto [outcome, log] = collect(children[i], deadline);
        std::string want = rows[i].want;
        // Puts the row's own path in every place of the text; the dotted native module names it
        // twice. The search goes on behind the inserted path, so it cannot find the same place
        // again.
        for (auto at = want.find(fifo); at != std::string::npos; at = want.find(fifo, at + fifos[i].size()))
            want.replace(at, fifo.size(), fifos[i]);
        EXPECT_EQ(outcome, want) << rows[i].name;
        // The failure message shows the first 200 bytes, because a log line here can be 64 KiB
        // long.
        EXPECT_NE(log.find(rows[i].logged), std::string::npos) << rows[i].name << ": " << log.substr(0, 200);
    }
    // Kept open until every child is collected, so that in the meantime a read finds no end of
    // file and a write no broken pipe.
    for (int fd : {in[0], in[1], out[0], out[1]})
        ::close(fd);
    for (const auto& path : fifos)
        ::unlink(path.c_str());
}

// Each hook's stretch logs what it wrote under its own prefix: text left
// without a newline is not joined to the next hook's output.
TEST_F(LuaRuntimeTest, WrittenTextStaysWithItsStretch)
{
    ASSERT_EQ(apply(), "");
    lua_State* L = service.state();
    std::vector<std::string> lines;
    // The log function reads this variable when a line is logged, not when the script writes. Text
    // that is held back too long would therefore appear under the prefix of the next stretch.
    std::string prefix;
    zx::util::set_log_level(0);
    // Keeps the function that was in place, which is put back before the comparison.
    const auto previous = zx::util::exchange_log_function(
        [&](zx::util::log_level_t, const std::string& text) { lines.push_back(prefix + text); });
    struct row_t {
        const char* prefix;
        const char* code;
    };
    // The first row writes one line in two parts and must give one log line. The second ends a
    // line and begins another: "b line" is logged at its newline and "and more" at the end of the
    // stretch, both under "b: ".
    const row_t rows[] = {
        {"a: ", "io.write('half ', 'a line') return 1"},
        {"b: ", "io.stdout:write('b line\\n', 'and more') return 1"},
        {"c: ", "io.stderr:write('c line') return 1"},
    };
    for (const auto& row : rows) {
        prefix = row.prefix;
        ASSERT_EQ(luaL_loadstring(L, row.code), LUA_OK);
        recording_t co(L, -1);
        // Runs the hook from start to end, which is one stretch. What it left without a newline
        // must be logged by the time this returns.
        co.resume(0);
        EXPECT_EQ(co.outcome, "1") << row.code;
    }
    // The same for code that is called directly and not as a coroutine, as a hook's file is when
    // it is loaded.
    prefix = "top: ";
    {
        ASSERT_EQ(luaL_loadstring(L, "io.write('at load')"), LUA_OK);
        // The scope marks the stretch here. Its end at the closing brace is what logs "at load",
        // while the prefix is still "top: ".
        const zx::lua::run_limit_scope_t limit(L);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
    }
    // No line should carry this prefix; one that does was held back beyond its stretch and makes
    // the comparison fail.
    prefix = "later: ";
    // Flushes the output streams of the C library, so text that was still sitting in one would
    // come out now, under the wrong prefix.
    std::fflush(nullptr);
    zx::util::exchange_log_function(previous);
    const std::vector<std::string> want = {"a: Lua: half a line", "b: Lua: b line", "b: Lua: and more",
                                           "c: Lua: c line", "top: Lua: at load"};
    EXPECT_EQ(lines, want);
}

// Walks what a hook can reach: every module (the preloaded ones required),
// the string metatable, the registry (where the userdata metatables are),
// the functions library calls hand out (iterators, wrapped coroutines, a
// future's wait), and the ctx a hook receives, through keys, values,
// metatables and script functions' upvalues. Below ctx it also reads every
// field the objects name (field_names: the lists the contexts and objects
// give) and calls each native method it meets once without arguments, so
// that what methods return (iterators, objects, futures) is walked too.
// Gives the first name each native function (each closure) is met under.
constexpr char reachable_walk[] = R"walk(
local is_native, raw_metatable, upvalue, registry, file, ctx, field_names = ...
local found, seen, queue = {}, {}, {}
local function push(v, name, below_ctx)
  if (type(v) == "table" or type(v) == "userdata" or type(v) == "function") and not seen[v] then
    seen[v] = true
    queue[#queue + 1] = {v, name, below_ctx}
  end
end
local function key_name(parent, k)
  if type(k) == "string" and k:match("^[%a_][%w_]*$") then return parent .. "." .. k end
  if type(k) == "string" then return parent .. "[" .. string.format("%q", k) .. "]" end
  -- A reference number in the registry depends on what took one before.
  if type(k) == "number" and parent ~= "<registry>" then return parent .. "[" .. k .. "]" end
  return parent .. "[" .. type(k) .. "]"
end
local function sorted_keys(t)
  local keys = {}
  for k in next, t do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then return type(a) < type(b) end
    if type(a) == "string" or type(a) == "number" then return a < b end
    return false
  end)
  return keys
end
local function read(v, k) return v[k] end
local function visit(v, name, below_ctx)
  if type(v) == "function" then
    if is_native(v) then
      -- Below ctx a name is a road, not an instance: every part, field or
      -- URL of the message shares its methods' names, and the read-only
      -- views are looked through.
      found[#found + 1] = below_ctx and name:gsub("%[%d+%]", "[]"):gsub("<metatable>%.object", "") or name
      -- A metamethod is no method: it wants its operands.
      local _, calls = name:gsub("%(%)", "")
      if below_ctx and calls < 3 and not name:find("<metatable>", 1, true) then
        local results = table.pack(pcall(v))
        for i = 2, results.n do push(results[i], name .. "()" .. (i > 2 and "[" .. (i - 1) .. "]" or ""), true) end
      end
    else
      for i = 1, math.huge do
        local n, value = upvalue(v, i)
        if not n then break end
        push(value, name .. "<upvalue " .. i .. ">", below_ctx)
      end
    end
    return
  end
  local mt = raw_metatable(v)
  -- What a weak table holds is reached by its own road or is garbage; its
  -- order would name it by what took a place before.
  local weak = mt and rawget(mt, "__mode")
  if type(v) == "table" and not weak then
    for _, k in ipairs(sorted_keys(v)) do
      push(k, name .. "<key>", below_ctx)
      push(rawget(v, k), key_name(name, k), below_ctx)
    end
  end
  if below_ctx and mt and rawget(mt, "__index") ~= nil then
    for _, k in ipairs(field_names) do
      local ok, value = pcall(read, v, k)
      if ok then push(value, key_name(name, k), true) end
    end
  end
  push(mt, name .. "<metatable>", below_ctx)
end
for _, name in ipairs(sorted_keys(package.preload)) do pcall(require, name) end
for _, name in ipairs(sorted_keys(package.loaded)) do push(package.loaded[name], name) end
push(raw_metatable(""), "<string metatable>")
push(registry, "<registry>")
-- What library calls hand out: iterators, wrapped coroutines, futures.
local handed_out = {
  {"ipairs", function() return (ipairs({})) end},
  {"string.gmatch", function() return (string.gmatch("", "")) end},
  {"utf8.codes", function() return (utf8.codes("")) end},
  {"coroutine.wrap", function() return coroutine.wrap(function() end) end},
  {"io.lines", function() return (io.lines(file)) end},
  {"io.lines()", function() return (io.lines()) end},
  {"file:lines", function() return (assert(io.open(file)):lines()) end},
  {"zarnex.async", function() return require("zarnex").async(function() end) end},
}
for _, row in ipairs(handed_out) do push(row[2](), "<returned by " .. row[1] .. ">") end
if ctx ~= nil then push(ctx, "ctx", true) end
local at = 1
while queue[at] do visit(queue[at][1], queue[at][2], queue[at][3]) at = at + 1 end
return table.concat(found, "\n")
)walk";

// Tells the walk whether a function is written in C. Such a function is put on the list by name,
// and a script function is searched through its upvalues.
int is_native(lua_State* L)
{
    lua_pushboolean(L, lua_iscfunction(L, 1));
    return 1;
}

// Gives the real metatable. The library's getmetatable would return the value of a __metatable
// field in its place, and the walk would miss what lies behind it. Without a metatable it returns
// nothing, which the script sees as nil.
int raw_metatable(lua_State* L)
{
    return lua_getmetatable(L, 1) ? 1 : 0;
}

// Returns the name and value of one upvalue of a function, counted from 1. The walk asks for 1, 2,
// 3 and so on until no name comes back.
int upvalue(lua_State* L)
{
    const char* name = lua_getupvalue(L, 1, static_cast<int>(luaL_checkinteger(L, 2)));
    // Past the last upvalue nothing has been pushed, so there is nothing to return.
    if (name == nullptr)
        return 0;
    lua_pushstring(L, name);
    // lua_getupvalue pushed the value first, so the name is moved below it to become the first
    // result.
    lua_insert(L, -2);
    return 2;
}

// A message with what the ctx objects hold: a signature, a multipart with a
// text, an HTML body with a link, and an attachment.
constexpr char walked_message[] =
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel;\r\n"
    " h=from:to:subject; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=AAAA\r\n"
    "From: Sender <sender@example.org>\r\n"
    "To: rcpt@example.com\r\n"
    "Subject: offers http://subject.example/\r\n"
    "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "Message-ID: <walk@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "see http://shop.example/offers\r\n"
    "--b\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<a href=\"http://link.example/x\">x</a>\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--b--\r\n";

// Calls back at once, inside the call. The test has filled in the connection, the envelope and the
// message before the script runs, so there is nothing to wait for.
struct answering_smtp_t : ks::lua::smtp::context_t::delegate_t {
    void wait_for_connect(std::function<void()> callback) override { callback(); }
    void wait_for_envelope(std::function<void()> callback) override { callback(); }
    void wait_for_mail(std::function<void()> callback) override { callback(); }
};

// The milter's five stages answer in the same way, because the context under test has each of them
// set already.
struct answering_milter_t : ks::lua::milter::context_t::delegate_t {
    void wait_for_connect(std::function<void()> callback) override { callback(); }
    void wait_for_helo(std::function<void()> callback) override { callback(); }
    void wait_for_mail_from(std::function<void()> callback) override { callback(); }
    void wait_for_recipients(std::function<void()> callback) override { callback(); }
    void wait_for_message(std::function<void()> callback) override { callback(); }
};

// The services the daemon lends to scripts, each answering at once with a
// report that has something in it: the objects made of their answers are
// walked too.
class answering_services_t final : public ks::lua::kestrad::url_checker_t,
                                   public ks::lua::kestrad::spam_scanner_t,
                                   public ks::lua::kestrad::virus_scanner_t,
                                   public ks::lua::kestrad::healer_t,
                                   public ks::lua::kestrad::tavrix_analyzer_t {
public:
    // The loop is needed by the URL check alone; the other services return operations that are
    // already complete.
    explicit answering_services_t(boost::asio::io_context& io) : io_(io) {}

    // Answers from the loop and not inside the call, so the script's future is still open when the
    // call returns. The test must run io to finish it.
    void check(const ks::url::url_t&, callback_t callback) override
    {
        ks::lirvex::report_t report;
        // Both fields are filled so that a script reading the answer gets values and not nil.
        report.categories = {zx::LX_INFECTION_SOURCE};
        report.piracy_legal_url = "https://legal.example/";
        // The null exception pointer means success. The report is copied into the handler, since
        // the local one is gone when the handler runs.
        boost::asio::post(io_, [callback = std::move(callback), report] { callback(nullptr, report); });
    }
    ks::lua::kestrad::operation_ptr_t<zx::SpamReport> scan_file(const ase::ProtocolInfo&,
                                                                std::shared_ptr<const ks::memory::const_buffer_t>,
                                                                std::size_t, std::size_t) override
    {
        return spam();
    }
    ks::lua::kestrad::operation_ptr_t<zx::SpamReport> scan_bytes(const ase::ProtocolInfo&, const char*,
                                                                 std::size_t) override
    {
        // The same report as for a file, so both ways of scanning give the walk the same kind of
        // object.
        return spam();
    }
    // The report holds a virus and a nested item with a name of its own, so the walk reaches the
    // objects for both and not just the outermost one.
    ks::lua::kestrad::operation_ptr_t<zx::ScanReport> scan(ks::lua::kestrad::content_reader_t) override
    {
        auto report = std::make_shared<zx::ScanReport>();
        report->set_object("a.bin");
        auto* virus = report->add_virus();
        virus->set_type(zx::SE_KNOWN_VIRUS);
        virus->set_name("Test.File");
        auto* nested = report->add_item();
        nested->set_object("a.bin/inner");
        return finished(std::move(report));
    }
    ks::lua::kestrad::operation_ptr_t<result_t> cure(ks::lua::kestrad::content_reader_t) override
    {
        return finished(std::make_shared<result_t>(std::string("cured")));
    }
    // One result with one finished task, which gives the walk an analysis object and, below it, a
    // task object. The content and the cache factory are not used.
    ks::lua::kestrad::operation_ptr_t<results_t> analyze(std::string name, ks::lua::kestrad::content_reader_t,
                                                         std::weak_ptr<ks::smtp::proc::cache_factory_t>,
                                                         std::string) override
    {
        auto results = std::make_shared<results_t>();
        ks::tavrix::result_t result;
        // The name that the script gave comes back in the result.
        result.name = std::move(name);
        result.analysis.id = "analysis";
        result.analysis.sample_id = "sample";
        zx::tavrix::task_t task;
        task.id = "task";
        task.status = "finished";
        task.maliciousness = 0.5;
        task.verdict = "suspicious";
        result.analysis.tasks.push_back(task);
        results->push_back(std::move(result));
        return finished(std::move(results));
    }

private:
    // Makes an operation that has its result before the caller sees it. The type of report is the
    // one difference between the services, hence the template.
    template <class T>
    static ks::lua::kestrad::operation_ptr_t<T> finished(std::shared_ptr<T> result)
    {
        // Created as the concrete type, since the result is set on it, and returned through the
        // pointer type that the interface asks for.
        auto operation = std::make_unique<ks::lua::kestrad::async_operation_t<T>>();
        operation->result = std::move(result);
        return operation;
    }
    // Shared by both ways of scanning for spam, with state, score, details and version all set.
    static ks::lua::kestrad::operation_ptr_t<zx::SpamReport> spam()
    {
        auto report = std::make_shared<zx::SpamReport>();
        report->mutable_score()->set_state(zx::SP_SPAM);
        report->mutable_score()->set_score(90);
        report->set_details("details");
        report->set_version("1");
        return finished(std::move(report));
    }
    boost::asio::io_context& io_;
};

// Every field name the contexts and the objects below them give.
std::vector<std::string> walked_field_names()
{
    // Gathers the lists of field names given by the contexts and the objects into one. The walk
    // tries each name on each object below ctx; a name that an object does not know does no harm,
    // since the read is protected.
    std::vector<std::string> names;
    for (const auto& list : {ks::lua::smtp::context_field_names(), ks::lua::milter::context_field_names(),
                             ks::lua::spamd::context_field_names(), ks::lua::rspamd::context_field_names(),
                             ks::lua::kestrad::message_field_names(), ks::lua::kestrad::part_field_names(),
                             ks::lua::kestrad::body_field_names(), ks::lua::kestrad::url_field_names(),
                             ks::lua::kestrad::spf_field_names(), ks::lua::kestrad::signature_field_names(),
                             ks::lua::kestrad::gen_field_names(), ks::lua::kestrad::scan_report_field_names(),
                             ks::lua::kestrad::spam_report_field_names(),
                             ks::lua::kestrad::tavrix_analysis_field_names(),
                             ks::lua::kestrad::tavrix_task_field_names(), zx::lua::zarnex::ip_address_field_names(),
                             ks::lua::kestrad::modifier::modifier_field_names()})
        names.insert(names.end(), list.begin(), list.end());
    // std::unique removes neighbours only, so equal names must be brought together first. The
    // sorted list also gives the walk a fixed order, and with it the name under which a function
    // is first met.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The inventory names every native function a hook can reach, and nothing
// it cannot: a new library function or a new method of an object a hook
// meets through ctx fails here until it is classified.
TEST_F(LuaRuntimeTest, EveryReachableFunctionIsClassified)
{
    listen(config.mutable_smtp_socket());
    // The file serves twice: as the hook to load and, further down, as the file that the walk
    // opens with io.lines.
    const std::string path = write_script("inventory", "function smtp_hook(ctx) return { action = 'accept' } end");
    config.mutable_smtp_hook()->set_file(path);
    ASSERT_EQ(apply(), "");
    lua_State* L = service.state();
    const std::string message_path = write_script("inventory.eml", walked_message);
    // Opens the file afresh for each context, so that each has a buffer and a descriptor of its
    // own. The length is that of the text, which holds no NUL.
    const auto message = [&] {
        const int fd = ::open(message_path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), std::strlen(walked_message));
    };
    answering_services_t services(io);
    // The same object five times, each converted to a different interface. The pointers are
    // borrowed and are taken back at the end of the test.
    ks::lua::kestrad::set_services(L, {&services, &services, &services, &services, &services});
    answering_smtp_t smtp_delegate;
    answering_milter_t milter_delegate;
    // The sandbox analyses a message of a factory that lives; the fake
    // analyzer never asks it for a cache.
    struct no_caches_t : ks::smtp::proc::cache_factory_t {
        void make_cache(std::string, std::function<void(std::unique_ptr<ks::tavrix::cache_t>)> callback) override
        {
            callback(nullptr);
        }
    };
    // Held here for the whole test, because the SMTP context takes a weak pointer, which would be
    // empty once the factory is gone.
    const auto caches = std::make_shared<no_caches_t>();
    // Each row pushes the ctx of one hook kind, as its driver does, or none.
    struct kind_t {
        const char* name;
        // Must leave exactly one value on the thread, because the script takes its arguments by
        // position. The row without a context pushes nil for this reason.
        std::function<void(lua_State*)> push;
    };
    const kind_t kinds[] = {
        {"state alone", [](lua_State* T) { lua_pushnil(T); }},
        {"smtp",
         [&](lua_State* T) {
             // Built with the fake delegate and then given its parts in the order in which a
             // session delivers them: connection, envelope, message.
             auto c = std::make_shared<ks::lua::smtp::context_t>(
                 &smtp_delegate, std::weak_ptr<ks::smtp::proc::cache_factory_t>(caches),
                 std::make_shared<const std::string>("ID1"));
             auto connect = std::make_shared<ks::smtp::connect_t>();
             connect->address = boost::asio::ip::make_address("192.0.2.7");
             connect->port = 40000;
             connect->helo = "client.example";
             c->set_connect(connect);
             auto envelope = std::make_shared<ks::smtp::envelope_t>();
             envelope->mail.sender = "sender@example.org";
             // One recipient, so that a list read from the context has something in it.
             envelope->recipients.push_back({"rcpt@example.com", {}});
             c->set_envelope(envelope);
             c->set_mail(std::make_shared<ks::memory::const_buffer_t>(message()));
             ks::lua::smtp::push_context(T, c);
         }},
        {"milter",
         [&](lua_State* T) {
             // Like the SMTP context, but the milter protocol delivers sender and recipients as
             // separate stages, so each is set by itself.
             auto c = std::make_shared<ks::lua::milter::context_t>(&milter_delegate, "ID2");
             c->set_connect({"client.example", '4', 40000, "192.0.2.7"});
             c->set_helo("client.example");
             c->set_mail_from({"sender@example.org", {}});
             c->set_recipients({{"rcpt@example.com", {}}});
             // parser() returns something to call, and that call gives the parsed message, which
             // is then set on the context.
             c->set_parsed_message(c->parser(message())());
             ks::lua::milter::push_context(T, c);
         }},
        {"spamd",
         [&](lua_State* T) {
             ks::spamd::request_t request;
             // This request carries just a message; there is no connection or envelope to fill in.
             request.message = message();
             // The request is moved into the context, which then owns the message buffer.
             ks::lua::spamd::push_context(T, std::make_shared<ks::lua::spamd::context_t>(std::move(request), "ID3"));
         }},
        {"rspamd",
         [&](lua_State* T) {
             ks::rspamd::request_t request;
             request.command = "checkv2";
             // In this protocol the sender's address, the greeting and the envelope arrive as
             // request headers, so they are given by their header names.
             for (const auto& [name, value] : {std::pair{"IP", "192.0.2.7"}, {"Helo", "client.example"},
                                               {"Hostname", "client.example"}, {"From", "sender@example.org"},
                                               {"Rcpt", "rcpt@example.com"}})
                 request.headers.emplace(name, value);
             request.message = message();
             ks::lua::rspamd::push_context(T, std::make_shared<ks::lua::rspamd::context_t>(std::move(request), "ID4"));
         }},
    };
    const std::vector<std::string> field_names = walked_field_names();
    // Collects the names from all rows. A set, because what the bare state reaches is found again
    // in every other row.
    std::set<std::string> reachable;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Loaded anew for each row: the walk keeps its record of visited values in locals, and a
        // second run must begin with an empty one.
        ASSERT_EQ(luaL_loadstring(L, reachable_walk), LUA_OK);
        recording_t co(L, -1);
        lua_State* T = co.thread();
        // From here on seven values are pushed in the order of the script's first line: is_native,
        // raw_metatable, upvalue, registry, file, ctx, field_names. A change to one side needs the
        // same change to the other.
        lua_pushcfunction(T, &is_native);
        lua_pushcfunction(T, &raw_metatable);
        lua_pushcfunction(T, &upvalue);
        // The registry itself, so the walk also finds metatables that no global leads to.
        lua_pushvalue(T, LUA_REGISTRYINDEX);
        lua_pushstring(T, path.c_str());
        kind.push(T);
        lua_createtable(T, static_cast<int>(field_names.size()), 0);
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            zx::lua::push_string(T, field_names[i]);
            // Lua counts its lists from 1, so the entry at i goes to i + 1: the first name, at 0,
            // becomes field_names[1]. The call also pops the name and leaves the table on top.
            lua_rawseti(T, -2, static_cast<lua_Integer>(i + 1));
        }
        // The seven arguments pushed above. The walk may suspend when it calls a method that
        // waits, so it can be unfinished here.
        co.resume(7);
        // An io_context that has run out of work is stopped, and run() would return at once in the
        // next row without this.
        io.restart();
        io.run();
        // An error in the walk itself must not pass for a short list of functions, so its text is
        // shown in full.
        ASSERT_EQ(co.outcome.rfind("error: ", 0), std::string::npos) << co.outcome;
        std::istringstream lines(co.outcome);
        std::size_t below_ctx = 0;
        // The walk returns one name per line, joined by newlines.
        for (std::string line; std::getline(lines, line);) {
            // The comparison adds 1 for a name that begins with "ctx" and 0 for another.
            below_ctx += line.rfind("ctx", 0) == 0;
            reachable.insert(line);
        }
        // Each hook's ctx leads to methods of its own.
        if (std::string_view(kind.name) != "state alone") {
            // Guards against a context that the walk could not enter: the comparison of names
            // below would then say that many functions are gone, without the cause.
            EXPECT_GT(below_ctx, 10u);
        }
    }
    // The Lua state belongs to the fixture and outlives the local services object, so the pointers
    // are taken out of it first.
    ks::lua::kestrad::set_services(L, {});
    // A walk that found next to nothing is broken, and this says so before a long list of
    // differences does.
    ASSERT_GT(reachable.size(), 100u);
    std::set<std::string> named;
    // Builds the set of classified names and checks on the way that none is listed twice, since
    // the set alone would hide it.
    for (const auto& function : ks::service::hook_functions())
        EXPECT_TRUE(named.insert(std::string(function.name)).second) << "named twice: " << function.name;
    // First direction: a native function that a hook can reach but that nobody has classified.
    for (const auto& name : reachable)
        EXPECT_TRUE(named.count(name)) << "reachable, not classified: " << name;
    // Second direction: an entry whose function is gone or has a new name, so that the inventory
    // does not keep dead rows.
    for (const auto& name : named)
        EXPECT_TRUE(reachable.count(name)) << "classified, no longer reachable: " << name;
}

TEST_F(LuaRuntimeTest, ScriptLookupsFailWithoutClient)
{
    listen(config.mutable_smtp_socket());
    // The lookup runs inside pcall, so its error becomes an ordinary value that the hook returns
    // as text. Without it the outcome would begin with "error: ".
    config.mutable_smtp_hook()->set_buffer(
        "function smtp_hook() local ok, e = pcall(require('zarnex.lookup').lookup, 'ldap@x') return tostring(e) end");
    ASSERT_EQ(apply(), "");
    zx::lua::registry_get(service.state(), ks::lua::names::smtp_hook_function);
    recording_t co(service.state(), -1);
    co.resume(0);
    // Lets a lookup that has suspended the hook finish; the outcome is compared after that.
    io.run();
    EXPECT_EQ(co.outcome, "Lookup: No lookup client found");
}

TEST_F(LuaRuntimeTest, ScanOptionsFollowTheConfiguration)
{
    // Limits from the configuration go into both sets of options, which the checks read
    // alternately from one and the other.
    config.set_scan_timeout(2500);
    config.set_archive_max_level(3);
    ASSERT_EQ(apply(), "");
    // The two sets differ in this flag: one only reports, the other also cures.
    EXPECT_FALSE(service.scan_options().cure());
    EXPECT_TRUE(service.cure_options().cure());
    EXPECT_EQ(service.scan_options().scan_timeout_ms(), 2500u);
    EXPECT_EQ(service.cure_options().archive_max_level(), 3u);
    EXPECT_TRUE(service.scan_options().has_heuristic_analysis());
    EXPECT_TRUE(service.scan_options().list_clean_items());
    // The size limit was not configured, so the option must be absent and not 0.
    EXPECT_FALSE(service.scan_options().has_max_size_to_extract());

    // From an empty configuration the options must be made anew: the 2500 ms of the first part may
    // not survive.
    config.Clear();
    config.mutable_max_size_to_extract()->set_bytes(1024);
    ASSERT_EQ(apply(), "");
    // A timeout that is not configured is still sent, as an explicit 0, unlike the size limit,
    // which is then left out.
    EXPECT_TRUE(service.scan_options().has_scan_timeout_ms());
    EXPECT_EQ(service.scan_options().scan_timeout_ms(), 0u);
    EXPECT_EQ(service.scan_options().max_size_to_extract(), 1024u);
    // Selecting "none" removes the limit of 1024 bytes that the previous apply had set, and the
    // option must disappear with it.
    config.mutable_max_size_to_extract()->mutable_none();
    ASSERT_EQ(apply(), "");
    EXPECT_FALSE(service.cure_options().has_max_size_to_extract());
}

TEST_F(LuaRuntimeTest, GarbageCollectorRunsAFullCycle)
{
    lua_State* L = service.state();
    // Makes 100000 small tables and then drops the one reference to them, so most of the state's
    // memory is garbage.
    ASSERT_EQ(luaL_dostring(L, "garbage = {} for i = 1, 100000 do garbage[i] = {i} end garbage = nil"), LUA_OK);
    // In KiB, taken before the collector is applied, as the measure for what must be freed.
    const int before = lua_gc(L, LUA_GCCOUNT, 0);
    ks::service::garbage_collector_t collector(L);
    // Only starts the cycle. The work itself is done by handlers on io, which the loop below runs
    // one at a time.
    collector.apply();
    // It runs in slices between turns of the loop.
    while (lua_gc(L, LUA_GCCOUNT, 0) >= before / 2 && io.run_one() != 0) {
    }
    // run_one() leaves io stopped when it finds no more work, so the loop is made ready to run
    // again.
    io.restart();
    // Less than half must be left. If the handlers ran out before that point, the loop ended early
    // and this check fails.
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), before / 2);
}

}  // namespace
