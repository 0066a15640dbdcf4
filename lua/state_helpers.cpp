/*
 * Unwraps read-only proxies and keeps one worker thread per kind of work in the registry, as a
 * userdata whose finalizer destroys it.
 */
#include "lua/state_helpers.hpp"

#include <memory>

#include <boost/asio/io_context.hpp>

#include "foundation/async_worker.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/names.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::kestrad {

int unconst(lua_State* state)
{
    if (lua_type(state, -1) == LUA_TTABLE && lua_getmetatable(state, -1)) {
        // A proxy is known by a raw "object" entry in its metatable. The target takes the proxy's
        // own slot, so the stack height stays the same.
        lua_pushliteral(state, "object");
        lua_rawget(state, -2);
        if (!lua_isnil(state, -1)) {
            lua_replace(state, -3);
            lua_pop(state, 1);
            return 1;
        }
        lua_pop(state, 2);
    }
    return 1;
}

ks::util::async_worker_t* state_worker(lua_State* state, const void* key, boost::asio::io_context*& loop)
{
    using holder_t = std::unique_ptr<ks::util::async_worker_t>;
    zx::lua::registry_get(state, zx::lua::names::io_service);
    loop = static_cast<boost::asio::io_context*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (loop == nullptr)
        return nullptr;
    lua_rawgetp(state, LUA_REGISTRYINDEX, key);
    auto* found = static_cast<holder_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (found != nullptr)
        return found->get();
    // The holder starts empty and gets its __gc before the worker exists, so a failure on the way
    // leaves no thread behind. It is registered last, so a later call cannot find a holder without
    // a worker.
    auto* holder = new (lua_newuserdata(state, sizeof(holder_t))) holder_t();
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, [](lua_State* L) {
        static_cast<holder_t*>(lua_touserdata(L, 1))->~holder_t();
        return 0;
    });
    lua_setfield(state, -2, "__gc");
    lua_setmetatable(state, -2);
    *holder = std::make_unique<ks::util::async_worker_t>(*loop);
    lua_rawsetp(state, LUA_REGISTRYINDEX, key);
    return holder->get();
}

}  // namespace ks::lua::kestrad
