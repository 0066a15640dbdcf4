// The limits and defaults of SPF checks, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks::spf {

// Used when the configuration leaves them out.
constexpr std::uint32_t default_check_timeout_s = 20;
constexpr std::uint32_t default_void_limit = 2;
// RFC 7208 section 4.6.4: DNS-querying terms per check, shared by includes
// and redirects.
constexpr std::uint32_t lookup_limit = 10;
// Exchanges looked up for one mx term; an eleventh is a permanent error.
constexpr std::uint32_t max_mx_names = 10;
// PTR names looked at by one ptr term or one p macro (RFC 7208 sections
// 4.6.4 and 7.3), so that a hostile PTR answer cannot multiply queries.
constexpr std::size_t max_ptr_names = 10;
constexpr std::size_t max_p_names = 10;

}  // namespace ks::spf
