// Module zarnex.dnsxl: asks DNS block lists about an address or about the
// registrable domain of a URL's host, through the daemon's resolver.
//
//   local dnsxl = require "zarnex.dnsxl"
//   if dnsxl.ip(ctx.client_address, "bl.example.org") then ... end
//   for _, u in ipairs(body.url) do if dnsxl.url(u, "dbl.example.org") then ... end end
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lua/zx/dns_resolvers.hpp"

struct lua_State;

namespace zx::lua::dnsxl {

// Two- and three-label suffixes below which names are registered.
const std::unordered_set<std::string>& tlds_map();

// The query prefix of an address ("1.2.0.192."), or nothing for another text.
std::optional<std::string> reverse_ip(std::string_view text);
// The query prefix of the host of a URL text, nothing when the host has no
// ASCII form; throws with the script's error text when there is no host.
std::optional<std::string> url_prefix(std::string_view text);

// Requires the module into the state; the resolver must be set first.
void open(lua_State* state);

}  // namespace zx::lua::dnsxl
