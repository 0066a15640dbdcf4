// The outcome of an SPF check and the identity it evaluates, with the texts
// scripts and Authentication-Results fields show.
#pragma once

namespace ks::spf {

enum status_t : int { none = 0, neutral = 1, pass = 2, fail = 3, softfail = 4, temperror = 5, permerror = 6 };

enum identity_t : int { helo = 0, mailfrom = 1 };

// "undefined" for a value outside the enumeration.
const char* status_name(status_t status) noexcept;
const char* identity_name(identity_t identity) noexcept;

}  // namespace ks::spf
