#include "lua/zx/coroutine.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include "lua/scripts.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"

namespace zx::lua {
namespace {

static_assert(std::is_same_v<continuation_t, lua_KFunction>, "continuations are Lua 5.3 continuations");

using run_clock_t = std::chrono::steady_clock;

// The end of the current stretch of script execution; max outside any resume.
// Resumes nest, so each one saves and restores the enclosing deadline.
run_clock_t::time_point run_deadline = run_clock_t::time_point::max();
std::chrono::milliseconds run_limit = std::chrono::seconds(limits::run_seconds);
// Set when the hook below stopped a script; each resume takes it for its own
// and puts back the enclosing resume's.
bool run_limit_hit = false;

void run_time_hook(lua_State* state, lua_Debug*)
{
    if (run_clock_t::now() > run_deadline) {
        run_limit_hit = true;
        luaL_error(state, "Script ran longer than %d ms without waiting", static_cast<int>(run_limit.count()));
    }
}

int open_coroutine_make_module(lua_State* state)
{
    load_chunk(state, "coroutine.make", ks::lua::scripts::coroutine_make);
    lua_pcall(state, 0, 1, 0);
    return 1;
}

}  // namespace

coroutine_t::coroutine_t(lua_State* state, int index)
    : thread_ref_([&] {
          index = lua_absindex(state, index);
          thread_ = lua_newthread(state);
          return registry_ref_t(state);
      }())
{
    lua_pushvalue(state, index);
    lua_xmove(state, thread_, 1);
    lua_remove(state, index);
    // Threads the script creates inherit the hook.
    lua_sethook(thread_, &run_time_hook, LUA_MASKCOUNT, limits::run_check_interval);
}

coroutine_t::~coroutine_t() = default;

coroutine_t* coroutine_t::current(lua_State* state)
{
    registry_get(state, names::coroutine);
    auto* co = static_cast<coroutine_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (co == nullptr)
        luaL_error(state, "No coroutine is running");
    return co;
}

void coroutine_t::resume(int nargs)
{
    if (run_state_ != run_state_t::suspended)
        return;
    lua_State* const thread = thread_;
    registry_get(thread, names::regid_state);
    lua_State* const main = static_cast<lua_State*>(lua_touserdata(thread, -1));
    lua_pop(thread, 1);

    registry_get(thread, names::coroutine);
    void* const previous = lua_touserdata(thread, -1);
    lua_pop(thread, 1);
    lua_pushlightuserdata(thread, this);
    registry_set(thread, names::coroutine);

    // A running thread is reachable from no Lua stack; if the owner dies while
    // Lua runs, the thread must still survive until lua_resume returns.
    lua_pushthread(thread);
    registry_ref_t anchor(thread);

    on_coroutine_resume();

    bool alive = false;
    auto probe = wrap([&alive] { alive = true; });

    run_state_ = run_state_t::running;
    const auto enclosing_deadline = run_deadline;
    const auto own_deadline = run_clock_t::now() + run_limit;
    run_deadline = std::min(enclosing_deadline, own_deadline);
    const bool enclosing_hit = std::exchange(run_limit_hit, false);
    int status;
    {
        const script_memory_scope_t script_memory(thread);
        status = lua_resume(thread, nullptr, nargs);
    }
    run_deadline = enclosing_deadline;
    const bool hit = std::exchange(run_limit_hit, enclosing_hit);

    lua_pushlightuserdata(main, previous);
    registry_set(main, names::coroutine);

    probe();
    if (!alive)
        return;  // destroyed while Lua ran: this is gone

    run_state_ = status == LUA_YIELD ? run_state_t::suspended : run_state_t::done;
    // A script that caught the limit's error and failed otherwise still ran out of time.
    ran_out_of_time_ = status != LUA_OK && status != LUA_YIELD && hit;
    switch (status) {
    case LUA_OK:
        on_coroutine_finished();
        return;
    case LUA_YIELD:
        if (lua_gettop(thread) == 0) {
            run_state_ = run_state_t::done;
            lua_pushliteral(thread, "Coroutine tag not found");
            on_coroutine_error();
            return;
        }
        registry_get(thread, names::coroutine_tag);
        if (lua_rawequal(thread, -1, -2)) {
            lua_pop(thread, 2);
            on_coroutine_yield();
            return;
        }
        lua_pop(thread, 1);
        run_state_ = run_state_t::done;
        lua_pushliteral(thread, "Invalid coroutine tag");
        on_coroutine_error();
        return;
    default:
        on_coroutine_error();
        return;
    }
}

int yield(coroutine_t& co, lua_State* state, continuation_t k)
{
    return yield_with_context(co, state, 0, k);
}

int yield_with_context(coroutine_t&, lua_State* state, std::intptr_t context, continuation_t k)
{
    registry_get(state, names::coroutine_tag);
    return lua_yieldk(state, 1, context, k);
}

int return_continuation(lua_State*, int, std::intptr_t)
{
    return 1;
}

int index_continuation(lua_State* state, int, std::intptr_t)
{
    cache_field(state);
    return 1;
}

void set_run_time_limit(std::chrono::milliseconds limit)
{
    run_limit = limit;
}

void open_coroutine_make(lua_State* state)
{
    luaL_requiref(state, "coroutine.make", &open_coroutine_make_module, 0);
    lua_pop(state, 1);
}

}  // namespace zx::lua
