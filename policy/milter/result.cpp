/*
 * Turns the Lua table a hook returns into one milter verdict, and a verdict into text for the log.
 * parse_result has read choose the alternative from the table's "action" string and fetch the
 * fields that action uses, then drops the table. A missing value, an unknown action or an unusable
 * reply code throws std::runtime_error, so the caller gets a complete verdict or none.
 * verdict_name depends on the order of the alternatives in verdict_t.
 */
#include "policy/milter/result.hpp"

#include <lua.hpp>

#include <ostream>
#include <stdexcept>

#include "foundation/log_escape.hpp"
#include "lua/zx/state.hpp"
#include "policy/hook_support.hpp"
#include "policy/smtp/result.hpp"

namespace ks::lua::milter {
namespace {

verdict_t read(lua_State* state)
{
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    const std::string action = zx::lua::get_string_field(state, "action");
    if (action == "discard")
        return ks::milter::discard_t{};
    if (action == "tempfail")
        return ks::milter::tempfail_t{};
    if (action == "reject") {
        auto message = zx::lua::get_optional_string_field(state, "message");
        if (!message)
            return ks::milter::reject_t{};
        // The MTA sends the text as its reply line: a line break in it would
        // give the SMTP client a second reply, a 2xx one included.
        ks::lua::policy::check_line_text(*message, "message");
        // A reject with text becomes a reply with code 541, since reject_t is returned just for
        // the bare form. A message of "No" is therefore logged as REPLYCODE 541 No, not as REJECT.
        ks::milter::replycode_t reply;
        reply.code[0] = '5', reply.code[1] = '4', reply.code[2] = '1';
        reply.text = std::move(*message);
        return reply;
    }
    if (action == "replycode") {
        const std::string code = zx::lua::get_string_field(state, "code");
        // The length comes first because the range test below indexes code[0] to code[2]. "450"
        // and "554" pass both tests, "250" and "5x0" throw.
        if (code.size() != 3)
            throw std::runtime_error("Field \"replycode\" has to be string of 3 characters");
        // Milter replies may only refuse: an MTA tempfails any other code, and
        // counting it as passed would misreport what happened to the message.
        if ((code[0] != '4' && code[0] != '5') || code[1] < '0' || code[1] > '9' || code[2] < '0' || code[2] > '9')
            throw std::runtime_error("Field \"code\" has to be a 4xx or 5xx reply code, got " + code);
        ks::milter::replycode_t reply;
        reply.code[0] = code[0], reply.code[1] = code[1], reply.code[2] = code[2];
        reply.text = zx::lua::get_string_field(state, "text");
        ks::lua::policy::check_line_text(reply.text, "text");
        return reply;
    }
    if (action != "accept")
        throw std::runtime_error("Unknown action: " + action);

    accept_t accept;
    accept.added_recipients = zx::lua::get_optional_string_array_field(state, "added_recipients");
    accept.deleted_recipients = zx::lua::get_optional_string_array_field(state, "deleted_recipients");
    // Both lists go to the MTA as addresses.
    if (accept.added_recipients)
        ks::lua::policy::check_addresses(*accept.added_recipients, "added_recipients");
    if (accept.deleted_recipients)
        ks::lua::policy::check_addresses(*accept.deleted_recipients, "deleted_recipients");
    if (zx::lua::get_optional_table_field(state, "modifications")) {
        // The modifications table now lies above the result table, so top - 1 is the height
        // without it. With the result in slot 1 and this table in slot 2, both paths cut the stack
        // back to 1, whatever the parser left above.
        const int top = lua_gettop(state);
        try {
            auto m = ks::lua::smtp::parse_modifications(state);
            lua_settop(state, top - 1);
            // empty() ignores applied_action: a table that yields nothing else leaves
            // modifications unset, as if it were absent.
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

verdict_t parse_result(lua_State* state)
{
    auto verdict = read(state);
    // Reached only on success; when read throws, the value is still on the stack.
    lua_pop(state, 1);
    return verdict;
}

std::ostream& verdict_name(std::ostream& out, const verdict_t& verdict)
{
    // The case numbers are variant indexes, so reordering verdict_t means renumbering them; index
    // 0, accept_t, takes the default.
    switch (verdict.index()) {
    case 1:
        return out << "DISCARD";
    case 2:
        return out << "REJECT";
    case 3:
        return out << "TEMPFAIL";
    case 4: {
        const auto& reply = std::get<ks::milter::replycode_t>(verdict);
        return out << "REPLYCODE " << std::string(reply.code, 3) << " " << ks::util::log_escape(reply.text);
    }
    default:
        return out << "ACCEPT";
    }
}

std::vector<std::string> result_keys()
{
    return {"action", "message", "code", "text", "added_recipients", "deleted_recipients", "modifications", "incident"};
}

}  // namespace ks::lua::milter
