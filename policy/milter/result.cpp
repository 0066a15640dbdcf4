#include "policy/milter/result.hpp"

#include <lua.hpp>

#include <sstream>
#include <stdexcept>

#include "filters/milter/client.hpp"
#include "lua/state.hpp"

namespace ks::lua::milter {
namespace {

// The reply code a hook may give: one the MTA takes. Postfix drops the filter
// for any other, and answering TEMPFAIL instead would count as the hook's
// verdict what the MTA never did.
void check_reply(const ks::milter::replycode_t& reply) {
    if (!ks::milter::client_t::valid_replycode(reply.code, reply.text))
        throw std::runtime_error("Field \"code\" has to be a 4xx or 5xx reply code matching its text, not \"" +
                                 std::string(reply.code, 3) + "\"");
}

verdict_t parse_table(lua_State* state) {
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    const std::string action = zx::lua::get_string_field(state, "action");
    if (action == "discard")
        return ks::milter::discard_t{};
    if (action == "reject") {
        auto message = zx::lua::get_optional_string_field(state, "message");
        if (!message)
            return ks::milter::reject_t{};
        ks::milter::replycode_t reply;
        reply.code[0] = '5', reply.code[1] = '4', reply.code[2] = '1';
        reply.text = std::move(*message);
        check_reply(reply);
        return reply;
    }
    if (action == "tempfail")
        return ks::milter::tempfail_t{};
    if (action == "replycode") {
        const std::string code = zx::lua::get_string_field(state, "code");
        if (code.size() != 3)
            throw std::runtime_error("Field \"replycode\" has to be string of 3 characters");
        ks::milter::replycode_t reply;
        code.copy(reply.code, 3);
        reply.text = zx::lua::get_string_field(state, "text");
        check_reply(reply);
        return reply;
    }
    if (action != "accept")
        throw std::runtime_error("Unknown action: " + action);

    accept_t accept;
    accept.added_recipients = zx::lua::get_optional_string_array_field(state, "added_recipients");
    accept.deleted_recipients = zx::lua::get_optional_string_array_field(state, "deleted_recipients");
    if (zx::lua::get_optional_table_field(state, "modifications")) {
        const int top = lua_gettop(state);
        try {
            auto m = ks::lua::smtp::parse_modifications(state);
            lua_settop(state, top - 1);
            // An applied action alone goes with the empty record.
            if (!m.empty())
                accept.modifications = std::move(m);
        } catch (...) {
            lua_settop(state, top - 1);
            throw;
        }
    }
    return accept;
}

}  // namespace

verdict_t parse_result(lua_State* state) {
    const int top = lua_gettop(state);
    try {
        verdict_t verdict = parse_table(state);
        lua_settop(state, top - 1);
        return verdict;
    } catch (...) {
        lua_settop(state, top > 0 ? top - 1 : 0);
        throw;
    }
}

std::ostream& verdict_name(std::ostream& out, const verdict_t& verdict) {
    switch (verdict.index()) {
    case 0: return out << "ACCEPT";
    case 1: return out << "DISCARD";
    case 2: return out << "REJECT";
    case 3: return out << "TEMPFAIL";
    default: break;
    }
    const auto& reply = std::get<ks::milter::replycode_t>(verdict);
    return out << "REPLYCODE " << std::string_view(reply.code, 3) << ' ' << reply.text;
}

std::string verdict_name(const verdict_t& verdict) {
    std::ostringstream out;
    verdict_name(out, verdict);
    return out.str();
}

}  // namespace ks::lua::milter
