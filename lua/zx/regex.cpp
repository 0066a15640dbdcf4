// Compiled patterns are kept per state in a cache bounded by bytes, counted
// toward the state's memory cap; a pattern is at most
// limits::regex_pattern_bytes long, so that one compile holds the event loop
// a fraction of the run limit, which is looked at after each compile.
#include "lua/zx/regex.hpp"

#include <boost/regex/icu.hpp>
#include <unicode/unistr.h>

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/names.hpp"
#include "lua/zx/state.hpp"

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

using compiled_t = std::shared_ptr<const boost::u32regex>;

// The compiled patterns of one state, the least recently used first out.
class pattern_cache_t {
public:
    explicit pattern_cache_t(lua_State* state) : state_(state) {}
    pattern_cache_t(const pattern_cache_t&) = delete;
    pattern_cache_t& operator=(const pattern_cache_t&) = delete;
    ~pattern_cache_t()
    {
        while (!order_.empty())
            evict();
    }

    compiled_t find(const std::string& key)
    {
        const auto found = entries_.find(key);
        if (found == entries_.end())
            return nullptr;
        order_.splice(order_.end(), order_, found->second.at);
        return found->second.compiled;
    }

    // Keeps compiled, counted as bytes: the least recently used go while the
    // cache or the state's cap has no room. False when even an empty cache
    // leaves none under the cap.
    bool keep(const std::string& key, compiled_t compiled, std::size_t bytes)
    {
        while (!order_.empty() && bytes_ + bytes > limits::regex_cache_bytes)
            evict();
        while (!charge_native_bytes(state_, bytes)) {
            if (order_.empty())
                return false;
            evict();
        }
        order_.push_back(key);
        entries_.emplace(key, entry_t{std::move(compiled), bytes, std::prev(order_.end())});
        bytes_ += bytes;
        return true;
    }

private:
    struct entry_t {
        compiled_t compiled;
        std::size_t bytes;
        std::list<std::string>::iterator at;
    };

    void evict()
    {
        const auto found = entries_.find(order_.front());
        bytes_ -= found->second.bytes;
        release_native_bytes(state_, found->second.bytes);
        entries_.erase(found);
        order_.pop_front();
    }

    lua_State* state_;
    std::unordered_map<std::string, entry_t> entries_;
    std::list<std::string> order_;
    std::size_t bytes_ = 0;
};

pattern_cache_t& cache_of(lua_State* state)
{
    registry_get(state, names::regex_cache);
    auto* cache = static_cast<pattern_cache_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (cache == nullptr)
        luaL_error(state, "zarnex.regex is not open");
    return *cache;
}

struct too_long_t {};
struct no_memory_t {};

compiled_t compile(lua_State* state, int index, bool ignore_case)
{
    std::size_t size = 0;
    const char* data = lua_tolstring(state, index, &size);
    if (size > limits::regex_pattern_bytes)
        throw too_long_t{};
    std::string key(1, ignore_case ? 'i' : 'c');
    key.append(data, size);
    pattern_cache_t& cache = cache_of(state);
    if (compiled_t found = cache.find(key))
        return found;
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (ignore_case)
        flags |= boost::regex_constants::icase;
    // make_u32regex over UTF-8 iterators decodes the pattern to code points and
    // throws on invalid UTF-8.
    const auto* begin = reinterpret_cast<const unsigned char*>(data);
    auto compiled = std::make_shared<const boost::u32regex>(boost::make_u32regex(begin, begin + size, flags));
    if (!cache.keep(key, compiled, limits::regex_compiled_base + size * limits::regex_compiled_per_byte))
        throw no_memory_t{};
    return compiled;
}

template <class Matcher>
int run(lua_State* state, Matcher matcher)
{
    const lua_Integer flags = luaL_optinteger(state, 3, 0);
    const bool ignore_case = (flags & ignore_case_flag) != 0;
    const icu::UnicodeString text = read_text(state);
    std::optional<std::string> failure;
    bool out_of_time = false;
    bool too_long = false;
    bool no_memory = false;
    try {
        if (lua_type(state, 1) == LUA_TSTRING) {
            lua_pushboolean(state, matcher(text, *compile(state, 1, ignore_case)));
            return 1;
        }
        if (lua_type(state, 1) == LUA_TTABLE) {
            const lua_Integer count = luaL_len(state, 1);
            for (lua_Integer i = 1; i <= count; ++i) {
                if (lua_geti(state, 1, i) != LUA_TSTRING)
                    luaL_argerror(state, 1, "all elements of regex array must be strings");
                const compiled_t compiled = compile(state, -1, ignore_case);
                // A compile holds the loop for a while: the limit is looked at after each.
                if (run_time_exceeded())
                    throw out_of_time_t{};
                const bool matched = matcher(text, *compiled);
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
    } catch (const too_long_t&) {
        too_long = true;
    } catch (const no_memory_t&) {
        no_memory = true;
    }
    if (out_of_time)
        raise_run_time_error(state);
    if (too_long)
        return luaL_error(state, "Cannot call regex function: pattern longer than %d bytes",
                          static_cast<int>(limits::regex_pattern_bytes));
    if (no_memory) {
        lua_pushliteral(state, "not enough memory");
        return lua_error(state);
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
    lua_newtable(state);
    lua_pushcfunction(state, &userdata_destructor<pattern_cache_t>);
    lua_setfield(state, -2, "__gc");
    registry_set(state, names::regex_cache_metatable);
    new_userdata<pattern_cache_t>(state, names::regex_cache_metatable, state);
    registry_set(state, names::regex_cache);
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
