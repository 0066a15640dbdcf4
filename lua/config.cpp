/*
 * Builds the zarnex.config module table: open has luaL_requiref run luaopen unless the module is
 * already loaded, then pops the copy left on the stack.
 */
#include "lua/config.hpp"

#include "lua/zx/lua_api.hpp"

namespace ks::lua::config {

const char* const version = KS_VERSION;

int luaopen(lua_State* state)
{
    lua_createtable(state, 0, 1);
    lua_createtable(state, 0, 1);
    lua_pushstring(state, version);
    lua_setfield(state, -2, "version");
    lua_setfield(state, -2, "kestrad");
    zx::lua::make_const(state);
    return 1;
}

void open(lua_State* state)
{
    luaL_requiref(state, "zarnex.config", &luaopen, 0);
    lua_pop(state, 1);
}

}  // namespace ks::lua::config
