// Fields of the mail objects whose value a sibling service gives: the first
// read starts the request and yields until it is done; the continuation
// pushes the outcome and caches it in the object's table, so later reads
// find it there and a failure is rethrown only once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"
#include "lua/reports.hpp"
#include "lua/services.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::kestrad {

inline bool log_admits(zx::util::log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

// Field gives, as static functions:
//   owner(state): the object held by the first upvalue, or throws;
//   start(state, owner, handler): starts the request, handler runs once it is
//     done; false when the field has no value, which reads as nil;
//   done(owner): whether the outcome is there;
//   push(state, owner): pushes the value, or logs the failure and throws it.
// The stack is (object table, key) throughout.
template <class Field>
int pending_field_continuation(lua_State* state, int, std::intptr_t)
{
    lua_settop(state, 2);
    if (zx::lua::lookup_cached_field(state))
        return 1;
    return zx::lua::guarded(state, [&] {
        Field::push(state, Field::owner(state));
        zx::lua::cache_field(state);
        return 1;
    });
}

template <class Field>
int pending_field(lua_State* state)
{
    zx::lua::coroutine_t* co = zx::lua::coroutine_t::current(state);
    return zx::lua::guarded(state, [&] {
        auto& owner = Field::owner(state);
        if (!Field::start(state, owner, co->wrap([co] { co->resume(0); }))) {
            lua_pushnil(state);
            return 1;
        }
        if (Field::done(owner))
            return pending_field_continuation<Field>(state, LUA_OK, 0);
        return zx::lua::yield(*co, state, &pending_field_continuation<Field>);
    });
}

// The sandbox analysis of a body or a message; a sample the sandbox does not
// recognise reads as no analyses. name(owner) is what the log line calls it.
template <class Owner, Owner& (*of)(lua_State*), std::string (*name)(const Owner&)>
struct tavrix_analysis_field_t {
    static Owner& owner(lua_State* state) { return of(state); }

    static bool start(lua_State* state, Owner& owner, std::function<void()> handler)
    {
        if (owner.cache_factory().expired())
            return false;
        if (log_admits(zx::util::log_level_t::info))
            zx::util::log(zx::util::log_level_t::info, "Tavrix analysis");
        owner.start_tavrix_analysis(state, std::move(handler));
        return true;
    }

    static bool done(const Owner& owner) { return owner.tavrix_analysis_done(); }

    static void push(lua_State* state, Owner& owner)
    {
        using zx::util::log_level_t;
        if (const auto error = owner.tavrix_analysis_error()) {
            if (is_nothing_recognized(error)) {
                if (log_admits(log_level_t::info))
                    zx::util::log(log_level_t::info,
                                  "Tavrix analyzer: nothing was recognized: " + zx::util::exception_text(error));
                lua_newtable(state);
                return;
            }
            if (log_admits(log_level_t::error))
                zx::util::log(log_level_t::error, "Tavrix analyzer: " + zx::util::exception_text(error));
            std::rethrow_exception(error);
        }
        if (log_admits(log_level_t::info))
            zx::util::log(log_level_t::info, "Tavrix analyzer: " + ks::util::log_escape(name(owner)) + " was analyzed");
        push_tavrix_analyses(state, owner.tavrix_results());
    }
};

}  // namespace ks::lua::kestrad
