#include "daemon/garbage_collector.hpp"

#include <lua.hpp>

namespace ks::service {

void garbage_collector_t::apply()
{
    lua_gc(state_, LUA_GCCOLLECT, 0);
}

}  // namespace ks::service
