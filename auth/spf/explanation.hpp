// The parser of explanation texts: the TXT record an exp= modifier names,
// shown to the sender of a refused message (RFC 7208 section 7.1).
#pragma once

#include "auth/spf/macro_string.hpp"

#include <stdexcept>
#include <string>

namespace ks::spf {

class explain_str_syntax_error_t : public std::runtime_error {
public:
    explain_str_syntax_error_t() : std::runtime_error("Explanation string has a syntax error") {}
};

// A plain macro string (c, r and t expand); p macros query through resolver.
macro_string_t parse_explanation(macro_string_t::delegate_t* delegate, dns_resolver_t& resolver,
                                 const std::string& domain, const boost::asio::ip::address& client,
                                 const std::string& text);

}  // namespace ks::spf
