// Authentication-Results field values (RFC 8601) from SPF and DKIM results:
// every value that comes from mail or from a peer is written as a token or a
// quoted string, so that a hostile HELO name, sender or signature cannot add
// results of its own or break the field.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ks::authres {

// A token (RFC 2045) or an address (local-part "@" domain of plain atoms)
// as it stands; anything else as a quoted string with "\" and '"' escaped.
// Control characters (CR and LF among them) and DEL are dropped.
std::string value(std::string_view text);
// A reason: a token, else a quoted string (never the address form).
std::string reason_value(std::string_view text);
// Method, result and property names: only letters, digits, "-", "_" and "."
// are kept (they are the daemon's own words).
std::string keyword(std::string_view text);

struct property_t {
    std::string name;  // "smtp.mailfrom", "header.d"
    std::string value;
};

struct result_t {
    std::string method;  // "spf", "dkim"
    std::string result;  // "pass", "fail", ...
    std::string reason;  // empty: none
    std::vector<property_t> properties;
};

// "authserv-id; method=result reason=\"...\" ptype.property=value; ..."; with
// no results "authserv-id; none". Properties with an empty value are left
// out. Unfolded: the header writer folds it.
std::string format(std::string_view authserv_id, const std::vector<result_t>& results);

}  // namespace ks::authres
