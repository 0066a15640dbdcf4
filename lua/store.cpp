/*
 * Gives scripts a key/value store as the read-only module zarnex.store. The functions exists, get
 * and count start a request, yield, and are resumed with the values or with an exception object
 * that the continuation raises; put, remove and drop hand over the request and return nothing. The
 * borrowed store pointer goes from set_store through the registry into an upvalue of each
 * function, so set_store must come before open.
 */
#include "lua/store.hpp"

#include <stdexcept>

#include "lua/names.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "store/store.hpp"

namespace ks::lua::store {
namespace {

using zx::lua::coroutine_t;
using store_ptr_t = ks::store::store_t*;

store_ptr_t upvalue_store(lua_State* state)
{
    // Works only inside the functions luaopen creates, which carry the store as their first
    // upvalue.
    return static_cast<store_ptr_t>(lua_touserdata(state, lua_upvalueindex(1)));
}

int one_result_continuation(lua_State* state, int, std::intptr_t)
{
    // A failed request arrives as an exception object on top of the stack and is raised here, from
    // the call the script made.
    if (zx::lua::top_is_exception(state))
        return lua_error(state);
    return 1;
}

int two_results_continuation(lua_State* state, int, std::intptr_t)
{
    // Success leaves two values, but failure leaves just the exception, so it has to be tested
    // before two results are claimed.
    if (zx::lua::top_is_exception(state))
        return lua_error(state);
    return 2;
}

template <class T>
bool push_error(lua_State* state, const ks::util::result_t<T>& result)
{
    // True means the error has been pushed and the caller must push no value of its own.
    if (result.has_value())
        return false;
    zx::lua::push_exception_ptr(state, result.error());
    return true;
}

int store_exists(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        // Arguments are checked before the request starts, so a wrong type raises without reaching
        // the store.
        std::string name = zx::lua::check_string(state, 1);
        std::string key = zx::lua::check_string(state, 2);
        coroutine_t* co = coroutine_t::current(state);
        upvalue_store(state)->exists(std::move(name), std::move(key), co->wrap([co](ks::util::result_t<bool> result) {
            co->resume_with([result = std::move(result)](lua_State* state) {
                if (!push_error(state, result))
                    lua_pushboolean(state, std::get<0>(result));
            });
        }));
        return zx::lua::yield(*co, state, &one_result_continuation);
    });
}

int store_get(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        std::string name = zx::lua::check_string(state, 1);
        std::string key = zx::lua::check_string(state, 2);
        coroutine_t* co = coroutine_t::current(state);
        using record_t = boost::optional<ks::store::store_t::record_t>;
        upvalue_store(state)->get(std::move(name), std::move(key), co->wrap([co](ks::util::result_t<record_t> result) {
            // Pushed inside the resumed call: a value the state cannot hold fails the hook.
            co->resume_with([result = std::move(result)](lua_State* state) {
                if (push_error(state, result))
                    return;
                const auto& record = std::get<0>(result);
                // A missing key is not an error: it gives nil, nil, which a script can tell from
                // an empty string stored under the key.
                if (record) {
                    zx::lua::push_string(state, record->value);
                    lua_pushinteger(state, record->ctime);
                } else {
                    lua_pushnil(state);
                    lua_pushnil(state);
                }
            });
        }));
        return zx::lua::yield(*co, state, &two_results_continuation);
    });
}

int store_put(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        std::string name = zx::lua::check_string(state, 1);
        std::string key = zx::lua::check_string(state, 2);
        std::string value = zx::lua::check_string(state, 3);
        // Without a callback there is nothing to wait for: the coroutine does not yield, and the
        // script gets no outcome.
        upvalue_store(state)->put(std::move(name), std::move(key), std::move(value));
        return 0;
    });
}

int store_remove(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        std::string name = zx::lua::check_string(state, 1);
        std::string key = zx::lua::check_string(state, 2);
        upvalue_store(state)->remove(std::move(name), std::move(key));
        return 0;
    });
}

int store_count(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        std::string name = zx::lua::check_string(state, 1);
        coroutine_t* co = coroutine_t::current(state);
        upvalue_store(state)->count(std::move(name), co->wrap([co](ks::util::result_t<unsigned long long> result) {
            co->resume_with([result = std::move(result)](lua_State* state) {
                // Lua integers are signed, so a count passes unchanged up to 2^63 - 1.
                if (!push_error(state, result))
                    lua_pushinteger(state, static_cast<lua_Integer>(std::get<0>(result)));
            });
        }));
        return zx::lua::yield(*co, state, &one_result_continuation);
    });
}

int store_drop(lua_State* state)
{
    return zx::lua::guarded(state, [state] {
        std::string name = zx::lua::check_string(state, 1);
        // A number with a fraction, such as 1.5, raises. Negative values are replaced below
        // because -1 converted to unsigned would become the largest time there is.
        const lua_Integer time = luaL_checkinteger(state, 2);
        // A time before the epoch removes nothing, as 0 does.
        upvalue_store(state)->drop(std::move(name), time < 0 ? 0ull : static_cast<unsigned long long>(time));
        return 0;
    });
}

int luaopen(lua_State* state)
{
    // Anything but a userdata means set_store has not run. The value found stays on the stack as
    // the source for the closures below.
    if (zx::lua::registry_get(state, names::store) != LUA_TLIGHTUSERDATA && lua_type(state, -1) != LUA_TUSERDATA) {
        lua_pop(state, 1);
        throw std::runtime_error("zarnex.store is not initialized");
    }
    lua_createtable(state, 0, 6);
    const std::pair<const char*, lua_CFunction> functions[] = {
        {"exists", &store_exists}, {"get", &store_get},     {"put", &store_put},
        {"remove", &store_remove}, {"count", &store_count}, {"drop", &store_drop},
    };
    for (const auto& [name, function] : functions) {
        // Each closure holds its own copy of the pointer, so a later set_store does not reach a
        // module already opened.
        lua_pushvalue(state, -2);
        lua_pushcclosure(state, function, 1);
        lua_setfield(state, -2, name);
    }
    // Removes the store from under the module table, which make_const then finds on top.
    lua_remove(state, -2);
    zx::lua::make_const(state);
    return 1;
}

}  // namespace

void set_store(lua_State* state, ks::store::store_t& store)
{
    // Only the address is kept, so the store must outlive its use by the state.
    lua_pushlightuserdata(state, &store);
    zx::lua::registry_set(state, names::store);
}

void open(lua_State* state)
{
    // luaL_requiref runs luaopen at once and files the table in package.loaded, where require
    // finds it.
    luaL_requiref(state, "zarnex.store", &luaopen, 0);
    lua_pop(state, 1);
}

}  // namespace ks::lua::store
