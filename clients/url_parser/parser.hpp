// Finds URLs and IRIs in free text: a recursive-descent parser over the
// RFC 3986 grammar widened to the RFC 3987 character set, searching rather
// than validating, with the host forms that occur in mail (dotted names, BSD
// IPv4 forms, bracketed IPv6 and IPvFuture literals).
#pragma once

#include "clients/url_parser/encoding.hpp"
#include "clients/url_parser/url_match.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace url_parser {

struct options_t {
    enum flag_t : std::uint32_t {
        // "//" and an authority after a scheme; hosts are IP literals, IPv4
        // addresses or dotted names.
        authority_required = 1,
        // Only candidates that start a scheme; no bare host names.
        scheme_required = 2,
    };
    std::uint32_t flags = authority_required | scheme_required;
    std::uint8_t byte_policy = encoding::skip_byte;
};

// Every URL of the text, in order, none overlapping. Throws
// encoding::invalid_charset_error, and encoding::invalid_byte_sequence_error
// under that policy.
std::vector<url_match_t> find_all(const options_t& options, const char* charset, std::string_view text);
// Calls visitor with each URL in order until it returns false, so that a
// caller can stop early and need not hold every match.
void for_each_match(const options_t& options, const char* charset, std::string_view text,
                    const std::function<bool(const url_match_t&)>& visitor);
std::optional<url_match_t> find_first(const options_t& options, const char* charset, std::string_view text);

}  // namespace url_parser
