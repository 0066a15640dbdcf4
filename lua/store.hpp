// Module zarnex.store: the local persistent key/value store for scripts.
// Reads wait for the store's worker; writes return at once.
//
//   local store = require "zarnex.store"
//   store.put("seen", ctx.from, "1")
//   local value, ctime = store.get("seen", ctx.from)
//   store.drop("seen", os.time() - 86400)
#pragma once

struct lua_State;

namespace ks::store {
class store_t;
}

namespace ks::lua::store {

void set_store(lua_State* state, ks::store::store_t& store);
// Registers "zarnex.store" for require; no global. Opening the module without
// a store raises "zarnex.store is not initialized".
void open(lua_State* state);

}  // namespace ks::lua::store
