/*
 * Script code that may raise runs here behind lua_pcall, called through a small C function, and
 * its failure comes back as a C++ exception or as text. The log prefix and the path quoting touch
 * no Lua state.
 */
#include "policy/hook_run.hpp"

#include <lua.hpp>

#include <exception>
#include <stdexcept>

#include "foundation/log.hpp"
#include "lua/registry_ref.hpp"
#include "lua/state.hpp"

namespace ks::lua::kestrad {
namespace {

struct read_job_t {
    const std::function<void(lua_State*)>* read;
    std::exception_ptr error;
};

int run_read_job(lua_State* state) {
    auto* job = static_cast<read_job_t*>(lua_touserdata(state, lua_upvalueindex(1)));
    try {
        (*job->read)(state);
    } catch (const std::exception&) {
        // A C++ exception is kept here and rethrown after lua_pcall has returned, so it does not
        // cross Lua's frames. A Lua error is no std::exception and goes on to lua_pcall.
        job->error = std::current_exception();
    }
    return 0;
}

int error_value_text(lua_State* state) {
    if (lua_type(state, 1) == LUA_TNUMBER) {
        lua_pushstring(state, lua_tostring(state, 1));
        return 1;
    }
    zx::lua::push_string(state, zx::lua::error_text(state));
    return 1;
}

}  // namespace

void read_result_protected(lua_State* thread, const std::function<void(lua_State*)>& read) {
    read_job_t job{&read, {}};
    const int top = lua_gettop(thread);
    lua_pushlightuserdata(thread, &job);
    lua_pushcclosure(thread, &run_read_job, 1);
    int args = 0;
    if (top > 0) {
        // A copy, since the call consumes its argument and the caller's value must stay.
        lua_pushvalue(thread, top);
        args = 1;
    }
    const int status = lua_pcall(thread, args, 0, 0);
    std::string failure;
    if (status != LUA_OK)
        failure = zx::lua::error_text(thread);
    // Drops the error value, so its text is copied out first; both throws below then leave the
    // stack as it was.
    lua_settop(thread, top);
    if (status != LUA_OK)
        throw std::runtime_error(failure);
    if (job.error)
        std::rethrow_exception(job.error);
}

std::string take_error_text(lua_State* dead, lua_State* main) {
    lua_State* worker = lua_newthread(main);
    zx::lua::registry_ref_t anchor(main);
    lua_pushcfunction(worker, &error_value_text);
    // The function is already on worker, so the moved value lands above it as its one argument.
    lua_xmove(dead, worker, 1);
    if (lua_pcall(worker, 1, 1, 0) != LUA_OK || lua_type(worker, -1) != LUA_TSTRING) {
        lua_settop(worker, 0);
        return "Unexpected error";
    }
    std::string text = zx::lua::to_string(worker, -1);
    lua_settop(worker, 0);
    return text;
}

struct log_prefix_t::holder_t {
    zx::util::log_function_t function;
};

log_prefix_t::log_prefix_t(std::string prefix)
    : holder_(std::make_shared<holder_t>()), prefix_(std::move(prefix)) {}

log_prefix_t::~log_prefix_t() = default;

void log_prefix_t::install() {
    // The holder is shared with the installed function, which may outlive
    // this object when a resume never came back to restore().
    auto holder = holder_;
    // Calls must alternate with restore(): a second install() in a row would save the prefixing
    // function in the holder it calls, and a log line would recurse without end.
    holder->function = zx::util::exchange_log_function(
        [holder, prefix = prefix_](zx::util::log_level_t level, const std::string& text) {
            if (holder->function)
                holder->function(level, prefix + text);
        });
}

void log_prefix_t::restore() {
    zx::util::exchange_log_function(holder_->function);
}

std::string quoted_path(const std::string& path) {
    std::string text = "\"";
    for (const char c : path) {
        // For example, a"b&c becomes "a&"b&&c".
        if (c == '"' || c == '&')
            text.push_back('&');
        text.push_back(c);
    }
    return text + "\"";
}

}  // namespace ks::lua::kestrad
