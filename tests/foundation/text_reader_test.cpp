// Text conversion to UTF-8 while reading: legacy charsets, signatures,
// streaming at every chunk size, and the errors.
#include "foundation/text_reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using ks::util::basic_reader_t;

// A source that hands out at most `chunk` bytes per read and records when it
// is destroyed.
class chunked_reader_t final : public basic_reader_t<char> {
public:
    chunked_reader_t(std::string data, std::size_t chunk, bool* destroyed = nullptr)
        : data_(std::move(data)), chunk_(chunk), destroyed_(destroyed)
    {}
    ~chunked_reader_t() override
    {
        if (destroyed_)
            *destroyed_ = true;
    }
    std::size_t read(char* buffer, std::size_t n) override
    {
        n = std::min({n, chunk_, data_.size() - pos_});
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    bool* destroyed_;
};

std::string read_all(basic_reader_t<char>& reader, std::size_t out_size)
{
    std::string result;
    std::string out(out_size, '\0');
    while (std::size_t const got = reader.read(out.data(), out.size()))
        result.append(out.data(), got);
    return result;
}

std::string hex(std::string const& s)
{
    static char const digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
        h += ' ';
    }
    return h;
}

struct conversion_case_t {
    char const* name;
    std::string input;
    char const* charset;
    std::string want;
};

conversion_case_t const conversion_cases[] = {
    {"utf-8 signature dropped",
     "\xEF\xBB\xBF"
     "ab",
     "UTF-8", "ab"},
    {"utf-8-sig alias",
     "\xEF\xBB\xBF"
     "ab",
     "utf-8-sig", "ab"},
    {"utf-8-sig in capitals",
     "\xEF\xBB\xBF"
     "ab",
     "UTF-8-SIG", "ab"},
    {"latin1 makes no signature check",
     "\xEF\xBB\xBF"
     "ab",
     "latin1",
     "\xC3\xAF\xC2\xBB\xC2\xBF"
     "ab"},
    {"only the first signature goes",
     "\xEF\xBB\xBF\xEF\xBB\xBF"
     "a",
     "utf-8",
     "\xEF\xBB\xBF"
     "a"},
    {"signature alone", "\xEF\xBB\xBF", "UTF-8", ""},
    {"utf-8 without signature", "abc", "UTF-8", "abc"},
    {"ISO-8859-1", "\xE9", "ISO-8859-1", "\xC3\xA9"},
    {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "windows-1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"cp1251 alias", "\xCF\xF0\xE8\xE2\xE5\xF2", "cp1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"ISO-8859-2", "\xB1\xE6\xEA\xB3", "ISO-8859-2", "\xC4\x85\xC4\x87\xC4\x99\xC5\x82"},
    {"koi8-r", "\xD0\xD2\xC9\xD7\xC5\xD4", "KOI8-R", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"shift_jis", "\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
    {"utf-16le with signature",
     std::string("\xFF\xFE"
                 "a\0",
                 4),
     "UTF-16LE", "a"},
    {"utf-16be with signature", std::string("\xFE\xFF\0a", 4), "UTF-16BE", "a"},
    {"utf-16 consumes its own signature", std::string("\xFE\xFF\0a\0b", 6), "UTF-16", "ab"},
    {"utf-16 keeps a second U+FEFF",
     std::string("\xFF\xFE\xFF\xFE"
                 "a\0",
                 6),
     "UTF-16",
     "\xEF\xBB\xBF"
     "a"},
    {"malformed utf-8 is substituted",
     "a\xFF"
     "b",
     "UTF-8",
     "a\xEF\xBF\xBD"
     "b"},
    {"empty text", "", "windows-1251", ""},
    {"empty text with signature check", "", "UTF-8", ""},
};

TEST(TextReaderTest, ConvertsToUtf8)
{
    for (auto const& c : conversion_cases) {
        std::string got;
        try {
            got = ks::util::to_utf8(c.input, c.charset);
        } catch (std::exception const& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        EXPECT_EQ(got, c.want) << c.name << ": got " << hex(got) << ", want " << hex(c.want);
    }
}

// The same text pulled through every combination of source chunk and output
// room gives the same bytes: multi-byte characters and the signature cross
// every buffer boundary somewhere.
TEST(TextReaderTest, StreamingGivesTheSameBytesAtEverySplit)
{
    std::string cyrillic, want_cyrillic;
    for (int i = 0; i < 700; ++i) {
        cyrillic += "\xCF\xF0\xE8\xE2\xE5\xF2 ";
        want_cyrillic += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ";
    }
    std::string utf8_body;
    for (int i = 0; i < 500; ++i)
        utf8_body += "z\xE2\x82\xAC\xF0\x9F\x98\x80";
    struct case_t {
        char const* name;
        std::string input;
        char const* charset;
        std::string want;
    };
    case_t const cases[] = {
        {"windows-1251", cyrillic, "windows-1251", want_cyrillic},
        {"utf-8 with signature", "\xEF\xBB\xBF" + utf8_body, "UTF-8", utf8_body},
        {"utf-8 without signature", utf8_body, "UTF-8", utf8_body},
    };
    for (auto const& c : cases) {
        for (std::size_t chunk : {1, 2, 3, 5, 1000, 4096}) {
            for (std::size_t out : {1, 2, 3, 4, 7, 1024, 5000}) {
                auto reader = ks::util::make_text_reader(std::make_unique<chunked_reader_t>(c.input, chunk), c.charset);
                std::string const got = read_all(*reader, out);
                EXPECT_TRUE(got == c.want) << c.name << " chunk " << chunk << " out " << out << ": got " << got.size()
                                           << " bytes, want " << c.want.size();
                char byte;
                EXPECT_EQ(reader->read(&byte, 1), 0u) << c.name << ": the end must be final";
            }
        }
    }
}

// to_utf8 hands ASCII text in an ASCII-compatible charset back as it is; the
// bytes must be those the converters give, and any other text must still go
// through them.
TEST(TextReaderTest, AsciiShortcutGivesTheConvertersBytes)
{
    std::string const texts[] = {"plain text\r\n",
                                 std::string("nul \0, tab \t, del \x7f", 19),
                                 "a\xE9"
                                 "b",
                                 "\xEF\xBB\xBF"
                                 "ab",
                                 "z\xE2\x82\xAC",
                                 ""};
    for (char const* charset : {"us-ascii", "US-ASCII", "ascii", "utf-8", "UTF8", "utf-8-sig", "ISO-8859-1", "latin1",
                                "iso-8859-15", "windows-1252", "windows-1251", "UTF-16LE"}) {
        for (auto const& text : texts) {
            auto reader = ks::util::make_text_reader(std::make_unique<chunked_reader_t>(text, 4096), charset);
            std::string const want = read_all(*reader, 4096);
            std::string const got = ks::util::to_utf8(text, charset);
            EXPECT_EQ(got, want) << charset << " " << hex(text) << ": got " << hex(got) << ", want " << hex(want);
        }
    }
}

TEST(TextReaderTest, ReleasesTheSourceAtItsEnd)
{
    bool destroyed = false;
    auto reader =
        ks::util::make_text_reader(std::make_unique<chunked_reader_t>("\xE9t\xE9", 1, &destroyed), "ISO-8859-1");
    EXPECT_EQ(read_all(*reader, 64), "\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(destroyed) << "the source is held after it reported its end";
}

TEST(TextReaderTest, RefusesUnknownCharsetsAndPassesSourceErrorsThrough)
{
    for (char const* name : {"no-such-charset", ""}) {
        try {
            ks::util::make_text_reader(std::make_unique<chunked_reader_t>("x", 1), name);
            ADD_FAILURE() << "'" << name << "': no exception";
        } catch (ks::util::text_conversion_error_t const& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid or unsupported charset: ") + name);
        }
        EXPECT_THROW(ks::util::to_utf8("x", name), ks::util::text_conversion_error_t) << "'" << name << "'";
    }

    struct source_failure_t {};
    class failing_reader_t final : public basic_reader_t<char> {
    public:
        std::size_t read(char*, std::size_t) override { throw source_failure_t{}; }
    };
    auto reader = ks::util::make_text_reader(std::make_unique<failing_reader_t>(), "UTF-8");
    char out[16];
    EXPECT_THROW(reader->read(out, sizeof out), source_failure_t);
}

// The lenient conversion never fails for the charset: one no converter
// knows reads as UTF-8, and what is no text in either becomes U+FFFD; both
// ways, whole and through the reader in small pieces, give the same.
TEST(TextReaderTest, LenientConversionReadsEveryCharset)
{
    struct row_t {
        const char* charset;
        std::string input;
        std::string want;
    } rows[] = {
        {"no-such-charset", "caf\xC3\xA9 \xFF!", "caf\xC3\xA9 \xEF\xBF\xBD!"},
        {"unknown-8bit", "a\xE9z", "a\xEF\xBF\xBDz"},
        {"x-user-defined", "plain", "plain"},
        {"", "http://casino.example/\x80", "http://casino.example/\xEF\xBF\xBD"},
        {"UTF-8", "x\xC3(y", "x\xEF\xBF\xBD(y"},
        {"ISO-8859-1", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ks::util::to_utf8_lenient(row.input, row.charset), row.want) << "'" << row.charset << "'";
        auto reader = ks::util::make_lenient_text_reader(std::make_unique<chunked_reader_t>(row.input, 1), row.charset);
        EXPECT_EQ(read_all(*reader, 2), row.want) << "'" << row.charset << "', read in pieces";
    }
}

TEST(TextReaderTest, TrimLeft)
{
    struct case_t {
        char const* name;
        std::string_view input;
        char const* set;
        std::string_view want;
    };
    case_t const cases[] = {
        {"blanks and tabs", " \t a b", " \t", "a b"},
        {"only blanks", "   ", " \t", ""},
        {"nothing to trim", "a ", " \t", "a "},
        {"empty view", "", " \t", ""},
        {"empty set", "  a", "", "  a"},
    };
    for (auto const& c : cases) {
        std::string_view view = c.input;
        ks::util::trim_left(view, c.set);
        EXPECT_EQ(view, c.want) << c.name;
    }
}

}  // namespace
