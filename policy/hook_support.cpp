#include "policy/hook_support.hpp"
#include "lua/modifier.hpp"

#include <lua.hpp>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "lua/names.hpp"
#include "lua/registry_ref.hpp"
#include "lua/state.hpp"

namespace ks::lua::policy {
namespace {

struct read_job_t {
    const std::function<void(lua_State*)>* read;
    std::exception_ptr error;
};

int run_read(lua_State* state)
{
    auto* job = static_cast<read_job_t*>(lua_touserdata(state, lua_upvalueindex(1)));
    try {
        (*job->read)(state);
    } catch (const std::exception&) {
        job->error = std::current_exception();
    }
    return 0;
}

int error_value_text(lua_State* state)
{
    if (lua_type(state, 1) == LUA_TNUMBER) {
        lua_pushstring(state, lua_tostring(state, 1));
        return 1;
    }
    zx::lua::push_string(state, zx::lua::error_text(state));
    return 1;
}

// (list) -> (list): stores the function the registry chunk under key makes
// over the list, or the chunk's error value, as field name.
void add_list_function(lua_State* state, const char* key, const char* name)
{
    zx::lua::registry_get(state, key);
    lua_pushvalue(state, -2);
    lua_pcall(state, 1, 1, 0);
    lua_setfield(state, -2, name);
}

}  // namespace

void read_protected(lua_State* thread, const std::function<void(lua_State*)>& read)
{
    read_job_t job{&read, {}};
    const int top = lua_gettop(thread);
    lua_pushlightuserdata(thread, &job);
    lua_pushcclosure(thread, &run_read, 1);
    int args = 0;
    if (top > 0) {
        lua_pushvalue(thread, top);
        args = 1;
    }
    const int status = lua_pcall(thread, args, 0, 0);
    std::string failure;
    if (status != LUA_OK)
        failure = zx::lua::error_text(thread);
    lua_settop(thread, top);
    if (status != LUA_OK)
        throw std::runtime_error(failure);
    if (job.error)
        std::rethrow_exception(job.error);
}

std::string take_error_text(lua_State* dead, lua_State* main)
{
    lua_State* worker = lua_newthread(main);
    zx::lua::registry_ref_t anchor(main);
    lua_pushcfunction(worker, &error_value_text);
    lua_xmove(dead, worker, 1);
    if (lua_pcall(worker, 1, 1, 0) != LUA_OK || lua_type(worker, -1) != LUA_TSTRING) {
        lua_settop(worker, 0);
        return "Unexpected error";
    }
    std::string text = zx::lua::to_string(worker, -1);
    lua_settop(worker, 0);
    return text;
}

log_prefix_t::log_prefix_t(std::string prefix) : prefix_(std::move(prefix)), holder_(std::make_shared<holder_t>()) {}

void log_prefix_t::install()
{
    auto holder = holder_;
    holder->previous = zx::util::exchange_log_function(
        [holder, prefix = prefix_](zx::util::log_level_t level, const std::string& text) {
            if (holder->previous)
                holder->previous(level, prefix + text);
        });
}

void log_prefix_t::restore()
{
    zx::util::exchange_log_function(holder_->previous);
}

void raise_cancelled(lua_State* state)
{
    lua_pushliteral(state, "Context canceled");
    lua_error(state);
    std::abort();  // lua_error does not return
}

void push_address_list(lua_State* state, const std::vector<std::string>& addresses)
{
    lua_createtable(state, static_cast<int>(addresses.size()), 2);
    lua_Integer i = 0;
    for (const auto& address : addresses) {
        zx::lua::push_string(state, address);
        lua_rawseti(state, -2, ++i);
    }
    add_list_function(state, ks::lua::names::list_search, "search");
    add_list_function(state, ks::lua::names::list_all_match, "all_match");
}

void push_modifier(lua_State* state, int context_index, const char* templates_dir,
                   std::shared_ptr<ks::lua::kestrad::mime_message_t> message)
{
    ks::lua::kestrad::modifier::push_modifier(state, context_index, templates_dir, std::move(message));
}

void collect_garbage(lua_State* state)
{
    // Errors of script finalizers are dropped by Lua in a collection asked from here.
    if (state != nullptr)
        lua_gc(state, LUA_GCCOLLECT, 0);
}

void stage_waiters_t::add(int stage, callback_t callback)
{
    // upper_bound keeps the entries of one stage in registration order.
    waiters_.emplace_hint(waiters_.upper_bound(stage), stage, std::move(callback));
}

std::vector<stage_waiters_t::callback_t> stage_waiters_t::take(int stage)
{
    const auto [first, last] = waiters_.equal_range(stage);
    std::vector<callback_t> callbacks;
    for (auto it = first; it != last; ++it)
        callbacks.push_back(std::move(it->second));
    waiters_.erase(first, last);
    return callbacks;
}

std::vector<stage_waiters_t::callback_t> stage_waiters_t::take_all()
{
    std::vector<callback_t> callbacks;
    callbacks.reserve(waiters_.size());
    for (auto& [stage, callback] : waiters_)
        callbacks.push_back(std::move(callback));
    waiters_.clear();
    return callbacks;
}

void stage_waiters_t::run_all(std::vector<callback_t> callbacks)
{
    for (auto& callback : callbacks)
        callback();
}

}  // namespace ks::lua::policy
