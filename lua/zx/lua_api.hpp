// Private to lua/: the Lua C API with the helpers every binding of the script
// API shares (userdata destructors, the native-exception guard).
#pragma once

#include <lua.hpp>

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "lua/zx/names.hpp"
#include "lua/zx/state.hpp"

namespace zx::lua {

// __gc of a userdata holding a T in place. Refuses values that are not such a
// userdata (a script can reach __gc through getmetatable) and leaves an empty
// value behind, so a second call cannot destroy twice.
template <class T>
int userdata_destructor(lua_State* state)
{
    void* raw = lua_touserdata(state, 1);
    if (raw == nullptr || lua_type(state, 1) != LUA_TUSERDATA || lua_rawlen(state, 1) != sizeof(T))
        return 0;
    if (!lua_getmetatable(state, 1))
        return 0;
    lua_pushliteral(state, "__gc");
    lua_rawget(state, -2);
    const bool ours = lua_tocfunction(state, -1) == &userdata_destructor<T>;
    lua_pop(state, 2);
    if (!ours)
        return 0;
    T* value = static_cast<T*>(raw);
    value->~T();
    if constexpr (std::is_nothrow_default_constructible_v<T>)
        new (raw) T();
    return 0;
}

// A new full userdata sized by sizeof(T) holding T built from args, with the
// metatable found in the registry under key.
template <class T, class... Args>
T* new_userdata(lua_State* state, const char* metatable_key, Args&&... args)
{
    void* raw = lua_newuserdata(state, sizeof(T));
    T* value = new (raw) T(std::forward<Args>(args)...);
    lua_pushstring(state, metatable_key);
    lua_rawget(state, LUA_REGISTRYINDEX);
    lua_setmetatable(state, -2);
    return value;
}

// The T held by the userdata at index when it carries the registered metatable.
template <class T>
T* test_userdata(lua_State* state, int index, const char* metatable_key)
{
    return static_cast<T*>(luaL_testudata(state, index, metatable_key));
}

// Runs body; a std::exception escaping it becomes a Lua error whose value is the
// exception userdata. Lua's own error and yield unwinding is not a std::exception
// and passes through untouched.
template <class F>
int guarded(lua_State* state, F&& body)
{
    try {
        return body();
    } catch (const std::exception&) {
        push_exception_ptr(state, std::current_exception());
    }
    return lua_error(state);
}

// True when the value on top is an exception userdata (a failure delivered by a completion).
inline bool top_is_exception(lua_State* state)
{
    return luaL_testudata(state, -1, names::exception_ptr_metatable) != nullptr;
}

}  // namespace zx::lua
