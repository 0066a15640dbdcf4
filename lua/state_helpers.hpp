// Helpers of the kestrad modules over a framework state: the target of a
// read-only proxy, and the worker threads a state keeps for CPU-heavy work.
#pragma once

struct lua_State;

namespace boost::asio {
class io_context;
}
namespace ks::util {
class async_worker_t;
}

namespace ks::lua::kestrad {

// Lua-callable: the target of a read-only proxy, any other value unchanged.
int unconst(lua_State* state);

// The state's worker thread registered under key (one per kind of work), made
// on first use and stopped when the state closes, dropping queued work whose
// completions would find their coroutines gone anyway. Null when the state
// has no event loop (zarnex.init not called); sets loop to that event loop,
// on which the worker completes.
ks::util::async_worker_t* state_worker(lua_State* state, const void* key, boost::asio::io_context*& loop);

}  // namespace ks::lua::kestrad
