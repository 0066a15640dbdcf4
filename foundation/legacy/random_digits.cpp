/*
 * Draws 32-bit values from OpenSSL until one falls below a cutoff, maps it into 1 to 999999 and
 * pads it to six digits; a failed draw throws.
 */
#include "foundation/legacy/random_digits.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace ks::legacy {

std::string six_digits(std::uint32_t value)
{
    // The modulo leaves at most six characters, so the subtraction below cannot wrap: 1000042
    // becomes "42", then "000042".
    std::string text = std::to_string(value % 1000000);
    return std::string(6 - text.size(), '0') + text;
}

std::string random_digits()
{
    // Rejection keeps the draw uniform: 4294967295 is not a multiple of 999999.
    constexpr std::uint32_t range = 999999;
    // 4293995706, which is 4294 whole runs of 999999; a draw at or above it is discarded.
    constexpr std::uint32_t limit = 0xFFFFFFFFu - 0xFFFFFFFFu % range;
    for (;;) {
        std::uint32_t value;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
            throw std::runtime_error("Cannot draw random digits");
        if (value < limit)
            return six_digits(1 + value % range);
    }
}

}  // namespace ks::legacy
