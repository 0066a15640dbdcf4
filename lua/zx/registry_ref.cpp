#include "lua/zx/registry_ref.hpp"

#include "lua/zx/lua_api.hpp"

namespace zx::lua {

registry_ref_t::registry_ref_t(lua_State* state)
{
    registry_get(state, names::regid_state);
    main_ = static_cast<lua_State*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (main_ == nullptr)
        main_ = state;
    ref_ = luaL_ref(state, LUA_REGISTRYINDEX);
}

registry_ref_t::registry_ref_t(registry_ref_t&& other) noexcept : main_(other.main_), ref_(other.ref_)
{
    other.ref_ = LUA_REFNIL;
}

registry_ref_t& registry_ref_t::operator=(registry_ref_t&& other) noexcept
{
    if (this != &other) {
        release();
        main_ = other.main_;
        ref_ = other.ref_;
        other.ref_ = LUA_REFNIL;
    }
    return *this;
}

registry_ref_t::~registry_ref_t()
{
    release();
}

void registry_ref_t::release() noexcept
{
    // luaL_unref does no allocation and cannot raise; the noexcept turns any
    // surprise into termination rather than an exception out of a destructor.
    if (ref_ != LUA_REFNIL && main_ != nullptr)
        luaL_unref(main_, LUA_REGISTRYINDEX, ref_);
    ref_ = LUA_REFNIL;
}

void registry_ref_t::push(lua_State* state) const
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, ref_);
}

bool registry_ref_t::empty() const noexcept
{
    return ref_ == LUA_REFNIL;
}

}  // namespace zx::lua
