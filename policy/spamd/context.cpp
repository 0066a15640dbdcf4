#include "policy/spamd/context.hpp"

#include "lua/lua_api.hpp"
#include "lua/mime_message.hpp"
#include "policy/hook_support.hpp"
#include "policy/request_hook.hpp"
#include "protocol_info.pb.h"

namespace ks::lua::spamd {
namespace {

using context_ptr_t = std::shared_ptr<context_t>;

context_t& context_of(lua_State* state) {
    auto* holder =
        zx::lua::test_userdata<context_ptr_t>(state, lua_upvalueindex(1), names::spamd_report_context_metatable);
    if (holder == nullptr || !*holder)
        ks::lua::policy::raise_cancelled(state);
    return **holder;
}

const ks::lua::policy::field_map_t<context_t>& fields() {
    static const ks::lua::policy::field_map_t<context_t> table = {
        {"session_id", [](lua_State* L, context_t& c) { zx::lua::push_string(L, c.session_id()); }},
        {"message", [](lua_State* L, context_t& c) { ks::lua::kestrad::push_mime_message(L, c.message()); }},
    };
    return table;
}

int context_index(lua_State* state) {
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    return zx::lua::guarded(state, [state] {
        const auto& table = fields();
        const auto found = table.find(zx::lua::to_string_view(state, 2));
        if (found == table.end())
            return 0;
        found->second(state, context_of(state));
        zx::lua::cache_field(state);
        return 1;
    });
}

}  // namespace

context_t::context_t(ks::spamd::request_t request, std::string session_id)
    : request_(std::make_shared<ks::spamd::request_t>(std::move(request))), session_id_(std::move(session_id)) {}

context_t::~context_t() = default;

std::shared_ptr<ks::lua::kestrad::mime_message_t> context_t::message() {
    if (!message_)
        message_ = ks::lua::kestrad::make_mime_message(std::move(request_->message), ase::ProtocolInfo(), {});
    return message_;
}

void push_context(lua_State* state, std::shared_ptr<context_t> context) {
    if (zx::lua::registry_get(state, names::spamd_report_context_metatable) != LUA_TTABLE) {
        lua_pop(state, 1);
        lua_createtable(state, 0, 1);
        lua_pushcfunction(state, &zx::lua::userdata_destructor<context_ptr_t>);
        lua_setfield(state, -2, "__gc");
        zx::lua::registry_set(state, names::spamd_report_context_metatable);
    } else {
        lua_pop(state, 1);
    }
    lua_createtable(state, 0, 1);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    zx::lua::new_userdata<context_ptr_t>(state, names::spamd_report_context_metatable, std::move(context));
    lua_pushcclosure(state, &context_index, 1);
    lua_setfield(state, -2, "__index");
    zx::lua::make_const(state);
}

}  // namespace ks::lua::spamd
