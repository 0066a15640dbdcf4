// The address look-ups of DNS block lists (zarnex.dnsxl): the Lua runtime's
// owner registers an implementation in the state; the module fetches it from
// the registry.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <lua.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include "lua/zx/names.hpp"
#include "lua/zx/state.hpp"

namespace zx::lua::dnsxl {

// A name that does not exist is no failure: an empty list and no error.
// The callback runs once, from the event loop, never inside the call.
class resolver_t {
public:
    using callback_t = std::function<void(std::exception_ptr, std::vector<boost::asio::ip::address_v4>)>;
    virtual void resolve(const std::string& name, callback_t callback) = 0;

protected:
    ~resolver_t() = default;
};

inline void set_resolver(lua_State* state, resolver_t& resolver)
{
    lua_pushlightuserdata(state, &resolver);
    registry_set(state, names::dnsxl_resolver);
}

// Null when nothing was registered.
inline resolver_t* get_resolver(lua_State* state)
{
    registry_get(state, names::dnsxl_resolver);
    auto* resolver = static_cast<resolver_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return resolver;
}

}  // namespace zx::lua::dnsxl
