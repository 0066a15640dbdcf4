// Limits of the rule engine's MIME model, so that one hostile message cannot
// make a parse cost without bound. Past each the walks fail the check.
#pragma once

#include <cstddef>

namespace ks::legacy::mime {

// Containers that came in base64 or quoted-printable, one inside another:
// each level is decoded into bytes of its own.
inline constexpr unsigned max_encoded_nesting = 8;
// Bytes decoded for containers per message, both readings of a
// quoted-printable container counted: twice the largest message a filter
// takes (64 MiB).
inline constexpr std::size_t max_decoded_container_bytes = 128 * 1024 * 1024;
// Shadow readings per message: a part with two differing Content-Type,
// Content-Transfer-Encoding or boundary values is read once more for each
// value after the first, its parts with it; past this the check fails.
inline constexpr std::size_t max_shadow_readings = 16;
// Header lines a message's parse keeps, its parts' included (each costs some
// 150 bytes, ten times a short field); a message with more fails the check.
// The same bound as the hooks' parse (zx::lua::limits::header_fields).
inline constexpr std::size_t max_header_fields = 10000;

}  // namespace ks::legacy::mime
