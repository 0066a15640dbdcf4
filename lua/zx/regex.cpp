// Patterns are compiled on every call: scripts pass short lists and the
// compile is cheap against the Unicode conversion of the text.
#include "lua/zx/regex.hpp"

#include <boost/regex/icu.hpp>
#include <unicode/unistr.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "lua/zx/lua_api.hpp"

namespace zx::lua::regex {
namespace {

constexpr lua_Integer ignore_case_flag = 1;

icu::UnicodeString read_text(lua_State* state)
{
    luaL_checkany(state, 2);
    if (luaL_callmeta(state, 2, "__tostring")) {
        std::size_t size = 0;
        const char* data = lua_tolstring(state, -1, &size);
        icu::UnicodeString text = data
                                      ? icu::UnicodeString::fromUTF8(icu::StringPiece(data, static_cast<int32_t>(size)))
                                      : icu::UnicodeString();
        lua_pop(state, 1);
        return text;
    }
    std::size_t size = 0;
    const char* data = lua_tolstring(state, 2, &size);
    if (data == nullptr)
        return icu::UnicodeString();
    return icu::UnicodeString::fromUTF8(icu::StringPiece(data, static_cast<int32_t>(size)));
}

boost::u32regex compile(lua_State* state, int index, bool ignore_case)
{
    std::size_t size = 0;
    const char* data = lua_tolstring(state, index, &size);
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (ignore_case)
        flags |= boost::regex_constants::icase;
    // make_u32regex over UTF-8 iterators decodes the pattern to code points and
    // throws on invalid UTF-8.
    const auto* begin = reinterpret_cast<const unsigned char*>(data);
    return boost::make_u32regex(begin, begin + size, flags);
}

template <class Matcher>
int run(lua_State* state, Matcher matcher)
{
    const lua_Integer flags = luaL_optinteger(state, 3, 0);
    const bool ignore_case = (flags & ignore_case_flag) != 0;
    const icu::UnicodeString text = read_text(state);
    std::optional<std::string> failure;
    try {
        if (lua_type(state, 1) == LUA_TSTRING) {
            lua_pushboolean(state, matcher(text, compile(state, 1, ignore_case)));
            return 1;
        }
        if (lua_type(state, 1) == LUA_TTABLE) {
            const lua_Integer count = luaL_len(state, 1);
            for (lua_Integer i = 1; i <= count; ++i) {
                if (lua_geti(state, 1, i) != LUA_TSTRING)
                    luaL_argerror(state, 1, "all elements of regex array must be strings");
                const bool matched = matcher(text, compile(state, -1, ignore_case));
                lua_pop(state, 1);
                if (matched) {
                    lua_pushboolean(state, 1);
                    return 1;
                }
            }
            lua_pushboolean(state, 0);
            return 1;
        }
    } catch (const std::exception& error) {
        // Invalid patterns, the complexity limit, and invalid UTF-8 in a pattern
        // (which Boost reports as out_of_range).
        failure = error.what();
    }
    if (failure)
        return luaL_error(state, "Cannot call regex function: %s", failure->c_str());
    return luaL_argerror(state, 1, "must be string or array of strings");
}

int open_module(lua_State* state)
{
    lua_createtable(state, 0, 3);
    lua_pushcfunction(state, &match);
    lua_setfield(state, -2, "match");
    lua_pushcfunction(state, &search);
    lua_setfield(state, -2, "search");
    lua_pushinteger(state, ignore_case_flag);
    lua_setfield(state, -2, "ignore_case");
    return 1;
}

}  // namespace

void open(lua_State* state)
{
    luaL_requiref(state, "zarnex.regex", &open_module, 0);
    lua_pop(state, 1);
}

int match(lua_State* state)
{
    return run(state, [](const icu::UnicodeString& text, const boost::u32regex& re) {
        return boost::u32regex_match(text, re, boost::match_perl);
    });
}

int search(lua_State* state)
{
    return run(state, [](const icu::UnicodeString& text, const boost::u32regex& re) {
        return boost::u32regex_search(text, re, boost::match_perl);
    });
}

}  // namespace zx::lua::regex
