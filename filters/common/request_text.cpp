/*
 * Turns a decimal text into 32 bits, giving nullopt for an empty text, a lone sign, a non-digit or
 * a magnitude above 4294967295.
 */
#include "filters/common/request_text.hpp"

#include <limits>

namespace ks::filters {

std::optional<std::uint32_t> parse_length(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 42949672959 and cannot overflow 64
        // bits, however long the text.
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    const auto result = static_cast<std::uint32_t>(value);
    // "-1" gives 4294967295 and "-0" gives 0.
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

}  // namespace ks::filters
