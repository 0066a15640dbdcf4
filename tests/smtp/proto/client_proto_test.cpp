// The outbound client's protocol model: reply codes, the reply parser (table
// and grind), EHLO extensions, the wire text of XFORWARD, AUTH PLAIN and the
// dot-stuffed message body, and reply rendering.
#include "smtp/client/client_limits.hpp"
#include "smtp/proto/commands.hpp"
#include "smtp/proto/extensions.hpp"
#include "smtp/proto/replies.hpp"
#include "smtp/proto/reply_code.hpp"
#include "smtp/proto/reply_parser.hpp"

#include "foundation/buffer_reader.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ks::smtp::proto {
namespace {

// Writes a reply as "250 [a|b]", so one string comparison covers the code, the number of lines and
// their text. A reply whose only line is empty shows as "250 []".
std::string describe(const raw_reply_t& r)
{
    std::string out = std::string(r.code.c_str()) + " [";
    for (std::size_t i = 0; i < r.lines.size(); ++i)
        out += (i ? "|" : "") + r.lines[i];
    return out + "]";
}

// Every event of feeding the whole text in one go: "reply ...", "error ...",
// then "more <n>" with the bytes left unconsumed.
std::vector<std::string> events_of(reply_parser_t& parser, const std::string& text, std::size_t& used)
{
    std::vector<std::string> events;
    for (;;) {
        // used is the offset of the first byte not yet consumed, and the parser is shown the rest
        // from there. It is moved on before the outcome is looked at, so bytes taken ahead of an
        // error count too.
        auto r = parser.parse(boost::string_view(text).substr(used));
        used += r.consumed;
        if (auto* reply = std::get_if<raw_reply_t>(&r.outcome)) {
            events.push_back("reply " + describe(*reply));
            // The text may hold several replies, so parsing goes on behind this one.
            continue;
        }
        if (auto* error = std::get_if<std::exception_ptr>(&r.outcome)) {
            events.push_back("error " + zx::util::exception_text(*error));
            return events;
        }
        // Neither a reply nor an error means that the parser needs more input. No event is added;
        // the caller works out what is left from used.
        return events;
    }
}

TEST(ReplyCode, FromTextAndNumber)
{
    struct row_t {
        const char* name;
        std::string text;
        bool valid;
    };
    const std::vector<row_t> rows{
        {"ok", "250", true},
        {"lowest", "200", true},
        {"highest", "599", true},
        {"first digit 1", "199", false},
        {"first digit 6", "600", false},
        {"letter", "2x0", false},
        {"short", "25", false},
        {"long", "2500", false},
        {"blank", "25 ", false},
    };
    for (const auto& row : rows) {
        // Holds either the code's text or the exception's message, so valid and invalid rows go
        // through the same comparison. A row that wrongly succeeds or wrongly throws shows what it
        // gave instead.
        std::string got;
        try {
            got = std::string(reply_code_t(boost::string_view(row.text)).str());
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        const std::string want = row.valid ? row.text : "invalid SMTP return code";
        EXPECT_EQ(got, want) << row.name;
    }
    EXPECT_EQ(reply_code_t(354).value(), 354);
    EXPECT_EQ(reply_code_t(421).str(), "421");
    EXPECT_THROW(reply_code_t(199), std::runtime_error);
    EXPECT_THROW(reply_code_t(600), std::runtime_error);
    // Codes of 4xx and 5xx count as failures. 354, which asks the client to go on with the
    // message, does not.
    EXPECT_TRUE(reply_code_t(421).is_failure());
    EXPECT_TRUE(reply_code_t(550).is_failure());
    EXPECT_FALSE(reply_code_t(354).is_failure());
    EXPECT_FALSE(reply_code_t(250).is_failure());
    EXPECT_EQ(reply_code_t(250), reply_code_t(boost::string_view("250")));
    EXPECT_NE(reply_code_t(250), reply_code_t(251));
}

TEST(ReplyCode, ErrorCategory)
{
    const auto ec = reply_code_t(550).make_error_code();
    EXPECT_EQ(std::string(ec.category().name()), "SMTP");
    EXPECT_EQ(ec.value(), 550);
    EXPECT_EQ(ec.message(), "550");
    EXPECT_TRUE(ec.failed());
    // Compares addresses: the error code has to refer to the one category object that
    // error_category() returns, not to an equal copy.
    EXPECT_EQ(&ec.category(), &reply_code_t::error_category());
}

TEST(ReplyParser, Table)
{
    struct row_t {
        const char* name;
        std::string input;
        std::vector<std::string> want;  // events; "left N" for unconsumed bytes at the end
    };
    // Text is consumed only together with its line end, while a complete code and separator are
    // consumed at once. So "250 o" leaves 1 byte, the "o", and "25" leaves 2, since a code is
    // taken only when all three digits are there. A CR ends a line only if an LF follows;
    // elsewhere it is part of the text.
    const std::vector<row_t> rows{
        {"multiline", "250-a\r\n250 b\r\n", {"reply 250 [a|b]", "left 0"}},
        {"bare lf", "250 ok\n", {"reply 250 [ok]", "left 0"}},
        {"cr inside text stays", "250 a\rb\r\n", {"reply 250 [a\rb]", "left 0"}},
        {"empty text", "250 \r\n", {"reply 250 []", "left 0"}},
        {"two replies", "220 hi\r\n250 ok\r\n", {"reply 220 [hi]", "reply 250 [ok]", "left 0"}},
        {"inconsistent codes",
         "250-a\r\n251 b\r\n",
         {"error SMTP reply parser error: inconsistent reply codes in multiline response"}},
        {"code then line end", "250\r\n", {"error SMTP reply parser error: unknown symbol after the reply code"}},
        {"bad separator", "250/x\r\n", {"error SMTP reply parser error: unknown symbol after the reply code"}},
        {"bad code", "199 x\r\n", {"error invalid SMTP return code"}},
        {"bad code after reply", "250 ok\r\n2x0 no\r\n", {"reply 250 [ok]", "error invalid SMTP return code"}},
        {"partial code kept", "25", {"left 2"}},
        {"partial text kept", "250 o", {"left 1"}},
        {"reply then partial", "250 ok\r\n35", {"reply 250 [ok]", "left 2"}},
        {"line too long", "250 " + std::string(5000, 'x'), {"error SMTP reply parser error: reply line too long"}},
    };
    for (const auto& row : rows) {
        reply_parser_t parser;
        std::size_t used = 0;
        auto got = events_of(parser, row.input, used);
        // rfind with position 0 tests for a prefix. The count of left bytes is added only when
        // parsing did not end in an error, and the check for an empty list comes first because
        // back() needs an element.
        if (got.empty() || got.back().rfind("error", 0) != 0)
            got.push_back("left " + std::to_string(row.input.size() - used));
        EXPECT_EQ(got, row.want) << row.name;
    }
}

TEST(ReplyParser, ErrorCountsBytesBeforeTheOffendingElement)
{
    reply_parser_t parser;
    const std::string text = "250-a\r\n251 b\r\n";
    auto r = parser.parse(text);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(r.outcome));
    // The second line's code is read before it is found not to match, yet its bytes are not
    // counted: consumed stops at the end of the first line.
    EXPECT_EQ(r.consumed, 7u);  // "250-a\r\n"
    EXPECT_EQ(parser.phase(), reply_parser_t::phase_t::failed);
}

TEST(ReplyParser, TooManyLines)
{
    // Four lines go over the bound of 3 given here. The list compared below holds the error alone,
    // so the lines read before it must not come out as a shortened reply.
    reply_parser_t parser(100, 3);
    std::size_t used = 0;
    auto got = events_of(parser, "250-a\r\n250-b\r\n250-c\r\n250 d\r\n", used);
    EXPECT_EQ(got, std::vector<std::string>{"error SMTP reply parser error: too many lines in multiline response"});
}

// The same transcript split at every point (and fed byte by byte) gives the
// same replies, and the consumed counts add up to the whole text.
TEST(ReplyParser, Grind)
{
    // Holds five replies: 220 with two lines, 250 with four, then 354, 250 and 221. One line ends
    // in a bare LF, so the cuts fall into codes, texts, both kinds of line end and the gap between
    // CR and LF.
    const std::string text = "220-mx.test ESMTP\r\n220 ready\r\n250-mx.test\r\n250-PIPELINING\n250-AUTH PLAIN\r\n"
                             "250 STARTTLS\r\n354 go ahead\r\n250 2.0.0 Ok: queued as 1\r\n221 Bye\r\n";
    reply_parser_t whole;
    std::size_t used = 0;
    const auto want = events_of(whole, text, used);
    // The uncut run is the yardstick for all the split runs. These two checks stop the test if the
    // yardstick itself is incomplete, as the comparisons would then prove nothing.
    ASSERT_EQ(used, text.size());
    ASSERT_EQ(want.size(), 5u);

    // Acts as a connection's read loop: add the new piece to the pending bytes, parse until no
    // further reply comes out, then drop what was consumed. With a cut at 2 the first round sees
    // "22" and consumes nothing; the second sees the whole text from its start.
    auto feed = [&](const std::vector<std::size_t>& cuts) {
        reply_parser_t parser;
        std::string pending;
        std::vector<std::string> got;
        std::size_t total = 0;
        std::size_t from = 0;
        // There is one more piece than there are cuts; the last one runs to the end of the text.
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
            pending += text.substr(from, to - from);
            from = to;
            std::size_t at = 0;
            for (;;) {
                auto r = parser.parse(boost::string_view(pending).substr(at));
                at += r.consumed;
                total += r.consumed;
                if (auto* reply = std::get_if<raw_reply_t>(&r.outcome)) {
                    got.push_back("reply " + describe(*reply));
                    continue;
                }
                if (std::holds_alternative<std::exception_ptr>(r.outcome))
                    got.push_back("error");
                break;
            }
            // Unconsumed bytes must stay in front of the next piece, because the parser expects to
            // see them again with more behind them. Clearing pending here would lose half of a
            // split code or line.
            pending.erase(0, at);
        }
        // Checks that no byte is counted twice or left over, whatever the cuts.
        EXPECT_EQ(total, text.size());
        return got;
    };
    // Starts at 1 and stops before the size, so neither of the two pieces is empty.
    for (std::size_t cut = 1; cut < text.size(); ++cut)
        EXPECT_EQ(feed({cut}), want) << "split at " << cut;
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i)
        every.push_back(i);
    EXPECT_EQ(feed(every), want) << "byte by byte";
}

TEST(Extensions, Parse)
{
    // Turns each parsed extension into a word, with its attribute or mechanism bits behind it
    // where it has them. The pointer form of boost::get gives null when the variant holds another
    // type, so the branches can be tried in turn. A bitset prints its highest bit first: "auth
    // 100" means that only bit 2 is set.
    auto kinds = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& e : ext::parse_extensions(lines)) {
            if (boost::get<ext::pipelining_t>(&e))
                out.push_back("pipelining");
            else if (boost::get<ext::starttls_t>(&e))
                out.push_back("starttls");
            else if (auto* x = boost::get<ext::xforward_t>(&e))
                out.push_back("xforward " + x->attrs.to_string());
            else if (auto* a = boost::get<ext::auth_t>(&e))
                out.push_back("auth " + a->mechanisms.to_string());
        }
        return out;
    };
    struct row_t {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> want;
    };
    // Lines with other keywords, such as "mx.test" or "SIZE 1000", give no entry at all. A
    // recognised keyword with unknown words still gives one, with no bit set for them: LOGIN adds
    // nothing to "auth 100", and FOO adds nothing to "xforward 0000011". Keywords match in either
    // case.
    const std::vector<row_t> rows{
        {"the usual set",
         {"mx.test", "PIPELINING", "starttls", "XFORWARD NAME ADDR PROTO HELO IDENT SOURCE PORT", "AUTH LOGIN PLAIN",
          "SIZE 1000"},
         {"pipelining", "starttls", "xforward 1111111", "auth 100"}},
        {"pipelining with a blank is not pipelining", {"PIPELINING "}, {}},
        {"auth=plain is an unknown token", {"AUTH=PLAIN LOGIN"}, {"auth 000"}},
        {"tab joins auth mechanisms", {"AUTH GSSAPI\tPLAIN"}, {"auth 000"}},
        {"auth lower case", {"auth gssapi digest-md5"}, {"auth 011"}},
        {"tab separates xforward attributes", {"XFORWARD NAME\tADDR  FOO"}, {"xforward 0000011"}},
        {"repeats are kept", {"PIPELINING", "pipelining"}, {"pipelining", "pipelining"}},
        {"greeting line examined", {"STARTTLS"}, {"starttls"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kinds(row.lines), row.want) << row.name;

    // The constructors take a whole EHLO line and throw when its keyword belongs to another
    // extension.
    EXPECT_THROW(ext::xforward_t("AUTH PLAIN"), std::runtime_error);
    EXPECT_THROW(ext::auth_t("XFORWARD NAME"), std::runtime_error);
    // The line is rebuilt from the mechanism set, which does not remember the order of the input,
    // so GSSAPI comes out before PLAIN although it was given after it.
    ext::auth_t auth("AUTH PLAIN GSSAPI");
    std::string line;
    for (auto p : auth.line_pieces())
        line += std::string(p);
    EXPECT_EQ(line, "AUTH GSSAPI PLAIN");
}

// Drives a command as the sender would: fetch pieces until a step says it is complete, then add
// the final line end. Commands therefore leave out their last CR LF. If completes is given, it
// gets one flag per step, so its size is the number of steps.
std::string render_all(cmd::basic_cmd_t& command, std::vector<bool>* completes = nullptr)
{
    std::string wire;
    for (;;) {
        auto step = command.next_pieces();
        for (auto p : step.pieces)
            wire.append(p.data(), p.size());
        if (completes)
            completes->push_back(step.complete);
        if (step.complete)
            return wire + "\r\n";  // what the sender appends
    }
}

TEST(Commands, SimpleCommands)
{
    std::string host = "relay.test";
    // The path already has its angle brackets; the commands add none.
    std::string path = "<a@b.test>";
    // render_all takes a non-const reference, which cannot bind to a temporary. Dereferencing the
    // unique_ptr gives an lvalue, and the command lives until the end of the full expression.
    EXPECT_EQ(render_all(*std::make_unique<cmd::ehlo_t>(host)), "EHLO relay.test\r\n");
    EXPECT_EQ(render_all(*std::make_unique<cmd::helo_t>(host)), "HELO relay.test\r\n");
    EXPECT_EQ(render_all(*std::make_unique<cmd::mail_from_t>(path)), "MAIL FROM:<a@b.test>\r\n");
    EXPECT_EQ(render_all(*std::make_unique<cmd::rcpt_to_t>(path)), "RCPT TO:<a@b.test>\r\n");
    EXPECT_EQ(render_all(*std::make_unique<cmd::starttls_t>()), "STARTTLS\r\n");
    EXPECT_EQ(render_all(*std::make_unique<cmd::data_t>()), "DATA\r\n");
    EXPECT_EQ(render_all(*std::make_unique<cmd::quit_t>()), "QUIT\r\n");
}

TEST(Commands, Xforward)
{
    using x = ext::xforward_t;
    // Builds the set of attributes that the server announced. A set has no order, so the order on
    // the wire is the command's own.
    auto bits = [](std::initializer_list<int> on) {
        std::bitset<7> b;
        for (int i : on)
            b.set(static_cast<std::size_t>(i));
        return b;
    };
    connect_t v4;
    v4.address = boost::asio::ip::make_address("192.0.2.1");
    connect_t full;
    full.name = "client.test";
    full.address = boost::asio::ip::make_address("2001:db8::1");
    full.port = 2525;
    full.proto = "ESMTP";
    // A blank, "=" and "+" cannot stand in xtext as they are. Each becomes "+" and two upper-case
    // hex digits, which gives a+20b+3Dc+2Bd.
    full.helo = "a b=c+d";
    // Known but empty, which is not the same as unknown: this is sent as "IDENT=", while the unset
    // source is sent as "SOURCE=[UNAVAILABLE]".
    full.ident = "";
    connect_t scoped;
    // Asio may write a link-local scope as an interface name. An index as high as 999 is unlikely
    // to belong to an interface, so the text keeps the number.
    scoped.address = boost::asio::ip::make_address("fe80::1%999");
    struct row_t {
        const char* name;
        std::bitset<7> attrs;
        connect_t facts;
        std::string want;
    };
    const std::vector<row_t> rows{
        {"name missing, ipv4", bits({x::NAME, x::ADDR}), v4, "XFORWARD NAME=[UNAVAILABLE] ADDR=192.0.2.1\r\n"},
        {"all attributes", bits({x::NAME, x::ADDR, x::PORT, x::PROTO, x::HELO, x::IDENT, x::SOURCE}), full,
         "XFORWARD NAME=client.test ADDR=IPV6:2001:db8::1 PORT=2525 PROTO=ESMTP HELO=a+20b+3Dc+2Bd IDENT= "
         "SOURCE=[UNAVAILABLE]\r\n"},
        {"nothing known", bits({x::PORT, x::HELO}), connect_t{}, "XFORWARD PORT=[UNAVAILABLE] HELO=[UNAVAILABLE]\r\n"},
        {"scope id", bits({x::ADDR}), scoped, "XFORWARD ADDR=IPV6:fe80::1%999\r\n"},
    };
    for (const auto& row : rows) {
        cmd::xforward_t command(row.attrs, row.facts);
        EXPECT_EQ(render_all(command), row.want) << row.name;
    }
    // Eight-bit and control bytes are escaped as well: 0xE9 becomes +E9 and 0x01 becomes +01. The
    // escape in the literal ends before "l", which is no hex digit.
    EXPECT_EQ(cmd::to_xtext("h\xe9llo\x01"), "h+E9llo+01");
}

TEST(Commands, AuthPlain)
{
    struct row_t {
        const char* name;
        std::string user;
        std::string password;
        std::string want;
    };
    // The response is the Base64 form of NUL, user, NUL, password. For the empty password that is
    // 5 bytes, NUL a @ b NUL, so it takes 8 characters with one "=" of padding. The second NUL
    // must be there even when nothing follows it.
    const std::vector<row_t> rows{
        {"rfc 4616 example", "tim", "tanstaaftanstaaf", "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n"},
        {"empty password", "a@b", "", "AUTH PLAIN AGFAYgA=\r\n"},
        {"eight-bit password", "u", "p\xc3\xa4", "AUTH PLAIN AHUAcMOk\r\n"},
    };
    for (const auto& row : rows) {
        cmd::auth_t command(row.user, row.password);
        EXPECT_EQ(render_all(command), row.want) << row.name;
    }
    // Longer than one Base64 line of 76 characters: still one line.
    cmd::auth_t longer(std::string(40, 'u') + "@example.test", std::string(30, 'p'));
    // The user name has 53 bytes and the password 30; with two NULs that makes 85, or 116 Base64
    // characters.
    EXPECT_GT(longer.response.size(), 76u);
    // A line break inside the response would end the command early.
    EXPECT_EQ(longer.response.find_first_of("\r\n"), std::string::npos);
}

// Yields the text in the chunk sizes given, then the rest.
struct chunk_reader_t : ks::util::basic_reader_t<char> {
    std::string text;
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    std::size_t call = 0;
    chunk_reader_t(std::string t, std::vector<std::size_t> s) : text(std::move(t)), sizes(std::move(s)) {}
    std::size_t read(char* out, std::size_t n) override
    {
        // Once the listed sizes are used up, a call gets as much as it asks for.
        std::size_t want = call < sizes.size() ? sizes[call] : n;
        ++call;
        // Bounded by the planned size, the room in out and the text that is left, so the copy
        // stays inside both buffers. At the end of the text the count is 0, which tells the caller
        // that there is no more.
        const auto count = std::min({want, n, text.size() - at});
        std::memcpy(out, text.data() + at, count);
        at += count;
        return count;
    }
};

TEST(Commands, MessageBody)
{
    struct row_t {
        const char* name;
        std::string body;
        std::vector<std::size_t> chunks;
        std::string want;
    };
    // A line starts at the beginning of the body and after any LF, also when that LF was the last
    // byte of the chunk before: "ab\n" followed by ".c" gives "ab\n..c". A body that does not end
    // in CR LF gets one before the closing dot. A bare LF or CR does not count as that end, and an
    // empty body needs none.
    const std::vector<row_t> rows{
        {"dot after lf doubled", "a\n.b", {}, "a\n..b\r\n.\r\n"},
        {"leading dot doubled", ".x\r\n", {}, "..x\r\n.\r\n"},
        {"dot line", "a\r\n.\r\nb\r\n", {}, "a\r\n..\r\nb\r\n.\r\n"},
        {"dot starting the second chunk", "ab\n.c", {3}, "ab\n..c\r\n.\r\n"},
        {"lf at chunk end, other byte next", "ab\nc", {3}, "ab\nc\r\n.\r\n"},
        {"dot mid chunk not at line start", "a.b", {1}, "a.b\r\n.\r\n"},
        {"dots inside lines and after line ends", "a.b\n.c.d\n.\n.", {}, "a.b\n..c.d\n..\n..\r\n.\r\n"},
        {"empty", "", {}, ".\r\n"},
        {"two dots", "..\n..", {}, "...\n...\r\n.\r\n"},
        {"bare lf at the end is no line end", "a\n", {}, "a\n\r\n.\r\n"},
        {"cr lf split over chunks", "ab\r\n", {3}, "ab\r\n.\r\n"},
        {"lf alone in the last chunk", "ab\n", {2}, "ab\n\r\n.\r\n"},
        {"cr at the end only", "ab\r", {}, "ab\r\r\n.\r\n"},
    };
    for (const auto& row : rows) {
        cmd::message_body_t body(std::make_unique<chunk_reader_t>(row.body, row.chunks));
        EXPECT_EQ(render_all(body), row.want) << row.name;
        // Bytes in memory are sent where they lie, with the same result.
        cmd::message_body_t in_place(std::make_unique<ks::util::raw_buffer_reader_t>(row.body.data(), row.body.size()));
        // Without this, a reader that was not recognised as memory would go through the copying
        // path again, and the next check would pass without testing the other one.
        ASSERT_NE(in_place.in_place, nullptr) << row.name;
        EXPECT_EQ(render_all(in_place), row.want) << row.name << " (in place)";
    }
}

TEST(Commands, MessageBodySteps)
{
    struct row_t {
        const char* name;
        std::size_t size;
        std::vector<bool> want;
    };
    // A body of exactly one chunk completes in a single step, so the end has to be noticed along
    // with the last data rather than by an extra empty step. One more byte takes a second step.
    const std::vector<row_t> rows{
        {"empty", 0, {true}},
        {"exactly one chunk", client::body_chunk_size, {true}},
        {"one byte more", client::body_chunk_size + 1, {false, true}},
        {"three chunks", 2 * client::body_chunk_size + 1, {false, false, true}},
    };
    for (const auto& row : rows) {
        // With no sizes listed, the reader fills each request as far as the text allows, so the
        // steps depend on the command's chunk size alone.
        cmd::message_body_t body(
            std::make_unique<chunk_reader_t>(std::string(row.size, 'x'), std::vector<std::size_t>{}));
        std::vector<bool> completes;
        const auto wire = render_all(body, &completes);
        EXPECT_EQ(completes, row.want) << row.name;
        EXPECT_EQ(wire, row.size == 0 ? ".\r\n" : std::string(row.size, 'x') + "\r\n.\r\n") << row.name;
    }
}

// In place, a step covers up to in_place_body_step bytes and ends early
// after in_place_max_dots stuffed dots, before the next dot; the wire text is
// the same wherever the steps end.
TEST(Commands, MessageBodyInPlaceSteps)
{
    const std::size_t step = client::in_place_body_step;
    const std::size_t max_dots = client::in_place_max_dots;
    // The first step stops after max_dots of these lines and the second takes the other two. The
    // expected two steps also need the text to be short enough that the byte limit is not reached
    // first.
    std::string dotted;  // max_dots + 2 lines that start with a dot
    std::string dotted_want;
    for (std::size_t i = 0; i < max_dots + 2; ++i) {
        dotted += ".l\r\n";
        dotted_want += "..l\r\n";
    }
    struct row_t {
        const char* name;
        std::string body;
        std::string want;  // without the dot line
        std::size_t steps;
    };
    // The first body is step + 2 bytes long, so its CR LF falls into a second step. The next is
    // exactly step bytes and completes in one, so the closing dot needs no step of its own. The
    // third fills two steps, and its missing line end is added in the second.
    const std::vector<row_t> rows{
        {"one step", std::string(step, 'x') + "\r\n", std::string(step, 'x') + "\r\n", 2},
        {"exactly one step", std::string(step - 2, 'x') + "\r\n", std::string(step - 2, 'x') + "\r\n", 1},
        {"two steps", std::string(2 * step, 'x'), std::string(2 * step, 'x') + "\r\n", 2},
        {"dots end a step early", dotted, dotted_want, 2},
        {"dots after a plain line", "a\r\n" + dotted, "a\r\n" + dotted_want, 2},
    };
    for (const auto& row : rows) {
        cmd::message_body_t body(std::make_unique<ks::util::raw_buffer_reader_t>(row.body.data(), row.body.size()));
        std::vector<bool> completes;
        EXPECT_EQ(render_all(body, &completes), row.want + ".\r\n") << row.name;
        EXPECT_EQ(completes.size(), row.steps) << row.name;
    }
}

TEST(Replies, Render)
{
    auto pieces_of = [](raw_reply_t raw) {
        std::vector<std::string> out;
        const reply::ehlo_t reply(std::move(raw));
        // The pieces are a member of the temporary that render() returns, and the loop keeps that
        // temporary alive. They are copied into strings because they may point into reply, which
        // is gone when the lambda returns.
        for (auto p : reply.render().pieces)
            out.emplace_back(p);
        return out;
    };
    // Lines before the last have "-" behind the code and carry their own CR LF. The last has a
    // blank and no line end, as with the commands.
    EXPECT_EQ(pieces_of({reply_code_t(250), {"a", "b"}}),
              (std::vector<std::string>{"250", "-", "a", "\r\n", "250", " ", "b"}));
    EXPECT_EQ(pieces_of({reply_code_t(220), {"hi"}}), (std::vector<std::string>{"220", " ", "hi"}));
}

}  // namespace
}  // namespace ks::smtp::proto
