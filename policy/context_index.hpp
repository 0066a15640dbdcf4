// The __index of a hook context table T, shared by the four contexts: for
// the SMTP and milter contexts a field that waits for a stage of the message
// yields the hook until the driver has the data; the spamd and rspamd
// contexts have the whole request at once. What is pushed is cached raw in T.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <lua.hpp>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "policy/hook_support.hpp"

namespace ks::lua::policy {

// (T, key, value) -> (T, key, value), value stored raw in T unless nil.
inline void store_field(lua_State* state)
{
    if (lua_isnil(state, -1))
        return;
    lua_pushvalue(state, 2);
    lua_pushvalue(state, -2);
    lua_rawset(state, 1);
}

// A field is cached unless it says otherwise (a value that never waits).
template <class Field>
bool is_stored(const Field& field)
{
    if constexpr (requires { field.stored; })
        return field.stored;
    else
        return true;
}

// The context behind upvalue 1, a userdata of metatable holding a shared
// Context; raises "Context canceled" when it is gone.
template <class Context>
Context& upvalue_context(lua_State* state, const char* metatable)
{
    auto* holder = zx::lua::test_userdata<std::shared_ptr<Context>>(state, lua_upvalueindex(1), metatable);
    if (holder == nullptr || !*holder)
        raise_cancelled(state);
    return **holder;
}

// Traits: static fields(), a map from field name to a record with `wait`
// (a stage wait of the context's delegate, null for fields that never wait),
// `ready` and `push`; static context_of(state), the context behind upvalue 1.
template <class Traits>
int field_continuation(lua_State* state, int, lua_KContext)
{
    return zx::lua::guarded(state, [state] {
        lua_settop(state, 2);
        if (zx::lua::lookup_cached_field(state))
            return 1;
        auto& context = Traits::context_of(state);
        context.check_cancelled(state);
        const auto& field = Traits::fields().at(zx::lua::to_string_view(state, 2));
        field.push(state, context);
        store_field(state);
        return 1;
    });
}

// The __index prologue of both forms: a key that is not a string, or names
// no field, reads nil; else run(state, field) in protected form over (T, key).
template <class Traits, class Run>
int index_field(lua_State* state, Run run)
{
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    return zx::lua::guarded(state, [state, &run] {
        const auto& table = Traits::fields();
        const auto found = table.find(zx::lua::to_string_view(state, 2));
        if (found == table.end())
            return 0;
        return run(state, found->second);
    });
}

// __index of T: (T, key); upvalue: the userdata holding the context.
template <class Traits>
int context_index(lua_State* state)
{
    return index_field<Traits>(state, [](lua_State* state, const auto& field) {
        auto& context = Traits::context_of(state);
        if (field.wait != nullptr) {
            context.check_cancelled(state);
            if (!field.ready(context)) {
                auto* co = zx::lua::coroutine_t::current(state);
                // Nothing with a destructor may live across the yield: in this
                // Lua build a yield is a thrown exception, and every frame
                // with a cleanup makes the unwinder stop and search again.
                (context.delegate()->*field.wait)(std::function<void()>(co->wrap([co] { co->resume(0); })));
                return zx::lua::yield(*co, state, &field_continuation<Traits>);
            }
        }
        field.push(state, context);
        if (is_stored(field))
            store_field(state);
        return 1;
    });
}

// __index of a request's T: (T, key); upvalue: the userdata holding the
// context. Traits as above, with fields that push at once (field_map_t).
template <class Traits>
int request_context_index(lua_State* state)
{
    return index_field<Traits>(state, [](lua_State* state, const auto& push) {
        push(state, Traits::context_of(state));
        zx::lua::cache_field(state);
        return 1;
    });
}

// Stores under metatable, unless there already is one, the registry
// metatable of the userdata that holds a shared Context; its __gc releases it.
template <class Context>
void install_context_metatable(lua_State* state, const char* metatable)
{
    using holder_t = std::shared_ptr<Context>;
    if (zx::lua::registry_get(state, metatable) != LUA_TTABLE) {
        lua_pop(state, 1);
        lua_createtable(state, 0, 1);
        lua_pushcfunction(state, &zx::lua::userdata_destructor<holder_t>);
        lua_setfield(state, -2, "__gc");
        zx::lua::registry_set(state, metatable);
    } else {
        lua_pop(state, 1);
    }
}

// Pushes the read-only context table T whose __index is index over the
// shared context; metatable names the holder's metatable in the registry.
template <class Context>
void push_context_table(lua_State* state, const char* metatable, std::shared_ptr<Context> context, lua_CFunction index)
{
    using holder_t = std::shared_ptr<Context>;
    // Installed at set-up; a state prepared without it gets it here.
    install_context_metatable<Context>(state, metatable);
    lua_createtable(state, 0, 1);  // T
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    zx::lua::new_userdata<holder_t>(state, metatable, std::move(context));
    lua_pushcclosure(state, index, 1);
    lua_setfield(state, -2, "__index");
    zx::lua::make_const(state);
}

// The same with the stage-waiting context_index<Traits>.
template <class Traits, class Context>
void push_context_table(lua_State* state, const char* metatable, std::shared_ptr<Context> context)
{
    push_context_table(state, metatable, std::move(context), &context_index<Traits>);
}

}  // namespace ks::lua::policy
