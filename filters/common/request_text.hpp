// Byte classes and the length value of the spamd and rspamd text protocols'
// request lines and header lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ks::filters {

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
inline bool is_printable(char c)
{
    return c >= 0x20 && c <= 0x7e;
}

// An unsigned 32-bit decimal with an optional sign; "-" negates modulo 2^32,
// so a negative length becomes a huge one that the size limit refuses.
std::optional<std::uint32_t> parse_length(std::string_view text);

}  // namespace ks::filters
