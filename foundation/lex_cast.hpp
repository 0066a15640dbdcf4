// Conversion of configuration token lists into value messages. The
// configuration framework hands a value as tokens; only the last one counts.
// Other value types (rule sets, ...) add their own specialisations.
#pragma once

#include <string>
#include <vector>

namespace zx {
class IPAddress;
class IPNetwork;
}  // namespace zx

// Fills target from the last token; throws on failure, never returns a
// partly filled target as success.
template <typename T>
void cf_lex_cast(T* target, const std::vector<std::string>& tokens);

// An IPv4 or IPv6 address kept exactly as written; an empty last token gives
// an empty address. Failure: boost::system::system_error with
// EC_INVALID_OPTION_VALUE.
template <>
void cf_lex_cast<zx::IPAddress>(zx::IPAddress* target, const std::vector<std::string>& tokens);

// "address/prefix" with no address bit set beyond the prefix. No tokens, no
// "/", a bad address, a prefix that is no decimal number or too long, or
// host bits set: system_error with EC_INVALID_OPTION_VALUE. The target is
// cleared once a token was taken.
template <>
void cf_lex_cast<zx::IPNetwork>(zx::IPNetwork* target, const std::vector<std::string>& tokens);
