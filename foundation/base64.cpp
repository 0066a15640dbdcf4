/*
 * Decodes base64 leniently and, separately, checks it strictly. The decoder passes over characters
 * outside the alphabet and carries an unfinished group of digits between feeds in bits_ and
 * count_, so input may be split anywhere; finish must follow the last feed to write out that rest.
 * The check reads the same table but keeps its own counts and produces no bytes.
 */
#include "foundation/base64.hpp"

#include <array>

namespace ks::util {
namespace {

// Both marks are negative, so a sign test alone tells digits from everything else.
constexpr signed char skip = -1;
constexpr signed char pad = -2;

constexpr std::array<signed char, 256> values = [] {
    std::array<signed char, 256> table{};
    // Without this, unlisted bytes would be 0, the value of 'A'.
    table.fill(skip);
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<signed char>(i);
        table['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<signed char>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    table['='] = pad;
    return table;
}();

// The bytes of a quantum of two or three digits.
char* put_partial(std::uint32_t bits, int count, char* out)
{
    // Two digits hold 12 bits, of which the low 4 are spare: "TQ" is 19 and 16, so bits is 1232
    // and 1232 >> 4 is 77, 'M'. A single digit holds less than a byte and is dropped.
    if (count == 2) {
        *out++ = static_cast<char>((bits >> 4) & 0xff);
    } else if (count == 3) {
        *out++ = static_cast<char>((bits >> 10) & 0xff);
        *out++ = static_cast<char>((bits >> 2) & 0xff);
    }
    return out;
}

}  // namespace

void base64_decoder_t::feed(std::string_view input, std::string& output)
{
    // Four digits give three bytes; sized once, trimmed at the end.
    const std::size_t start = output.size();
    // Room for all whole groups plus a partial one, so the writes below need no bounds check: 3
    // digits carried and 6 characters fed give 9 bytes.
    output.resize(start + (static_cast<std::size_t>(count_) + input.size()) / 4 * 3 + 3);
    char* out = output.data() + start;
    std::uint32_t bits = bits_;
    int count = count_;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const auto* const end = in + input.size();
    while (in != end) {
        if (count == 0) {
            // Whole quanta at once while four digits follow: the body of a
            // line, between its breaks.
            while (end - in >= 4) {
                const int a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
                // One negative value makes the whole OR negative. Nothing has been consumed yet,
                // so the loop below takes these characters singly.
                if ((a | b | c | d) < 0)
                    break;
                const auto quantum = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                out[0] = static_cast<char>(quantum >> 16);
                out[1] = static_cast<char>((quantum >> 8) & 0xff);
                out[2] = static_cast<char>(quantum & 0xff);
                out += 3;
                in += 4;
            }
            if (in == end)
                break;
        }
        const int value = values[*in++];
        if (value >= 0) {
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
            if (++count == 4) {
                *out++ = static_cast<char>((bits >> 16) & 0xff);
                *out++ = static_cast<char>((bits >> 8) & 0xff);
                *out++ = static_cast<char>(bits & 0xff);
                bits = 0;
                count = 0;
            }
        } else if (value == pad) {
            // Padding closes the group early, and a second '=' finds count 0 and writes nothing.
            // Decoding then goes on, so "TQ==TQ==" gives "MM".
            out = put_partial(bits, count, out);
            bits = 0;
            count = 0;
        }
    }
    bits_ = bits;
    count_ = count;
    output.resize(static_cast<std::size_t>(out - output.data()));
}

void base64_decoder_t::finish(std::string& output)
{
    char tail[2];
    const char* end = put_partial(bits_, count_, tail);
    for (const char* p = tail; p != end; ++p)  // at most two: GCC 12 misreads a ranged append (-Wrestrict)
        output.push_back(*p);
    // Leaves the decoder ready for another text.
    bits_ = 0;
    count_ = 0;
}

std::string base64_decode(std::string_view text)
{
    std::string out;
    base64_decoder_t decoder;
    decoder.feed(text, out);
    decoder.finish(out);
    return out;
}

void base64_text_check_t::feed(std::string_view text) noexcept
{
    for (const char c : text) {
        if (broken_)
            return;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        const signed char v = values[static_cast<unsigned char>(c)];
        if (v == pad) {
            // Padding needs two or three digits before it. In "TQ==" the signs bring the group to
            // 3 and then 4, which resets both counts so that another group may follow.
            if (digits_ < 2 || digits_ + padding_ >= 4)
                broken_ = true;
            else if (digits_ + ++padding_ == 4)
                digits_ = padding_ = 0;
            continue;
        }
        // A digit after '=' in an unfinished group breaks the text, as in "TQ=A".
        if (v == skip || padding_ != 0)
            broken_ = true;
        else if (++digits_ == 4)
            digits_ = 0;
    }
}

bool is_base64_text(std::string_view text)
{
    base64_text_check_t check;
    check.feed(text);
    return check.valid();
}

}  // namespace ks::util
