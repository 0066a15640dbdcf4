// Patterns are compiled on every call: scripts pass short lists and the
// compile is cheap against the Unicode conversion of the text.
#include "lua/zx/regex.hpp"

#include <boost/regex/icu.hpp>
#include <unicode/unistr.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"

namespace zx::lua::regex {
namespace {

constexpr lua_Integer ignore_case_flag = 1;

// Thrown out of the matcher when the run limit is reached.
struct out_of_time_t {};

thread_local int steps_left = limits::match_check_steps;

// The text's UTF-16 units, counting every move of the matcher: a search that
// backtracks long stops at the run limit like any other script code.
class counted_iterator_t {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = UChar;
    using difference_type = std::ptrdiff_t;
    using pointer = const UChar*;
    using reference = const UChar&;

    counted_iterator_t() = default;
    explicit counted_iterator_t(const UChar* at) : at_(at) {}

    reference operator*() const { return *at_; }
    counted_iterator_t& operator++()
    {
        ++at_;
        step();
        return *this;
    }
    counted_iterator_t operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    counted_iterator_t& operator--()
    {
        --at_;
        step();
        return *this;
    }
    counted_iterator_t operator--(int)
    {
        auto before = *this;
        --*this;
        return before;
    }
    bool operator==(const counted_iterator_t& other) const { return at_ == other.at_; }
    bool operator!=(const counted_iterator_t& other) const { return at_ != other.at_; }

private:
    static void step()
    {
        if (--steps_left > 0)
            return;
        steps_left = limits::match_check_steps;
        if (run_time_exceeded())
            throw out_of_time_t{};
    }

    const UChar* at_ = nullptr;
};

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
    bool out_of_time = false;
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
    } catch (const out_of_time_t&) {
        out_of_time = true;
    }
    if (out_of_time)
        raise_run_time_error(state);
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
        const counted_iterator_t begin(text.getBuffer());
        return boost::u32regex_match(begin, counted_iterator_t(text.getBuffer() + text.length()), re,
                                     boost::match_perl);
    });
}

int search(lua_State* state)
{
    return run(state, [](const icu::UnicodeString& text, const boost::u32regex& re) {
        const counted_iterator_t begin(text.getBuffer());
        return boost::u32regex_search(begin, counted_iterator_t(text.getBuffer() + text.length()), re,
                                      boost::match_perl);
    });
}

}  // namespace zx::lua::regex
