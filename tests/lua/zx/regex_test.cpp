#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/regex.hpp"
#include "lua/zx/state.hpp"
#include "tests/lua/lua_fixture.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::test::eval;

TEST(RegexTest, MatchAndSearch)
{
    auto owned = zx::lua::new_state();
    lua_State* L = owned.get();
    luaL_openlibs(L);
    zx::lua::init_state(L);
    zx::lua::regex::open(L);
    ASSERT_EQ(ks::lua::test::run(L, "re = require 'zarnex.regex'"), "");
    struct row {
        const char* name;
        std::string code;
        std::string want;
    };
    const row rows[] = {
        {"whole match", "return re.match('abc', 'abc')", "true"},
        {"match needs the whole text", "return re.match('b', 'abc')", "false"},
        {"search finds a piece", "return re.search('b', 'abc')", "true"},
        {"ignore case", "return re.match('ABC', 'abc', re.ignore_case)", "true"},
        {"only bit 0 counts", "return re.match('ABC', 'abc', 2)", "false"},
        {"caret after line break", "return re.search('^b', 'a\\nb')", "true"},
        {"first of list matches, second invalid", "return re.match({'abc', '('}, 'abc')", "true"},
        {"invalid first raises",
         "return select(2, pcall(re.match, {'(', 'abc'}, 'abc')):match('^Cannot call regex function: ') ~= nil",
         "true"},
        {"empty list", "return re.match({}, 'abc')", "false"},
        {"list holding a number", "return select(2, pcall(re.match, {1}, 'abc'))",
         "bad argument #1 to 'zarnex.regex.match' (all elements of regex array must be strings)"},
        {"pattern as number", "return select(2, pcall(re.match, 1, 'abc'))",
         "bad argument #1 to 'zarnex.regex.match' (must be string or array of strings)"},
        {"number text", "return re.match('4\\\\d', 42)", "true"},
        {"text with __tostring", "return re.match('obj', setmetatable({}, {__tostring = function() return 'obj' end}))",
         "true"},
        {"boolean is empty text", "return re.match('^$', true)", "true"},
        {"characters not bytes", "return re.match('^.$', '\\xC3\\xA9')", "true"},
        {"unicode case folding", "return re.match('\\xC3\\x89T\\xC3\\x89', '\\xC3\\xA9t\\xC3\\xA9', re.ignore_case)",
         "true"},
        {"invalid utf-8 pattern raises", "return (pcall(re.match, '\\xff', 'x'))", "false"},
        {"missing text", "return (pcall(re.match, 'x'))", "false"},
        {"module is writable", "re.extra = 1 return re.extra", "1"},
        {"not a global", "return tostring(rawget(_G, 'zarnex.regex'))", "nil"},
        // A list of domains joined into one pattern, as hooks build them.
        {"alternation of 5,000 domains",
         "local t = {} for i = 1, 5000 do t[i] = 'domain' .. i .. '[.]example[.]org' end "
         "local p = table.concat(t, '|') "
         "return tostring(re.search(p, 'mail from domain4999.example.org')) .. tostring(re.search(p, 'domain.org'))",
         "truefalse"},
        {"pattern as long as the bound", "return re.search(('a'):rep(" +
                                             std::to_string(zx::lua::limits::regex_pattern_bytes) + "), 'a')",
         "false"},
        {"pattern longer than the bound",
         "return select(2, pcall(re.search, ('a'):rep(" + std::to_string(zx::lua::limits::regex_pattern_bytes + 1) +
             "), 'a'))",
         "Cannot call regex function: pattern longer than " +
             std::to_string(zx::lua::limits::regex_pattern_bytes) + " bytes"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(eval(L, r.code), r.want) << r.name;
}

// Bytes the process has allocated from malloc, on every thread.
#if defined(__SANITIZE_ADDRESS__)
// The runtime's own count (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

std::size_t allocated_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' allocator keeps no glibc statistics: mallinfo2 says 0.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A compiled pattern counts toward the state's cap as at least what it
// allocated, once however often it is used, on the loop and on the worker;
// without room under the cap the call fails with a memory error.
TEST(RegexTest, CompiledPatternsCountTowardTheCap)
{
    struct row {
        const char* name;
        const char* unit;  // repeated to the pattern's length
        std::size_t bytes;
    };
    const row rows[] = {
        {"alternation of pairs", "(a|b)c", 100000},
        {"empty alternatives", "|", 65536},
        {"empty alternatives past the inline bound", "|", 300000},
        {"optional letters in alternatives", "a?|", 200000},
        {"names", "domain1[.]example[.]org|", 200000},
    };
    int unique = 0;
    for (const auto& r : rows) {
        for (const bool worker : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (worker ? ", on the worker" : ", on the loop"));
            ks::lua::test::script_env_t env;
            // A unique tail: no row meets another's pattern in the cache.
            ASSERT_EQ(ks::lua::test::run(env.L, "re = require 'zarnex.regex' p = ('" + std::string(r.unit) +
                                                    "'):rep(" + std::to_string(r.bytes) + " // #'" + r.unit +
                                                    "') .. 'x" + std::to_string(++unique) + "' "
                                                    "function find(q) return re.match(q, 'y') end"),
                      "");
            lua_gc(env.L, LUA_GCCOLLECT, 0);
            const std::size_t before = zx::lua::used_bytes(env.L);
            const std::size_t allocated_before = allocated_bytes();
            const std::string call = "return find(p)";
            const auto answers = [&] {
                if (!worker)
                    return ks::lua::test::eval(env.L, call);
                const auto co = env.run_hook(call);
                return co->results.empty() ? co->error : co->results[0];
            };
            ASSERT_EQ(answers(), "false");
            const std::size_t counted = zx::lua::used_bytes(env.L) - before;
            const std::size_t allocated = allocated_bytes() - allocated_before;
            // The test process's other threads (an earlier row's worker
            // winding down) may allocate meanwhile: a little slack.
            EXPECT_GE(counted + (std::size_t(256) << 10), allocated);
            EXPECT_LT(counted, 2 * allocated + (std::size_t(1) << 20)) << "counted far above what it holds";
            EXPECT_EQ(answers(), "false");
            EXPECT_LT(zx::lua::used_bytes(env.L) - before, counted + counted / 2) << "compiled twice";

            // Under a cap without room for a pattern twice as long, even once
            // the kept one is gone, the call fails; under one with room for
            // one compiled pattern the older one gives way.
            zx::lua::set_memory_limit(env.L, zx::lua::used_bytes(env.L) + counted / 2);
            EXPECT_EQ(ks::lua::test::eval(env.L, "return select(2, pcall(find, p .. p))"), "not enough memory");
            zx::lua::set_memory_limit(env.L, zx::lua::used_bytes(env.L) + counted + counted / 2);
            EXPECT_EQ(ks::lua::test::eval(env.L, "return find(p .. 'e')"), "false");
            zx::lua::set_memory_limit(env.L, zx::lua::limits::state_memory);
        }
    }
}

// A list of domains joined into one pattern as long as the bound allows,
// left in the global p; the text t holds the last of them.
void long_alternation(lua_State* L)
{
    ASSERT_EQ(ks::lua::test::run(L, "re = require 'zarnex.regex' local parts, n, i = {}, 0, 0 "
                                    "while true do i = i + 1 local d = 'domain' .. i .. '[.]example[.]org' "
                                    "if n + #d + 1 > " +
                                        std::to_string(zx::lua::limits::regex_pattern_bytes) +
                                        " then break end parts[i] = d n = n + #d + 1 end "
                                        "p = table.concat(parts, '|') t = 'mail from domain' .. (i - 1) .. '.example.org'"),
              "");
}

// A pattern as long as the bound compiles on the worker while the hook
// waits: the event loop goes on meanwhile (such a compile held it 0.2 to
// 0.3 s, under load 0.76 s), and the result is that of the compile on the loop.
TEST(RegexTest, LongPatternsCompileOffTheLoop)
{
    ks::lua::test::script_env_t env;
    long_alternation(env.L);
    const double cpu_start = ks::lua::test::thread_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds gap{};
    // A text that the pattern's first letters already refuse: the time is the compile's.
    const auto co = env.run_ticking("return re.search(p, 'x')", &gap);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double loop_cpu = ks::lua::test::thread_cpu_seconds() - cpu_start;
    ASSERT_EQ(co->errors, 0) << co->error;
    EXPECT_EQ(co->results, std::vector<std::string>{"false"});
    EXPECT_EQ(co->yields, 1) << "not compiled on the worker";
    std::printf("%s-byte alternation: %.0f ms in all, loop thread %.0f ms busy, longest loop gap %lld ms\n",
                ks::lua::test::eval(env.L, "return #p").c_str(), took * 1e3, loop_cpu * 1e3,
                static_cast<long long>(gap.count()));
    // The loop's own work is a small share of the time the compile took.
    EXPECT_LT(4 * loop_cpu, took) << "the event loop compiled the pattern";
    // Compiled once: the next call finds it without waiting.
    const auto again = env.run_hook("return re.search(p, t), re.search(p, 'domain.org')");
    EXPECT_EQ(again->results, (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(again->yields, 0);
}

// Every kind of caller a hook can make gets the same answers from a short
// pattern (compiled on the loop) and a long one (compiled on the worker
// where the caller can wait, on the loop where it cannot), failures
// included; each row's patterns are its own, so no row finds another's in
// the cache.
TEST(RegexTest, EveryCallerGetsTheSameAnswers)
{
    ks::lua::test::script_env_t env;
    ASSERT_EQ(ks::lua::test::run(env.L, "re = require 'zarnex.regex' "
                                        "function answers(p, bad) "
                                        "  return tostring(re.search(p, 'from b.example.org')) .. ',' .. "
                                        "    tostring(re.match({'x', p}, 'c.example.org')) .. ',' .. "
                                        "    tostring(re.search(p, 'none.example.org')) .. ',' .. "
                                        "    select(2, pcall(re.search, {'x', bad}, 'y')) end"),
              "");
    struct row {
        const char* name;
        const char* code;  // leaves answers(P, BAD) in v
        bool waits;        // where a long pattern is compiled on the worker
    };
    const std::vector<row> rows = {
        {"the hook itself", "v = answers(P, BAD)", true},
        {"inside pcall", "local ok, e = pcall(function() v = answers(P, BAD) end) if not ok then v = e end", true},
        {"an __index metamethod",
         "local t = setmetatable({}, {__index = function() return answers(P, BAD) end}) v = t.x", true},
        {"a zarnex.async future", "v = require('zarnex').async(function() return answers(P, BAD) end).wait()", true},
        {"a coroutine.wrap of the hook's",
         "local ok, e = pcall(coroutine.wrap(function() v = answers(P, BAD) end)) if not ok then v = e end", false},
        {"a coroutine.resume of the hook's",
         "local ok, e = coroutine.resume(coroutine.create(function() v = answers(P, BAD) end)) "
         "if not ok then v = tostring(e) end",
         false},
        {"a coroutine.make wrap", "local c = require('coroutine.make')() c.wrap(function() v = answers(P, BAD) end)()",
         false},
        {"a __tostring metamethod",
         "v = tostring(setmetatable({}, {__tostring = function() return answers(P, BAD) end}))", false},
        {"an xpcall message handler", "xpcall(error, function() v = answers(P, BAD) end, 'x')", false},
        {"a table.sort comparator", "table.sort({2, 1}, function(a, b) v = v or answers(P, BAD) return a < b end)",
         false},
    };
    int unique = 100;
    // (b|c)[.]example[.]org, lengthened with alternatives that never match;
    // unique makes them the row's own, in three digits that a failure's
    // text may show.
    auto patterns = [&](bool long_one) {
        const std::string id = "q" + std::to_string(++unique);
        std::string alternatives = id;
        while (long_one && alternatives.size() <= zx::lua::limits::regex_inline_compile_bytes)
            alternatives += "|" + id + "x" + std::to_string(alternatives.size());
        return "local P, BAD = '(?:" + alternatives + "|(?:b|c))[.]example[.]org', '(?:" + alternatives + ")(' ";
    };
    const std::regex ids("[0-9]{3}(?=x)|q[0-9]{3}");
    for (const bool long_one : {false, true}) {
        // At the top level nothing can wait: the reference.
        ASSERT_EQ(ks::lua::test::run(env.L, patterns(long_one) + "top = answers(P, BAD)"), "");
        const std::string top = std::regex_replace(ks::lua::test::eval(env.L, "return top"), ids, "q");
        const std::string failure_prefix = "true,true,false,Cannot call regex function: ";
        ASSERT_EQ(top.substr(0, failure_prefix.size()), failure_prefix) << top;
        for (const auto& r : rows) {
            const auto co = env.run_hook(patterns(long_one) + "local v " + r.code + " return v");
            ASSERT_EQ(co->errors, 0) << r.name << ": " << co->error;
            ASSERT_EQ(co->results.size(), 1u) << r.name;
            EXPECT_EQ(std::regex_replace(co->results[0], ids, "q"), top) << r.name << (long_one ? ", long" : ", short");
            // A long pattern and a long failure each wait once; a future's
            // compiles are its own waits, and the hook waits for a future
            // that waits.
            int want_yields = long_one && r.waits ? 2 : 0;
            if (long_one && std::string(r.name) == "a zarnex.async future")
                want_yields = 1;
            EXPECT_EQ(co->yields, want_yields) << r.name << (long_one ? ", long" : ", short");
        }
    }
}

// Where the hook cannot wait, a long pattern whose compile takes longer than
// the run limit leaves ends the hook at the limit: the event loop's thread
// waits for the compile without running it ("|" repeated over 1 MiB took
// 1.4 to 1.8 s of it), so it is not held past the limit.
TEST(RegexTest, CompilesWhereTheHookCannotWaitEndAtTheRunLimit)
{
    ks::lua::test::script_env_t env;
    ASSERT_EQ(ks::lua::test::run(env.L, "re = require 'zarnex.regex' p = ('|'):rep(" +
                                            std::to_string(zx::lua::limits::regex_pattern_bytes - 2) + ") .. 'x'"),
              "");
    struct row {
        const char* name;
        const char* code;
    };
    const row rows[] = {
        {"a __tostring metamethod",
         "return tostring(setmetatable({}, {__tostring = function() return tostring(re.match(p, 'y')) end}))"},
        {"a coroutine.wrap of the hook's", "return coroutine.wrap(function() return re.match(p .. 'a', 'y') end)()"},
        {"a table.sort comparator",
         "table.sort({2, 1}, function(a, b) re.match(p .. 'b', 'y') return a < b end) return 'sorted'"},
    };
    const std::chrono::milliseconds limit(50);
    zx::lua::set_run_time_limit(limit);
    for (const auto& r : rows) {
        const double cpu_start = ks::lua::test::thread_cpu_seconds();
        const auto co = env.run_hook(r.code);
        const double loop_cpu = ks::lua::test::thread_cpu_seconds() - cpu_start;
        EXPECT_EQ(co->error.find("Script ran longer than 50 ms without waiting") != std::string::npos, true)
            << r.name << ": " << co->error;
        // A compile of this pattern takes far longer than the limit.
        EXPECT_LT(loop_cpu, 0.3) << r.name << ": the event loop compiled the pattern";
    }
    zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
}

// Hooks that ask for the same long pattern while it compiles share the one
// compile, also when one of them is gone before it ends; without room under
// the state's cap the call fails with a memory error before any compile.
TEST(RegexTest, WaitingCallsShareOneCompile)
{
    ks::lua::test::script_env_t env;
    long_alternation(env.L);
    const std::size_t reserved = zx::lua::limits::regex_compiled_base +
                                 std::stoul(ks::lua::test::eval(env.L, "return #p")) *
                                     zx::lua::limits::regex_compiled_per_byte;
    zx::lua::set_memory_limit(env.L, zx::lua::used_bytes(env.L) + reserved / 2);
    const auto refused = env.run_hook("return select(2, pcall(re.search, p, t))");
    EXPECT_EQ(refused->results, std::vector<std::string>{"not enough memory"});
    EXPECT_EQ(refused->yields, 0);
    zx::lua::set_memory_limit(env.L, zx::lua::limits::state_memory);

    const std::size_t before = zx::lua::used_bytes(env.L);
    auto first = env.start("return re.search(p, t)");
    auto gone = env.start("return re.search(p, t)");
    auto third = env.start("return re.search(p, 'domain.org')");
    gone.reset();
    env.io.run();
    env.io.restart();
    EXPECT_EQ(first->results, std::vector<std::string>{"true"});
    EXPECT_EQ(third->results, std::vector<std::string>{"false"});
    EXPECT_EQ(first->yields + third->yields, 2);
    const std::size_t after = zx::lua::used_bytes(env.L);
    // Kept once: as much as the same compile on the loop of another state counts.
    ks::lua::test::script_env_t reference;
    long_alternation(reference.L);
    const std::size_t reference_before = zx::lua::used_bytes(reference.L);
    ASSERT_EQ(ks::lua::test::eval(reference.L, "return re.search(p, t)"), "true");
    const std::size_t once = zx::lua::used_bytes(reference.L) - reference_before;
    EXPECT_GE(after - before, once / 2);
    EXPECT_LT(after - before, once + once / 2) << "kept twice";

    // A state closed while its worker compiles: the compile's end finds neither.
    {
        ks::lua::test::script_env_t closing;
        long_alternation(closing.L);
        auto waiting = closing.start("return re.search(p, t)");
        EXPECT_EQ(waiting->yields, 1);
        waiting.reset();
    }
}

}  // namespace
