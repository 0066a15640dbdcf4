// Small SPF helpers shared by the terms, the p macro and the parsers.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace ks::spf {

// The PTR query name of an address ("4.3.2.1.in-addr.arpa.", nibbles under
// "ip6.arpa."); boost::asio::ip::bad_address_cast for anything else.
std::string reverse_name(const boost::asio::ip::address& ip);
inline std::string reverse_lookup_name(const boost::asio::ip::address& ip)
{
    return reverse_name(ip);
}

// True when a lies strictly below b: longer, ends with b ignoring ASCII case,
// and a dot just before that ending.
bool is_subdomain(const std::string& a, const std::string& b) noexcept;
inline bool is_strict_subdomain(const std::string& name, const std::string& domain) noexcept
{
    return is_subdomain(name, domain);
}
bool iequals(const std::string& a, const std::string& b) noexcept;

// Whether a query can be composed for the name: labels of 1 to 63 octets, at
// most 253 octets without the final dot. A mechanism's target that is not
// such a name does not exist (it matches nothing) rather than failing.
bool is_queryable_name(const std::string& name) noexcept;

// inet_pton for one family; refused text gives the all-zero address.
boost::asio::ip::address_v4 make_address_v4(const std::string& text);
boost::asio::ip::address_v6 make_address_v6(const std::string& text);

// The text of "%%", "%_" and "%-" (the character after the percent sign).
std::string macro_escape_text(char c);

}  // namespace ks::spf
