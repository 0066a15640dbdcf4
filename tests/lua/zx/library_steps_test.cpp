// The stepped library functions against the libraries' own, which they
// replace: every case gives the same results, errors included.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "tests/lua/zx/differential.hpp"
#include "lua/zx/library_steps.hpp"

namespace {

using zx::lua::testing::outcome;

// Runs short Lua chunks against the standard functions and against the stepped ones, and expects
// equal outcomes. One Lua state holds both sets as global tables: library is filled while the
// standard functions are still in place, ours after open has run. The loop then hands each chunk
// to outcome under both table names. The order of the setup matters, because the same Lua code
// fills both tables from whatever the standard tables hold at that moment.
TEST(LibrarySteps, SameResultsAsTheLibraries)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // The returned table keeps the function values themselves, so library still holds the standard
    // ones after the global tables change.
    const char* const take = "return { rep = string.rep, concat = table.concat, insert = table.insert, "
                             "remove = table.remove, move = table.move, sort = table.sort, len = utf8.len }";
    // ASSERT rather than EXPECT: a failed luaL_dostring leaves its error message on the stack, and
    // lua_setglobal would store that string as the table.
    ASSERT_EQ(luaL_dostring(L, take), LUA_OK);
    lua_setglobal(L, "library");
    // Has to run between the two uses of take; any earlier, and the test would compare the new
    // functions with themselves.
    zx::lua::library_steps::open(L);
    ASSERT_EQ(luaL_dostring(L, take), LUA_OK);
    lua_setglobal(L, "ours");
    // Changing table.concat after this does not touch ours.concat, which was stored by value
    // above, so the concat cases still reach the new function.
    ASSERT_EQ(luaL_dostring(L, zx::lua::testing::differential_harness), LUA_OK);
    // The harness's own concat is the library's.
    ASSERT_EQ(luaL_dostring(L, "table.concat = library.concat"), LUA_OK);

    const char* const cases[] = {
        // rep: every split of a result into copies and separators.
        "return S.rep('ab', 3)",
        "return S.rep('ab', 3, ', ')",
        "return S.rep('', 5, '-')",
        "return S.rep('x', 0)",
        "return S.rep('x', -3, 'y')",
        "return S.rep('x', 1 << 40)",
        "return S.rep('', 1 << 40, 'y')",
        "return S.rep('abc', 1)",
        "return S.rep(12, 2, 3)",
        "return S.rep('x')",
        "return S.rep({}, 2)",
        "return S.rep('x', 2.5)",
        "local s = S.rep('abcdefg', 400000, '--') return #s, s:sub(1, 20), s:sub(-20), s:find('gab', 1, true)",
        "local s = S.rep(('x'):rep(3 << 20) .. 'y', 3, 'z') return #s, s:find('yzx', 1, true), s:sub(-3)",
        // concat
        "return S.concat({1, 2, 3})",
        "return S.concat({1, 2, 3}, ', ')",
        "return S.concat({'a', 'b', 'c'}, '', 2)",
        "return S.concat({'a', 'b', 'c'}, '-', 2, 3)",
        "return S.concat({'a', 'b', 'c'}, '-', 3, 2)",
        "return S.concat({}, 'x')",
        "return S.concat({1, {}, 3})",
        "return S.concat({1, 2}, '', 1, 3)",
        "return S.concat({1.5, 2})",
        "return S.concat('abc')",
        "return S.concat({'a'}, {})",
        "return S.concat(setmetatable({}, {__index = function(_, i) return 'v' .. i end, __len = function() "
        "return 3 end}), '+')",
        "return S.concat(setmetatable({}, {__len = function() return 'x' end}))",
        // insert
        "local t = {1, 2, 3} S.insert(t, 4) return t",
        "local t = {1, 2, 3} S.insert(t, 1, 0) return t",
        "local t = {1, 2, 3} S.insert(t, 4, 9) return t",
        "local t = {1, 2, 3} S.insert(t, 5, 9) return t",
        "local t = {1, 2, 3} S.insert(t, 0, 9) return t",
        "local t = {} S.insert(t, 1, 'x') return t",
        "return S.insert({}, 1, 2, 3)",
        "return S.insert({})",
        "return S.insert({}, 'a', 1)",
        "return S.insert(5, 1)",
        "local log = {} local p = setmetatable({}, {__index = function(_, i) return i * 10 end, "
        "__newindex = function(_, i, v) log[#log + 1] = i .. '=' .. tostring(v) end, __len = function() return 3 end}) "
        "S.insert(p, 2, 'x') return log",
        // remove
        "local t = {1, 2, 3} return S.remove(t), t",
        "local t = {1, 2, 3} return S.remove(t, 1), t",
        "local t = {1, 2, 3} return S.remove(t, 4), t",
        "local t = {1, 2, 3} return S.remove(t, 5), t",
        "local t = {} return S.remove(t), t",
        "local t = {} return S.remove(t, 0), t",
        "local t = {} return S.remove(t, -1), t",
        "return S.remove('x')",
        // move
        "return S.move({1, 2, 3}, 1, 3, 2)",
        "return S.move({1, 2, 3}, 2, 3, 1)",
        "return S.move({1, 2, 3}, 1, 3, 1, {})",
        "return S.move({1, 2, 3}, 1, 0, 1, {9})",
        "return S.move({1, 2, 3}, 1, 3, 3)",
        "return S.move({}, -1, math.maxinteger, 1)",
        "return S.move({}, 1, 2, math.maxinteger)",
        "return S.move({}, 1, 2, 3, 'x')",
        "return S.move('x', 1, 2, 3)",
        "return S.move({}, 1, 2)",
        "return S.move({}, math.mininteger, -1, 1)",
        // sort, with the library's pivots and errors for odd orders
        "local t = {5, 2, 8, 1, 9, 3} S.sort(t) return t",
        "local t = {5, 2, 8, 1, 9, 3} S.sort(t, function(a, b) return a > b end) return t",
        "local t = {'b', 'a', 'c'} S.sort(t) return t",
        "local t = {} for i = 1, 300 do t[i] = (i * 7919) % 301 end S.sort(t) return S.concat(t, ',')",
        "local t = {} for i = 1, 300 do t[i] = (i * 37) % 11 end "
        "S.sort(t, function(a, b) return a >= b end) return t",
        "local t = {3, 1, 2} S.sort(t, function() return true end) return t",
        "local t = {1, 'x', 3} S.sort(t) return t",
        "local t = {1, 2} S.sort(t, 5) return t",
        "local t = {1} S.sort(t, 5) return t",
        "return S.sort(setmetatable({}, {__len = function() return math.maxinteger end}))",
        "local n = 0 local t = {4, 3, 2, 1, 5, 7, 6} S.sort(t, function(a, b) n = n + 1 return a < b end) "
        "return t, n",
        // len
        "return S.len('abc')",
        "return S.len('h\\u{E9}llo')",
        "return S.len('h\\u{E9}llo', 3)",
        "return S.len('h\\u{E9}llo', 2, 2)",
        "return S.len('abc\\xFF')",
        "return S.len('\\xC0\\x80')",
        "return S.len('\\xF4\\x90\\x80\\x80')",
        "return S.len('\\u{10FFFF}\\u{7FF}\\u{FFFF}')",
        "return S.len('abc', 5)",
        "return S.len('abc', 4)",
        "return S.len('abc', 0)",
        "return S.len('abc', -10)",
        "return S.len('abc', 1, 4)",
        "return S.len('abc', 1, -10)",
        "return S.len('', 1)",
        "return S.len(('\\u{E9}'):rep(3 << 20))",
        "return S.len(('a'):rep(3 << 20) .. '\\x80')",
    };
    // C++ leaves open which of the two calls runs first, so a case must not leave globals behind
    // that change the other run. EXPECT lets the remaining cases run after a mismatch, and the
    // body names the one that failed.
    for (const char* body : cases)
        EXPECT_EQ(outcome(L, "ours", body), outcome(L, "library", body)) << body;
    lua_close(L);
}

}  // namespace
