// The DATA body framing of the inbound session: where the body ends, which
// dots are removed, and the same result at every split of the input.
#include "smtp/server/body_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks::smtp::server {
namespace {

struct framed_t {
    std::string content;
    std::size_t end = std::string::npos;  // input offset just after the end of data
    bool operator==(const framed_t&) const = default;
};

// CR and LF written as \r and \n, so that a failure reads on one line.
std::string visible(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string show(const framed_t& f)
{
    return "[" + visible(f.content) + "] end " +
           (f.end == std::string::npos ? std::string("none") : std::to_string(f.end));
}

// Feeds the input in pieces that end at the given offsets (and at its end).
framed_t frame(const std::string& input, const std::vector<std::size_t>& cuts = {})
{
    body_parser_t parser;
    framed_t out;
    std::size_t at = 0;
    auto feed_to = [&](std::size_t stop) {
        while (at < stop && out.end == std::string::npos) {
            const auto r = parse_body(parser, input.data() + at, stop - at);
            EXPECT_LE(r.consumed, stop - at);
            EXPECT_TRUE(r.consumed > 0 || r.size > 0) << "no progress at " << at;
            if (r.consumed == 0 && r.size == 0)
                return;
            out.content.append(r.content ? r.content : "", r.size);
            at += r.consumed;
            if (r.end)
                out.end = at;
        }
    };
    for (auto cut : cuts)
        feed_to(cut);
    feed_to(input.size());
    return out;
}

struct row_t {
    const char* name;
    std::string input;
    framed_t want;
};

const std::vector<row_t>& rows()
{
    static const std::vector<row_t> r{
        {"empty message", ".\r\n", {"", 3}},
        {"one line", "a\r\n.\r\n", {"a\r\n", 6}},
        {"no end yet", "a\r\nb", {"a\r\nb", std::string::npos}},
        {"stuffed first line", "..a\r\n.\r\n", {".a\r\n", 8}},
        {"stuffed later line", "a\r\n..b\r\n.\r\n", {"a\r\n.b\r\n", 11}},
        {"stuffed dot line", "a\r\n..\r\n.\r\n", {"a\r\n.\r\n", 10}},
        {"bytes after the end are not the body's", "a\r\n.\r\nQUIT\r\n", {"a\r\n", 6}},
        {"dot line ended by a bare LF is content", "a\r\n.\nb\r\n.\r\n", {"a\r\n\nb\r\n", 11}},
        {"dot CR without LF keeps the CR", "a\r\n.\rb\r\n.\r\n", {"a\r\n\rb\r\n", 11}},
        {"dot CR CR LF", "a\r\n.\r\r\n.\r\n", {"a\r\n\r\r\n", 10}},
        {"CR before CR LF dot", "a\r\r\n.\r\n", {"a\r\r\n", 7}},
        {"dot inside a line", "a.b\r\n.c\r\n.\r\n", {"a.b\r\nc\r\n", 12}},
        {"bare LF line ends", "a\nb\n\r\n.\r\n", {"a\nb\n\r\n", 9}},
        {"LF dot CR LF does not end", "a\n.\r\nb\r\n.\r\n", {"a\n\r\nb\r\n", 11}},
        {"bare CR dot CR LF does not end", "a\r.\r\nb\r\n.\r\n", {"a\r.\r\nb\r\n", 11}},
        // A line start is any LF, as the sending client stuffs it: the dot goes.
        {"dot after a bare LF is unstuffed", "line1\n.dot\r\n.\r\n", {"line1\ndot\r\n", 15}},
        {"stuffed dot after a bare LF", "a\n..b\r\n.\r\n", {"a\n.b\r\n", 10}},
        {"dot after a bare LF at the end of a read", "a\n", {"a\n", std::string::npos}},
        {"bare LF dot LF", "a\n.\nb\r\n.\r\n", {"a\n\nb\r\n", 10}},
    };
    return r;
}

TEST(BodyParser, Framing)
{
    for (const auto& row : rows()) {
        const auto got = frame(row.input);
        EXPECT_EQ(got, row.want) << row.name << ": got " << show(got) << ", want " << show(row.want);
    }
}

// Every split into two pieces, and one byte at a time, gives what the whole
// input gives.
TEST(BodyParser, GrindEverySplit)
{
    std::vector<std::string> inputs;
    for (const auto& row : rows())
        inputs.push_back(row.input);
    inputs.push_back("Subject: x\r\n\r\n..one\r\n.\r\r\n.\n.\r\nline\n..two\r\n...\r\n.\r\nNOOP\r\n");
    for (const auto& input : inputs) {
        const auto whole = frame(input);
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            const auto got = frame(input, {cut});
            EXPECT_EQ(got, whole) << "[" << visible(input) << "] cut at " << cut << ": got " << show(got) << ", want "
                                  << show(whole);
        }
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < input.size(); ++i)
            bytes.push_back(i);
        const auto got = frame(input, bytes);
        EXPECT_EQ(got, whole) << "[" << visible(input) << "] byte by byte: got " << show(got) << ", want "
                              << show(whole);
    }
}

// A message hands on few pieces: one per run of lines that start without a dot.
TEST(BodyParser, PiecesRunUpToADotLine)
{
    const std::string input = "a\r\nb\r\nc\r\n..d\r\ne\r\n.\r\n";
    body_parser_t parser;
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (;;) {
        const auto r = parse_body(parser, input.data() + at, input.size() - at);
        if (r.size)
            pieces.emplace_back(r.content, r.size);
        at += r.consumed;
        if (r.end)
            break;
        ASSERT_LT(at, input.size());
    }
    const std::vector<std::string> want{"a\r\nb\r\nc\r\n", ".d\r\ne\r\n"};
    EXPECT_EQ(pieces, want);
}

}  // namespace
}  // namespace ks::smtp::server
