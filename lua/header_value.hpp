// Header field values that scripts set, made safe to store: encoded and folded
// so that no value can start a header field of its own.
#pragma once

#include <string>
#include <string_view>

namespace ks::lua::kestrad {

// The value ready to be stored as an unstructured header field value: ASCII
// values with lines of at most 998 bytes unchanged, others RFC 2047-encoded
// (and folded when a line was too long). Line breaks that do not continue a
// fold never survive, so a value cannot start a new header field.
std::string encode_header_value(std::string_view name, std::string_view value);

}  // namespace ks::lua::kestrad
