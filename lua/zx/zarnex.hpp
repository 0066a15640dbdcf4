// Module zarnex: the daemon's general services for scripts (log, list files,
// sleep, concurrent tasks with futures, IP address objects).
//
//   local zarnex = require "zarnex"
//   zarnex.info("checking " .. ctx.from)
//   local task = zarnex.async(function(s) zarnex.sleep(s) return "done" end, 0.1)
//   local result = task.wait()
//   if zarnex.ip("10.1.2.3").belongs({"10.0.0.0/8", "192.168.0.0/16"}) then ... end
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/zx/log.hpp"

struct lua_State;

namespace boost::asio {
class io_context;
namespace ip {
class address;
}
}  // namespace boost::asio

namespace zx::lua::zarnex {

// Level names accepted by zarnex.log, compared after lower-casing.
extern const std::map<std::string, zx::util::log_level_t> log_levels;

// Registry entries of the module's runtime; called once per state before open.
void init(lua_State* state, boost::asio::io_context& io);
// Registers "zarnex" for require; no global.
void open(lua_State* state);

// Logs a script's text at level as one line, "Lua: " and the text escaped;
// past limits::hook_log_line_bytes the rest is left out and counted.
void log_script_text(zx::util::log_level_t level, std::string_view text);

// Pushes a new ip_address object.
void push_ip_address(lua_State* state, const boost::asio::ip::address& address);

}  // namespace zx::lua::zarnex
