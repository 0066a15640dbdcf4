#include <gtest/gtest.h>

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
        const char* code;
        const char* want;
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
    };
    for (const auto& r : rows)
        EXPECT_EQ(eval(L, r.code), r.want) << r.name;
}

}  // namespace
