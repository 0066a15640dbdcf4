// Our pattern functions against the string library's own, which they
// replace: every case gives the same results, errors included.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#include "tests/lua/zx/differential.hpp"
#include "lua/zx/patterns.hpp"

namespace {

using zx::lua::testing::outcome;

// Compares replacement pattern functions with the standard ones by running the same Lua chunks
// through both. The standard functions are saved in the global table library before open installs
// the others, which are then saved in ours by the same Lua code. Each chunk goes to outcome once
// per table name, and the two outcomes must be equal. Both sets live in one state, so chunks keep
// their variables local.
TEST(Patterns, SameResultsAsTheStringLibrary)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const char* const take = "return { find = string.find, match = string.match, "
                             "gmatch = string.gmatch, gsub = string.gsub }";
    ASSERT_EQ(luaL_dostring(L, take), LUA_OK);
    lua_setglobal(L, "library");
    // From here on string.find and the other three names give the new functions; library is
    // unaffected, as it holds the old function values.
    zx::lua::patterns::open(L);
    ASSERT_EQ(luaL_dostring(L, take), LUA_OK);
    lua_setglobal(L, "ours");
    ASSERT_EQ(luaL_dostring(L, zx::lua::testing::differential_harness), LUA_OK);

    // The two 3000-pair back-reference cases differ just in the last byte: the capture is 6000
    // bytes long, and the second text ends in 'aa' where a repeat needs 'ab', so the comparison
    // must reach the end to refuse it. In 'xaaay' the greedy (a+) has to give one letter back,
    // leaving 'aa' and 'a'. A gsub function that returns false keeps the matched text, so 'abc'
    // becomes 'xbx'. The last two cases press on limits: 33 captures against Lua's default of 32,
    // and 300 optional items, which nest deeply in the standard matcher.
    const char* const cases[] = {
        "return S.find('hello world', 'o w')",
        "return S.find('hello', 'l+')",
        "return S.find('hello', 'l', -2)",
        "return S.find('abc', '', 4)",
        "return S.find('abc', '', 10)",
        "return S.find('a.c', '.', 1, true)",
        "return S.find('a\\0b', '\\0', 1, true)",
        "return S.find('a+b', '+', 1)",
        "return S.find('THE (quick) fox', '%((%a+)%)')",
        "return S.match('key = value', '(%w+)%s*=%s*(%w+)')",
        "return S.match('aaab', '(a*)ab')",
        "return S.match('abcbd', '(.*)b(.-)$')",
        "return S.match('xaaay', 'x(a+)(a)y')",
        "return S.match('<a><b>', '<(.-)>')",
        "return S.match('f(a(b)c)d', '%b()')",
        "return S.match('  trim  ', '^%s*(.-)%s*$')",
        "return S.match('hello', '()ll()')",
        "return S.match('[[x]]', '%b[]')",
        "return S.match('abc', '^b')",
        "return S.match('aaa', '^(a-)a$')",
        "return S.match('x = 12.5e3;', '%d+%.?%d*[eE]?%d*')",
        "return S.match('hello hello', '(%a+) %1')",
        "return S.match(('ab'):rep(3000) .. 'x' .. ('ab'):rep(3000), '^(.-)x%1$')",
        "return S.match(('ab'):rep(3000) .. 'x' .. ('ab'):rep(2999) .. 'aa', '^(.-)x%1$')",
        "return S.find(('ab'):rep(3000), '(.-)%1', 2)",
        "return S.find('abc', '()b%1')",
        "return S.match('THE fox', '%f[%a]%a+', 4)",
        "return S.match('a-b', '[%a-]+')",
        "return S.match('a]b', '[]a]+')",
        "return S.match('caf\\xc3\\xa9', '[\\x80-\\xff]+')",
        "return S.match('abc', '[^%s]*$')",
        "return S.gsub('hello world', '(%w+)', '<%1>')",
        "return S.gsub('abc', '', '-')",
        "return S.gsub('hello world', '%w+', '%0 %0', 1)",
        "return S.gsub('x = 1, y = 2', '(%w+) = (%w+)', '%2 = %1')",
        "return S.gsub('$name is $age', '%$(%w+)', { name = 'Bob', age = 3 })",
        "return S.gsub('abc', '%w', function(c) return c:upper() .. '.' end)",
        "return S.gsub('abc', '%w', function(c) if c == 'b' then return false end return 'x' end)",
        "return S.gsub('aaa', '^a', 'b')",
        "return S.gsub('abc', '()', '%1')",
        "return S.gsub('hello', 'l*', '-')",
        "local t = {} for w in S.gmatch('one two  three', '%a+') do t[#t + 1] = w end return table.concat(t, ',')",
        "local t = {} for k, v in S.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end "
        "return table.concat(t, ',')",
        "local t = {} for w in S.gmatch('abc', 'a*') do t[#t + 1] = '[' .. w .. ']' end return table.concat(t)",
        "local t = {} for p in S.gmatch('abc', '()') do t[#t + 1] = p end return table.concat(t, ',')",
        "return S.find('a', '[a')",
        "return S.find('a', '%')",
        "return S.find('a', '(a')",
        "return S.find('a', 'a)')",
        "return S.find('a', '%1')",
        "return S.find('a', '%b')",
        "return S.find('a', '%fa')",
        "return S.gsub('abc', '%w', '%2')",
        "return S.gsub('abc', '%w', '%x')",
        "return S.gsub('abc', '%w', function() return {} end)",
        "return S.gsub('abc', '%w', true)",
        "return S.find(('a'):rep(40), ('(a)'):rep(33))",
        "return S.match(('a'):rep(300), ('a?'):rep(300))",
    };
    // Error cases need no list of their own, since a failure is part of the outcome compared. The
    // printed body tells which chunk differed.
    for (const char* body : cases)
        EXPECT_EQ(outcome(L, "ours", body), outcome(L, "library", body)) << body;
    // Closed after the last case, as both tables and their functions belong to this state.
    lua_close(L);
}

}  // namespace
