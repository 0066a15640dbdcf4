// Module zarnex.subprocess: run an external program and wait for it without
// blocking the daemon.
//
//   local sp = require "zarnex.subprocess"
//   local r = sp.run{"/usr/bin/file", "-b", "-", stdin = body, stdout = "out", env = {LANG = "C"}}
//   if r.exit_status == 0 then zarnex.info(r.out) end
#pragma once

struct lua_State;

namespace ks::fork {
class process_runner_t;
}

namespace ks::lua::subprocess {

void set_process_runner(lua_State* state, ks::fork::process_runner_t& runner);
// Registers "zarnex.subprocess" for require; no global.
void open(lua_State* state);

}  // namespace ks::lua::subprocess
