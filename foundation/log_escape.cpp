/*
 * Makes untrusted text fit for a log line. log_escape returns text that needs no change after a
 * single scan; otherwise it walks the bytes, copying plain characters and whole UTF-8 sequences
 * and escaping the rest. quoted_path is independent of it and has its own escape character.
 */
#include "foundation/log_escape.hpp"

#include <algorithm>
#include <cstdint>

namespace ks::util {

namespace {

bool plain(unsigned char c) noexcept
{
    return c >= 0x20 && c < 0x7F && c != '\\';
}

// Length of the valid UTF-8 sequence at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) noexcept
{
    const unsigned char c = p[0];
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only begin overlong forms, and F5 upwards only values above
    // U+10FFFF, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong; ED A0 80 gives the
    // surrogate 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // C1 controls (U+0080 to U+009F) act on terminals like ESC sequences.
    if (cp <= 0x9F)
        return 0;
    return n;
}

}  // namespace

std::string log_escape(std::string_view text, bool keep_lf)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto kept = [keep_lf](unsigned char c) { return plain(c) || (keep_lf && c == '\n'); };
    // Most values are plain ASCII: one scan, one copy.
    if (std::all_of(bytes, bytes + text.size(), kept))
        return std::string(text);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (kept(c)) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c == '\\') {
            out.append("\\\\");
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? utf8_sequence(bytes + i, text.size() - i) : 0; n > 0) {
            out.append(text.data() + i, n);
            i += n;
        } else {
            // Only one byte is consumed, so what follows a bad lead byte is judged afresh: C2 41
            // becomes \xC2 and then A.
            out.append("\\x").push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
            ++i;
        }
    }
    return out;
}

// The path a"b&c comes out as "a&"b&&c", so a quote without a & escaping it marks the end.
std::string quoted_path(const std::string& path)
{
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '&')
            text.push_back('&');
        text.push_back(c);
    }
    return text + "\"";
}

}  // namespace ks::util
