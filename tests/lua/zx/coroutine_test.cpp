/*
 * Runs small Lua scripts as hooks and checks how they wait, fail, hit the memory and run-time
 * limits, and end when their driver is destroyed. A script that calls fetch yields to its
 * recording driver; the posted handler resumes it from the event loop, which run_hook drains
 * before the test reads the driver's counters, error and results. The run-time limit is set
 * without naming a Lua state, so tests that lower it put limits::run_seconds back right after the
 * run, ahead of any assertion that could leave the test early.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "lua/zx/limits.hpp"
#include "lua/zx/state.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::test::recording_coroutine_t;
using ks::lua::test::script_env_t;

// Each test gets a Lua state and event loop of its own, with fetch registered. The closure holds
// only the address of env.io, so both must live and die together in env.
class CoroutineTest : public ::testing::Test {
protected:
    void SetUp() override { env.register_fetch(); }
    script_env_t env;
};

TEST_F(CoroutineTest, ThreeAsyncCallsInARow)
{
    auto co = env.run_hook("return fetch('a') .. fetch('b') .. fetch('c')");
    EXPECT_EQ(co->yields, 3);
    EXPECT_EQ(co->finished, 1);
    EXPECT_EQ(co->errors, 0);
    // One resume starts the script and one follows each fetch: 1 + 3 = 4.
    EXPECT_EQ(co->resumes, 4);
    ASSERT_EQ(co->results.size(), 1u);
    EXPECT_EQ(co->results[0], "abc");
}

// Tells apart who receives a yield. A bare coroutine.yield reaches the driver without the
// framework's tag and is an error, while fetch's tagged yield passes through coroutines made by
// coroutine.make. The standard coroutine.wrap does not pass it on: its caller gets the yielded
// value, a table, in place of the fetched text.
TEST_F(CoroutineTest, YieldOutcomes)
{
    struct row {
        const char* name;
        const char* code;
        const char* want_error;
        const char* want_result;
    };
    const row rows[] = {
        {"plain yield with a value", "coroutine.yield(1)", "Invalid coroutine tag", ""},
        {"plain yield without value", "coroutine.yield()", "Coroutine tag not found", ""},
        {"error value", "error('boom', 0)", "boom", ""},
        {"tagged iterator passes framework yields",
         "local co = require('coroutine.make')() "
         "local it = co.wrap(function() for _, v in ipairs({'x', 'y'}) do co.yield(fetch(v)) end end) "
         "local s = '' for v in it do s = s .. v end return s",
         "", "xy"},
        {"standard wrap stops framework yields",
         "local it = coroutine.wrap(function() co_value = fetch('x') end) return type(it())", "", "table"},
        {"nested libraries pass each other's yields",
         "local make = require('coroutine.make') local outer, inner = make(), make() "
         "local got = outer.wrap(function() "
         "  local it = inner.wrap(function() inner.yield('in') end) return it() end)() "
         "return got",
         "", "in"},
        {"inner library yield crosses the outer to its caller",
         "local make = require('coroutine.make') local outer, inner = make(), make() "
         "local it = inner.wrap(function() "
         "  local o = outer.wrap(function() inner.yield(fetch('deep')) end) o() end) "
         "return it()",
         "", "deep"},
        {"resume reports errors",
         "local co = require('coroutine.make')() "
         "local c = co.create(function() error('bad', 0) end) "
         "local ok, e = co.resume(c) return tostring(ok) .. e",
         "", "falsebad"},
        {"async inside a hook, current is the hook again",
         "local z = require 'zarnex' local f = z.async(function() return fetch('f') end) "
         "local mine = fetch('h') return mine .. f.wait()",
         "", "hf"},
    };
    for (const auto& r : rows) {
        auto co = env.run_hook(r.code);
        // Compared in full, so a row with an empty want_error also proves that the script raised
        // nothing.
        EXPECT_EQ(co->error, r.want_error) << r.name;
        // An empty want_result means there is no result to compare, as in the rows that expect an
        // error.
        if (*r.want_result) {
            ASSERT_EQ(co->results.size(), 1u) << r.name;
            EXPECT_EQ(co->results[0], r.want_result) << r.name;
        }
    }
}

TEST_F(CoroutineTest, RunawayAllocationFailsTheHookOnly)
{
    // The script below adds a new string of a little over 64 KiB per round, so it meets this 64
    // MiB cap after roughly a thousand rounds.
    zx::lua::set_memory_limit(env.L, std::size_t(64) << 20);
    // Memory, not the run limit, must stop it, on a loaded machine too.
    zx::lua::set_run_time_limit(std::chrono::seconds(20));
    auto co = env.run_hook("local t = {} while true do t[#t + 1] = string.rep('x', 1 << 16) .. #t end");
    // Restored before the assertions, so a failure here does not leave 20 seconds in force for
    // other tests.
    zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
    EXPECT_NE(co->error.find("not enough memory"), std::string::npos) << co->error;
    // Gives back what the failed script left unreachable, as the next hook runs under the same 64
    // MiB cap.
    lua_gc(env.L, LUA_GCCOLLECT, 0);
    // The same Lua state must still run a hook that allocates, yields and resumes.
    auto next = env.run_hook("return fetch('still') .. ' works'");
    ASSERT_EQ(next->results.size(), 1u);
    EXPECT_EQ(next->results[0], "still works");
}

// Each row would run for very long, or ends with an error of its own, under a limit of 200 ms. The
// costly rows cover script loops, single library calls, allocation, metamethods and nested
// coroutines, because a check made only between instructions would miss a call that does not
// return.
TEST_F(CoroutineTest, EndlessLoopIsStopped)
{
    struct row_t {
        const char* name;
        const char* code;
        const char* want_error;
        // False in the rows where the script's own error must come through, so the limit may not
        // be blamed for every failure.
        bool want_out_of_time;
    };
    // The 200 here follows from the limit set in the loop below; change both together.
    const char* const limit_text = "Script ran longer than 200 ms without waiting";
    // The first backtracking row shows the scale: 24 optional items over 24 letters can be taken
    // or skipped in 2^24, about 16.8 million, ways, and the missing 'b' makes each of them fail.
    // The row that moves a long range would take some 2^63 steps.
    const row_t rows[] = {
        {"endless loop", "local n = fetch('x') while true do n = n .. '' end", limit_text, true},
        // Once the limit is reached every instruction raises it: the script cannot go on.
        {"limit caught, then another error",
         "local ok = pcall(function() while true do end end) error('after the loop: ' .. tostring(ok), 0)", limit_text,
         true},
        {"limit caught again and again", "while true do pcall(function() while true do end end) end", limit_text, true},
        {"error within the limit", "fetch('x') error('boom', 0)", "boom", false},
        // One call or one instruction that runs long: the count hook alone would not look in time.
        {"backtracking find", "return string.find(('a'):rep(24), ('a?'):rep(24) .. ('a'):rep(24) .. 'b')", limit_text,
         true},
        {"backtracking find of a long subject", "return string.rep('a', 200000):find('.-.-b')", limit_text, true},
        {"backtracking match", "return ('a'):rep(200000):match('.-.-b')", limit_text, true},
        {"backtracking gmatch", "for x in ('a'):rep(200000):gmatch('.-.-b') do end", limit_text, true},
        {"backtracking gsub", "return (('a'):rep(200000):gsub('.-.-b', ''))", limit_text, true},
        {"balance over and over", "return (('('):rep(100000)):find('%b()')", limit_text, true},
        // fetch() waits, so that the costly call starts a stretch of its own rather than the
        // building before it using up the limit. A set as long as a subject is one pattern item.
        {"long set",
         "local s, p = ('a'):rep(1 << 20), '[' .. ('b'):rep(16 << 20) .. ']' fetch('wait') return s:find(p)",
         limit_text, true},
        // Each position of .- compares a 32 MiB capture in full before the c fails; a
        // literal capture is quick to take.
        {"long back-reference compares",
         "local a = ('a'):rep(1 << 20):rep(32) fetch('wait') local s = a .. 'b' .. a .. a fetch('wait') "
         "local p = '^(' .. a .. ')b.-%1c' fetch('wait') return s:find(p)",
         limit_text, true},
        {"many frontiers at every other position",
         "local s, p = ('ab'):rep(1 << 19), ('%f[b]'):rep(1 << 20) .. 'c' fetch('wait') return s:find(p)", limit_text,
         true},
        {"long literal at every position",
         "local s = ('a'):rep(1 << 20):rep(32) fetch('wait') local p = '()' .. ('a'):rep(1 << 20):rep(16) .. 'b' "
         "return s:find(p)",
         limit_text, true},
        {"regex search over many patterns",
         "local t = {} for i = 1, 400 do t[i] = 'x' .. i end "
         "return require('zarnex.regex').search(t, ('a'):rep(8 << 20))",
         limit_text, true},
        {"large allocations without end", "while true do local x = string.rep('x', 16 << 20) end", limit_text, true},
        // Library loops that neither allocate nor run script code.
        {"rep of an empty string", "local s = string.rep('', 1 << 62) error('gave ' .. #s .. ' bytes', 0)",
         "gave 0 bytes", false},
        {"move of a long range", "return table.move({}, 1, math.maxinteger - 1, 1)", limit_text, true},
        {"insert under a huge length",
         "table.insert(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1, 'x')", limit_text,
         true},
        {"remove under a huge length",
         "table.remove(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1)", limit_text, true},
        {"sort under a huge length with a native order",
         "table.sort(setmetatable({}, {__len = function() return (1 << 31) - 2 end}), math.type)", limit_text, true},
        {"concat of a long range", "return #table.concat(setmetatable({}, {__index = rawlen}), '', 1, math.maxinteger)",
         limit_text, true},
        {"compares of long strings", "local a, b = ('x'):rep(64 << 20), ('x'):rep(64 << 20) while a == b do end",
         limit_text, true},
        {"inside a script's own coroutine",
         "coroutine.wrap(function() while true do local x = string.rep('x', 16 << 20) end end)()", limit_text, true},
        {"inside a future", "local f = require('zarnex').async(function() while true do end end) return f.wait()",
         limit_text, true},
        {"inside a future after a wait",
         "local z = require('zarnex') "
         "local f = z.async(function() z.sleep(0.01) while true do end end) return f.wait()",
         limit_text, true},
    };
    for (const auto& row : rows) {
        // Set for the run alone and put back before the checks.
        zx::lua::set_run_time_limit(std::chrono::milliseconds(200));
        const auto started = std::chrono::steady_clock::now();
        auto co = env.run_hook(row.code);
        const auto took = std::chrono::steady_clock::now() - started;
        zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
        // A substring is enough here, so a message may carry its position in front of the text.
        EXPECT_NE(co->error.find(row.want_error), std::string::npos) << row.name << ": got \"" << co->error << "\"";
        // The flag is checked besides the text: it must be set for the limit and stay clear for
        // "boom" and "gave 0 bytes".
        EXPECT_EQ(co->ran_out_of_time(), row.want_out_of_time) << row.name;
        // The limit plus a loaded machine's slack; unbounded, most rows take minutes.
        EXPECT_LT(took, std::chrono::seconds(5)) << row.name;
        // Rows build strings of up to 64 MiB; collecting here keeps one row's garbage from
        // weighing on the next.
        lua_gc(env.L, LUA_GCCOLLECT, 0);
    }
    // Time spent waiting does not count: sleeping is not running.
    zx::lua::set_run_time_limit(std::chrono::milliseconds(50));
    auto sleeper = env.run_hook("require('zarnex').sleep(0.1) return 'rested'");
    zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
    ASSERT_EQ(sleeper->results.size(), 1u) << sleeper->error;
    EXPECT_EQ(sleeper->results[0], "rested");
}

// One library call that grows a buffer towards the memory cap without an
// instruction in between ends at its first growth past the deadline, not at
// the cap some seconds later, with the limit's error.
TEST_F(CoroutineTest, GrowingLibraryCallEndsNearTheLimit)
{
    struct row_t {
        const char* name;
        const char* code;
    };
    // In the format row one 16 MiB string is passed 120 times, so the result alone would need 1920
    // MiB although the arguments share a single copy. The fetch before it makes the call start a
    // fresh stretch of running time.
    const row_t rows[] = {
        {"lines of a long /proc file", "for l in io.lines('/proc/self/pagemap') do end"},
        {"read of a long /proc file", "return #io.open('/proc/self/pagemap'):read('a')"},
        {"format of many long strings", "local a = ('x'):rep(16 << 20) fetch('wait') "
                                        "return #string.format(('%s'):rep(120), table.unpack((function() local t = {} "
                                        "for i = 1, 120 do t[i] = a end return t end)()))"},
    };
    for (const auto& row : rows) {
        zx::lua::set_run_time_limit(std::chrono::milliseconds(100));
        // Taken just before the run, so that what earlier rows allocated is left out. The
        // difference below is unsigned and relies on a total that does not fall between the two
        // reads.
        const std::uint64_t before = zx::lua::allocated_bytes(env.L);
        auto co = env.run_hook(row.code);
        const std::uint64_t allocated = zx::lua::allocated_bytes(env.L) - before;
        zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
        // Compared in full, unlike in the test above: the message must come without a position.
        EXPECT_EQ(co->error, "Script ran longer than 100 ms without waiting") << row.name;
        EXPECT_TRUE(co->ran_out_of_time()) << row.name;
        // Run on to the cap the call takes the whole of it, some seconds of
        // processor time; stopped near the limit, a fraction. Bytes rather
        // than time: what a loaded machine changes is how long, not how much.
        EXPECT_LT(allocated, zx::lua::limits::state_memory / 2) << row.name;
        // Drops the partly grown buffers before the next row starts to grow its own.
        lua_gc(env.L, LUA_GCCOLLECT, 0);
    }
}

// No driver stands behind this run, so fetch has to raise its error at coroutine_t::current,
// before it posts or yields anything.
TEST_F(CoroutineTest, NoCoroutineRunning)
{
    EXPECT_EQ(ks::lua::test::run(env.L, "fetch('x')"), "test:1: No coroutine is running");
}

TEST_F(CoroutineTest, OwnerDestroyedWhileWaitingRunsNothing)
{
    // start() does not run the loop: the script stops at its first yield with the handler that
    // would resume it still queued.
    auto co = env.start("fetch('x') after = true");
    EXPECT_EQ(co->yields, 1);
    // The queued handler still holds the raw pointer to this driver. It was made by co->wrap,
    // which must keep it from running once the driver is gone.
    co.reset();
    env.io.run();
    lua_getglobal(env.L, "after");
    // The assignment stands after the fetch, so a nil global shows that the script was not
    // continued.
    EXPECT_TRUE(lua_isnil(env.L, -1));
    lua_pop(env.L, 1);
    // Collects the abandoned coroutine too, so trouble in tearing it down would show within this
    // test.
    lua_gc(env.L, LUA_GCCOLLECT, 0);
}

// A driver that destroys itself from inside the script's call chain.
class self_destroying_t : public recording_coroutine_t {
public:
    using recording_coroutine_t::recording_coroutine_t;
    // Called by the script while resume() of the same object is still on the C++ stack. It returns
    // normally, so the script goes on to its return with no driver left.
    static int kill(lua_State* state)
    {
        auto* self = static_cast<self_destroying_t*>(lua_touserdata(state, lua_upvalueindex(1)));
        delete self;
        return 0;
    }
};

TEST_F(CoroutineTest, DestroyedDuringResumeIsNotTouched)
{
    ASSERT_EQ(zx::lua::load_chunk(env.L, "=hook", "kill() return 1"), LUA_OK);
    // A plain new, since kill() deletes the object; a unique_ptr would delete it again. start()
    // does not fit either, as it resumes before kill could be given the pointer.
    auto* co = new self_destroying_t(env.L, -1);
    lua_pushlightuserdata(env.L, co);
    lua_pushcclosure(env.L, &self_destroying_t::kill, 1);
    lua_setglobal(env.L, "kill");
    // From here on co dangles, so the test reads none of its counters; coming back from this call
    // is the result.
    co->resume(0);  // must neither call a slot nor crash
    lua_gc(env.L, LUA_GCCOLLECT, 0);
}

}  // namespace
