// The spamd request parser: every command and version form, every refusal
// text, compressed bodies, bounds, and the same record whatever the splits.
#include "filters/spamd/request_parser.hpp"

#include "compress_support.hpp"
#include "request_parser_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ks::spamd::request_parser_t;
using ks::spamd::request_t;

// The record as one text, so that two parses compare in one assertion.
std::string describe(const request_t& r)
{
    // Names and values are printed as the record holds them and in stored order, so the expected
    // strings also pin header spelling, duplicates and sequence. The body goes last because it may
    // contain arbitrary bytes, including line breaks.
    std::ostringstream out;
    out << ks::spamd::command_name(r.command) << " v" << r.version;
    for (const auto& [name, value] : r.headers)
        out << " [" << name << "=" << value << "]";
    out << " body=" << r.message.view();
    return out.str();
}

// Takes the parser by value and moves it on, so a call without one starts from a fresh default
// parser and a test can hand in one with its own limits. The text that comes back is the described
// record, or "error: " with the refusal, or "incomplete" when input ran out before a record was
// finished and no end of stream was signalled.
std::string run(const std::string& input, const std::vector<std::size_t>& cuts, bool eof,
                request_parser_t parser = request_parser_t())
{
    return ks::test::parsers::run(std::move(parser), input, cuts, eof, [](const request_t& r) { return describe(r); });
}

using ks::test::parsers::case_t;

TEST(SpamdRequestParser, Requests)
{
    // This body is 18 bytes long, and the header is built from its size so the two cannot drift
    // apart.
    const std::string body = "Subject: x\r\n\r\nhi\r\n";
    const std::string len = std::to_string(body.size());
    // The columns are case name, input, whether end of stream follows, and wanted text. Expected
    // versions read as the major number, then "00", then the minor digits as written: 1.5 gives
    // 1005, 1.02 gives 10002 and 1.10 gives 10010, so 1.02 ranks above 1.2. A syntax refusal
    // quotes the current element up to and including the byte that broke it, which is why "check"
    // yields just "c". For lengths, 4294967296 is 2^32 and does not fit in 32 bits, while -1 wraps
    // to 4294967295, which parses and then fails the size bound.
    const std::vector<case_t> cases = {
        {"check", "CHECK SPAMC/1.5\r\nContent-length: " + len + "\r\n\r\n" + body, false,
         "CHECK v1005 [Content-length=" + len + "] body=" + body},
        {"ping then eof", "PING SPAMC/1.5\r\n\r\n", true, "PING v1005 body="},
        {"ping complete at its empty line", "PING SPAMC/1.2\r\n\r\n", false, "PING v1002 body="},
        {"skip ignores what follows", "SKIP SPAMC/1.5\r\n\r\ntrailing", false, "SKIP v1005 body="},
        {"length 0 complete without eof", "CHECK SPAMC/1.5\r\nContent-length: 0\r\n\r\n", false,
         "CHECK v1005 [Content-length=0] body="},
        {"version 1.02 above 1.2", "PING SPAMC/1.02\r\n\r\n", true, "PING v10002 body="},
        {"version 1.10", "PING SPAMC/1.10\r\n\r\n", true, "PING v10010 body="},
        {"version 2.0", "PING SPAMC/2.0\r\n\r\n", true, "PING v2000 body="},
        {"headers in any case, first counts", "TELL SPAMC/1.5\r\ncontent-LENGTH: 2\r\nContent-length: 9\r\n\r\nab",
         false, "TELL v1005 [content-LENGTH=2] [Content-length=9] body=ab"},
        {"second space is value", "PING SPAMC/1.5\r\nUser:  x\r\n\r\n", true, "PING v1005 [User= x] body="},
        {"space before colon is name", "PING SPAMC/1.5\r\nUser : x\r\n\r\n", true, "PING v1005 [User =x] body="},
        {"colon in value", "PING SPAMC/1.5\r\nX: a:b\r\n\r\n", true, "PING v1005 [X=a:b] body="},
        {"eof between lines still needs length", "CHECK SPAMC/1.5\r\n", true, "error: Content-length not found"},
        {"eof after a header line ends the section", "PING SPAMC/1.5\r\nUser: u\r\n", true,
         "PING v1005 [User=u] body="},
        {"tell needs length", "TELL SPAMC/1.5\r\n\r\n", false, "error: Content-length not found"},
        {"lower-case keyword", "check SPAMC/1.5\r\n", false, "error: invalid command: \"c\""},
        {"unknown keyword", "CHEX SPAMC/1.5\r\n", false, "error: invalid command: \"CHEX\""},
        {"keyword continues", "CHECKS SPAMC/1.5\r\n", false, "error: invalid command: \"CHECKS\""},
        {"spamd instead of spamc", "PING SPAMD/1.5\r\n", false, "error: invalid command: \"PING SPAMD\""},
        {"two spaces", "PING  SPAMC/1.5\r\n", false, "error: invalid command: \"PING  \""},
        {"version without point", "PING SPAMC/1\r\n", false, "error: invalid command: \"PING SPAMC/1\r\""},
        {"empty stream", "", true, "error: invalid command: \"\""},
        {"eof in request line", "PING SPA", true, "error: invalid command: \"PING SPA\""},
        {"bad first header byte", "PING SPAMC/1.5\r\n:x\r\n", false, "error: invalid command: \":\""},
        {"bad later header byte", "PING SPAMC/1.5\r\nA: b\r\n:x\r\n", false, "error: invalid header: \":\""},
        {"no space after colon", "PING SPAMC/1.5\r\nA:b\r\n", false, "error: invalid header: \"A:b\""},
        {"empty value", "PING SPAMC/1.5\r\nA: \r\n", false, "error: invalid header: \"A: \r\""},
        {"tab in value", "PING SPAMC/1.5\r\nA: \tb\r\n", false, "error: invalid header: \"A: \t\""},
        {"8-bit byte", "PING SPAMC/1.5\r\nA: \xe9\r\n", false, "error: invalid header: \"A: \xe9\""},
        {"eof inside header", "PING SPAMC/1.5\r\nUser: u", true, "error: invalid header: \"User: u\""},
        {"cr not followed by lf", "PING SPAMC/1.5\r\n\rX", false, "error: parser error"},
        {"length not a number", "CHECK SPAMC/1.5\r\nContent-length: 12a\r\n\r\n", false,
         "error: invalid Content-length header: 12a"},
        {"length too large", "CHECK SPAMC/1.5\r\nContent-length: 4294967296\r\n\r\n", false,
         "error: invalid Content-length header: 4294967296"},
        {"negative length wraps and is refused", "CHECK SPAMC/1.5\r\nContent-length: -1\r\n\r\n", false,
         "error: message too long"},
        {"huge length refused before reserving", "CHECK SPAMC/1.5\r\nContent-length: 4000000000\r\n\r\n", false,
         "error: message too long"},
        {"plus sign accepted", "CHECK SPAMC/1.5\r\nContent-length: +2\r\n\r\nab", false,
         "CHECK v1005 [Content-length=+2] body=ab"},
        {"long body", "CHECK SPAMC/1.5\r\nContent-length: 2\r\n\r\nabc", false, "error: message too long"},
        {"short body at eof", "CHECK SPAMC/1.5\r\nContent-length: 5\r\n\r\nab", true, "error: not enough data"},
        {"short body waits", "CHECK SPAMC/1.5\r\nContent-length: 5\r\n\r\nab", false, "incomplete"},
        {"bad compress", "CHECK SPAMC/1.5\r\nContent-length: 1\r\nCompress: gzip\r\n\r\n", false,
         "error: invalid Compress header: gzip"},
    };
    // The empty cut list feeds the input unsplit; splitting is left to the Grind test. The case
    // name is attached because the loop shares one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.input, {}, c.eof), c.want) << c.name;
}

// Content-length counts the compressed bytes on the wire, not the inflated message, and the record
// must hold the inflated text. The spellings ZLIB and zlib are both used here, so the header value
// has to match in either case.
TEST(SpamdRequestParser, CompressedBodies)
{
    const std::string message(300000, 'm');  // inflates over several scratch areas
    const std::string packed = ks::test::zlib_compress(message);
    const std::string head =
        "PROCESS SPAMC/1.5\r\nContent-length: " + std::to_string(packed.size()) + "\r\nCompress: ZLIB\r\n\r\n";
    // No end of stream is signalled, so the parser must finish the record from the byte count
    // alone.
    const std::string whole = run(head + packed, {}, false);
    // The headers come first in the text and do not contain "body=", so the first match marks the
    // message; adding 5 skips the marker itself.
    EXPECT_EQ(whole.substr(whole.find("body=") + 5), message);

    // The announced length equals the shortened size, so the parser receives the full body it was
    // promised. The refusal must therefore come from the zlib stream lacking its end, not from the
    // "not enough data" check.
    const std::string cut = packed.substr(0, packed.size() / 2);
    const std::string truncated =
        "PROCESS SPAMC/1.5\r\nContent-length: " + std::to_string(cut.size()) + "\r\nCompress: zlib\r\n\r\n" + cut;
    EXPECT_EQ(run(truncated, {}, false), "error: Incomplete zlib stream");

    // The four extra bytes are included in Content-length, so they belong to the body and lie
    // beyond the end of the zlib stream. Were they left out of the count, the length check would
    // refuse them instead.
    const std::string trailing = ks::test::zlib_compress("ab") + "junk";
    const std::string after_end = "PROCESS SPAMC/1.5\r\nContent-length: " + std::to_string(trailing.size()) +
                                  "\r\nCompress: zlib\r\n\r\n" + trailing;
    EXPECT_EQ(run(after_end, {}, false), "error: Inconsistent zlib stream");

    // The bytes "abcd" do not form a valid zlib header, so inflating fails at the start.
    const std::string garbage = "PROCESS SPAMC/1.5\r\nContent-length: 4\r\nCompress: zlib\r\n\r\nabcd";
    // Calling rfind with position 0 tests for a prefix. The detail after it is left open, and the
    // second run puts the full text in the failure message.
    EXPECT_EQ(run(garbage, {}, false).rfind("error: Decompresiion error: ", 0), 0u) << run(garbage, {}, false);
}

TEST(SpamdRequestParser, Bounds)
{
    // A zlib bomb stops at the message bound, as does a long header section.
    const std::string packed = ks::test::zlib_compress(std::string(1 << 20, 'z'));
    // Two parsers are needed because run consumes the one it is given.
    request_parser_t small;
    // The first limit bounds the header section and the second the message. With a four-digit
    // length the two header lines take 22 and 16 bytes, 38 together, so the limit of 32 is passed
    // before the body matters.
    small.set_limits(32, 1000);
    EXPECT_EQ(run("PROCESS SPAMC/1.5\r\nContent-length: " + std::to_string(packed.size()) +
                      "\r\nCompress: zlib\r\n\r\n" + packed,
                  {}, false, std::move(small)),
              "error: header section too long");
    request_parser_t bounded;
    // The header limit is now wide enough for the same request, so the message limit of 1000 is
    // the one that gets reached.
    bounded.set_limits(1024, 1000);
    EXPECT_EQ(run("PROCESS SPAMC/1.5\r\nContent-length: " + std::to_string(packed.size()) +
                      "\r\nCompress: zlib\r\n\r\n" + packed,
                  {}, false, std::move(bounded)),
              "error: message too long");
}

// The same transcript split at every point, and byte by byte, gives the
// same record or refusal.
TEST(SpamdRequestParser, Grind)
{
    // Compressed data can hold any byte value, so splits also fall inside binary content.
    const std::string packed = ks::test::zlib_compress("Subject: z\r\n\r\nzipped\r\n");
    // The flag beside each input says whether end of stream follows it. The four cover a plain
    // body, a compressed one, a command without a body and a refusal in the middle of the headers,
    // so both outcomes are compared across splits.
    const std::vector<std::pair<std::string, bool>> transcripts = {
        {"REPORT_IFSPAM SPAMC/1.5\r\nUser: u\r\nContent-length: 7\r\n\r\nmessage", false},
        {"HEADERS SPAMC/1.3\r\nContent-length: " + std::to_string(packed.size()) + "\r\nCompress: zlib\r\n\r\n" +
             packed,
         false},
        {"PING SPAMC/1.5\r\n\r\n", true},
        {"SYMBOLS SPAMC/1.5\r\nA: b\r\n:bad\r\n", false},
    };
    // The callback leaves the parser argument at its default, so every split starts with a new
    // parser and no state carries over from the previous one.
    ks::test::parsers::grind(transcripts, [](const std::string& input, const std::vector<std::size_t>& cuts, bool eof) {
        return run(input, cuts, eof);
    });
}

}  // namespace
