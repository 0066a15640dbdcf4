#include "lua/dkim.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "auth/dkim/key_lookup.hpp"
#include "auth/dkim/signature.hpp"
#include "foundation/log.hpp"
#include "lua/coroutine.hpp"
#include "lua/dns_resolvers.hpp"
#include "lua/lua_api.hpp"
#include "lua/names.hpp"
#include "lua/state.hpp"

namespace ks::lua::kestrad {
namespace {

using signature_ptr_t = std::shared_ptr<ks::dkim::signature_t>;

const char* type_name(int status) {
    switch (status) {
    case ks::dkim::pass:
        return "pass";
    case ks::dkim::fail:
        return "fail";
    case ks::dkim::neutral:
        return "neutral";
    case ks::dkim::temperror:
        return "temperror";
    case ks::dkim::permerror:
        return "permerror";
    default:
        return "undefined";
    }
}

void push_result(lua_State* state, const ks::dkim::verify_result_t& result, const std::size_t* key_size) {
    lua_createtable(state, 0, 3);
    lua_pushstring(state, type_name(result.status));
    lua_setfield(state, -2, "type");
    zx::lua::push_string(state, result.comment);
    lua_setfield(state, -2, "comment");
    if (key_size != nullptr) {
        lua_pushinteger(state, static_cast<lua_Integer>(*key_size));
        lua_setfield(state, -2, "key_size");
    }
}

std::string log_id(const ks::dkim::signature_t& signature) {
    return signature.encoded_signature().substr(0, 8);
}

// The signature behind the table at index 1; a script that replaced "~object"
// gets an error rather than a stale object.
const ks::dkim::signature_t& signature_of(lua_State* state) {
    lua_getfield(state, 1, "~object");
    auto* holder = zx::lua::test_userdata<signature_ptr_t>(state, -1, names::dkim_signature_metatable);
    lua_pop(state, 1);
    if (holder == nullptr || !*holder)
        throw std::runtime_error("DKIM signature object is missing");
    return **holder;
}

// (T, "result", result) -> result stored raw in T.
int result_continuation(lua_State* state, int, lua_KContext) {
    lua_settop(state, 3);
    zx::lua::cache_field(state);
    return 1;
}

int push_verification_result(lua_State* state) {
    const ks::dkim::signature_t& signature = signature_of(state);
    if (signature.has_result()) {
        push_result(state, signature.result(), nullptr);
        zx::lua::cache_field(state);
        return 1;
    }
    zx::lua::coroutine_t* co = zx::lua::coroutine_t::current(state);
    auto* resolver = get_dns_resolver(state);
    if (resolver == nullptr)
        throw std::runtime_error("DNS resolver is not initialized");
    const std::string name = signature.key_query_name();
    const std::string id = log_id(signature);
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug, "DKIM " + id + ": Requesting public key from: " + name);
    lua_getfield(state, 1, "~object");
    signature_ptr_t keep = *zx::lua::test_userdata<signature_ptr_t>(state, -1, names::dkim_signature_metatable);
    lua_pop(state, 1);
    resolver->resolve_txt(
        name, co->wrap([state, co, keep, id](const boost::system::error_code& ec, std::vector<std::string> records) {
            if (!ec && !records.empty() && zx::util::get_log_level() <= zx::util::log_level_t::debug)
                zx::util::log(zx::util::log_level_t::debug,
                              "DKIM " + id + ": Verifying with public key: \"" + records.front() + "\"");
            const ks::dkim::key_verdict_t verdict = ks::dkim::key_answer_verdict(*keep, ec, records);
            // The size is shown only when a record was parsed and checked.
            const bool checked = !ec && !records.empty() && verdict.result.comment != "key syntax error";
            push_result(state, verdict.result, checked ? &verdict.key_size : nullptr);
            co->resume(0);
        }));
    return zx::lua::yield(*co, state, &result_continuation);
}

using getter_t = std::function<int(lua_State*)>;

const std::unordered_map<std::string_view, getter_t>& signature_getters() {
    static const std::unordered_map<std::string_view, getter_t> getters = {
        {"auid", [](lua_State* L) { zx::lua::push_string(L, signature_of(L).auid()); return 1; }},
        {"sdid", [](lua_State* L) { zx::lua::push_string(L, signature_of(L).sdid()); return 1; }},
        {"selector", [](lua_State* L) { zx::lua::push_string(L, signature_of(L).selector()); return 1; }},
        {"data", [](lua_State* L) { zx::lua::push_string(L, signature_of(L).encoded_signature()); return 1; }},
        {"result", &push_verification_result},
    };
    return getters;
}

// __index of a signature table: (T, key).
int signature_index(lua_State* state) {
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    const auto& getters = signature_getters();
    const auto found = getters.find(zx::lua::to_string_view(state, 2));
    if (found == getters.end())
        return 0;
    return zx::lua::guarded(state, [&] { return found->second(state); });
}

int pass_result(lua_State* state, int, lua_KContext) { return 1; }

// dkim.has_valid_signature(filter); upvalue: the dkim table.
int has_valid_signature(lua_State* state) {
    if (lua_gettop(state) == 0)
        lua_newtable(state);
    lua_settop(state, 1);
    zx::lua::registry_get(state, names::has_valid_signature);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushvalue(state, 1);
    lua_callk(state, 2, 1, 0, &pass_result);
    return 1;
}

}  // namespace

void open_dkim(lua_State* state) {
    lua_createtable(state, 0, 1);
    lua_pushcfunction(state, &zx::lua::userdata_destructor<signature_ptr_t>);
    lua_setfield(state, -2, "__gc");
    zx::lua::registry_set(state, names::dkim_signature_metatable);
}

void push_dkim_signatures(lua_State* state, const char* data, std::size_t size) {
    std::vector<ks::dkim::signature_t> found = ks::dkim::find_signatures(data, size);
    lua_createtable(state, 0, 2);
    lua_createtable(state, static_cast<int>(found.size()), 0);
    lua_Integer i = 0;
    for (auto& signature : found) {
        lua_createtable(state, 0, 2);
        zx::lua::new_userdata<signature_ptr_t>(state, names::dkim_signature_metatable,
                                                std::make_shared<ks::dkim::signature_t>(std::move(signature)));
        lua_setfield(state, -2, "~object");
        lua_pushcfunction(state, &signature_index);
        lua_setfield(state, -2, "__index");
        lua_pushvalue(state, -1);
        lua_setmetatable(state, -2);
        lua_rawseti(state, -2, ++i);
    }
    lua_setfield(state, -2, "signature");
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &has_valid_signature, 1);
    lua_setfield(state, -2, "has_valid_signature");
}

}  // namespace ks::lua::kestrad
