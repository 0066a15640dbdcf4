// A differential harness for the library functions we replace: each case
// runs against the library's own functions and ours, and must give the same
// results, errors included.
#pragma once

#include <lua.hpp>

#include <string>

namespace zx::lua::testing {

// Runs body with S bound to a table of the functions under test and gives
// what it returned or raised, joined by "|", tables shown element by element.
inline constexpr char differential_harness[] = R"(
local function shown(v)
  if type(v) ~= "table" then return tostring(v) end
  local t = {}
  for i = 1, rawlen(v) do t[#t + 1] = tostring(rawget(v, i)) end
  return "{" .. table.concat(t, ",") .. "}"
end
local function joined(...)
  local t = {}
  for i = 1, select("#", ...) do t[#t + 1] = shown((select(i, ...))) end
  return table.concat(t, "|")
end
function outcome(S, body)
  local f = assert(load("local S = ... " .. body))
  return joined(pcall(f, S))
end
)";

// The outcome of body with S bound to the global table named functions.
inline std::string outcome(lua_State* L, const char* functions, const char* body)
{
    lua_getglobal(L, "outcome");
    lua_getglobal(L, functions);
    lua_pushstring(L, body);
    if (lua_pcall(L, 2, 1, 0) != LUA_OK)
        return std::string("harness: ") + lua_tostring(L, -1);
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

}  // namespace zx::lua::testing
