// IP address and TCP endpoint objects for scripts (zarnex.ip, client
// addresses, DNS block-list answers).
//
//   local ip = zarnex.ip("10.1.2.3")
//   print(ip .. " masked: " .. (ip & zarnex.ip("255.255.0.0")))   -- 10.1.0.0
//   if ip.belongs({"10.0.0.0/8", "172.16.0.0/255.240.0.0"}) then ... end
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lua/zx/registry_ref.hpp"

struct lua_State;

namespace zx::lua::zarnex {

struct tcp_endpoint_t {
    registry_ref_t ip;
    std::uint16_t port = 0;

    static int index(lua_State* state);
    static int tostring(lua_State* state);
    static int concat(lua_State* state);
};

void push_ip_address(lua_State* state, const boost::asio::ip::address& address);
void push_tcp_endpoint(lua_State* state, const boost::asio::ip::tcp::endpoint& endpoint);
// The address held by the ip_address object at index, or null.
const boost::asio::ip::address* test_ip_address(lua_State* state, int index);

// Subnet texts as scripts write them; empty when the text is not a subnet.
std::optional<boost::asio::ip::network_v4> parse_subnet_v4(const std::string& text);
std::optional<boost::asio::ip::network_v6> parse_subnet_v6(const std::string& text);

// Used by zarnex init/open.
void push_ip_address_metatable(lua_State* state);
void push_tcp_endpoint_metatable(lua_State* state);
int ip_new(lua_State* state);

// The fields of an IP address object, as ip_index answers them.
std::vector<std::string> ip_address_field_names();

}  // namespace zx::lua::zarnex
