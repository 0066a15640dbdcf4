// Module zarnex.lookup: queries of the look-up daemon (directories, SQL,
// Redis, lists) through the delegate the Lua runtime service implements.
//
//   local lookup = require "zarnex.lookup"
//   local groups = lookup.lookup("ldap@groups", {user = "joe", domain = "example.com"})
//   if lookup.check(ctx.from, "regex@blocked_senders") then ... end
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct lua_State;

namespace zx::lua::lookup {

using params_t = std::unordered_map<std::string, std::string>;

// What the module needs from its owner. Each completion is called exactly
// once, later, from the event loop, never before the call returns.
class delegate_t {
public:
    virtual ~delegate_t() = default;
    virtual void lookup(std::string type, std::string tag, params_t params,
                        std::function<void(std::exception_ptr, std::vector<std::string>)> completion) = 0;
    virtual void check(std::string type, std::string tag, std::string value, params_t params,
                       std::function<void(std::exception_ptr, bool)> completion) = 0;
};

void set_delegate(lua_State* state, delegate_t& delegate);
// Registers "zarnex.lookup" for require; no global.
void open(lua_State* state);

}  // namespace zx::lua::lookup
