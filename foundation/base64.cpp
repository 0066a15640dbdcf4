#include "foundation/base64.hpp"

#include <array>

namespace ks::util {
namespace {

constexpr signed char skip = -1;
constexpr signed char pad = -2;

constexpr std::array<signed char, 256> values = [] {
    std::array<signed char, 256> table{};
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
    output.resize(start + (static_cast<std::size_t>(count_) + input.size()) / 4 * 3 + 3);
    char* out = output.data() + start;
    std::uint32_t bits = bits_;
    int count = count_;
    for (const char c : input) {
        const int value = values[static_cast<unsigned char>(c)];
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
    output.append(tail, put_partial(bits_, count_, tail));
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

}  // namespace ks::util
