// The table milter_hook returns, read into a milter verdict: the SMTP result's
// grammar with "reject" (optionally with a reply text) and "replycode" added,
// and recipient lists that keep an absent list apart from an empty one.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "filters/milter/action.hpp"
#include "lua/modifications.hpp"

struct lua_State;

namespace ks::lua::milter {

struct accept_t {
    std::optional<ks::lua::kestrad::modifier::modifications_t> modifications;
    std::optional<std::vector<std::string>> added_recipients;
    std::optional<std::vector<std::string>> deleted_recipients;
};

// Alternatives in this order: 0 accept, 1 discard, 2 reject, 3 tempfail, 4 replycode.
using verdict_t = std::variant<accept_t, ks::milter::discard_t, ks::milter::reject_t, ks::milter::tempfail_t,
                               ks::milter::replycode_t>;

// Reads the value on top of the stack and pops it.
verdict_t parse_result(lua_State* state);

// "ACCEPT", "DISCARD", "REJECT", "TEMPFAIL" or "REPLYCODE " code " " text,
// the text escaped for a log line.
std::ostream& verdict_name(std::ostream& out, const verdict_t& verdict);

// The keys parse_result and parse_incident read from the hook's result
// (the API reference's test reads it): the parser and this list change together.
std::vector<std::string> result_keys();

}  // namespace ks::lua::milter
