// Starts one full collection of the daemon's Lua state on every configuration,
// after the Lua runtime and the listeners have been applied, so that what a
// reloaded script left behind is freed; it runs in slices between loop turns.
#pragma once

#include "daemon/service.hpp"

struct lua_State;

namespace ks::service {

class garbage_collector_t final : public ks::util::service_t {
public:
    // The state belongs to the Lua runtime service, which outlives this one.
    explicit garbage_collector_t(lua_State* state) : state_(state) {}

    void apply() override;

private:
    lua_State* state_;
};

}  // namespace ks::service
