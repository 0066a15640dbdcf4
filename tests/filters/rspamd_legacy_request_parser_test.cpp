// The parser of the rspamd text protocol: request lines, header lines, every
// refusal text, zstd bodies, bounds, and the same request whatever the splits.
#include "filters/rspamd/legacy_request_parser.hpp"

#include "compress_support.hpp"
#include "request_parser_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ks::rspamd::legacy_request_parser_t;
using ks::rspamd::request_t;

// The headers are printed in the order the request holds them and repeated names are kept, so a
// case can tell which of two Content-Length lines came first. The body comes last and unquoted,
// which lets ZstdBodies take everything after "body=" as the message.
std::string describe(const request_t& r)
{
    std::ostringstream out;
    out << r.command;
    for (const auto& [name, value] : r.headers)
        out << " [" << name << "=" << value << "]";
    out << " body=" << r.message.view();
    return out.str();
}

// Feeds one input to a parser and returns a single text to compare: the described request,
// "incomplete", or "error: " with the refusal. Empty cuts leave the input in one chunk, and eof
// says whether the stream ends after it. The parser is taken by value and moved on, so a caller
// that sets limits hands over its own and each other call starts from a fresh one.
std::string run(const std::string& input, const std::vector<std::size_t>& cuts, bool eof,
                legacy_request_parser_t parser = legacy_request_parser_t())
{
    return ks::test::parsers::run(std::move(parser), input, cuts, eof, [](const request_t& r) { return describe(r); });
}

using ks::test::parsers::case_t;

TEST(RspamdLegacyRequestParser, Requests)
{
    // A refused line is quoted up to and including the byte that ruled it out: "PING" gives "P",
    // and "RSPAMC/13" gives the text with its CR, where a point or digit could still have come. At
    // the end of the stream the quote is what was gathered so far. For lengths, 4294967296 is one
    // above the largest 32-bit value and fails as a number, while -1 gets through as a number and
    // is refused for its size.
    const std::vector<case_t> cases = {
        {"check in one chunk", "CHECK RSPAMC/1.3\r\nContent-Length: 5\r\n\r\nhello", false,
         "CHECK [Content-Length=5] body=hello"},
        {"symbols, no headers, eof", "SYMBOLS RSPAMC/10.20\r\n\r\n", true, "SYMBOLS body="},
        {"length 0 complete at the empty line", "CHECK RSPAMC/1.3\r\nContent-Length: 0\r\n\r\n", false,
         "CHECK [Content-Length=0] body="},
        {"no length: never complete", "CHECK RSPAMC/1.3\r\nFrom: a\r\n\r\nabc", false, "incomplete"},
        {"no length: eof takes it all", "CHECK RSPAMC/1.3\r\nFrom: a\r\n\r\nabc", true, "CHECK [From=a] body=abc"},
        {"short body accepted at eof", "CHECK RSPAMC/1.3\r\nContent-Length: 10\r\n\r\nabcd", true,
         "CHECK [Content-Length=10] body=abcd"},
        {"names in any case, first length counts",
         "CHECK RSPAMC/1.3\r\ncontent-length: 2\r\nContent-Length: 7\r\n\r\nab", false,
         "CHECK [content-length=2] [Content-Length=7] body=ab"},
        {"two spaces keep one in the value", "CHECK RSPAMC/1.3\r\nRcpt:  <a>\r\n\r\n", true, "CHECK [Rcpt= <a>] body="},
        {"space before colon stays in the name", "CHECK RSPAMC/1.3\r\nContent-Length : 3\r\n\r\nabcdef", true,
         "CHECK [Content-Length =3] body=abcdef"},
        {"plus sign", "CHECK RSPAMC/1.3\r\nContent-Length: +1\r\n\r\na", false, "CHECK [Content-Length=+1] body=a"},
        {"ping is no command", "PING RSPAMC/1.3\r\n", false, "error: invalid command: \"P\""},
        {"lower case", "check RSPAMC/1.3\r\n", false, "error: invalid command: \"c\""},
        {"keyword continues", "CHECKS RSPAMC/1.3\r\n", false, "error: invalid command: \"CHECKS\""},
        {"two spaces", "CHECK  RSPAMC/1.3\r\n", false, "error: invalid command: \"CHECK  \""},
        {"version without point", "CHECK RSPAMC/13\r\n", false, "error: invalid command: \"CHECK RSPAMC/13\r\""},
        {"colon first in first line", "CHECK RSPAMC/1.3\r\n:x\r\n", false, "error: invalid command: \":\""},
        {"colon first in later line", "CHECK RSPAMC/1.3\r\nA: b\r\n:x\r\n", false, "error: invalid header: \":\""},
        {"no space after colon", "CHECK RSPAMC/1.3\r\nA:b\r\n", false, "error: invalid header: \"A:b\""},
        {"empty value", "CHECK RSPAMC/1.3\r\nA: \r\n", false, "error: invalid header: \"A: \r\""},
        {"tab", "CHECK RSPAMC/1.3\r\nA\t: b\r\n", false, "error: invalid header: \"A\t\""},
        {"cr then other byte", "CHECK RSPAMC/1.3\r\n\rx", false, "error: parser error"},
        {"eof after cr of empty line", "CHECK RSPAMC/1.3\r\n\r", true, "error: not enough data"},
        {"eof in header", "CHECK RSPAMC/1.3\r\nFrom: a", true, "error: invalid header: \"From: a\""},
        {"eof after header without empty line", "CHECK RSPAMC/1.3\r\nFrom: a\r\n", true,
         "error: invalid header: \"From: a\r\n\""},
        {"empty stream", "", true, "error: invalid command: \"\""},
        {"eof before headers", "CHECK RSPAMC/1.3\r\n", true, "error: invalid command: \"\""},
        {"length trailing space", "CHECK RSPAMC/1.3\r\nContent-Length: 5 \r\n\r\n", false,
         "error: invalid Content-Length header: \"5 \""},
        {"length hex", "CHECK RSPAMC/1.3\r\nContent-Length: 0x5\r\n\r\n", false,
         "error: invalid Content-Length header: \"0x5\""},
        {"length 2^32", "CHECK RSPAMC/1.3\r\nContent-Length: 4294967296\r\n\r\n", false,
         "error: invalid Content-Length header: \"4294967296\""},
        {"negative length is huge", "CHECK RSPAMC/1.3\r\nContent-Length: -1\r\n\r\n", false, "error: message too long"},
        {"too many bytes", "CHECK RSPAMC/1.3\r\nContent-Length: 5\r\n\r\nabcdef", false, "error: message too long"},
        {"bad compression", "CHECK RSPAMC/1.3\r\nCompression: gzip\r\n\r\n", false,
         "error: invalid Compression header: \"gzip\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.input, {}, c.eof), c.want) << c.name;
}

TEST(RspamdLegacyRequestParser, ZstdBodies)
{
    // Content-Length counts the packed bytes, while the body expected back is the unpacked 400000.
    const std::string message(400000, 'q');
    const std::string packed = ks::test::zstd_compress(message);
    const std::string head =
        "SYMBOLS RSPAMC/1.3\r\nContent-Length: " + std::to_string(packed.size()) + "\r\nCompression: ZSTD\r\n\r\n";
    // Without eof, the request can complete only because Content-Length was reached.
    const std::string got = run(head + packed, {}, false);
    // The 5 is the length of "body=". Should an error text come back instead, find gives npos, the
    // sum wraps to 4, and the comparison fails without an exception.
    EXPECT_EQ(got.substr(got.find("body=") + 5), message);

    // The declared length matches the shortened data, so the message is complete for the protocol
    // and it is the zstd stream that lacks its last 3 bytes. The same data without a length, ended
    // by eof, must give the same text.
    const std::string cut = packed.substr(0, packed.size() - 3);
    EXPECT_EQ(
        run("CHECK RSPAMC/1.3\r\nContent-Length: " + std::to_string(cut.size()) + "\r\nCompression: zstd\r\n\r\n" + cut,
            {}, false),
        "error: Incomplete zstd stream");
    EXPECT_EQ(run("CHECK RSPAMC/1.3\r\nCompression: zstd\r\n\r\n" + cut, {}, true), "error: Incomplete zstd stream");
    const std::string garbage = run("CHECK RSPAMC/1.3\r\nCompression: zstd\r\n\r\nnot zstd", {}, true);
    // Only the start is compared, as the text after the colon is not fixed by this test.
    EXPECT_EQ(garbage.rfind("error: Decompression error:", 0), 0u) << garbage;

    legacy_request_parser_t bounded;
    // The first limit bounds the header section, the second the message. The run of one repeated
    // byte packs very small, so it is the unpacked size that breaks the 1000.
    bounded.set_limits(1024, 1000);
    EXPECT_EQ(run(head + packed, {}, false, std::move(bounded)), "error: message too long");
    legacy_request_parser_t no_length;
    // There is no declared length to refuse early, so the 11 body bytes themselves have to be
    // counted against the limit of 10.
    no_length.set_limits(1024, 10);
    EXPECT_EQ(run("CHECK RSPAMC/1.3\r\n\r\n0123456789x", {}, true, std::move(no_length)), "error: message too long");
    legacy_request_parser_t long_headers;
    long_headers.set_limits(30, 1000);
    EXPECT_EQ(run("CHECK RSPAMC/1.3\r\nFrom: " + std::string(40, 'a') + "\r\n\r\n", {}, true, std::move(long_headers)),
              "error: header section too long");
}

TEST(RspamdLegacyRequestParser, Grind)
{
    const std::string packed = ks::test::zstd_compress("Subject: z\r\n\r\nzipped\r\n");
    // The flag is the eof of each transcript. The third has no Content-Length and needs it to
    // complete; the last is refused, so the error text too must not depend on where the input is
    // split.
    const std::vector<std::pair<std::string, bool>> transcripts = {
        {"CHECK RSPAMC/1.3\r\nContent-Length: 5\r\nFrom: <a@b>\r\nRcpt: <c@d>\r\n\r\nhello", false},
        {"SYMBOLS RSPAMC/1.3\r\nContent-Length: " + std::to_string(packed.size()) + "\r\nCompression: zstd\r\n\r\n" +
             packed,
         false},
        {"CHECK RSPAMC/1.3\r\nHelo: h\r\n\r\nuntil the end", true},
        {"CHECK RSPAMC/1.3\r\nA: b\r\n:bad\r\n", false},
    };
    // The lambda is needed because a default argument is lost when a function is passed as a
    // value; it also gives every split a new parser.
    ks::test::parsers::grind(transcripts, [](const std::string& input, const std::vector<std::size_t>& cuts, bool eof) {
        return run(input, cuts, eof);
    });
}

}  // namespace
