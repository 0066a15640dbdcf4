/*
 * Passes the Lua state to the policy layer's collector on each apply.
 */
#include "daemon/garbage_collector.hpp"

#include "policy/hook_support.hpp"

namespace ks::service {

void garbage_collector_t::apply()
{
    ks::lua::policy::collect_all_garbage(state_);
}

}  // namespace ks::service
