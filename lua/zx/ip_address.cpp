/*
 * Gives Lua scripts IP addresses and TCP endpoints as userdata, and parses the subnets that
 * addresses are tested against. An address is pushed as a copy under its named metatable, whose
 * metamethods compare, mask and print it and hand out the belongs function. An endpoint holds a
 * registry reference to an address userdata plus a port. Subnet text is split at the slash, then
 * read by the parser for the address's own family; the parsers report bad text as an empty
 * optional, which belongs turns into a Lua error.
 */
#include "lua/zx/ip_address.hpp"

#include <arpa/inet.h>

#include <sstream>
#include <string_view>
#include <vector>

#include "foundation/zx/log.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"

namespace zx::lua::zarnex {
namespace {

using boost::asio::ip::address;

// Splits at "/" with runs of separators counting as one, up to a third part.
std::vector<std::string> split_subnet(const std::string& text)
{
    std::vector<std::string> parts;
    std::string current;
    bool after_separator = false;
    for (const char c : text) {
        if (c == '/') {
            // A third part makes it no network: what follows is not read.
            if (!after_separator && parts.size() == 2)
                return {parts[0], parts[1], std::move(current)};
            if (!after_separator)
                parts.push_back(std::move(current));
            // The string may just have been moved from; clearing it gives it a known state again.
            current.clear();
            after_separator = true;
        } else {
            current.push_back(c);
            after_separator = false;
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

// An unsigned 16-bit number read as boost::lexical_cast reads one: an optional
// sign ('-' negates modulo 65536) and digits, nothing else.
std::optional<unsigned> read_u16(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow.
        if (value > 65535)
            return std::nullopt;
    }
    // -65528 reads as 8; the second modulo turns -0 into 0 and not 65536.
    return negative ? (65536 - value) % 65536 : value;
}

std::optional<unsigned> mask_prefix(const std::string& text)
{
    in_addr mask{};
    if (::inet_pton(AF_INET, text.c_str(), &mask) != 1)
        return std::nullopt;
    const std::uint32_t bits = ntohl(mask.s_addr);
    unsigned ones = 0;
    while (ones < 32 && (bits & (0x80000000u >> ones)) != 0)
        ++ones;
    const std::uint32_t expected = ones == 0 ? 0 : (0xffffffffu << (32 - ones));
    if (bits != expected)
        return std::nullopt;
    return ones;
}

// Raises a Lua argument error for any other value, unlike test_ip_address, whose callers test for
// null.
address* check_address(lua_State* state, int index)
{
    return static_cast<address*>(luaL_checkudata(state, index, names::ip_address_metatable));
}

int ip_tostring(lua_State* state)
{
    push_string(state, check_address(state, 1)->to_string());
    return 1;
}

int ip_concat(lua_State* state)
{
    // Lua calls __concat when either operand has it, so the address may stand on the right; the
    // index says which side it is on.
    return concat_object(state, test_ip_address(state, 1) != nullptr ? 1 : 2);
}

// Lua calls __eq for two userdata of any type, so the other operand may be no address: the result
// is then false, not an error.
int ip_eq(lua_State* state)
{
    const address* a = test_ip_address(state, 1);
    const address* b = test_ip_address(state, 2);
    lua_pushboolean(state, a != nullptr && b != nullptr && *a == *b);
    return 1;
}

int ip_band(lua_State* state)
{
    const address* a = test_ip_address(state, 1);
    const address* b = test_ip_address(state, 2);
    if (a == nullptr || b == nullptr)
        return luaL_error(state, "Cannot mask: both operands must be ip addresses");
    if (a->is_v4() != b->is_v4())
        return luaL_error(state, "Cannot mask ip addresses with different ip versions");
    if (a->is_v4()) {
        push_ip_address(state, boost::asio::ip::make_address_v4(a->to_v4().to_uint() & b->to_v4().to_uint()));
        return 1;
    }
    // Works on the 16 bytes alone, so a scope id on either operand is not carried into the result.
    auto bytes = a->to_v6().to_bytes();
    const auto other = b->to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] &= other[i];
    push_ip_address(state, boost::asio::ip::make_address_v6(bytes));
    return 1;
}

// net keeps the address as it was written, host bits included, so the prefix length has to limit
// the comparison.
bool belongs_v4(const boost::asio::ip::address_v4& ip, const boost::asio::ip::network_v4& net)
{
    const auto a = ip.to_bytes();
    const auto b = net.address().to_bytes();
    return zx::util::ipv4_prefix_equal(a.data(), b.data(), net.prefix_length());
}

bool belongs_v6(const boost::asio::ip::address_v6& ip, const boost::asio::ip::network_v6& net)
{
    const auto a = ip.to_bytes();
    const auto b = net.address().to_bytes();
    return zx::util::ipv6_prefix_equal(a.data(), b.data(), net.prefix_length());
}

// One network of belongs' argument: whether ip lies in it; raises when the
// text is no network of ip's family.
bool belongs_to(lua_State* state, const address& ip, const std::string& text)
{
    if (ip.is_v4()) {
        if (auto net = parse_subnet_v4(text))
            return belongs_v4(ip.to_v4(), *net);
    } else if (auto net = parse_subnet_v6(text)) {
        return belongs_v6(ip.to_v6(), *net);
    }
    const std::string message = "Invalid subnet: " + text;
    luaL_argerror(state, 1, message.c_str());
    return false;
}

// The address is upvalue 1, bound by ip_index, so scripts call ip.belongs(subnet) with a dot and
// the subnet is argument 1. Takes one string or an array of strings; an empty array gives false.
int ip_belongs(lua_State* state)
{
    // ip_index closes over its first argument without checking it, so the type is tested here.
    const address* ip = test_ip_address(state, lua_upvalueindex(1));
    if (ip == nullptr)
        return luaL_error(state, "Not an ip address");
    if (lua_type(state, 1) == LUA_TSTRING) {
        lua_pushboolean(state, belongs_to(state, *ip, to_string(state, 1)));
        return 1;
    }
    if (lua_type(state, 1) != LUA_TTABLE)
        return luaL_argerror(state, 1, "must be string or array of strings");
    // Every element is read and parsed, so a bad list always raises; a long
    // list is read in steps under the run limit, one element at a time.
    bool found = false;
    const lua_Integer count = luaL_len(state, 1);
    int left = limits::match_check_steps;
    for (lua_Integer i = 1; i <= count; ++i) {
        // Lua's count hook does not see the turns of a native loop, so the run limit is asked
        // about here, once every match_check_steps elements.
        if (--left == 0) {
            left = limits::match_check_steps;
            if (run_time_exceeded())
                raise_run_time_error(state);
        }
        if (lua_geti(state, 1, i) != LUA_TSTRING)
            return luaL_argerror(state, 1, "all elements of subnet array must be strings");
        // belongs_to must stay on the left of the ||: the other way round, a match would skip the
        // parsing of later elements and a bad one would go unnoticed.
        found = belongs_to(state, *ip, to_string(state, -1)) || found;
        lua_pop(state, 1);
    }
    lua_pushboolean(state, found);
    return 1;
}

// Builds a new closure at each look-up of belongs, which also keeps the address alive while a
// script holds the function. Any other key gives nil, not an error.
int ip_index(lua_State* state)
{
    std::size_t size = 0;
    // The type is tested first because lua_tolstring would convert a number key in place.
    const char* key = lua_type(state, 2) == LUA_TSTRING ? lua_tolstring(state, 2, &size) : nullptr;
    if (key != nullptr && std::string_view(key, size) == "belongs") {
        lua_pushvalue(state, 1);
        lua_pushcclosure(state, &ip_belongs, 1);
        return 1;
    }
    lua_pushnil(state);
    return 1;
}

tcp_endpoint_t* check_endpoint(lua_State* state, int index)
{
    return static_cast<tcp_endpoint_t*>(luaL_checkudata(state, index, names::tcp_endpoint_metatable));
}

}  // namespace

const boost::asio::ip::address* test_ip_address(lua_State* state, int index)
{
    return test_userdata<address>(state, index, names::ip_address_metatable);
}

void push_ip_address(lua_State* state, const boost::asio::ip::address& ip)
{
    new_userdata<address>(state, names::ip_address_metatable, ip);
}

void push_tcp_endpoint(lua_State* state, const boost::asio::ip::tcp::endpoint& endpoint)
{
    // The address becomes a userdata of its own, kept by reference, so index can push it for each
    // read of ip without building another.
    push_ip_address(state, endpoint.address());
    registry_ref_t ip(state);
    auto* value = new_userdata<tcp_endpoint_t>(state, names::tcp_endpoint_metatable);
    value->ip = std::move(ip);
    value->port = endpoint.port();
}

std::optional<boost::asio::ip::network_v4> parse_subnet_v4(const std::string& text)
{
    const auto parts = split_subnet(text);
    if (parts.size() > 2)
        return std::nullopt;
    boost::system::error_code error;
    const auto ip = boost::asio::ip::make_address_v4(parts[0], error);
    if (error)
        return std::nullopt;
    unsigned prefix = 32;
    if (parts.size() == 2) {
        if (auto number = read_u16(parts[1])) {
            // The network_v4 constructor throws for a prefix over 32, so the range is checked
            // before it is reached.
            if (*number >= 33)
                return std::nullopt;
            prefix = *number;
        } else if (auto ones = mask_prefix(parts[1])) {
            prefix = *ones;
        } else {
            return std::nullopt;
        }
    }
    return boost::asio::ip::network_v4(ip, static_cast<unsigned short>(prefix));
}

// As parse_subnet_v4, but the part after the slash must be a number from 0 to 128: there is no
// dotted mask form. Without a slash the network is the single address, /128.
std::optional<boost::asio::ip::network_v6> parse_subnet_v6(const std::string& text)
{
    const auto parts = split_subnet(text);
    if (parts.size() > 2)
        return std::nullopt;
    boost::system::error_code error;
    const auto ip = boost::asio::ip::make_address_v6(parts[0], error);
    if (error)
        return std::nullopt;
    unsigned prefix = 128;
    if (parts.size() == 2) {
        const auto number = read_u16(parts[1]);
        if (!number || *number >= 129)
            return std::nullopt;
        prefix = *number;
    }
    return boost::asio::ip::network_v6(ip, static_cast<unsigned short>(prefix));
}

int ip_new(lua_State* state)
{
    if (lua_gettop(state) != 1)
        return luaL_error(state, "Cannot create IpAddress: bad arguments");
    // Tests for a real string, so a number is refused although Lua could convert it.
    if (lua_type(state, 1) != LUA_TSTRING)
        return luaL_error(state, "Cannot create IpAddress from %s", luaL_typename(state, 1));
    const std::string text = to_string(state, 1);
    boost::system::error_code error;
    const address ip = boost::asio::ip::make_address(text, error);
    if (error) {
        // Named so that the text outlives the c_str pointer passed to luaL_error.
        const std::string message = error.message();
        return luaL_error(state, "Cannot create IpAddress from \"%s\": %s", text.c_str(), message.c_str());
    }
    push_ip_address(state, ip);
    return 1;
}

int tcp_endpoint_t::index(lua_State* state)
{
    auto* endpoint = check_endpoint(state, 1);
    std::size_t size = 0;
    const char* key = lua_type(state, 2) == LUA_TSTRING ? lua_tolstring(state, 2, &size) : nullptr;
    // A key that is no string becomes an empty name, matches neither field and gives nil.
    const std::string_view name = key ? std::string_view(key, size) : std::string_view();
    if (name == "ip") {
        endpoint->ip.push(state);
        return 1;
    }
    if (name == "port") {
        // Pushed as a float: port == 25 holds, while tostring(port) gives 25.0.
        lua_pushnumber(state, endpoint->port);
        return 1;
    }
    lua_pushnil(state);
    return 1;
}

int tcp_endpoint_t::tostring(lua_State* state)
{
    auto* endpoint = check_endpoint(state, 1);
    endpoint->ip.push(state);
    const address* ip = test_ip_address(state, -1);
    std::ostringstream text;
    if (ip != nullptr)
        text << boost::asio::ip::tcp::endpoint(*ip, endpoint->port);
    lua_pop(state, 1);
    push_string(state, text.str());
    return 1;
}

int tcp_endpoint_t::concat(lua_State* state)
{
    return concat_object(state, test_userdata<tcp_endpoint_t>(state, 1, names::tcp_endpoint_metatable) ? 1 : 2);
}

void push_ip_address_metatable(lua_State* state)
{
    // Lua frees a userdata's memory without running C++ destructors, so __gc has to do that. The
    // table is only built and left on the stack; the name check_address looks it up by is not set
    // here.
    const luaL_Reg methods[] = {
        {"__gc", &userdata_destructor<address>},
        {"__index", &ip_index},
        {"__tostring", &ip_tostring},
        {"__concat", &ip_concat},
        {"__eq", &ip_eq},
        {"__band", &ip_band},
        {nullptr, nullptr},
    };
    lua_newtable(state);
    luaL_setfuncs(state, methods, 0);
}

void push_tcp_endpoint_metatable(lua_State* state)
{
    // There is no __eq, so two endpoint userdata with the same address and port compare as
    // different.
    const luaL_Reg methods[] = {
        {"__gc", &userdata_destructor<tcp_endpoint_t>},
        {"__index", &tcp_endpoint_t::index},
        {"__tostring", &tcp_endpoint_t::tostring},
        {"__concat", &tcp_endpoint_t::concat},
        {nullptr, nullptr},
    };
    lua_newtable(state);
    luaL_setfuncs(state, methods, 0);
}

std::vector<std::string> ip_address_field_names()
{
    // Must stay in step with the keys ip_index answers.
    return {"belongs"};
}

}  // namespace zx::lua::zarnex
