/*
 * Tests the module that scripts load with require 'zarnex': logging, list files, sleeping and
 * futures, IP addresses and TCP endpoints. Snippets take one of two routes. run and eval execute
 * them directly on the main state, where a call that has to wait raises an error; hook and
 * env.start execute them in a coroutine, which may sleep and is woken by the event loop in env.io.
 * The fixture's env holds the state, the captured log lines and that loop, so timers fire only
 * while the loop runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/state.hpp"

#include "lua/zx/ip_address.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::test::eval;
using ks::lua::test::run;
using ks::lua::test::script_env_t;

class ZarnexTest : public ::testing::Test {
protected:
    // Binds the module to the global z that the snippets use, and stops the test at once if the
    // module cannot be loaded.
    void SetUp() override { ASSERT_EQ(run(env.L, "z = require 'zarnex'"), ""); }

    std::string write_file(const std::string& name, const std::string& bytes)
    {
        const std::string path = ::testing::TempDir() + "zarnex_" + name;
        // Binary mode keeps bytes such as "\r\n" as given. The stream is a temporary that closes
        // at the end of this statement, so the contents are written before the path is returned. A
        // file of the same name from an earlier run is overwritten.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Runs code as a hook to its end; the result text or "error: ...".
    std::string hook(const std::string& code)
    {
        auto co = env.run_hook(code);
        if (co->errors)
            return "error: " + co->error;
        // Only the first result is compared. A hook that returns nothing gives the same empty
        // string as one that returns ''.
        return co->results.empty() ? "" : co->results[0];
    }

    script_env_t env;
};

TEST_F(ZarnexTest, Logging)
{
    struct row {
        const char* name;
        const char* code;
        const char* want_line;  // "" when nothing may be logged
        const char* want_error;
    };
    // A captured line is the level's number, a bar and the text, so info gives "1|Lua: 42" and
    // WARNING, in whatever case, gives 3. An explicit nil is a value and is logged as "nil";
    // leaving the argument out is an error and logs nothing.
    const row rows[] = {
        {"info number", "z.info(42)", "1|Lua: 42", ""},
        {"info nil", "z.info(nil)", "1|Lua: nil", ""},
        {"info without argument", "z.info()", "", "test:1: bad argument #1 to 'info' (value expected)"},
        {"level in capitals", "z.log('WARNING', 'w')", "3|Lua: w", ""},
        {"unknown level", "z.log('verbose', 'x')", "", "test:1: bad argument #1 to 'log' (unknown log level)"},
        {"level without message", "z.log('debug')", "", "test:1: bad argument #2 to 'log' (value expected)"},
        {"error with __tostring", "z.error(setmetatable({}, {__tostring = function() return 'obj' end}))", "4|Lua: obj",
         ""},
    };
    for (const auto& r : rows) {
        // Lines from the previous row must go first, or a row that logs nothing would still find
        // them.
        env.log.lines.clear();
        EXPECT_EQ(run(env.L, r.code), r.want_error) << r.name;
        if (*r.want_line)
            EXPECT_TRUE(env.log.has(r.want_line)) << r.name;
        else
            EXPECT_TRUE(env.log.lines.empty()) << r.name;
    }
}

TEST_F(ZarnexTest, BelowThresholdConvertsNothing)
{
    // Info has level 1, below the threshold of 3. The __tostring raises when called, so an empty
    // error text proves that the message was dropped before it was converted.
    zx::util::set_log_level(3);
    EXPECT_EQ(run(env.L, "z.info(setmetatable({}, {__tostring = function() error('called') end}))"), "");
    EXPECT_TRUE(env.log.lines.empty());
}

TEST_F(ZarnexTest, ListFiles)
{
    // Lines that are empty or hold only white space are skipped, other lines keep all their bytes
    // except the newline, and a last line needs no newline. This file gives three entries: "a",
    // "b\r" and "c".
    const auto mixed = write_file("mixed", "a\n\n  \nb\r\nc");
    const auto blanks = write_file("blanks", "\n \t\n\n");
    const auto dups = write_file("dups", "x\nx\ny\n");
    // mkfifo fails on a path that exists, so the name carries the process id and a leftover is
    // removed first.
    const std::string fifo = ::testing::TempDir() + "zarnex_fifo_" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: one line of zero bytes.
    const auto full = write_file("full", "");
    // Growing an empty file with truncate writes no data; the gap reads as zero bytes without a
    // newline, so it counts as one line exactly as long as the bound. The next file is one byte
    // longer and has to be refused.
    ASSERT_EQ(::truncate(full.c_str(), static_cast<off_t>(zx::lua::limits::list_file_bytes)), 0);
    const auto long_file = write_file("long", "");
    ASSERT_EQ(::truncate(long_file.c_str(), static_cast<off_t>(zx::lua::limits::list_file_bytes + 1)), 0);
    // Paths reach the snippets as globals, which avoids quoting them inside Lua code.
    for (const auto& [name, value] : {std::pair{"fifo", fifo}, {"full", full}, {"long", long_file}}) {
        lua_pushstring(env.L, value.c_str());
        lua_setglobal(env.L, name);
    }
    lua_pushstring(env.L, mixed.c_str());
    lua_setglobal(env.L, "mixed");
    lua_pushstring(env.L, blanks.c_str());
    lua_setglobal(env.L, "blanks");
    lua_pushstring(env.L, dups.c_str());
    lua_setglobal(env.L, "dups");
    struct row {
        const char* name;
        std::string code;
        std::string want;
    };
    // An error gets a position only when Lua code makes the call. pcall(z.load_set, path) calls it
    // from C, so the message starts with "Cannot open"; inside a Lua function the same failure
    // starts with "test:1:", the seven characters that row cuts out. Unlike the module itself, a
    // loaded array is an ordinary table that scripts may change.
    const row rows[] = {
        {"array keeps lines byte for byte", "local a = z.load_array(mixed) return #a .. a[1] .. a[2] .. a[3]",
         "3ab\rc"},
        {"blank file is empty", "return #z.load_array(blanks)", "0"},
        {"set collapses duplicates",
         "local s = z.load_set(dups) local n = 0 for k, v in pairs(s) do n = n + 1 end return n .. tostring(s.x) .. "
         "tostring(s.y)",
         "2truetrue"},
        {"missing file", "local ok, e = pcall(z.load_set, '/nonexistent/list') return e",
         "Cannot open /nonexistent/list: No such file or directory [system:2]"},
        {"position of the caller",
         "return select(2, pcall(function() z.load_array('/nonexistent/list') end)):sub(1, 7)", "test:1:"},
        {"result is writable", "local a = z.load_array(mixed) a[9] = 1 return a[9]", "1"},
        // Nothing that could wait is opened as a list.
        {"FIFO", "return select(2, pcall(z.load_set, fifo)) == 'Cannot open ' .. fifo .. ': Not a regular file'",
         "true"},
        {"device", "return select(2, pcall(z.load_array, '/dev/zero'))", "Cannot open /dev/zero: Not a regular file"},
        {"directory", "return select(2, pcall(z.load_array, '/'))", "Cannot open /: Not a regular file"},
        {"longer than the bound", "return select(2, pcall(z.load_set, long)) == 'Cannot read ' .. long .. "
         "': longer than " + std::to_string(zx::lua::limits::list_file_bytes) + " bytes, the bound of a list file'",
         "true"},
        {"as long as the bound", "local a = z.load_array(full) return #a .. ' ' .. #a[1]",
         "1 " + std::to_string(zx::lua::limits::list_file_bytes)},
    };
    for (const auto& r : rows)
        EXPECT_EQ(eval(env.L, r.code), r.want) << r.name;
    for (const auto& path : {fifo, full, long_file})
        ::unlink(path.c_str());
}

// What a list file holds is read into the state's memory and counts toward
// its cap, also where the result is small.
TEST_F(ZarnexTest, ListFileCountsTowardTheCap)
{
    std::string repeated;
    // 8 << 20 lines of two bytes make a 16 MiB file whose set has a single key, so the memory
    // needed comes from the contents and not from the result.
    for (int i = 0; i < (8 << 20); ++i)
        repeated += "x\n";
    const auto path = write_file("repeated", repeated);
    lua_pushstring(env.L, path.c_str());
    lua_setglobal(env.L, "repeated");
    const std::size_t used = zx::lua::used_bytes(env.L);
    // The limit is set relative to current use and leaves 8 MiB, half the size of the file.
    zx::lua::set_memory_limit(env.L, used + (8 << 20));
    const std::string failed = eval(env.L, "return select(2, pcall(z.load_set, repeated))");
    // Raised again before the second load, which shows that the same file is accepted under the
    // usual cap and that the failed load left the state usable.
    zx::lua::set_memory_limit(env.L, zx::lua::limits::state_memory);
    EXPECT_NE(failed.find("not enough memory"), std::string::npos) << failed;
    EXPECT_EQ(eval(env.L, "local n = 0 for _ in pairs(z.load_set(repeated)) do n = n + 1 end return n"), "1");
}

TEST_F(ZarnexTest, SleepAndFutures)
{
    struct row {
        const char* name;
        const char* code;
        const char* want;
    };
    // Results stay in the future, so wait can be called again, with a dot or a colon, and by
    // several coroutines: both waiters get 'rs', hence "rsrs". A task that failed before wait
    // raises the very same error value. One that fails while somebody waits raises text instead,
    // so a table arrives as a string starting with "table: ". A function called straight from
    // pcall has no name at the call site, so its argument errors say '?'.
    const row rows[] = {
        {"sleep zero still yields", "z.sleep(0) return 'woke'", "woke"},
        {"sleep negative", "z.sleep(-1) return 'woke'", "woke"},
        {"sleep numeric string", "z.sleep('0.01') return 'woke'", "woke"},
        {"sleep bad string", "z.sleep('soon')",
         "error: hook:1: bad argument #1 to 'sleep' (number expected, got string)"},
        {"async results twice",
         "local f = z.async(function(a, b) return a, b end, 1, 2) "
         "local a, b = f.wait() local c, d = f:wait() return a .. b .. c .. d",
         "1212"},
        {"async waits for a sleeping task",
         "local f = z.async(function() z.sleep(0.01) return 'late' end) return f.wait()", "late"},
        {"failure before wait raises the value itself",
         "local err = {} local f = z.async(function() error(err) end) "
         "local ok, e = pcall(f.wait) return tostring(rawequal(e, err))",
         "true"},
        {"failure while waiting raises its text",
         "local f = z.async(function() z.sleep(0) error({}) end) "
         "local ok, e = pcall(f.wait) return tostring(e):match('^table: ') ~= nil",
         "true"},
        {"async with nil", "local ok, e = pcall(z.async, nil) return e",
         "bad argument #1 to '?' (function expected, got nil)"},
        {"many waiters each get all results",
         "local f = z.async(function() z.sleep(0) return 'r', 's' end) "
         "local g = z.async(function() return table.concat({f.wait()}) end) "
         "return table.concat({f.wait()}) .. g.wait()",
         "rsrs"},
        {"module is read-only", "z.extra = 1", "error: hook:1: Table modification is not allowed"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hook(r.code), r.want) << r.name;
}

TEST_F(ZarnexTest, WaitOutsideCoroutine)
{
    // z.async runs the task at once up to its first sleep. This one is already finished when wait
    // is called, so its result can be returned without suspending anything.
    EXPECT_EQ(eval(env.L, "local f = z.async(function() return 7 end) return f.wait()"), "7");
    // Here the task is still sleeping, so wait would have to suspend its caller, and the main
    // state cannot be suspended. Even z.sleep(0) suspends, so it is refused in the same way below.
    EXPECT_EQ(run(env.L, "local f = z.async(function() z.sleep(1) end) f.wait()"), "test:1: No coroutine is running");
    EXPECT_EQ(run(env.L, "z.sleep(0)"), "test:1: No coroutine is running");
}

TEST_F(ZarnexTest, FutureRunsUnderCallersLogFunction)
{
    std::vector<std::string> mine;
    // The exchange hands back the function that was current, which is kept so that it can be put
    // in place again.
    auto previous = zx::util::exchange_log_function(
        [&mine](zx::util::log_level_t, const std::string& text) { mine.push_back(text); });
    ASSERT_EQ(zx::lua::load_chunk(env.L, "=hook", "f = z.async(function() z.sleep(0) z.info('in task') end)"), LUA_OK);
    // load_chunk left the compiled function on top of the stack, and index -1 tells the coroutine
    // to run that one.
    auto co = std::make_unique<ks::lua::test::recording_coroutine_t>(env.L, -1);
    // Runs the hook to its end, while the task it started stays asleep until the loop runs.
    co->resume(0);
    // The hook is over and another log function is current when the task wakes.
    zx::util::exchange_log_function(std::move(previous));
    env.io.run();
    // The line must arrive at the function that was current when z.async was called, although the
    // other one is current when the task wakes. The assertion stops the test before mine[0] is
    // read from an empty vector.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0], "Lua: in task");
    EXPECT_FALSE(env.log.has("1|Lua: in task"));
}

TEST_F(ZarnexTest, TenThousandSleepersFinishTogether)
{
    std::vector<std::unique_ptr<ks::lua::test::recording_coroutine_t>> hooks;
    const auto begin = std::chrono::steady_clock::now();
    // Each start runs its hook as far as the sleep. The vector keeps the coroutines alive until
    // their timers have fired.
    for (int i = 0; i < 10000; ++i)
        hooks.push_back(env.start("z.sleep(0.1) return 1"));
    env.io.run();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    int finished = 0;
    for (const auto& h : hooks)
        finished += h->finished;
    EXPECT_EQ(finished, 10000);
    // One after another the sleeps would add up to 10000 times 0.1 s, about 1000 seconds. The
    // bound of two seconds, which also covers starting the hooks, holds only if they overlap.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST_F(ZarnexTest, DroppedFutureAndClosedStateAreSafe)
{
    // A task left sleeping when its future is collected, then the state closes
    // with timers pending: nothing may run afterwards.
    auto co = env.start("do z.async(function() z.sleep(10) ran = true end) end collectgarbage() return 1");
    EXPECT_EQ(co->finished, 1);
    // The order matters: the coroutine object goes before the state it belongs to, and the loop
    // runs last, when nothing is left for a timer to resume.
    co.reset();
    env.owned.reset();
    env.io.run();
}

TEST_F(ZarnexTest, IpAddresses)
{
    struct row {
        const char* name;
        const char* code;
        const char* want;
    };
    const row rows[] = {
        {"prints", "return tostring(z.ip('10.1.2.3'))", "10.1.2.3"},
        {"second nil argument", "return select(2, pcall(z.ip, '10.1.2.3', nil))",
         "Cannot create IpAddress: bad arguments"},
        {"number", "return select(2, pcall(z.ip, 1))", "Cannot create IpAddress from number"},
        {"bad text", "return select(2, pcall(z.ip, '10.1.2'))",
         "Cannot create IpAddress from \"10.1.2\": Invalid argument"},
        {"ipv6 compressed", "return tostring(z.ip('2001:0DB8:0000:0000:0000:0000:0000:0001'))", "2001:db8::1"},
        {"equal by value", "return z.ip('10.0.0.1') == z.ip('10.0.0.1')", "true"},
        {"v4 is not mapped v6", "return z.ip('10.0.0.1') == z.ip('::ffff:10.0.0.1')", "false"},
        {"mask", "return tostring(z.ip('10.1.2.3') & z.ip('255.255.0.0'))", "10.1.0.0"},
        {"mask versions", "return select(2, pcall(function() return z.ip('10.1.2.3') & z.ip('::1') end))",
         "test:1: Cannot mask ip addresses with different ip versions"},
        {"concat", "return 'ip ' .. z.ip('10.0.0.1') .. '!'", "ip 10.0.0.1!"},
        {"belongs list",
         "local ip = z.ip('10.1.2.3') return tostring(ip.belongs('10.0.0.0/8')) .. tostring(ip.belongs('10.1.2.3')) "
         ".. tostring(ip.belongs('10.1.0.0/255.255.0.0')) .. tostring(ip.belongs('10.99.99.99/8')) "
         ".. tostring(ip.belongs('0.0.0.0/0')) .. tostring(ip.belongs('10.1.3.0/24')) "
         ".. tostring(ip.belongs('10.0.0.0//8')) .. tostring(ip.belongs({}))",
         "truetruetruetruetruefalsetruefalse"},
        {"belongs invalid /33", "return select(2, pcall(z.ip('10.1.2.3').belongs, '10.0.0.0/33'))",
         "bad argument #1 to '?' (Invalid subnet: 10.0.0.0/33)"},
        {"belongs invalid mask", "return select(2, pcall(z.ip('10.1.2.3').belongs, '10.0.0.0/255.0.255.0'))",
         "bad argument #1 to '?' (Invalid subnet: 10.0.0.0/255.0.255.0)"},
        {"belongs three parts", "return (pcall(z.ip('10.1.2.3').belongs, '10.0.0.0/8/9'))", "false"},
        {"belongs many parts", "return (pcall(z.ip('10.1.2.3').belongs, '10.0.0.0/8/' .. ('9/'):rep(1000)))", "false"},
        {"belongs doubled separators", "return z.ip('10.1.2.3').belongs('10.0.0.0///8')", "true"},
        {"belongs match after misses", "return z.ip('10.1.2.3').belongs({'192.0.2.0/24', '10.1.0.0/16'})", "true"},
        {"belongs empty", "return (pcall(z.ip('10.1.2.3').belongs, ''))", "false"},
        {"belongs v6 subnet for v4", "return (pcall(z.ip('10.1.2.3').belongs, '::/0'))", "false"},
        {"bad element after match", "return (pcall(z.ip('10.1.2.3').belongs, {'10.0.0.0/8', 'x'}))", "false"},
        {"number element", "return select(2, pcall(z.ip('10.1.2.3').belongs, {1}))",
         "bad argument #1 to '?' (all elements of subnet array must be strings)"},
        {"colon call",
         "local ip = z.ip('10.1.2.3') return select(2, pcall(function() return ip:belongs('10.0.0.0/8') end))",
         "test:1: calling 'belongs' on bad self (must be string or array of strings)"},
        {"v6 netmask invalid", "return (pcall(z.ip('2001:db8::1').belongs, '2001:db8::/ffff::'))", "false"},
        {"v6 prefix", "return z.ip('2001:db8::1').belongs('2001:db8::/32')", "true"},
        {"v6 128 ignores scope", "return z.ip('fe80::1%1').belongs('fe80::1/128')", "true"},
        {"other keys nil", "return tostring(z.ip('10.0.0.1').other) .. tostring(z.ip('10.0.0.1')[1])", "nilnil"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(eval(env.L, r.code), r.want) << r.name;
}

// A long list of networks is read in steps: the run limit stops it, where
// no instruction of script code runs in between.
TEST_F(ZarnexTest, BelongsReadsALongListUnderTheRunLimit)
{
    ASSERT_EQ(run(env.L, "nets = {} for i = 1, 2000000 do nets[i] = '192.0.2.0/24' end ip = z.ip('10.1.2.3')"), "");
    const auto belongs = [](lua_State* L) {
        lua_getglobal(L, "ip");
        lua_getfield(L, -1, "belongs");
        lua_getglobal(L, "nets");
        // Unprotected on purpose: an error raised inside belongs passes through this C function to
        // the lua_pcall below.
        lua_call(L, 1, 1);
        return 1;
    };
    // Set before the scope is opened. One millisecond is far too short for a list of this length.
    zx::lua::set_run_time_limit(std::chrono::milliseconds(1));
    std::string outcome;
    int status = LUA_OK;
    {
        zx::lua::run_limit_scope_t limit(env.L);
        lua_pushcfunction(env.L, belongs);
        status = lua_pcall(env.L, 0, 1, 0);
        // The text is copied before the pop, after which Lua may free the string. Had belongs
        // finished, the result would be a boolean, for which lua_tostring gives null, so the
        // outcome would be empty.
        outcome = lua_tostring(env.L, -1) ? lua_tostring(env.L, -1) : "";
        lua_pop(env.L, 1);
    }
    // The usual limit has to be back before the last line, which reads the same list to its end
    // and gets false.
    zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
    EXPECT_NE(status, LUA_OK) << outcome;
    EXPECT_NE(outcome.find("Script ran longer than 1 ms without waiting"), std::string::npos) << outcome;
    EXPECT_EQ(eval(env.L, "return tostring(ip.belongs(nets))"), "false");
}

TEST_F(ZarnexTest, TcpEndpoint)
{
    // Pushed from C++, because the endpoint is not created by a snippet here. An IPv6 address is
    // printed in brackets to set it apart from the port.
    zx::lua::zarnex::push_tcp_endpoint(
        env.L, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 25));
    lua_setglobal(env.L, "ep");
    EXPECT_EQ(eval(env.L, "return tostring(ep)"), "[2001:db8::1]:25");
    // The port reaches scripts as a float, so its text is "25.0" and not "25".
    EXPECT_EQ(eval(env.L, "return ep.port"), "25.0");
    // Reading ip twice gives the same object, not two equal ones; rawequal would tell them apart
    // where == would not.
    EXPECT_EQ(eval(env.L, "return rawequal(ep.ip, ep.ip)"), "true");
    EXPECT_EQ(eval(env.L, "return tostring(ep.ip)"), "2001:db8::1");
    EXPECT_EQ(eval(env.L, "return 'at ' .. ep"), "at [2001:db8::1]:25");
}

}  // namespace
