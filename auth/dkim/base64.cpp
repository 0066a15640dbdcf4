/*
 * Converts between octets and the text encodings used in signature tags. The Base64 decoder
 * gathers six bits per character in an accumulator and writes three octets for each four
 * characters; the encoder does the reverse and breaks lines as it writes. The quoted-printable
 * decoder stands apart and leaves malformed escapes as they are. The functions share no state and
 * report no errors.
 */
#include "auth/dkim/base64.hpp"

namespace ks::dkim {
namespace {

// Gives 0 to 63, or -1 for a character outside the alphabet; "=" is among those, so padding is
// skipped and not interpreted.
int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string base64_decode(std::string_view text)
{
    std::string out;
    // Four characters make at most three octets, so this room suffices even when no character is
    // skipped.
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int n = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++n == 4) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
            n = 0;
        }
    }
    // Two left-over characters hold 12 bits, of which the upper 8 are an octet; three hold 18 bits
    // and give two. "TWE=" leaves 19, 22 and 4, or 79236 in the accumulator: shifted by 10 it
    // gives 77 ("M"), by 2 and masked 97 ("a"). A single left-over character has too few bits and
    // is dropped.
    if (n == 2) {
        out += static_cast<char>((acc >> 4) & 0xff);
    } else if (n == 3) {
        out += static_cast<char>((acc >> 10) & 0xff);
        out += static_cast<char>((acc >> 2) & 0xff);
    }
    return out;
}

std::string base64_encode(std::string_view octets, std::size_t line_length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    auto put = [&](char c) {
        // The break is written before the next character, not after the full line, so the text
        // does not end in CR LF. A line_length of 0 gives one unbroken line.
        if (line_length && column == line_length) {
            out += "\r\n";
            column = 0;
        }
        out += c;
        ++column;
    };
    std::size_t i = 0;
    for (; i + 3 <= octets.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(octets[i]) << 16) |
                           (static_cast<unsigned char>(octets[i + 1]) << 8) | static_cast<unsigned char>(octets[i + 2]);
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        put(alphabet[(v >> 6) & 63]);
        put(alphabet[v & 63]);
    }
    const std::size_t rest = octets.size() - i;
    if (rest) {
        // The missing octets count as zero bits. A lone "M" (77) splits into 19 and 16, giving
        // "TQ==".
        unsigned v = static_cast<unsigned char>(octets[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(octets[i + 1]) << 8;
        put(alphabet[(v >> 18) & 63]);
        put(alphabet[(v >> 12) & 63]);
        put(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    return out;
}

std::string qp_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "=" or "=4" at the very end is kept as it
        // stands. Decoded octets are not scanned again: "=3D41" becomes "=41".
        if (text[i] == '=' && i + 2 < text.size()) {
            const int h = hex_value(text[i + 1]);
            const int l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace ks::dkim
