// The daemon's value for one URL found in a message, and the four ways to it:
// find the URLs of a text, take one match as written (the raw URL), decode it
// (percent-decoding, canonical IP hosts, Unicode host names), or both.
#pragma once

#include "clients/url_parser/url_match.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::url {

class url_t {
public:
    using parameters_t = std::vector<std::pair<std::string, std::string>>;

    url_t() = default;
    url_t(std::string scheme, bool has_slashes, std::string userinfo, std::string host, std::uint16_t port,
          std::string path, parameters_t parameters, std::string fragment, std::uint16_t host_type,
          boost::optional<boost::asio::ip::address> address)
        : scheme(std::move(scheme)),
          has_slashes(has_slashes),
          userinfo(std::move(userinfo)),
          host(std::move(host)),
          port(port),
          path(std::move(path)),
          parameters(std::move(parameters)),
          fragment(std::move(fragment)),
          host_type(host_type),
          address(std::move(address))
    {}

    // The pairs joined with "&", a pair with an empty value as its name alone.
    std::string query() const;
    std::string to_string() const;

    std::string scheme;
    bool has_slashes = false;
    std::string userinfo;  // the user name only; a password is not kept
    std::string host;
    std::uint16_t port = 0;  // 0: none, or not a number from 0 to 65535
    std::string path;
    parameters_t parameters;
    std::string fragment;
    std::uint16_t host_type = 0;  // the host flag of the match
    boost::optional<boost::asio::ip::address> address;
};

// URLs with a scheme, "//" and an authority, in UTF-8 text; invalid bytes are skipped.
std::vector<url_parser::url_match_t> find_urls(std::string_view text);
// The same URLs one at a time, until visitor returns false.
void for_each_url(std::string_view text, const std::function<bool(const url_parser::url_match_t&)>& visitor);
url_t make_raw_url(const url_parser::url_match_t& match, std::string_view text);
// Throws std::runtime_error (ICU's status name) when a host name cannot be
// converted; the raw URL is unchanged.
url_t normalize(const url_t& raw);
url_t make_url(const url_parser::url_match_t& match, std::string_view text);

// "+" is a space, "%XX" a byte; a malformed "%" leaves the whole text as it was.
std::string url_decode(std::string_view text);
// Four dotted parts in decimal, octal (leading 0) or hexadecimal (0x).
boost::optional<boost::asio::ip::address_v4> parse_ipv4_dotted(std::string_view text);

}  // namespace ks::url
