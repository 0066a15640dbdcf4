/*
 * Exposes one spamd report request to Lua as a table of named fields. A single static map drives
 * both the index function that push_context installs and the names that context_field_names
 * returns, so the two cannot drift apart. The context is shared between its C++ owner and the
 * table pushed to Lua.
 */
#include "policy/spamd/context.hpp"

#include "lua/mime_message.hpp"
#include "lua/names.hpp"
#include "lua/zx/lua_api.hpp"
#include "policy/context_index.hpp"
#include "policy/hook_support.hpp"
#include "policy/request_hook.hpp"
#include "protocol_info.pb.h"

namespace ks::lua::spamd {
namespace {

context_t& context_of(lua_State* state)
{
    return ks::lua::policy::upvalue_context<context_t>(state, names::spamd_report_context_metatable);
}

const ks::lua::policy::field_map_t<context_t>& fields()
{
    // Built on the first call and shared by all contexts, so an entry must take its data from the
    // context argument alone.
    static const ks::lua::policy::field_map_t<context_t> table = {
        {"session_id", [](lua_State* L, context_t& c) { zx::lua::push_string(L, c.session_id()); }},
        {"message", [](lua_State* L, context_t& c) { ks::lua::kestrad::push_mime_message(L, c.message()); }},
    };
    return table;
}

// The full qualification is needed: inside the struct a plain fields() or context_of() would name
// the member itself and call it without end.
struct context_traits_t {
    static const auto& fields() { return ::ks::lua::spamd::fields(); }
    static context_t& context_of(lua_State* state) { return ::ks::lua::spamd::context_of(state); }
};

}  // namespace

// message_ is built from request_->message, so request_ must stay declared before it in the class.
context_t::context_t(ks::spamd::request_t request, std::string session_id)
    : request_(std::make_shared<ks::spamd::request_t>(std::move(request))),
      message_(request_->message, [] { return ase::ProtocolInfo(); }),
      session_id_(std::move(session_id))
{}

context_t::~context_t() = default;

void push_context(lua_State* state, std::shared_ptr<context_t> context)
{
    ks::lua::policy::push_context_table(state, names::spamd_report_context_metatable, std::move(context),
                                        &ks::lua::policy::request_context_index<context_traits_t>);
}

std::vector<std::string> context_field_names()
{
    std::vector<std::string> names;
    for (const auto& entry : fields())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::spamd
