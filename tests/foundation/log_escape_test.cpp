/*
 * Checks which bytes of a peer's text reach the log as they are and which become \xHH. Printable
 * ASCII and well-formed UTF-8 pass, a backslash is doubled so that escapes stay unambiguous, and
 * control characters and the bytes of malformed sequences are escaped one by one, C1 controls
 * included even when properly encoded.
 */
#include "foundation/log_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LogEscape, PeerValues)
{
    struct row_t {
        const char* name;
        std::string input;
        std::string want;
    };
    // The CSI row splits its literal because a hex escape would otherwise swallow the digits of
    // 31m; the NUL row gives a length to keep the bytes after the zero.
    const std::vector<row_t> rows{
        {"plain address", "a@example.org", "a@example.org"},
        {"empty", "", ""},
        {"terminal colour", "<x\x1b[31mred@y>", "<x\\x1B[31mred@y>"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"CR LF forging a line", "id\r\nNotice: forged", "id\\x0D\\x0ANotice: forged"},
        {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7F"},
        {"backslash stays unambiguous", "a\\x1B", "a\\\\x1B"},
        {"UTF-8 kept", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x93\xa7", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x93\xa7"},
        {"latin-1 byte", "J\xf6rg", "J\\xF6rg"},
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"truncated sequence at the end", "a\xe2\x82", "a\\xE2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"C1 control CSI",
         "a\xc2\x9b"
         "31m",
         "a\\xC2\\x9B31m"},
        {"first code point after C1", "\xc2\xa0", "\xc2\xa0"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ks::util::log_escape(row.input), row.want) << row.name;
}

// Whatever comes in, nothing below 0x20 and no DEL comes out.
TEST(LogEscape, NoControlByteSurvives)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    for (const auto& input : {all, all + all.substr(0xC0)}) {
        const std::string out = ks::util::log_escape(input);
        for (const char c : out) {
            // Plain char may be signed, and then bytes from 0x80 up would compare as less than
            // 0x20.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "byte " << int(byte) << " in " << out;
        }
    }
}

}  // namespace
