// Module zarnex.config: read-only facts about the daemon.
//
//   local version = require("zarnex.config").kestrad.version
#pragma once

struct lua_State;

namespace ks::lua::config {

// The daemon's version text, the one its version option prints.
extern const char* const version;

// Registers "zarnex.config" for require; no global.
void open(lua_State* state);
int luaopen(lua_State* state);

}  // namespace ks::lua::config
