/*
 * Runs SPF checks for scripts and returns each result as a table with a status and, for a failure,
 * an explanation. Reading a field of the spf table enters spf_index, which picks a getter; the
 * helo and from getters call the function open_spf put in the registry, built by a Lua chunk
 * around the native check_spf. That one starts the checker, suspends the coroutine and gets the
 * result table pushed when the check completes. So open_spf must have run before a script reads
 * helo or from.
 */
#include "lua/spf.hpp"

#include <string_view>
#include <unordered_map>

#include <lua.hpp>

#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"
#include "lua/names.hpp"
#include "lua/scripts.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/ip_address.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::kestrad {
namespace {

bool info_enabled()
{
    // Levels grow with severity, so info lines are wanted when the configured level is info or
    // lower. Callers test this first and build no text in vain.
    return zx::util::get_log_level() <= zx::util::log_level_t::info;
}

void log_info(const std::string& text)
{
    zx::util::log(zx::util::log_level_t::info, text);
}

void push_spf_result(lua_State* state, ks::spf::status_t status, const std::string& explanation)
{
    lua_createtable(state, 0, 2);
    lua_pushstring(state, ks::spf::status_name(status));
    lua_setfield(state, -2, "status");
    // Only a failing record's explanation means anything to the reader.
    if (status == ks::spf::fail && !explanation.empty()) {
        zx::lua::push_string(state, explanation);
        lua_setfield(state, -2, "explanation");
    }
}

// After a check: (ip, helo, from, mode, result) -> result, with its log line.
int check_spf_continuation(lua_State* state, int, lua_KContext)
{
    if (info_enabled()) {
        std::string line = std::string("SPF check ") + spf_mode_name(lua_tointeger(state, 4)) + ": ";
        lua_getfield(state, 5, "status");
        line += lua_type(state, -1) == LUA_TSTRING ? zx::lua::to_string(state, -1) : std::string();
        const bool failed = lua_type(state, -1) == LUA_TSTRING && zx::lua::to_string_view(state, -1) == "fail";
        lua_pop(state, 1);
        if (failed) {
            lua_getfield(state, 5, "explanation");
            if (lua_type(state, -1) == LUA_TSTRING)
                // The sender's domain writes it, expanding the sender's names.
                line += " (" + ks::util::log_escape(zx::lua::to_string_view(state, -1)) + ")";
            lua_pop(state, 1);
        }
        log_info(line);
    }
    // Leaves the table at index 5 on top, as the single value returned.
    lua_settop(state, 5);
    return 1;
}

// check_spf(ip or nil, helo, from, mode) -> result table; upvalue: the checker.
int check_spf(lua_State* state)
{
    // Pads missing arguments with nil and drops extra ones, so the table pushed on resumption
    // lands at index 5, where check_spf_continuation reads it.
    lua_settop(state, 4);
    const boost::asio::ip::address* found = zx::lua::zarnex::test_ip_address(state, 1);
    // Anything that is not a number means mode 0, the helo check. Numeric strings pass too, so "1"
    // selects the same check as 1.
    const lua_Integer mode = lua_isnumber(state, 4) ? lua_tointeger(state, 4) : 0;
    // Written back so that the continuation logs the mode that was used, not the raw argument.
    lua_pushinteger(state, mode);
    lua_replace(state, 4);
    const std::string prefix = std::string("SPF check ") + spf_mode_name(mode);
    if (found == nullptr) {
        if (info_enabled())
            log_info(prefix + ": no sender IP address");
        push_spf_result(state, ks::spf::none, {});
        return 1;
    }
    const boost::asio::ip::address address = *found;
    std::string helo = lua_type(state, 2) == LUA_TSTRING ? zx::lua::to_string(state, 2) : std::string();
    std::string from = lua_type(state, 3) == LUA_TSTRING ? zx::lua::to_string(state, 3) : std::string();
    // One name is enough to go on; with neither there is no domain to ask about, and the answer is
    // none without calling the checker.
    if (helo.empty() && from.empty()) {
        if (info_enabled())
            log_info(prefix + ": both helo and mailfrom are empty");
        push_spf_result(state, ks::spf::none, {});
        return 1;
    }
    // A null checker given to open_spf reads back as null here, so its absence shows at the first
    // check that gets this far and not at start-up.
    auto* checker = static_cast<spf_checker_t*>(lua_touserdata(state, lua_upvalueindex(1)));
    if (checker == nullptr)
        return luaL_error(state, "SPF checker is not initialized");
    zx::lua::coroutine_t* co = zx::lua::coroutine_t::current(state);
    if (info_enabled())
        log_info(prefix);
    return zx::lua::guarded(state, [&] {
        // Any mode but 0 checks the sender.
        const auto identity = mode == 0 ? ks::spf::helo : ks::spf::mailfrom;
        checker->check(identity, address, std::move(helo), std::move(from),
                       co->wrap([co](ks::spf::status_t status, std::string explanation) {
                           // The table is built inside the resumed call, because the completion
                           // itself runs from the event loop with no Lua call around it.
                           co->resume_with([status, explanation = std::move(explanation)](lua_State* state) {
                               push_spf_result(state, status, explanation);
                           });
                       }));
        return zx::lua::yield(*co, state, &check_spf_continuation);
    });
}

using getter_t = int (*)(lua_State*);

// Getters run with (T, key) on the stack and leave (T, value).
int call_check(lua_State* state, lua_Integer mode)
{
    // The check may suspend the coroutine inside this C function. After a resumption Lua enters
    // index_continuation by itself; if nothing yielded, the direct call below runs it, so both
    // ways end alike.
    zx::lua::registry_get(state, names::spf_check);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushinteger(state, mode);
    lua_callk(state, 2, 1, 0, &zx::lua::index_continuation);
    return zx::lua::index_continuation(state, LUA_OK, 0);
}

int spf_helo_getter(lua_State* state)
{
    return call_check(state, 0);
}
int spf_from_getter(lua_State* state)
{
    return call_check(state, 1);
}

int spf_check_helper_getter(lua_State* state)
{
    zx::lua::registry_get(state, names::make_spf_check_helper);
    lua_pushvalue(state, 1);
    // A plain lua_call has no continuation, so building the helper must not yield, unlike the two
    // checks.
    lua_call(state, 1, 1);
    zx::lua::cache_field(state);
    return 1;
}

const std::unordered_map<std::string_view, getter_t>& spf_getters()
{
    // The keys view string literals, which live as long as the program. spf_field_names reads the
    // same map, so a getter added here is listed there too.
    static const std::unordered_map<std::string_view, getter_t> getters = {
        {"helo", &spf_helo_getter}, {"from", &spf_from_getter}, {"check", &spf_check_helper_getter}};
    return getters;
}

// __index of the spf table T: (T, key); upvalue: the context table.
int spf_index(lua_State* state)
{
    const auto& getters = spf_getters();
    // A key that is not a string, or has no getter, returns no value, which the script sees as
    // nil.
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    const auto found = getters.find(zx::lua::to_string_view(state, 2));
    if (found == getters.end())
        return 0;
    return found->second(state);
}

}  // namespace

const char* spf_mode_name(long long mode)
{
    switch (mode) {
    case 0:
        return "helo";
    case 1:
        return "mailfrom";
    default:
        return "undefined";
    }
}

void open_spf(lua_State* state, spf_checker_t* checker)
{
    if (zx::lua::load_chunk(state, "spf_check", ks::lua::scripts::spf_check) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    // The first call runs the chunk and leaves a function; the second passes it check_spf, and
    // what that returns is what call_check later finds in the registry.
    lua_call(state, 0, 1);
    lua_pushlightuserdata(state, checker);
    lua_pushcclosure(state, &check_spf, 1);
    lua_call(state, 1, 1);
    zx::lua::registry_set(state, names::spf_check);
}

void push_spf_table(lua_State* state, int index)
{
    // Made absolute first, since the pushes below would shift a relative index.
    index = lua_absindex(state, index);
    lua_createtable(state, 0, 1);
    // The table is its own metatable. __index is consulted for absent fields only, so a result
    // stored in the table is read without entering spf_index again.
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, index);
    lua_pushcclosure(state, &spf_index, 1);
    lua_setfield(state, -2, "__index");
}

std::vector<std::string> spf_field_names()
{
    std::vector<std::string> names;
    for (const auto& entry : spf_getters())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad
