// The TXT look-ups of DKIM keys, through which the script modules reach the
// daemon's resolver (the block lists' address look-ups are in
// lua/zx/dns_resolvers.hpp). The Lua runtime's owner registers an
// implementation in the state; the modules fetch it from the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <lua.hpp>

#include <boost/system/error_code.hpp>

#include "lua/names.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::kestrad {

// TXT records of a name, one string per record; the code is a DNS response
// code (0 on success). The callback runs once, from the event loop.
class dns_resolver_t {
public:
    using callback_t = std::function<void(const boost::system::error_code&, std::vector<std::string>)>;
    virtual void resolve_txt(const std::string& name, callback_t callback) = 0;
    // The same with the seconds the answer may be kept (its DNS TTL); a
    // resolver that cannot tell says 0, and nothing is kept.
    using ttl_callback_t =
        std::function<void(const boost::system::error_code&, std::vector<std::string>, std::uint32_t)>;
    virtual void resolve_txt_ttl(const std::string& name, ttl_callback_t callback)
    {
        resolve_txt(name, [callback = std::move(callback)](const boost::system::error_code& ec,
                                                           std::vector<std::string> records) {
            callback(ec, std::move(records), 0);
        });
    }

protected:
    ~dns_resolver_t() = default;
};

inline void set_dns_resolver(lua_State* state, dns_resolver_t& resolver)
{
    lua_pushlightuserdata(state, &resolver);
    zx::lua::registry_set(state, names::dns_resolver);
}

inline dns_resolver_t* get_dns_resolver(lua_State* state)
{
    zx::lua::registry_get(state, names::dns_resolver);
    auto* resolver = static_cast<dns_resolver_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return resolver;
}

}  // namespace ks::lua::kestrad
