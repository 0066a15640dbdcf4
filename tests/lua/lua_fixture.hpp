// Shared by the Lua tests: a prepared state and helpers that run chunks and
// read what they returned or raised.
#pragma once

#include <lua.hpp>

#include <string>

#include "lua/zx/state.hpp"

namespace ks::lua::test {

// Runs code in protected mode; returns "" on success with the results left on
// the stack, otherwise the error text (the error value is popped).
inline std::string run(lua_State* state, const std::string& code, int results = LUA_MULTRET)
{
    if (zx::lua::load_chunk(state, "=test", code) != LUA_OK)
        return "load: " + zx::lua::error_text(state);
    if (lua_pcall(state, 0, results, 0) != LUA_OK)
        return zx::lua::error_text(state);
    return "";
}

// Runs code that returns one value and gives it as text (tostring), or the error as "error: ...".
inline std::string eval(lua_State* state, const std::string& code)
{
    const int top = lua_gettop(state);
    const std::string error = run(state, code, 1);
    if (!error.empty())
        return "error: " + error;
    std::string text = zx::lua::tostring(state, -1);
    lua_settop(state, top);
    return text;
}

}  // namespace ks::lua::test
