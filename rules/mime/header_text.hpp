// Header text of the rule engine's MIME model: unfolding, encoded words,
// parameters (RFC 2045, 2047, 2231) and the transfer codecs. Everything that
// comes out is valid UTF-8, whatever the message held.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::legacy::mime {

// Valid UTF-8 kept, every other byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// Removes the line breaks of folded header lines.
std::string unfold(std::string_view value);
// Encoded words (RFC 2047) decoded and converted to UTF-8; an unknown
// charset or broken word leaves its text as sanitised bytes.
std::string decode_header_text(std::string_view value);
// Transport form of a UTF-8 value: unchanged when it is printable ASCII,
// otherwise B-encoded words. Never holds CR or LF.
std::string encode_header_text(std::string_view utf8);

struct structured_value_t {
    std::string token;                                        // "type/subtype" or the disposition type, as written
    std::vector<std::pair<std::string, std::string>> params;  // lower-case names, decoded values
    // A plain parameter given again: the first counts in params, the later
    // values stand here (readers differ in which they take).
    std::vector<std::pair<std::string, std::string>> repeated;
};
// "token; name=value; ...": quoted strings, RFC 2231 continuations and
// charsets, encoded words inside quoted values.
structured_value_t parse_structured(std::string_view value);

// 76-character lines separated by `eol`.
std::string base64_encode(std::string_view data, std::string_view eol);
std::string qp_decode(std::string_view text);
// The lines between "begin <mode> ..." and "end" (or an empty line) decoded;
// the text as it stands when it has no begin line.
std::string uu_decode(std::string_view text);

}  // namespace ks::legacy::mime
