/*
 * Lets a script ask the host for a list of values or a yes or no, while its coroutine waits for
 * the answer. Both calls copy their arguments out of Lua, fetch the delegate from the registry,
 * pass it a callback and yield. The callback resumes the coroutine with a single value, which
 * result_continuation returns or raises. The delegate must be set before a script makes either
 * call; opening the module does not need it.
 */
#include "lua/zx/lookup.hpp"

#include <locale>
#include <stdexcept>
#include <string>

#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"

namespace zx::lua::lookup {
namespace {

struct spec_t {
    std::string type;
    std::string tag;
};

// "type@tag", split at the first "@"; the tag may hold more of them.
spec_t split_spec(lua_State* state, int index)
{
    luaL_checkany(state, index);
    std::string text;
    // An object's own __tostring goes first; without one, only a string or a number is accepted.
    // The text is copied before its stack slot is popped.
    if (luaL_callmeta(state, index, "__tostring")) {
        text = to_string(state, -1);
        lua_pop(state, 1);
    } else {
        std::size_t size = 0;
        const char* data = luaL_checklstring(state, index, &size);
        text.assign(data, size);
    }
    const auto at = text.find('@');
    if (at == std::string::npos)
        luaL_argerror(state, index, "at character not found");
    // "a@b@c" gives "a" and "b@c"; either part may be empty.
    return {text.substr(0, at), text.substr(at + 1)};
}

params_t read_params(lua_State* state, int index)
{
    params_t params;
    // Only a missing argument means no parameters: an explicit nil counts in lua_gettop and fails
    // the type check.
    if (lua_gettop(state) < index)
        return params;
    luaL_checktype(state, index, LUA_TTABLE);
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    // The copies are native memory, and one value can be named under every
    // key: they are counted before they are made.
    std::size_t copied = 0;
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        // Numbers are refused rather than converted, and for strings lua_rawlen below is the
        // length in bytes.
        if (lua_type(state, -2) != LUA_TSTRING || lua_type(state, -1) != LUA_TSTRING)
            luaL_argerror(state, index, "all keys and values must be strings");
        copied += lua_rawlen(state, -2) + lua_rawlen(state, -1);
        if (copied > limits::lookup_parameter_bytes)
            luaL_argerror(
                state, index,
                ("parameters of a look-up exceed " + std::to_string(limits::lookup_parameter_bytes) + " bytes")
                    .c_str());
        std::string key = to_string(state, -2);
        // Keys that differ only in case, such as "Key" and "key", become one here. Which value is
        // kept then depends on the order of lua_next, which Lua leaves unspecified; both count
        // toward the limit.
        for (char& c : key)
            c = ctype.tolower(c);
        params.emplace(std::move(key), to_string(state, -1));  // the first key met stays
        // Removes the value only, as lua_next needs the key to go on.
        lua_pop(state, 1);
    }
    return params;
}

// A registry entry that was not set reads as a null pointer and becomes a Lua error, before any
// request is made.
delegate_t* registered_delegate(lua_State* state)
{
    registry_get(state, names::lookup_delegate);
    auto* delegate = static_cast<delegate_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (delegate == nullptr)
        luaL_error(state, "zarnex.lookup is not initialized");
    return delegate;
}

// Runs when the coroutine resumes. Success leaves a table or a boolean on top, so a userdata there
// can only be the pushed exception.
int result_continuation(lua_State* state, int, std::intptr_t)
{
    if (lua_type(state, -1) == LUA_TUSERDATA)
        return lua_error(state);
    return 1;
}

int lookup(lua_State* state)
{
    spec_t spec = split_spec(state, 1);
    params_t params = read_params(state, 2);
    coroutine_t* co = coroutine_t::current(state);
    delegate_t* delegate = registered_delegate(state);
    delegate->lookup(std::move(spec.type), std::move(spec.tag), std::move(params),
                     co->wrap([co](std::exception_ptr error, std::vector<std::string> values) {
                         co->resume_with([error = std::move(error), values = std::move(values)](lua_State* state) {
                             if (error) {
                                 push_exception_ptr(state, cf_prefixed("Lookup: ", error));
                                 return;
                             }
                             // No values give an empty table, not nil.
                             lua_createtable(state, static_cast<int>(values.size()), 0);
                             lua_Integer i = 0;
                             for (const auto& value : values) {
                                 push_string(state, value);
                                 lua_rawseti(state, -2, ++i);
                             }
                         });
                     }));
    return yield(*co, state, &result_continuation);
}

int check(lua_State* state)
{
    // A number is not taken as text here, unlike in split_spec.
    if (lua_type(state, 1) != LUA_TSTRING) {
        if (!luaL_callmeta(state, 1, "__tostring")) {
            push_exception_ptr(state, std::make_exception_ptr(std::runtime_error(
                                          "Check: first arg must be a string or have __tostring metamethod")));
            return lua_error(state);
        }
        // Puts the text in slot 1 and keeps the argument count. Left on top of two arguments, it
        // would be read as the parameters in slot 3.
        lua_replace(state, 1);
    }
    std::string value = to_string(state, 1);
    spec_t spec = split_spec(state, 2);
    params_t params = read_params(state, 3);
    coroutine_t* co = coroutine_t::current(state);
    delegate_t* delegate = registered_delegate(state);
    delegate->check(std::move(spec.type), std::move(spec.tag), std::move(value), std::move(params),
                    co->wrap([co](std::exception_ptr error, bool found) {
                        co->resume_with([error = std::move(error), found](lua_State* state) {
                            // Not found is an ordinary false; only a failed request raises.
                            if (error)
                                push_exception_ptr(state, cf_prefixed("Check: ", error));
                            else
                                lua_pushboolean(state, found);
                        });
                    }));
    return yield(*co, state, &result_continuation);
}

int luaopen(lua_State* state)
{
    const luaL_Reg functions[] = {{"lookup", &lookup}, {"check", &check}, {nullptr, nullptr}};
    lua_newtable(state);
    luaL_setfuncs(state, functions, 0);
    make_const(state);
    return 1;
}

}  // namespace

// Stores the bare address, without ownership: the delegate has to outlive the scripts that use
// this state.
void set_delegate(lua_State* state, delegate_t& delegate)
{
    lua_pushlightuserdata(state, &delegate);
    registry_set(state, names::lookup_delegate);
}

void open(lua_State* state)
{
    // The 0 sets no global, so scripts reach the module through require; the pop drops the copy
    // luaL_requiref leaves.
    luaL_requiref(state, "zarnex.lookup", &luaopen, 0);
    lua_pop(state, 1);
}

}  // namespace zx::lua::lookup
