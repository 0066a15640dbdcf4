// A movable handle keeping one Lua value alive in the registry for native code.
#pragma once

struct lua_State;

namespace zx::lua {

class registry_ref_t {
public:
    registry_ref_t() = default;
    // Pops the top value of state into a new reference.
    explicit registry_ref_t(lua_State* state);
    registry_ref_t(registry_ref_t&& other) noexcept;
    registry_ref_t& operator=(registry_ref_t&& other) noexcept;
    registry_ref_t(const registry_ref_t&) = delete;
    registry_ref_t& operator=(const registry_ref_t&) = delete;
    ~registry_ref_t();

    // Pushes the referenced value onto state (any thread of the same Lua state).
    void push(lua_State* state) const;
    bool empty() const noexcept;
    lua_State* main() const noexcept { return main_; }

private:
    void release() noexcept;

    lua_State* main_ = nullptr;
    int ref_ = -1;
};

}  // namespace zx::lua
