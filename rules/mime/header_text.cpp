// Header text decoding and the body codecs of the rule engine's MIME model.
#include "rules/mime/header_text.hpp"

#include "foundation/base64.hpp"
#include "foundation/text_reader.hpp"

#include <mimetic/codec/code.h>
#include <mimetic/codec/qp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

namespace ks::legacy::mime {
namespace {

bool is_wsp(char c)
{
    return c == ' ' || c == '\t';
}

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte characters pass
// through.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A non-digit gives -1 and not 0, because callers test both digits of an escape before they use
// either.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Charset conversion that never fails: what cannot be converted stays as
// sanitised bytes.
std::string to_utf8_or_sanitized(std::string_view bytes, std::string charset)
{
    if (const auto star = charset.find('*'); star != std::string::npos)
        charset.resize(star);  // RFC 2231 language suffix
    // The converter's result is sanitised too, so both paths return valid UTF-8. A charset it
    // throws on costs the conversion, not the header.
    try {
        return sanitize_utf8(ks::util::to_utf8(bytes, charset));
    } catch (const std::exception&) {
        return sanitize_utf8(bytes);
    }
}

// In bytes, applied once to the charset name and once to the encoded text.
constexpr std::size_t max_word = 1024;

// One encoded word at p: "=?charset?B|Q?text?=". Returns its end or npos.
std::size_t encoded_word(std::string_view text, std::size_t p, std::string& decoded)
{
    // decoded is written on success alone. p may equal the size of text, which simply does not
    // match, but a larger p would make compare throw.
    if (text.compare(p, 2, "=?") != 0)
        return std::string_view::npos;
    // Searches stay within a window far longer than any encoded word may be
    // (75 characters, RFC 2047 2), so that a hostile header costs linear time.
    const auto q1 = text.substr(0, p + 2 + max_word).find('?', p + 2);
    // The encoding is a single character between two question marks, so the second one has to
    // stand exactly at q1 + 2.
    if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?')
        return std::string_view::npos;
    const char encoding = lower(text[q1 + 1]);
    if (encoding != 'b' && encoding != 'q')
        return std::string_view::npos;
    // The search starts behind the third question mark. In =?utf-8?Q?=41?= a search that included
    // it would take the "?=" before 41 for the end of the word.
    const auto end = text.substr(0, q1 + 3 + max_word).find("?=", q1 + 3);
    if (end == std::string_view::npos)
        return std::string_view::npos;
    const std::string charset(text.substr(p + 2, q1 - p - 2));
    const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
    // A blank in the encoded text disqualifies the word, and the caller then keeps it as plain
    // text.
    if (payload.find_first_of(" \t") != std::string_view::npos)
        return std::string_view::npos;
    std::string bytes;
    if (encoding == 'b') {
        bytes = ks::util::base64_decode(payload);
    } else {
        // An underscore is a space and =41 is 4 * 16 + 1 = 65, the letter A. An equals sign
        // without two hex digits after it is kept as it stands, so broken input loses no bytes.
        for (std::size_t i = 0; i < payload.size(); ++i) {
            const char c = payload[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=' && i + 2 < payload.size() + 0 && hex_value(payload[i + 1]) >= 0 &&
                       hex_value(payload[i + 2]) >= 0) {
                bytes += static_cast<char>(hex_value(payload[i + 1]) * 16 + hex_value(payload[i + 2]));
                i += 2;
            } else {
                bytes += c;
            }
        }
    }
    decoded = to_utf8_or_sanitized(bytes, charset);
    return end + 2;
}

// %20 becomes a space, while a percent sign without two hex digits, as in 100%, stays. The result
// is raw bytes in whatever charset the parameter names, so it still has to be converted.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Copies well-formed sequences and puts U+FFFD in place of a byte that does not start one.
// Replacement goes on by one byte, so a good character right after a bad byte survives: C3 28
// gives U+FFFD and an opening parenthesis. The result can be longer than the input, since one bad
// byte becomes three.
std::string sanitize_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // n stays 0 for a byte that cannot begin a character: a continuation byte, C0, C1 or F5
        // and above. min is the smallest code point that needs n bytes.
        std::size_t n = 0;
        std::uint32_t min = 0;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 2, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, min = 0x10000;
        bool ok = n > 0 && i + n <= s.size();
        // The mask keeps the payload bits of the lead byte. For E2 82 AC it is 0x0F, so cp runs
        // 0x2, 0x82, 0x20AC, the euro sign.
        std::uint32_t cp = n == 1 ? c : (c & (0x7F >> n));
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms such as E0 80 80, values above the Unicode range and surrogates,
        // which have the right bit pattern but are not valid UTF-8.
        if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Removes the line breaks and keeps the blank that begins a continuation line, so "a", CRLF, " b"
// becomes "a b". A CR or LF standing alone is dropped as well, hence the result contains no line
// break.
std::string unfold(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n')
            continue;
        if (c == '\n' || c == '\r')
            continue;
        out += c;
    }
    return out;
}

// Blanks are held back in pending_space until the next piece shows whether they count: they are
// dropped between two encoded words and at the end after one, and kept otherwise. CR and LF count
// as text here, so a folded value has to pass unfold() first, or the break would keep the blank
// between two encoded words.
std::string decode_header_text(std::string_view value)
{
    std::string out;
    std::size_t i = 0;
    bool after_word = false;
    std::string pending_space;
    while (i < value.size()) {
        std::string decoded;
        const std::size_t end = encoded_word(value, i, decoded);
        if (end != std::string_view::npos) {
            // White space between two encoded words is not text (RFC 2047 6.2).
            if (!after_word)
                out += sanitize_utf8(pending_space);
            pending_space.clear();
            out += decoded;
            after_word = true;
            i = end;
            continue;
        }
        if (is_wsp(value[i])) {
            pending_space += value[i++];
            continue;
        }
        out += sanitize_utf8(pending_space);
        pending_space.clear();
        after_word = false;
        // Starting one byte on guarantees progress when text at i begins with "=?" but is no
        // encoded word. The scan halts at the next "=?", so a word glued to plain text is still
        // tried.
        std::size_t j = i + 1;
        while (j < value.size() && !is_wsp(value[j]) && value.compare(j, 2, "=?") != 0)
            ++j;
        out += sanitize_utf8(value.substr(i, j - i));
        i = j;
    }
    if (!after_word)
        out += sanitize_utf8(pending_space);
    return out;
}

std::string encode_header_text(std::string_view utf8)
{
    bool plain = true;
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u < 0x20 && c != '\t') || u == 0x7F)
            plain = false;
    }
    // Plain text holding "=?" is encoded too, since a reader could otherwise decode it as an
    // encoded word.
    if (plain && utf8.find("=?") == std::string_view::npos)
        return std::string(utf8);
    // Words of at most 45 input bytes, cut at character boundaries, so that
    // no encoded word passes 75 characters (RFC 2047 2).
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // 45 bytes make 60 base64 characters, and with the 12 around them the word is 72 long. 46
        // bytes would already take 64 and make 76.
        std::size_t n = std::min<std::size_t>(45, utf8.size() - i);
        // Moves the cut back while the byte behind it continues a character: for a two-byte
        // character at offsets 44 and 45 n drops from 45 to 44. The n > 1 limit keeps the outer
        // loop moving on a long run of stray continuation bytes.
        while (n > 1 && i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80)
            --n;
        if (!out.empty())
            out += ' ';
        out += "=?UTF-8?B?" + base64_encode(utf8.substr(i, n), "") + "?=";
        i += n;
    }
    return out;
}

// Works in two passes: the first splits the text at semicolons into a token and raw parameter
// pieces, the second joins the pieces that share a name and decodes them. Names are lowered so
// that their case does not matter; the token keeps its case.
structured_value_t parse_structured(std::string_view raw)
{
    const std::string value = unfold(raw);
    structured_value_t result;
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < value.size() && (is_wsp(value[i]) || value[i] == '\r' || value[i] == '\n'))
            ++i;
    };
    // White space and comments ("(...)", nested, with quoted pairs), which
    // may stand before a parameter, around its "=" and before its value:
    // readers that skip them find a boundary or file name hidden behind one.
    auto skip_space = [&] {
        // The outer loop takes several comments in a row. For (a (b) c) the depth goes 1, 2, 1, 0
        // and the scan ends on the last parenthesis; an unclosed comment runs to the end of the
        // value.
        for (skip_blanks(); i < value.size() && value[i] == '('; skip_blanks()) {
            int open = 0;
            for (; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                else if (value[i] == '(')
                    ++open;
                else if (value[i] == ')' && --open == 0)
                    break;
            }
            if (i < value.size())
                ++i;
        }
    };
    skip_blanks();
    const std::size_t start = i;
    while (i < value.size() && value[i] != ';')
        ++i;
    std::size_t token_end = i;
    while (token_end > start && is_wsp(value[token_end - 1]))
        --token_end;
    result.token = value.substr(start, token_end - start);

    // RFC 2231: name*N[*]=value pieces are joined in order of N.
    struct piece_t {
        std::string name;
        int section;
        bool extended;
        std::string value;
    };
    std::vector<piece_t> pieces;
    while (i < value.size()) {
        // At the top of the loop i stands on a semicolon: the branches below stop at the next one
        // or at the end of the value.
        ++i;  // ';'
        skip_space();
        const std::size_t name_start = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';' && value[i] != '(')
            ++i;
        std::string name = value.substr(name_start, i - name_start);
        while (!name.empty() && is_wsp(name.back()))
            name.pop_back();
        skip_space();
        while (i < value.size() && value[i] != '=' && value[i] != ';')
            ++i;
        for (auto& c : name)
            c = lower(c);
        // A parameter without an equals sign is kept with an empty value, while the empty name
        // from a doubled or trailing semicolon is dropped.
        if (i >= value.size() || value[i] == ';') {
            if (!name.empty())
                pieces.push_back({name, -1, false, ""});
            continue;
        }
        ++i;  // '='
        skip_space();
        std::string v;
        // A semicolon inside quotes belongs to the value, and a backslash makes the next character
        // literal. What follows the closing quote is skipped up to the next semicolon.
        if (i < value.size() && value[i] == '"') {
            ++i;
            while (i < value.size() && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                v += value[i++];
            }
            if (i < value.size())
                ++i;
            while (i < value.size() && value[i] != ';')
                ++i;
        } else {
            // Inner blanks stay, so an unquoted my file.txt is kept whole; trailing ones are cut.
            const std::size_t v_start = i;
            while (i < value.size() && value[i] != ';')
                ++i;
            v = value.substr(v_start, i - v_start);
            while (!v.empty() && is_wsp(v.back()))
                v.pop_back();
        }
        // The last star goes first, then the number: filename*0* becomes filename, section 0,
        // extended. Section -1 means that no number was given. At most three digits are accepted,
        // so stoi cannot overflow, and a star with anything else behind it remains part of the
        // name.
        bool extended = !name.empty() && name.back() == '*';
        if (extended)
            name.pop_back();
        int section = -1;
        if (const auto star = name.rfind('*'); star != std::string::npos) {
            const std::string digits = name.substr(star + 1);
            if (!digits.empty() && digits.size() < 4 && digits.find_first_not_of("0123456789") == std::string::npos) {
                section = std::stoi(digits);
                name.resize(star);
            }
        }
        pieces.push_back({name, section, extended, v});
    }
    // Join pieces by name, keeping the order of first appearance.
    std::vector<std::string> order;
    // Points into pieces, which must not grow from here on.
    std::map<std::string, std::vector<const piece_t*>> by_name;
    for (const auto& p : pieces) {
        auto& list = by_name[p.name];
        if (list.empty())
            order.push_back(p.name);
        list.push_back(&p);
    }
    for (const auto& name : order) {
        std::vector<const piece_t*> parts = by_name[name];
        // Puts name*0 ahead of name*1 however they were written, and unnumbered pieces, at -1,
        // before both. Stability keeps equal numbers in text order, which is what makes the first
        // plain parameter win.
        std::stable_sort(parts.begin(), parts.end(),
                         [](const piece_t* a, const piece_t* b) { return a->section < b->section; });
        std::string charset;
        std::string bytes;
        bool any_extended = false;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const auto* p = parts[k];
            if (p->section < 0 && k > 0) {
                // A repeated plain parameter: the first one counts.
                result.repeated.emplace_back(name, decode_header_text(p->value));
                continue;
            }
            if (p->extended) {
                any_extended = true;
                std::string_view text = p->value;
                // The charset prefix is looked for in the opening piece alone, as quotes in later
                // ones are data. utf-8'en'%C3%A9 gives charset utf-8 and the bytes C3 A9; with
                // fewer than two quotes the text is taken whole.
                if (k == 0 || p->section <= 0) {
                    const auto q1 = text.find('\'');
                    const auto q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
                    if (q2 != std::string_view::npos) {
                        charset = std::string(text.substr(0, q1));
                        text.remove_prefix(q2 + 1);
                    }
                }
                bytes += percent_decode(text);
            } else {
                bytes += p->value;
            }
        }
        // Conversion waits until the pieces are joined, because a multi-byte character may be
        // split between two of them. Without a charset the bytes are read as header text, encoded
        // words included.
        std::string decoded =
            any_extended && !charset.empty() ? to_utf8_or_sanitized(bytes, charset) : decode_header_text(bytes);
        result.params.emplace_back(name, std::move(decoded));
    }
    return result;
}

// With an empty eol the output is one line. Otherwise eol goes in before the group that follows 76
// characters (57 input bytes), so none is written at the end.
std::string base64_encode(std::string_view data, std::string_view eol)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4 + data.size() / 57 * eol.size() + 4);
    std::size_t line = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // Through unsigned char, or a byte from 0x80 up would be sign-extended over its
        // neighbours. The single byte 0x41 gives n = 0x410000 and the text QQ==.
        const std::uint32_t a = static_cast<unsigned char>(data[i]);
        const std::uint32_t b = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
        const std::uint32_t c = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
        const std::uint32_t n = (a << 16) | (b << 8) | c;
        if (!eol.empty() && line == 76) {
            out += eol;
            line = 0;
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[n & 63] : '=';
        line += 4;
    }
    return out;
}

std::string qp_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    mimetic::QP::Decoder decoder;
    mimetic::decode(text.begin(), text.end(), decoder, std::back_inserter(out));
    return out;
}

// Looks for a begin line, then decodes line by line until an empty line, an "end" line or the end
// of the text. Text without a begin line is returned unchanged.
std::string uu_decode(std::string_view text)
{
    const auto next_line = [&](std::size_t& pos) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        return line;
    };
    std::size_t pos = 0;
    bool begun = false;
    while (!begun && pos < text.size()) {
        const std::string_view line = next_line(pos);
        if (line.substr(0, 6) != "begin ")
            continue;
        // The octal mode separates a header such as begin 644 a.txt from prose that happens to
        // start with the word begin; after a refused line the search goes on.
        std::string_view mode = line.substr(6);
        mode = mode.substr(0, mode.find(' '));
        begun = !mode.empty() && mode.find_first_not_of("01234567") == std::string_view::npos;
    }
    if (!begun)
        return std::string(text);
    std::string out;
    while (pos < text.size()) {
        const std::string_view line = next_line(pos);
        const auto first = line.find_first_not_of(" \t\f");
        if (line.empty() || (first != std::string_view::npos &&
                             line.substr(first, line.find_last_not_of(" \t\f") + 1 - first) == "end"))
            break;
        // The first character counts the line's bytes; broken encoders pad
        // or cut lines, so only the characters that count are read, and
        // missing ones read as zero bits.
        const std::size_t count = (static_cast<unsigned char>(line[0]) - 32) & 63;
        const auto sextet = [&](std::size_t i) {
            return i < line.size() ? static_cast<unsigned>((static_cast<unsigned char>(line[i]) - 32) & 63) : 0u;
        };
        // k counts output bytes and i moves four characters at a time. In the line #0V%T the #
        // gives 35 - 32 = 3 bytes and the rest the sextets 16, 54, 5 and 52, which make 43 61 74,
        // "Cat". The test on k in the inner loop cuts a last group that is only partly used.
        for (std::size_t k = 0, i = 1; k < count; i += 4) {
            const unsigned quad = sextet(i) << 18 | sextet(i + 1) << 12 | sextet(i + 2) << 6 | sextet(i + 3);
            for (int shift = 16; shift >= 0 && k < count; shift -= 8, ++k)
                out += static_cast<char>((quad >> shift) & 0xFF);
        }
    }
    return out;
}

}  // namespace ks::legacy::mime
