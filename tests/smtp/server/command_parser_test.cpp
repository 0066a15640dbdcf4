// Command-line grammar, incremental feeding and the argument parsers of the
// inbound session.
#include "smtp/server/command_parser.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ks::smtp::server {
namespace {

using V = verb_t;

// Used in failure messages: a missing command shows as "(none)", and control bytes in the argument
// are escaped so that they can be read.
std::string describe(const std::optional<command_t>& c)
{
    if (!c)
        return "(none)";
    return std::string(to_string(c->verb)) + " [" + escape(c->argument.data(), c->argument.size()) + "]" +
           (c->too_long ? " too long" : "");
}

// Feeds the whole text to a fresh parser and collects every command.
std::vector<command_t> parse_all(const std::string& text, std::size_t max_line = default_max_line_length)
{
    // One parser serves the whole text, so anything it failed to reset after a line would spoil
    // the next command.
    command_parser_t parser(max_line);
    std::vector<command_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto r = parse_command_line(parser, text.data() + at, text.size() - at);
        EXPECT_GT(r.consumed, 0u);
        at += r.consumed;
        // A call may use up bytes without finishing a line, so there is not a command for each
        // call. An unfinished line at the end of the text gives none.
        if (r.command)
            out.push_back(std::move(*r.command));
    }
    return out;
}

TEST(CommandParser, OneLine)
{
    struct row_t {
        const char* name;
        std::string input;
        // The kind of command, not the word that was sent: SEND, SOML and SAML give V::mail like
        // MAIL does, and words without a handler all give V::unsupported.
        verb_t verb;
        std::string argument;
    };
    // One blank or tab ends the verb. Further blanks before the argument are kept, those behind it
    // are trimmed: "EHLO  x" gives " x". After that blank, or after the colon of MAIL FROM:, at
    // least one byte must come before the LF, and a CR is enough: "MAIL FROM:\r\n" is a mail
    // command with an empty argument, "MAIL FROM:\n" is unsupported. DATA and QUIT allow nothing
    // behind the verb, not even a blank.
    const std::vector<row_t> rows{
        {"helo lf", "helo relay1\n", V::helo, "relay1"},
        {"helo mixed case crlf", "HeLo relay1\r\n", V::helo, "relay1"},
        {"helo tab separator", "HELO\trelay1\r\n", V::helo, "relay1"},
        {"helo bare", "HELO\r\n", V::helo, ""},
        {"ehlo leading blank kept", "EHLO  x\n", V::ehlo, " x"},
        {"ehlo trailing blanks trimmed", "EHLO x \t \r\n", V::ehlo, "x"},
        {"ehlo sp lf", "EHLO \n", V::unsupported, ""},
        {"ehlo sp crlf", "EHLO \r\n", V::ehlo, ""},
        {"ehlo cr not lf", "EHLO\rx\n", V::unsupported, ""},
        {"ehlo glued argument", "EHLOx\r\n", V::unsupported, ""},
        {"mail from lf", "MAIL FROM:\n", V::unsupported, ""},
        {"mail from crlf", "MAIL FROM:\r\n", V::mail, ""},
        {"mail tab", "MAIL\tFROM:<postmaster>\n", V::unsupported, ""},
        {"mail two spaces", "MAIL  FROM:<postmaster>\n", V::unsupported, ""},
        {"mail space before colon", "MAIL FROM :<a>\n", V::unsupported, ""},
        {"mail lower", "mail from:<a@b> BODY=8BITMIME\r\n", V::mail, "<a@b> BODY=8BITMIME"},
        {"mail leading space", "MAIL FROM: <a@b>\r\n", V::mail, " <a@b>"},
        {"send", "SEND FROM:<postmaster>\n", V::mail, "<postmaster>"},
        {"soml", "SOML FROM:<postmaster>\n", V::mail, "<postmaster>"},
        {"saml", "SAML FROM:<postmaster>\n", V::mail, "<postmaster>"},
        {"rcpt", "RCPT TO:<postmaster>\r\n", V::rcpt, "<postmaster>"},
        {"rcpt cr inside argument", "RCPT TO:<a\rb>\r\n", V::rcpt, "<a\rb>"},
        {"data sp", "DATA \r\n", V::unsupported, ""},
        {"data", "DATA\r\n", V::data, ""},
        {"quit now", "QUIT now\n", V::unsupported, ""},
        {"quit lf", "QUIT\n", V::quit, ""},
        {"quit lower", "quit\r\n", V::quit, ""},
        {"rset", "RSET\r\n", V::rset, ""},
        {"starttls", "StartTLS\r\n", V::starttls, ""},
        {"noop argument", "NOOP hello there\r\n", V::noop, "hello there"},
        {"xforward bare", "XFORWARD\r\n", V::xforward, ""},
        {"xforward", "XFORWARD NAME=a ADDR=192.0.2.1\r\n", V::xforward, "NAME=a ADDR=192.0.2.1"},
        {"empty line", "\n", V::unsupported, ""},
        {"empty crlf", "\r\n", V::unsupported, ""},
        {"leading blank", " HELO x\n", V::unsupported, ""},
        {"vrfy", "VRFY x\r\n", V::unsupported, ""},
        {"auth", "AUTH PLAIN\r\n", V::unsupported, ""},
        {"bdat", "BDAT 10 LAST\r\n", V::unsupported, ""},
        {"verb prefix only", "HEL\r\n", V::unsupported, ""},
        {"non ascii verb", "H\xc3\x89LO x\r\n", V::unsupported, ""},
    };
    for (const auto& row : rows) {
        command_parser_t parser;
        auto r = parse_command_line(parser, row.input.data(), row.input.size());
        // A refused line is consumed to its end as well; otherwise its rest would be read as the
        // next command.
        EXPECT_EQ(r.consumed, row.input.size()) << row.name;
        command_t want{row.verb, row.argument, false};
        // The presence of a command is tested first, since the fields can only be read when there
        // is one. The want object serves the message alone.
        EXPECT_TRUE(r.command && r.command->verb == row.verb && r.command->argument == row.argument)
            << row.name << ": got " << describe(r.command) << ", want " << describe(want);
        // The parser is back at a line start: the next line parses alone.
        auto next = parse_command_line(parser, "NOOP\r\n", 6);
        EXPECT_TRUE(next.command && next.command->verb == V::noop) << row.name << ": parser not reset";
    }
}

TEST(CommandParser, StopsAfterEachLine)
{
    command_parser_t parser;
    const std::string two = "NOOP\r\nNOOP\r\n";
    auto first = parse_command_line(parser, two.data(), two.size());
    // Only 6 of the 12 bytes are used. The parser stops behind the first LF even though another
    // full line is there, so the caller can act on a command before the next one is parsed.
    EXPECT_EQ(first.consumed, 6u);
    ASSERT_TRUE(first.command);
    EXPECT_EQ(first.command->verb, V::noop);
    auto second = parse_command_line(parser, two.data() + 6, two.size() - 6);
    EXPECT_EQ(second.consumed, 6u);
    ASSERT_TRUE(second.command);
    EXPECT_EQ(second.command->verb, V::noop);
}

TEST(CommandParser, LineInThreeReads)
{
    command_parser_t parser;
    // The cuts fall inside the verb and inside the argument.
    const std::vector<std::string> reads{"RC", "PT TO:<post", "master>\r\n"};
    for (std::size_t i = 0; i < reads.size(); ++i) {
        auto r = parse_command_line(parser, reads[i].data(), reads[i].size());
        // Each read is used up completely, even without a line end: the parser keeps the
        // unfinished line itself, and the caller need not hold those bytes and pass them again.
        EXPECT_EQ(r.consumed, reads[i].size()) << "read " << i;
        // Only the read that brings the LF gives a command.
        EXPECT_EQ(r.command.has_value(), i == 2) << "read " << i;
        if (i == 2 && r.command) {
            EXPECT_EQ(r.command->verb, V::rcpt);
            EXPECT_EQ(r.command->argument, "<postmaster>");
        }
    }
}

// The same pipelined transcript, cut at every pair of points, gives the same
// commands as fed in one piece.
TEST(CommandParser, GrindEverySplit)
{
    // Ten lines, among them one with a bare LF, a quoted blank in an address, an unknown verb, an
    // empty line and a QUIT refused for its trailing blank. Refused lines count as commands too.
    const std::string transcript =
        "EHLO client.example\r\nXFORWARD NAME=a ADDR=IPV6:2001:db8::1\r\nMAIL FROM:<a@b> BODY=8BITMIME\r\n"
        "RCPT TO:<c@d>\r\nrcpt to:<\"e f\"@g>\nDATA\r\nVRFY x\r\n\r\nQUIT \r\nQUIT\r\n";
    const auto want = parse_all(transcript);
    ASSERT_EQ(want.size(), 10u);
    for (std::size_t a = 0; a <= transcript.size(); ++a) {
        // The first cut visits every offset; the second starts at the same place and moves on in
        // steps of 7. When both are equal, or a cut lies at either end, a piece is empty and the
        // inner loop skips it.
        for (std::size_t b = a; b <= transcript.size(); b += 7) {
            command_parser_t parser;
            std::vector<command_t> got;
            const std::size_t cuts[] = {0, a, b, transcript.size()};
            for (int k = 0; k < 3; ++k) {
                std::size_t at = cuts[k];
                while (at < cuts[k + 1]) {
                    // The length stops at the next cut, so the parser cannot look at bytes that
                    // would not have arrived yet.
                    auto r = parse_command_line(parser, transcript.data() + at, cuts[k + 1] - at);
                    // Has to be an assertion: if nothing were consumed, at would stay where it is
                    // and the loop would not end.
                    ASSERT_GT(r.consumed, 0u);
                    at += r.consumed;
                    if (r.command)
                        got.push_back(*r.command);
                }
            }
            // Ends the test before the loop below would index past a shorter list.
            ASSERT_EQ(got.size(), want.size()) << "split " << a << "," << b;
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(got[i].verb == want[i].verb && got[i].argument == want[i].argument)
                    << "split " << a << "," << b << " command " << i << ": got " << describe(got[i]) << ", want "
                    << describe(want[i]);
        }
    }
}

TEST(CommandParser, OverlongLineIsSkippedAndFlagged)
{
    // The line is 114 bytes long with its CR LF, against a bound of 64.
    const std::string line = "MAIL FROM:<" + std::string(100, 'a') + ">\r\n";
    auto got = parse_all(line + "NOOP\r\n", 64);
    // The overlong line gives exactly one command, flagged and without verb or argument. Its
    // remaining bytes are skipped up to the LF, so they do not turn up as commands, and NOOP is
    // parsed as usual.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].too_long);
    EXPECT_EQ(got[0].verb, V::unsupported);
    EXPECT_TRUE(got[0].argument.empty());
    EXPECT_EQ(got[1].verb, V::noop);
    EXPECT_FALSE(got[1].too_long);
    // A line exactly at the bound is still a command.
    const std::string fits = "HELO " + std::string(64 - 6, 'h') + "\r\n";  // 64 bytes before the LF
    // "HELO " is 5 bytes, the name 58 and the CR 1, which makes 64. The CR counts although it is
    // not part of the argument, and the LF behind it does not push the line over the bound.
    auto ok = parse_all(fits, 64);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].verb, V::helo);
    EXPECT_FALSE(ok[0].too_long);
}

TEST(ArgumentParsers, MailAndRcpt)
{
    struct row_t {
        const char* name;
        std::string argument;
        std::string address;
        std::vector<std::string> params;
    };
    // Brackets are removed only as a pair, so "<postmaster" keeps its own. A blank inside brackets
    // or quotes does not end the address. Quotes are dropped from it, and a backslash is an escape
    // only between them: <"a\"b"@c> gives a"b@c, while <a\b@c> keeps the backslash. Parameters are
    // passed on exactly as sent, with their case and quotes.
    const std::vector<row_t> rows{
        {"null sender with params", " <> SIZE=100 BODY=8BITMIME", "", {"SIZE=100", "BODY=8BITMIME"}},
        {"empty", "", "", {}},
        {"quoted local part", "<\"j d\">", "j d", {}},
        {"unclosed bracket kept", "<postmaster", "<postmaster", {}},
        {"bare quoted then param", "\"a b\" SIZE=10", "a b", {"SIZE=10"}},
        {"backslash outside quotes kept", "<a\\b@c>", "a\\b@c", {}},
        {"escaped quote inside quotes", "<\"a\\\"b\"@c>", "a\"b@c", {}},
        {"params keep case and quotes", "<a@b> body=8bitmime X=\"y z\"", "a@b", {"body=8bitmime", "X=\"y z\""}},
        {"tabs separate", "<a@b>\tBODY=7BIT", "a@b", {"BODY=7BIT"}},
        {"bracket with blank", "<a b> X", "a b", {"X"}},
    };
    // Both parsers run on every row, since MAIL and RCPT share one argument grammar.
    for (const auto& row : rows) {
        auto m = parse_mail_from(row.argument);
        EXPECT_EQ(m.sender, row.address) << row.name;
        EXPECT_EQ(m.esmtp, row.params) << row.name;
        auto r = parse_rcpt_to(row.argument);
        EXPECT_EQ(r.recipient, row.address) << row.name;
        EXPECT_EQ(r.esmtp, row.params) << row.name;
    }
    // In the first and last of these the ">" comes after an opening quote, so it is quoted text
    // and does not close the address.
    for (const std::string bad : {"<\"j d>", "\"abc", "<a@b\"> X"}) {
        try {
            parse_rcpt_to(bad);
            // Reached only when the parser returns without throwing.
            ADD_FAILURE() << bad << ": no error";
        } catch (const syntax_error_t& e) {
            EXPECT_STREQ(e.what(), "Invalid quoted string") << bad;
        }
    }
}

// Raw control and 8-bit bytes in an address are refused by both parsers,
// also when a quoted pair carries them; parameters are not addresses.
TEST(ArgumentParsers, RawBytesInAddresses)
{
    struct row_t {
        const char* name;
        std::string argument;
        bool refused;
    };
    // The NUL row gives its length, 7 bytes, because a string built from the literal alone would
    // end at the NUL. A backslash in front of ESC does not make it acceptable, but a quoted blank
    // is fine. The last row shows that the check covers the address and not the parameters.
    const std::vector<row_t> rows{
        {"NUL", std::string("<a\0b@c>", 7), true},
        {"CR", "<a\rb@c>", true},
        {"ESC", "<a\x1b[31m@c>", true},
        {"DEL", "<a\x7f@c>", true},
        {"latin-1", "<j\xf6rg@c>", true},
        {"UTF-8", "<j\xc3\xb6rg@c>", true},
        {"quoted pair with ESC", "<\"a\\\x1b\"@c>", true},
        {"quoted blank", "<\"a b\"@c>", false},
        {"printable punctuation", "<a!#$%&'*+/=?^_`{|}~-@c>", false},
        {"8-bit parameter value", "<a@c> X=\xf6", false},
    };
    for (const auto& row : rows) {
        for (const bool mail : {true, false}) {
            // Set in the handler, so that a row which should be refused but is accepted fails
            // below instead of passing unnoticed.
            bool refused = false;
            try {
                if (mail)
                    parse_mail_from(row.argument);
                else
                    parse_rcpt_to(row.argument);
            } catch (const syntax_error_t& e) {
                refused = true;
                EXPECT_STREQ(e.what(), "Invalid character in address") << row.name;
            }
            EXPECT_EQ(refused, row.refused)
                << row.name << (mail ? " (MAIL)" : " (RCPT)") << ": got " << (refused ? "refused" : "accepted");
        }
    }
}

TEST(ArgumentParsers, Xforward)
{
    using boost::asio::ip::make_address;
    // What is known before the command arrives. A row that leaves out an attribute expects the
    // value from here to remain.
    connect_t base;
    base.proto = "SMTP";
    base.helo = "kept";

    struct row_t {
        const char* name;
        std::string argument;
        std::string error;  // empty: success
        connect_t want;
    };
    auto facts = [&](auto&& edit) {
        connect_t c = base;
        // A successful command sets the flag even when its argument is empty and no other fact
        // changes.
        c.xforwarded = true;
        edit(c);
        return c;
    };
    // Attribute names and the IPV6: prefix match in either case, but errors repeat the name as
    // sent. [UNAVAILABLE] clears a value, so the helo set in base goes away. A port may have one
    // sign and leading zeros; its size is judged by value, and a minus wraps in 16 bits, so -1
    // gives 65535. "NAME=" is a syntax error, while "=x" is an option with an empty name.
    const std::vector<row_t> rows{
        {"all attributes", "NAME=relay1 ADDR=192.0.2.1 PORT=25 PROTO=ESMTP HELO=relay1 SOURCE=REMOTE", "",
         facts([&](connect_t& c) {
             c.name = "relay1";
             c.address = make_address("192.0.2.1");
             c.port = 25;
             c.proto = "ESMTP";
             c.helo = "relay1";
         })},
        {"ipv6 lower-case name", "addr=IPV6:2001:db8::1", "",
         facts([&](connect_t& c) { c.address = make_address("2001:db8::1"); })},
        {"ipv6 with scope", "ADDR=ipv6:fe80::1%1", "",
         facts([&](connect_t& c) { c.address = make_address("fe80::1%1"); })},
        {"ipv6 without prefix", "ADDR=2001:db8::1", "Invalid parameter value: ADDR", {}},
        {"addr host name", "ADDR=example.org", "Invalid parameter value: ADDR", {}},
        {"unavailable", "NAME=[UNAVAILABLE] HELO=[unavailable] ADDR=[Unavailable] PORT=[UNAVAILABLE]", "",
         facts([&](connect_t& c) { c.helo.reset(); })},
        {"xtext", "NAME=a+20b IDENT=x+2Bx", "", facts([&](connect_t& c) {
             c.name = "a b";
             c.ident = "x+x";
         })},
        {"xtext short", "NAME=a+2", "Invalid parameter value: NAME", {}},
        {"xtext not hex", "NAME=a+zz", "Invalid parameter value: NAME", {}},
        {"xtext quoted blank", "NAME=\"a b\"", "Invalid parameter value: NAME", {}},
        {"xtext 8-bit", "NAME=\xc3\xa9", "Invalid parameter value: NAME", {}},
        {"port too big", "PORT=65536", "Invalid parameter value: PORT", {}},
        {"port text", "PORT=abc", "Invalid parameter value: PORT", {}},
        {"port plus", "PORT=+25", "", facts([&](connect_t& c) { c.port = 25; })},
        {"port minus wraps", "PORT=-1", "", facts([&](connect_t& c) { c.port = 65535; })},
        {"port minus zero", "PORT=-0", "", facts([&](connect_t& c) { c.port = 0; })},
        {"port leading zeros", "PORT=0000000000000025", "", facts([&](connect_t& c) { c.port = 25; })},
        {"port zeros then too big", "PORT=0000065536", "Invalid parameter value: PORT", {}},
        {"port many digits", "PORT=34464654293446465429", "Invalid parameter value: PORT", {}},
        {"port sign only", "PORT=-", "Invalid parameter value: PORT", {}},
        {"port two signs", "PORT=+-1", "Invalid parameter value: PORT", {}},
        {"later overrides", "PORT=1 PORT=2", "", facts([&](connect_t& c) { c.port = 2; })},
        {"unknown", "FOO=1", "Unsupported option: FOO", {}},
        {"name kept as sent", "fOo=1", "Unsupported option: fOo", {}},
        {"no equals", "NAME", "Invalid syntax", {}},
        {"nothing after equals", "NAME=", "Invalid syntax", {}},
        {"empty name", "=x", "Unsupported option: ", {}},
        {"empty argument", "", "", facts([](connect_t&) {})},
        {"one bad token spoils all", "NAME=ok PORT=x", "Invalid parameter value: PORT", {}},
    };
    for (const auto& row : rows) {
        try {
            // One failing attribute makes the call throw, so nothing of the attributes before it
            // is returned.
            auto got = parse_xforward(base, row.argument);
            if (!row.error.empty()) {
                ADD_FAILURE() << row.name << ": got success, want " << row.error;
                // Rows that expect an error have an empty want, so there is nothing to compare.
                continue;
            }
            EXPECT_TRUE(got == row.want) << row.name;
        } catch (const syntax_error_t& e) {
            // A row that expects success has an empty error text, so an unexpected exception fails
            // here too.
            EXPECT_EQ(e.what(), row.error) << row.name;
        }
    }
}

TEST(TraceEscaping, Bytes)
{
    struct row_t {
        const char* name;
        std::string input;
        std::string want;
    };
    // An LF is written as \n and then also as a real line break, so escaped text keeps the layout
    // of its lines. Bytes without a short form become \x and two upper-case hex digits. A
    // backslash is doubled, which keeps a sent "\r" apart from an escaped CR. The NUL row gives
    // its length for the same reason as in the address test.
    const std::vector<row_t> rows{
        {"controls", std::string("A\t\r\n\x7f"), "A\\t\\r\\n\n\\x7F"},
        {"backslash", "a\\b", "a\\\\b"},
        {"nul and 8-bit", std::string("\0\xff", 2), "\\x00\\xFF"},
        {"printable", "MAIL FROM:<a@b>", "MAIL FROM:<a@b>"},
    };
    for (const auto& row : rows) {
        std::ostringstream out;
        out << escaped_t(row.input);
        EXPECT_EQ(out.str(), row.want) << row.name;
    }
}

}  // namespace
}  // namespace ks::smtp::server
