#include <gtest/gtest.h>

#include <string>

#include "lua/zx/limits.hpp"
#include "lua/zx/regex.hpp"
#include "lua/zx/state.hpp"
#include "tests/lua/lua_fixture.hpp"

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

// A compiled pattern counts toward the state's cap, once however often it is
// used; without room under the cap the call fails with a memory error.
TEST(RegexTest, CompiledPatternsCountTowardTheCap)
{
    auto owned = zx::lua::new_state();
    lua_State* L = owned.get();
    luaL_openlibs(L);
    zx::lua::init_state(L);
    zx::lua::regex::open(L);
    ASSERT_EQ(ks::lua::test::run(L, "re = require 'zarnex.regex' p = ('(a|b)c'):rep(20000)"), "");
    const std::size_t pattern = 5 * 20000;
    const std::size_t counted = zx::lua::limits::regex_compiled_base + pattern * zx::lua::limits::regex_compiled_per_byte;
    zx::lua::set_memory_limit(L, zx::lua::used_bytes(L) + counted / 2);
    EXPECT_EQ(eval(L, "return select(2, pcall(re.search, p, 'x'))"), "not enough memory");
    zx::lua::set_memory_limit(L, zx::lua::limits::state_memory);

    const std::size_t before = zx::lua::used_bytes(L);
    EXPECT_EQ(eval(L, "return re.search(p, 'x')"), "false");
    const std::size_t once = zx::lua::used_bytes(L);
    EXPECT_GE(once - before, counted);
    EXPECT_EQ(eval(L, "return re.search(p, 'ac') or re.match({'x', p}, 'y')"), "false");
    EXPECT_LT(zx::lua::used_bytes(L) - once, counted) << "compiled twice";

    // Under a cap with room for one compiled pattern the older one gives way.
    zx::lua::set_memory_limit(L, zx::lua::used_bytes(L) + counted / 2);
    EXPECT_EQ(eval(L, "return re.search(p .. 'd', 'x')"), "false");
    zx::lua::set_memory_limit(L, zx::lua::limits::state_memory);
}

}  // namespace
