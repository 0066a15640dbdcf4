#include <gtest/gtest.h>

#include <string>

#include "foundation/base64.hpp"

namespace {

using ks::util::base64_decode;
using ks::util::base64_decoder_t;

struct row_t {
    const char* name;
    std::string input;
    std::string streamed;  // fed in two pieces, without finish()
    std::string whole;     // base64_decode: an unpadded last quantum too
};

const row_t rows[] = {
    {"empty", "", "", ""},
    {"whole quanta", "SGVsbG8h", "Hello!", "Hello!"},
    {"one pad", "SGVsbG8=", "Hello", "Hello"},
    {"two pads", "QQ==", "A", "A"},
    {"content after padded chunks", "SGk=SGk=QQ==", "HiHiA", "HiHiA"},
    {"pad in the middle of a quantum", "Y=YWJj", "abc", "abc"},
    {"line breaks and junk skipped", "YW\r\nJj*Z\tGVm", "abcdef", "abcdef"},
    {"lines of whole quanta", "SGVsbG8hSGVs\r\nbG8h\r\n", "Hello!Hello!", "Hello!Hello!"},
    {"junk inside a run of quanta", "SGVsbG8hS*GVsbG8h", "Hello!Hello!", "Hello!Hello!"},
    {"8-bit bytes skipped", "YW\xc3\xa9Jj", "abc", "abc"},
    {"padding alone", "==", "", ""},
    {"unpadded tail waits for more", "YWJjZA", "abc", "abcd"},
    {"lone digit gives nothing", "QUJDR", "ABC", "ABC"},
    {"all byte values", "AAEC/f7/", std::string("\x00\x01\x02\xfd\xfe\xff", 6),
     std::string("\x00\x01\x02\xfd\xfe\xff", 6)},
};

// The decoder is fed in pieces as streams read them: the output must not
// depend on where the text was split, padding and skipped characters included.
TEST(Base64, SameBytesAtEverySplit)
{
    for (const auto& row : rows) {
        for (std::size_t split = 0; split <= row.input.size(); ++split) {
            base64_decoder_t decoder;
            std::string out = "<";
            decoder.feed(std::string_view(row.input).substr(0, split), out);
            decoder.feed(std::string_view(row.input).substr(split), out);
            EXPECT_EQ(out, "<" + row.streamed) << row.name << ", split at " << split;
            decoder.finish(out);
            EXPECT_EQ(out, "<" + row.whole) << row.name << ", split at " << split;
        }
    }
}

TEST(Base64, WholeText)
{
    for (const auto& row : rows)
        EXPECT_EQ(base64_decode(row.input), row.whole) << row.name;
}

}  // namespace

// A body is taken for base64 only when it is that through and through; a
// container's plain text never is (its delimiter lines hold "-").
TEST(Base64, TextThatIsBase64ThroughAndThrough)
{
    struct row_t {
        const char* text;
        bool want;
    } rows[] = {
        {"", true},
        {"QUJD\r\nREVG\r\n", true},
        {"QUI=\r\n", true},
        {"QQ==", true},
        {"QUI=QUI=", true},  // padded chunks one after another
        {"QUJ", true},       // an unpadded last quantum decodes whole
        {" \tQUJD \r\n", true},
        {"Q", false},      // a stray digit
        {"QUJDR", false},  // the same after a whole quantum
        {"Q===", false},   // padding where two digits are needed
        {"QU=J", false},   // a digit inside the padding
        {"QUI==", false},  // more padding than the quantum takes
        {"--B\r\nContent-Type: text/plain\r\n", false},
        {"QUJD!", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ks::util::is_base64_text(row.text), row.want) << "'" << row.text << "'";
}
