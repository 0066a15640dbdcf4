// The six-digit identifier of a repacked message, from which the archive
// password is derived: the BCC service, the script repacker and the rule
// engine draw it here.
#pragma once

#include <cstdint>
#include <string>

namespace ks::legacy {

// Six decimal digits, zero-filled, uniform over 000001 to 999999. Drawn from
// OpenSSL's generator: a clock-seeded generator would give two processes
// started in the same tick the same identifiers, and let anyone who knows
// the start time predict them.
std::string random_digits();

// The number written as random_digits writes it ("000001").
std::string six_digits(std::uint32_t value);

}  // namespace ks::legacy
