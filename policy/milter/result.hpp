// The table milter_hook returns, read into a verdict: accept (with recipient
// changes and modifications), discard, reject, tempfail or a reply code of
// the hook's own. Every reading error is a std::runtime_error whose text
// names the key and the array position.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "filters/milter/action.hpp"
// The modifications record and its reader are the SMTP result's.
#include "policy/smtp/result.hpp"

struct lua_State;

namespace ks::lua::milter {

// Each recipient list is absent when the table has no array under its key
// and present, maybe empty, when it has one: either makes the message go on
// to end of body, where the changes can be sent.
struct accept_t {
    std::optional<ks::lua::kestrad::modifier::modifications_t> modifications;
    std::optional<std::vector<std::string>> added_recipients;
    std::optional<std::vector<std::string>> deleted_recipients;
};

// Alternatives in this order: 0 accept, 1 discard, 2 reject, 3 tempfail, 4 reply code.
using verdict_t = std::variant<accept_t, ks::milter::discard_t, ks::milter::reject_t, ks::milter::tempfail_t,
                               ks::milter::replycode_t>;

// Reads the value on top of the stack and pops it.
verdict_t parse_result(lua_State* state);

// "ACCEPT", "DISCARD", "REJECT", "TEMPFAIL" or "REPLYCODE 550 text".
std::ostream& verdict_name(std::ostream& out, const verdict_t& verdict);
std::string verdict_name(const verdict_t& verdict);

}  // namespace ks::lua::milter
