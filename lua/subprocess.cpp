/*
 * Runs an external program for a script and returns its outcome as a table, with the coroutine
 * suspended in the meantime. run_body turns the script's table into process options, passes them
 * to the process runner and yields; on completion push_run_result pushes the table or an exception
 * object, and run_continuation returns the one or raises the other. The borrowed runner is looked
 * up at each run, so set_process_runner must precede the first run but not open.
 */
#include "lua/subprocess.hpp"

#include <memory>

#include "foundation/fork/process_runner.hpp"
#include "lua/names.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"

namespace ks::lua::subprocess {
namespace {

using zx::lua::coroutine_t;

int run_continuation(lua_State* state, int, std::intptr_t)
{
    // Only an error reported by the runner is raised here; an exit status is plain data in the
    // table.
    if (zx::lua::top_is_exception(state))
        return lua_error(state);
    return 1;
}

// Runs inside the resumed call: output too large for the state fails the hook, not the process.
void push_run_result(lua_State* state, const std::string& stdout_field, const std::string& stderr_field,
                     std::exception_ptr error, const ks::fork::process_runner_t::result_t& result)
{
    if (error) {
        zx::lua::push_exception_ptr(state, std::move(error));
    } else {
        lua_createtable(state, 0, 4);
        // An unset value leaves its field nil, so a script can tell an end by signal from a normal
        // exit.
        if (result.exit_signal) {
            lua_pushinteger(state, *result.exit_signal);
            lua_setfield(state, -2, "exit_signal");
        }
        if (result.exit_status) {
            lua_pushinteger(state, *result.exit_status);
            lua_setfield(state, -2, "exit_status");
        }
        // The script names the field: stdout = "out" puts the text in r.out. An empty name means
        // the stream was not asked for.
        if (!stdout_field.empty()) {
            zx::lua::push_string(state, result.stdout_text);
            lua_setfield(state, -2, stdout_field.c_str());
        }
        if (!stderr_field.empty()) {
            zx::lua::push_string(state, result.stderr_text);
            lua_setfield(state, -2, stderr_field.c_str());
        }
    }
}

std::string raw_string_field(lua_State* state, const char* key, bool& present)
{
    // Raw access runs no metamethod of the script's table, which must still be at index 1. A value
    // of another type counts as missing and does not raise: stdin = 5 gives empty input.
    lua_pushstring(state, key);
    present = lua_rawget(state, 1) == LUA_TSTRING;
    std::string value = present ? zx::lua::to_string(state, -1) : std::string();
    lua_pop(state, 1);
    return value;
}

int run_body(lua_State* state)
{
    luaL_checktype(state, 1, LUA_TTABLE);
    lua_settop(state, 1);
    ks::fork::process_runner_t::options_t options;
    // The copies are native memory: one string named many times over costs
    // each time, so they are counted before they are made.
    std::size_t copied = 0;
    // The extra byte stands for the terminating NUL, so "-b" counts 3. Environment entries add one
    // more for the equals sign: LANG = "C" counts 4 + 1 + 1 + 1 = 7.
    const auto count = [&](std::size_t size) {
        copied += size + 1;
        if (copied > zx::lua::limits::child_argument_bytes)
            luaL_error(state, "Arguments and environment of a child process exceed %d bytes",
                       static_cast<int>(zx::lua::limits::child_argument_bytes));
    };
    // The raw length covers the positional entries only; named ones such as stdin are read
    // separately below.
    const auto length = static_cast<lua_Integer>(lua_rawlen(state, 1));
    for (lua_Integer i = 1; i <= length; ++i) {
        if (lua_rawgeti(state, 1, i) != LUA_TSTRING)
            return luaL_argerror(state, 1, "all process arguments must be strings");
        count(lua_rawlen(state, -1));
        options.args.push_back(zx::lua::to_string(state, -1));
        lua_pop(state, 1);
    }
    lua_pushliteral(state, "env");
    // An env that is absent or not a table is passed over, and the environment options stay empty.
    if (lua_rawget(state, 1) == LUA_TTABLE) {
        lua_pushnil(state);
        while (lua_next(state, -2) != 0) {
            // The type is tested before any conversion: turning a numeric key into a string in
            // place would confuse lua_next.
            if (lua_type(state, -2) != LUA_TSTRING)
                return luaL_argerror(state, 1, "env keys must be strings");
            if (lua_type(state, -1) != LUA_TSTRING)
                return luaL_argerror(state, 1, "env values must be strings");
            count(lua_rawlen(state, -2) + 1 + lua_rawlen(state, -1));
            options.env[zx::lua::to_string(state, -2)] = zx::lua::to_string(state, -1);
            // Drops the value but keeps the key, from which lua_next finds the next entry.
            lua_pop(state, 1);
        }
    }
    lua_pop(state, 1);

    bool present = false;
    options.stdin_data = raw_string_field(state, "stdin", present);
    const std::string stdout_field = raw_string_field(state, "stdout", present);
    // The same empty name that keeps push_run_result from setting a field also tells the runner
    // not to collect the stream.
    options.collect_stdout = !stdout_field.empty();
    const std::string stderr_field = raw_string_field(state, "stderr", present);
    options.collect_stderr = !stderr_field.empty();
    options.workdir = raw_string_field(state, "workdir", present);

    coroutine_t* co = coroutine_t::current(state);
    zx::lua::registry_get(state, names::process_runner);
    auto* runner = static_cast<ks::fork::process_runner_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    // lua_touserdata gives null for a missing entry, so a run without a registered runner ends in
    // a Lua error.
    if (runner == nullptr)
        return luaL_error(state, "zarnex.subprocess is not initialized");

    auto handle = runner->run(std::move(options), co->wrap([co, stdout_field,
                                                            stderr_field](std::exception_ptr error,
                                                                          ks::fork::process_runner_t::result_t result) {
        // Output can be large; behind a shared pointer, copying the closure does not copy the
        // text.
        auto shared = std::make_shared<ks::fork::process_runner_t::result_t>(std::move(result));
        co->resume_with([stdout_field, stderr_field, error = std::move(error), shared = std::move(shared)](
                            lua_State* state) { push_run_result(state, stdout_field, stderr_field, error, *shared); });
    }));
    // A hook that is gone (its client left) no longer wants the child.
    co->keep_until_resumed(std::move(handle));
    return zx::lua::yield(*co, state, &run_continuation);
}

int run(lua_State* state)
{
    return zx::lua::guarded(state, [state] { return run_body(state); });
}

int luaopen(lua_State* state)
{
    const luaL_Reg functions[] = {{"run", &run}, {nullptr, nullptr}};
    lua_newtable(state);
    luaL_setfuncs(state, functions, 0);
    zx::lua::make_const(state);
    return 1;
}

}  // namespace

void set_process_runner(lua_State* state, ks::fork::process_runner_t& runner)
{
    // Borrowed: the runner must outlive the runs started through this state.
    lua_pushlightuserdata(state, &runner);
    zx::lua::registry_set(state, names::process_runner);
}

void open(lua_State* state)
{
    // luaopen runs here, at once, and needs no runner yet.
    luaL_requiref(state, "zarnex.subprocess", &luaopen, 0);
    lua_pop(state, 1);
}

}  // namespace ks::lua::subprocess
