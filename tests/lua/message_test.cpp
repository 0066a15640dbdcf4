// The message object, its parts, headers and bodies, over the fixture corpus.
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/header_section.hpp"
#include "foundation/memory/buffer.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/header_value.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"

#include <gmime/gmime.h>
#include "tests/lua/message_env.hpp"
#include "tests/fixtures/header_heavy.hpp"

namespace {

using ks::lua::test::eval;
using ks::lua::test::message_env_t;

// One check against a loaded message: code is a Lua chunk that returns one value, and want is that
// value as text. Both are C strings, so a NUL byte cannot stand in them directly; rows that need
// one write it as a Lua escape and compare inside the script.
struct row_t {
    const char* name;
    const char* code;
    const char* want;
};

// Holds one script environment per test and the two table runners used below. Loading a message
// replaces the global m, so what a script stored in the old message object is gone after the next
// load.
class MessageTest : public ::testing::Test {
protected:
    // Loads the fixture once and runs the rows in order against the same message object. A row can
    // therefore see what an earlier one cached or wrote, and moving rows may change results.
    void check(const char* fixture, std::initializer_list<row_t> rows)
    {
        env.load(fixture);
        for (const auto& r : rows)
            EXPECT_EQ(eval(env.L, r.code), r.want) << fixture << ": " << r.name;
    }
    // Each row parses and its leaves hold "zebra", or its parse fails with the row's error.
    struct parse_row_t {
        const char* name;
        std::string bytes;
        std::string error;  // empty: parsed
    };
    // Taking the array by reference lets the compiler work out its length. A row may end in two
    // ways, and each is checked against the same field: a parse that succeeds needs an empty
    // error, and a parse that throws needs exactly the text given, so an unexpected exception
    // fails the row as well.
    template <std::size_t n>
    void check_parse(const parse_row_t (&rows)[n])
    {
        for (const auto& row : rows) {
            try {
                env.load_bytes(row.bytes);
                EXPECT_EQ(row.error, "") << row.name << ": parsed";
                // A chunk that finds no leaf ends without a return, and eval then yields the text
                // of nil, which is not "found".
                EXPECT_EQ(eval(env.L, "for p in m.leaf_parts() do if p.search('zebra') then return 'found' end end"),
                          "found")
                    << row.name;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), row.error) << row.name;
            }
        }
    }
    message_env_t env;
};

TEST_F(MessageTest, SinglePartFields)
{
    // The row on caching compares rawget, which bypasses the getter, with a normal read. Lua
    // evaluates rawget first, so the row passes because the first row has already read the subject
    // and left it in the table. The next row sets the field to nil and gets the value again, which
    // shows that clearing drops the cached text and not the field.
    check(
        "plain.eml",
        {
            {"subject decoded", "return m.subject", "Invoice for you: http://example.com/pay"},
            {"from group first", "return #m.from .. ' ' .. m.from[1] .. ' ' .. m.from[2] .. ' ' .. m.from[3]",
             "3 alice@example.org bob@example.org carol@example.net"},
            {"to text", "return tostring(m.to)", "\"Dave D.\" <dave@example.com>"},
            {"to concat", "return m.to .. ''", "\"Dave D.\" <dave@example.com>"},
            {"address search",
             "return tostring(m.from.search('.*@EXAMPLE\\\\.net')) .. tostring(m.from.all_match('.*@example\\\\.org'))",
             "truefalse"},
            {"date", "return m.date", "Mon, 21 Dec 2026 10:00:00 +0000"},
            {"message id", "return m.message_id", "plain.1@example.org"},
            {"user agent", "return m.user_agent", "Fixture/1.0"},
            {"subject cached", "return rawequal(rawget(m, 'subject'), m.subject)", "true"},
            {"recomputed after clearing", "m.subject = nil return m.subject",
             "Invoice for you: http://example.com/pay"},
            {"non-string key", "return tostring(m[1])", "nil"},
            {"no children", "return #m.part", "0"},
            {"leaf body decoded", "return m.body.decoded",
             "Hello Dave,\r\nplease see http://example.com/invoice for details.\r\n"},
            {"is_text", "return m.is_text()", "true"},
            {"parts yields the root only", "local s = '' for p, path in m.parts() do s = s .. path end return s", "/"},
            {"content type text", "return tostring(m.content_type)",
             "text/plain; charset=\"utf-8\"; format=\"flowed\""},
            {"content type params",
             "local p = m.content_type.param return #p .. p[1].name .. p[1].value .. p[2].name .. p[2].value",
             "2charsetutf-8formatflowed"},
            {"header value by name", "return rawequal(m.header.value('subject'), m.header.value('SUBJECT'))", "true"},
            {"value object tostring", "return tostring(m.header.value('Subject'))",
             "Invoice for you: http://example.com/pay"},
            {"value object raw keeps encoded words",
             "return m.header.value('Subject').raw:match('=%?UTF%-8%?B%?') ~= nil", "true"},
            {"missing field", "return tostring(m.header.value('X-None'))", "nil"},
            {"header value needs text", "return (pcall(m.header.value, {}))", "false"},
            {"header search whole text", "return m.header.search('subject: .*/PAY')", "true"},
            {"header search piece", "return m.header.search('invoice')", "false"},
            {"value views are read-only", "return (pcall(function() m.header.value('Subject').x = 1 end))", "false"},
            {"raw", "return m.raw:sub(1, 12)", "Return-Path:"},
        });
}

TEST_F(MessageTest, MixedPartsPathsAndNames)
{
    // The root has the path "/" and its children "/1/" to "/5/", so the joined paths begin with
    // two slashes. part_at skips empty pieces and takes "+1" as 1, while a negative, zero, mixed,
    // overlong or absent index gives nil. Unnamed parts pass name_not but fail name, even with
    // "*". An explicit nil filter is an error though leaving the argument out is not, so the
    // argument count matters and not just its value.
    check("mixed_attachment.eml",
          {
              {"children", "return #m.part", "5"},
              {"paths in order", "local s = '' for p, path in m.parts() do s = s .. path end return s",
               "//1//2//3//4//5/"},
              {"disposition name", "return m.part_at('/2/').name", "report.pdf"},
              {"inline in capitals", "local p = m.part_at('/3/') return p.name .. tostring(p.is_attachment())",
               "logo.pngtrue"},
              {"name from content type", "return m.part_at('/4/').name", "data.bin"},
              {"no disposition no name", "return tostring(m.part_at('/5/').name)", "nil"},
              {"multipart body nil twice", "return tostring(m.body) .. tostring(m.body)", "nilnil"},
              {"text converted to utf-8", "return m.part_at('/1/').body.text", "Caf\xC3\xA9 report attached.\r\n"},
              {"decoded keeps the charset", "return m.part_at('/1/').body.decoded", "Caf\xE9 report attached.\r\n"},
              {"content id", "return m.part_at('/3/').content_id", "logo@example.org"},
              {"disposition text", "return tostring(m.part_at('/2/').content_disposition)",
               "attachment; filename=\"report.pdf\""},
              {"part_at empty", "return rawequal(m.part_at(''), m.part_at('/'))", "true"},
              {"part_at slashes", "return rawequal(m.part_at('///'), m.part_at('/'))", "true"},
              {"part_at plus", "return rawequal(m.part_at('+1'), m.part_at('/1/'))", "true"},
              {"part_at doubled", "return rawequal(m.part_at('//2//'), m.part_at('2'))", "true"},
              {"part_at invalid",
               "return tostring(m.part_at('-1')) .. tostring(m.part_at('0')) .. tostring(m.part_at('1x')) .. "
               "tostring(m.part_at('99999999999')) .. tostring(m.part_at('/6/')) .. tostring(m.part_at('1/x'))",
               "nilnilnilnilnilnil"},
              {"part_at needs a string", "return (pcall(m.part_at, 1))", "false"},
              {"view refuses writes", "return select(2, pcall(function() m.part_at('/1/').x = 1 end))",
               "test:1: Table modification is not allowed"},
              {"array element is writable", "m.part[1].x = 1 return m.part[1].x", "1"},
              {"attachments", "local s = '' for p, path in m.attachments() do s = s .. path end return s", "/2//3//4/"},
              {"text parts", "local s = '' for p, path in m.text_parts() do s = s .. path end return s", "/1//5/"},
              {"leaf parts", "local n = 0 for p in m.leaf_parts() do n = n + 1 end return n", "5"},
              {"has image", "return m.has_part({content_type = 'image/*'})", "true"},
              {"fnmatch folds case",
               "local s = '' for p, path in m.parts{name = '*.PDF'} do s = s .. path end return s", "/2/"},
              {"regex does not fold", "return m.has_part{name_re = 'REPORT.PDF'}", "false"},
              // A star tries every place of the name: a match costs their sizes' product.
              {"long pattern with a star",
               "return select(2, pcall(m.has_part, {name = '*' .. ('a'):rep(1 << 22) .. 'b'})):match('too long.*$')",
               "too long to match against a text of 10 bytes"},
              {"long pattern without one", "return m.has_part{name = ('a'):rep(1 << 22)}", "false"},
              {"regex whole name", "return m.has_part{name_re = 'report'}", "false"},
              {"name_not accepts unnamed",
               "local s = '' for p, path in m.parts{name_not = '*.txt'} do s = s .. path end return s",
               "//1//2//3//4//5/"},
              {"name star refuses unnamed",
               "local s = '' for p, path in m.parts{name = '*'} do s = s .. path end return s", "/2//3//4/"},
              {"function filter",
               "local n = 0 for p in m.parts(function(p) return p.name == 'logo.png' end) do n = n + 1 end return n",
               "1"},
              {"filter of wrong type", "return select(2, pcall(m.parts, 'x')):match('got string$') ~= nil", "true"},
              {"explicit nil filter", "return select(2, pcall(m.parts, nil)):match('got nil$') ~= nil", "true"},
              {"files scan, so they wait inside a hook only",
               "return select(2, pcall(function() for f in m.files() do end end)):match('No coroutine is running$') ~= "
               "nil",
               "true"},
              {"search in text bodies", "return tostring(m.search('report')) .. tostring(m.search('absent'))",
               "truefalse"},
              {"image search is false", "return m.part_at('/3/').body.search('.')", "false"},
              {"image text nil", "return tostring(m.part_at('/3/').body.text)", "nil"},
              {"unknown body key", "return tostring(m.part_at('/3/').body.nothing)", "nil"},
              {"binary raw is base64", "return m.part_at('/4/').body.raw:sub(1, 8)", "AAFiaW5h"},
          });
}

TEST_F(MessageTest, MisspeltFilterKeyIsWarned)
{
    // An unknown key restricts nothing: all six parts, the root and its five children, still pass.
    // The script gets no error, so the log line is the only sign that the filter did not do what
    // its writer meant.
    env.load("mixed_attachment.eml");
    EXPECT_EQ(eval(env.L, "local n = 0 for p in m.parts{nmae = 'x'} do n = n + 1 end return n"), "6");
    EXPECT_TRUE(env.log.has("3|Lua: Invalid filter field nmae"));
}

TEST_F(MessageTest, NestedMessage)
{
    // A message/rfc822 part counts as a container with one child, the embedded message. That
    // message stands for its own multipart, so the inner parts come directly below it as /2/1/1/
    // and /2/1/2/ with no further level between. Changing this would shift the paths that scripts
    // pass to part_at.
    check("nested_rfc822.eml",
          {
              {"one child", "return #m.part_at('/2/').part", "1"},
              {"embedded message children", "return #m.part_at('/2/1/').part", "2"},
              {"paths", "local s = '' for p, path in m.parts() do s = s .. path .. ' ' end return s",
               "/ /1/ /2/ /2/1/ /2/1/1/ /2/1/2/ "},
              {"embedded subject", "return m.part_at('/2/1/').header.value('subject').decoded", "original"},
              {"embedded leaf", "return m.part_at('/2/1/2/').body.text", "<p>inner html</p>\r\n"},
              {"rfc822 part is not a leaf",
               "return tostring(m.part_at('/2/').is_leaf()) .. tostring(m.part_at('/2/').body)", "falsenil"},
              {"text parts below", "local s = '' for p, path in m.text_parts() do s = s .. path end return s",
               "/1//2/1/1//2/1/2/"},
          });
}

TEST_F(MessageTest, HeaderOrderMergedByOffset)
{
    // The expected text of the quoted-printable row is split into two literals after \xAC on
    // purpose. A hex escape in C++ takes in all hex digits that follow, so "\xAC10" would be read
    // as one escape that is too large for a char.
    check("alternative.eml",
          {
              {"fields in received order",
               "local s = '' for _, f in ipairs(m.header.field) do s = s .. f.name .. ',' end return s",
               "From,To,Subject,Message-ID,MIME-Version,Content-Type,"},
              {"qp html decoded", "return m.part_at('/2/').body.text",
               "<html><body><p>Offers \xE2\x82\xAC"
               "10 off</p><a href=\"https://shop.example/offers\">shop</a></body></html>\r\n"},
              {"alternative children", "return m.content_type.subtype .. #m.part", "alternative2"},
          });
}

TEST_F(MessageTest, EncodedNames)
{
    // The two halves of "ber.zip" are kept apart for the same reason, because b and e are hex
    // digits. The row on adjacent encoded words expects them joined with no space added where one
    // word ends and the next begins.
    check("encoded_names.eml",
          {
              {"rfc 2231 charset", "return m.part_at('/2/').name", "\xE2\x82\xAC price list.txt"},
              {"rfc 2231 continuation", "return m.part_at('/3/').name", "very long name.doc"},
              {"rfc 2047 file name", "return m.part_at('/4/').name",
               "\xC3\xBC"
               "ber.zip"},
              {"adjacent encoded words", "return m.subject", "\xC3\xA9l\xC3\xA8ve notes"},
              {"encoded display name", "return tostring(m.from)", "Andr\xC3\xA9 <andre@example.org>"},
          });
}

TEST_F(MessageTest, BrokenAndHostileInput)
{
    // The bytes in X-Broken are not valid text, so that row asks only for the type: a string has
    // to come back, and no promise is made about its content.
    check("eight_bit_headers.eml",
          {
              {"raw utf-8 subject", "return m.subject",
               "Gr\xC3\xBC\xC3\x9F"
               "e aus M\xC3\xBCnchen"},
              {"invalid bytes survive", "return type(m.header.value('X-Broken').decoded)", "string"},
              {"regex over invalid utf-8", "return m.header.search('x-broken: .*')", "true"},
          });
    // Neither row fixes the number of parts, only that there is at least one and that walking and
    // hashing finish without an error. Assigning to a local is what makes the script read md5, and
    // with it decode the body.
    check("broken_mime.eml",
          {
              {"walks without error", "local n = 0 for p in m.parts() do n = n + 1 end return n > 0", "true"},
              {"digest of invalid base64",
               "local n = 0 for p in m.leaf_parts() do local _ = p.body.md5 n = n + 1 end return n > 0", "true"},
          });
    // The NUL is written with a doubled backslash so that Lua, not C++, turns it into a byte; a
    // real NUL would end the C string and cut the chunk short. The raw value keeps the leading
    // space and the line end, the decoded one has both removed. In a search pattern the dot
    // matches a NUL too.
    check("overlong_nul.eml", {
                                  {"overlong subject", "return #m.subject", "1200"},
                                  {"nul in body", "return m.body.decoded:find('\\0', 1, true) ~= nil", "true"},
                                  {"nul in a field, raw", "return m.header.value('X-Nul').raw == ' before\\0after\\r\\n'",
                                   "true"},
                                  {"nul in a field, decoded", "return m.header.value('X-Nul').decoded == 'before\\0after'",
                                   "true"},
                                  {"search past a nul", "return m.header.search('x-nul: before.after')", "true"},
                              });
}

// A charset no converter knows, or bytes that are no text in the one named:
// the text is there all the same (what cannot be converted reads as U+FFFD),
// so its URLs and words reach the hook.
TEST_F(MessageTest, EveryCharsetGivesText)
{
    // The list mixes names no converter knows, an empty name, and known charsets that the two odd
    // bytes below may or may not fit. The same three expectations hold for all of them.
    for (const std::string charset :
         {"x-unknown", "unknown-8bit", "x-user-defined", "default", "", "utf-8", "us-ascii", "iso-8859-1"}) {
        // 0xff cannot occur in UTF-8 at all, and 0xc3 starts a two-byte sequence that the line end
        // breaks off. They stand around the words and the URL, so a conversion that stopped at the
        // first bad byte would lose everything after it.
        env.load_bytes("Subject: x\r\nContent-Type: text/plain; charset=\"" + charset +
                       "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xff zebra at http://casino.example/now \xc3\r\n");
        const auto part = std::string("local b = m.part_at('/').body ");
        // utf8.len gives nil for a string that is not valid UTF-8, so this half of the condition
        // proves that the whole converted text is well formed, not just the piece searched for.
        EXPECT_EQ(eval(env.L, part + "return b.text:find('zebra at http://casino.example/now', 1, true) ~= nil and "
                                     "utf8.len(b.text) ~= nil"),
                  "true")
            << "charset '" << charset << "'";
        // The "and" gives the host only when there is exactly one URL, and false otherwise, so one
        // comparison covers both the count and the content.
        EXPECT_EQ(eval(env.L, part + "return #b.url == 1 and b.url[1].host"), "casino.example")
            << "charset '" << charset << "'";
        EXPECT_EQ(eval(env.L, part + "return m.part_at('/').search('zebra')"), "true") << "charset '" << charset << "'";
    }
    // The script looks for the part by its charset name and answers "none" if there is no such
    // part, so the test cannot pass by finding nothing to check.
    env.load("broken_mime.eml");
    EXPECT_EQ(eval(env.L, "for p in m.leaf_parts() do local ct = p.content_type "
                          "if ct and ct.param[1] and ct.param[1].value == 'unknown-charset-x' then "
                          "return type(p.body.text) end end return 'none'"),
              "string");
}

// GMime stops splitting 1,024 of its levels deep and shows the container
// there as empty: a message nested past mime_part_depth fails its parse,
// so the content GMime would hide never passes a hook unchecked.
TEST_F(MessageTest, PartsNestedPastTheCheckedDepthFailTheParse)
{
    // Builds multiparts one inside another, each with a boundary of its own, and puts a text part
    // in the innermost. No closing delimiter is written: for two levels the text opens b0, then
    // b1, then holds the leaf. The text therefore runs to the end of the input and keeps its final
    // line end, which the check below expects.
    const auto nested = [](unsigned levels) {
        std::string text = "Subject: deep\r\n";
        for (unsigned i = 0; i < levels; ++i)
            text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                    std::to_string(i) + "\r\n";
        return text + "Content-Type: text/plain\r\n\r\nzebra\r\n";
    };
    // Just inside the bound the parse has to succeed and the innermost text has to be reachable,
    // so the limit does not refuse what can still be read.
    env.load_bytes(nested(zx::lua::limits::mime_part_depth - 2));
    EXPECT_EQ(eval(env.L, "for p in m.leaf_parts() do if p.body.text == 'zebra\\r\\n' then return 'found' end end"),
              "found");
    // The first value is the bound itself, the second lies past the depth of 1,024 where GMime
    // stops splitting, and the third is far beyond both. The error has to be the same for all, so
    // the outcome does not depend on what GMime does at its own limit. The expected text has 500
    // written out and must be changed together with mime_part_depth.
    for (const unsigned levels : {zx::lua::limits::mime_part_depth, 1100u, 3000u}) {
        try {
            env.load_bytes(nested(levels));
            ADD_FAILURE() << levels << " levels: parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "message parts nested deeper than 500 levels") << levels;
        }
    }
}

// GMime splits a container as it stands: one really in base64 or
// quoted-printable is read from its decoded bytes, so that a hook sees the
// parts inside; one that only claims the encoding is read as it stands.
TEST_F(MessageTest, EncodedContainersReadDecodedOrAsTheyStand)
{
    const std::string inner =
        "Subject: inner\r\nContent-Type: text/plain\r\n\r\nzebra at http://casino.example/now\r\n";
    // Writes the label into the header but leaves the body as it is given. A row can thus pair a
    // label with bytes that are really encoded or with bytes that are not, which is the difference
    // under test.
    const auto forward = [&](const std::string& type, const std::string& label, const std::string& body) {
        return "Subject: fwd\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
               "\r\nContent-Transfer-Encoding: " + label + "\r\n\r\n" + body;
    };
    const std::string mixed = "--B\r\nContent-Type: text/plain\r\n\r\nzebra at http://casino.example/now\r\n--B--\r\n";
    const auto base64 = [](const std::string& data) {
        // Four characters are needed for every three bytes begun, plus one because EVP_EncodeBlock
        // also writes a closing NUL. For 4 bytes that is 4 * 2 + 1 = 9. The function returns the
        // length without the NUL, here 8, and resize then cuts the string to it.
        std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
        out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                            reinterpret_cast<const unsigned char*>(data.data()),
                                                            static_cast<int>(data.size()))));
        return out + "\r\n";
    };
    const std::string nested_multipart = "Content-Type: multipart/mixed; boundary=B\r\n\r\n" + mixed;
    // levels message/rfc822 parts only labelled quoted-printable, one in another.
    const auto labelled = [&](unsigned levels) {
        std::string body = inner;
        // Counting starts at 1 because forward adds the outermost container. For levels = 1 the
        // loop does not run and there is one labelled message; for levels = 3 it wraps the inner
        // message twice before forward adds the third.
        for (unsigned i = 1; i < levels; ++i)
            body = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + body;
        return forward("message/rfc822", "quoted-printable", body);
    };
    constexpr unsigned nesting = zx::lua::limits::encoded_container_nesting;
    // The text is built from the constant, so the test follows a change of the bound. The string
    // has to live as long as the rows, because one of them keeps a pointer to its characters.
    const std::string too_deep =
        "containers in an encoding nested deeper than " + std::to_string(nesting) + " levels cannot be looked into";
    // Labels vary in case and one carries a comment, so reading the label has to allow for both.
    // In the multipart in quoted-printable the first delimiter is written with =2D for a hyphen,
    // so it becomes a delimiter only after decoding. "zebra" is also broken by a soft line break
    // there, and a search in the undecoded bytes would miss it.
    struct row_t {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr: parsed, the text found
    } rows[] = {
        {"message in base64", forward("message/rfc822", "base64 (c)", base64(inner)), nullptr},
        {"multipart in base64", forward("multipart/mixed; boundary=B", "BASE64", base64(mixed)), nullptr},
        {"message in quoted-printable",
         forward("message/rfc822", "quoted-printable", "Subject: a=3Db\r\n\r\nze=\r\nbra=3D\r\n"), nullptr},
        {"message claiming base64", forward("message/rfc822", "base64", inner), nullptr},
        {"message/global in base64", forward("message/global", "base64", base64(inner)), nullptr},
        {"message/news in base64", forward("Message/News", "base64", base64(inner)), nullptr},
        {"message in base64 holding a multipart", forward("message/rfc822", "base64", base64(nested_multipart)),
         nullptr},
        {"message in base64 holding a message in quoted-printable",
         forward("message/rfc822", "base64",
                 base64("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "Subject: a=3Db\r\n\r\nzebra\r\n")),
         nullptr},
        {"message in uuencode", forward("message/rfc822", "x-uuencode", "begin 644 m\r\n`\r\nend\r\n"),
         "a container read as one part cannot be looked into"},
        {"message/global as it stands", forward("message/global", "8bit", inner), nullptr},
        {"encoded messages nested to the bound", labelled(nesting), nullptr},
        {"encoded messages nested past the bound", labelled(nesting + 1), too_deep.c_str()},
        {"multipart in quoted-printable",
         forward("multipart/mixed; boundary=B", "quoted-printable", "=2D-B\r\nContent-Type: text/plain\r\n\r\nze=\r\nbra\r\n--B--\r\n"),
         nullptr},
        {"multipart claiming base64", forward("multipart/mixed; boundary=B", "base64", mixed), nullptr},
        {"multipart claiming quoted-printable, nothing to decode",
         forward("multipart/mixed; boundary=B", "quoted-printable", mixed), nullptr},
    };
    for (const auto& row : rows) {
        try {
            env.load_bytes(row.bytes);
            // A row that expects an error fails here if the message parses after all, as its
            // pointer is not null.
            EXPECT_EQ(row.error, nullptr) << row.name << ": parsed";
            EXPECT_EQ(eval(env.L, "for p in m.leaf_parts() do if p.search('zebra') then return 'found' end end"),
                      "found")
                << row.name;
        } catch (const std::runtime_error& e) {
            // The substitute text gives the comparison something to print when a row that should
            // parse throws; it equals no message the parser is expected to raise.
            EXPECT_STREQ(e.what(), row.error ? row.error : "(parsed)") << row.name;
        }
    }
}

// GMime keeps some 600 bytes for each header field it builds: past
// header_fields (the top-level header's, the parts' and embedded messages'
// together) the parse fails, and it stops building there, so a message of
// 200,000 fields costs about what one just past the bound does.
TEST_F(MessageTest, HeaderFieldsPastTheBoundFailTheParse)
{
    constexpr std::size_t bound = zx::lua::limits::header_fields;
    const auto fields = ks::test::many_fields;
    const auto in_parts = ks::test::fields_in_parts;
    // The outer header already has two fields, Subject and Content-Type, so n - 2 go into the
    // embedded message and the whole has n. This shows that the count runs on across embedded
    // messages and does not start again in them.
    const auto embedded = [&](std::size_t n) {
        return "Subject: outer\r\nContent-Type: message/rfc822\r\n\r\n" + fields(n - 2) + "\r\ninner body\r\n";
    };
    // Written from the constant, so that the expected message changes with the bound.
    const std::string error = "message has more than " + std::to_string(bound) + " header fields";
    struct case_t {
        std::string name;
        std::string message;
        bool parses;
    };
    // The Subject line counts as well: with bound - 1 generated fields the header has exactly the
    // bound and parses, with bound of them it has one too many. The pairs fix the edge from both
    // sides for each place in which fields can occur.
    const std::vector<case_t> cases = {
        {"top-level header at the bound", "Subject: many\r\n" + fields(bound - 1) + "\r\nzebra\r\n", true},
        {"top-level header past it", "Subject: many\r\n" + fields(bound) + "\r\nzebra\r\n", false},
        {"part headers at the bound", in_parts(bound), true},
        {"part headers past it", in_parts(bound + 4), false},
        {"embedded message at the bound", embedded(bound), true},
        {"embedded message past it", embedded(bound + 1), false},
        {"200,000 fields", "Subject: many\r\n" + fields(200000) + "\r\nzebra\r\n", false},
    };
    for (const auto& c : cases) {
        // Through a map of the file, as the hooks read messages, and from memory.
        try {
            env.load_bytes(c.message);
            EXPECT_TRUE(c.parses) << c.name << ": parsed";
            // Reading one field shows that the parsed object can be used. Its content does not
            // matter here, only that the subject is text.
            EXPECT_EQ(eval(env.L, "return type(m.subject)"), "string") << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.parses) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), error) << c.name;
        }
        try {
            // The result is dropped at once, since this call is only about whether the parse
            // throws. Both ways of reading have to agree on where the bound lies, so the same flag
            // decides for both.
            ks::gmime::parse_message(c.message.data(), c.message.size());
            EXPECT_TRUE(c.parses) << c.name << " from memory: parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.parses) << c.name << " from memory: " << e.what();
        }
    }

    // CPU time of the parse, not wall time: a parse that built all 200,000
    // fields took 20 times the one just past the bound.
    const auto cpu_of_failed_parse = [](const std::string& message, bool mapped, message_env_t& env) {
        // The clock counts the CPU time of this thread alone, so waiting or other busy processes
        // do not add to it. For the mapped case the span includes load_bytes writing the message
        // to its anonymous file, not just the parse.
        timespec start{}, end{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        // Both branches are cast to void because the two calls return different types and a
        // conditional expression needs a common one. If nothing is thrown a failure is recorded,
        // and the time is still taken.
        EXPECT_THROW(mapped ? (void)env.load_bytes(message)
                            : (void)ks::gmime::parse_message(message.data(), message.size()),
                     std::runtime_error);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        // Seconds and nanoseconds are subtracted separately, and the second difference may be
        // negative. From 1.9 s to 2.1 s it is 1 - 0.8 = 0.2 s.
        return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    };
    const std::string just_past = "Subject: many\r\n" + fields(bound) + "\r\nzebra\r\n";
    const std::string far_past = "Subject: many\r\n" + fields(200000) + "\r\nzebra\r\n";
    for (const bool mapped : {true, false}) {
        const double near = cpu_of_failed_parse(just_past, mapped, env);
        const double far = cpu_of_failed_parse(far_past, mapped, env);
        // The factor allows for the longer input, and the added 0.05 s for noise when both times
        // are tiny. With 0.01 s just past the bound the limit is 0.09 s, while a parse that took
        // 20 times as long would need 0.2 s and fail.
        EXPECT_LT(far, 4 * near + 0.05) << (mapped ? "mapped" : "from memory") << ": " << far
                                        << " s for 200,000 fields, " << near << " s just past the bound";
    }
}

TEST_F(MessageTest, Base64WithPaddingInsideDecodesCompletely)
{
    env.load("base64_padding.eml");
    // The padding stands in the middle of the data, so a decoder that took it for the end would
    // lose the tail.
    EXPECT_EQ(eval(env.L, "return m.part_at('/1/').body.decoded"), "hello world!-tail");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const std::string content = "hello world!-tail";
    // The expected digest is computed here from the expected plain text, apart from the code under
    // test. It agrees only if the body's digest covers the decoded bytes including the tail.
    EVP_Digest(content.data(), content.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        char pair[3];
        // Two digits and the closing NUL fill the three bytes of the buffer. The leading zero has
        // to be kept, as a byte of 5 must appear as "05" for the text to have its full length.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    EXPECT_EQ(eval(env.L, "return m.part_at('/1/').body.md5"), hex);
    // Only the lengths are checked for the other two digests: 20 and 32 bytes, at two hex digits
    // each, give 40 and 64.
    EXPECT_EQ(eval(env.L, "return #m.part_at('/1/').body.sha1 .. ' ' .. #m.part_at('/1/').body.sha256"), "40 64");
}

// Every outcome of GMime's split that finds no part in a multipart: the
// container is one text leaf of its raw bytes, so that a hook's threats,
// URLs and searches see them; one holding only white space has no leaf.
TEST_F(MessageTest, ContainersWhoseSplitFoundNoPartAreTextLeaves)
{
    const std::string head = "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
    const std::string parts = "--B\r\nContent-Type: text/plain\r\n\r\nzebra\r\n--B--\r\n";
    // Input and expected text are std::string here because one row contains a NUL. Its expected
    // value is built with the explicit length of 12, since a construction from the bare literal
    // would stop at the NUL after "/ x".
    struct row_t {
        const char* name;
        std::string bytes;
        std::string want;  // paths of the leaves that hold "zebra", then each one's text
    } rows[] = {
        {"delimiter never found", head + "Content-Type: multipart/mixed; boundary=\"Z\"\r\n\r\nzebra\r\n",
         "/ zebra\r\n|"},
        {"no boundary parameter", head + "Content-Type: multipart/mixed\r\n\r\n" + parts, "/ " + parts + "|"},
        {"parts under another boundary", head + "Content-Type: multipart/mixed; boundary=\"Z\"\r\n\r\n" + parts,
         "/ " + parts + "|"},
        {"two boundary parameters, the first never found",
         head + "Content-Type: multipart/mixed; boundary=\"X\"; boundary=\"B\"\r\n\r\n" + parts, "/ " + parts + "|"},
        {"nested alternative whose boundary never occurs",
         head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                "Content-Type: multipart/alternative; boundary=\"A\"\r\n\r\nzebra one\r\n"
                "--B\r\nContent-Type: text/plain\r\n\r\nzebra two\r\n--B--\r\n",
         "/1/ zebra one\r\n|/2/ zebra two|"},
        {"a NUL before the text", head + "Content-Type: multipart/mixed; boundary=\"Z\"\r\n\r\nx" + std::string(1, '\0') +
                                      "zebra\r\n",
         std::string("/ x\0zebra\r\n|", 12)},
        {"forwarded message without its delimiter",
         head + "Content-Type: message/rfc822\r\n\r\nSubject: in\r\nContent-Type: multipart/mixed; boundary=\"Z\"\r\n"
                "\r\nzebra\r\n",
         "/1/ zebra\r\n|"},
        {"only white space", head + "Content-Type: multipart/mixed; boundary=\"Z\"\r\n\r\n \r\n\r\n", ""},
    };
    for (const auto& row : rows) {
        env.load_bytes(row.bytes);
        // Each matching leaf adds its path, a space, its text and a bar, so the result shows how
        // many leaves there are and where each text ends. In the nested row the first leaf is an
        // unsplit container and keeps its line end, while the ordinary text part after it loses
        // the line end that belongs to the next delimiter.
        const std::string got = eval(env.L, "local s = '' for p, path in m.leaf_parts() do "
                                            "if p.is_text() and p.search('zebra') then s = s .. path .. ' ' .. "
                                            "p.body.text .. '|' end end return s");
        EXPECT_EQ(got, row.want) << row.name;
        // A leaf made from a container has to give the same bytes through both fields, so no
        // transfer decoding may change them. The row without leaves passes too, as the loop then
        // finds nothing that differs.
        EXPECT_EQ(eval(env.L, "for p in m.leaf_parts() do if p.body.raw ~= p.body.decoded then return 'differ' end "
                              "end return 'same'"),
                  "same")
            << row.name;
    }
}

// GMime reads the last of two Content-Type or Content-Transfer-Encoding
// fields and builds one tree; another reader takes the first. A part whose
// two differ fails the parse; the same value twice reads as one.
TEST_F(MessageTest, TwoDifferingTypeOrEncodingFieldsFailTheParse)
{
    // The header is left open: there is no empty line at its end, so the rows can append the
    // fields that are to clash. The constant below begins with the line break that closes it.
    const std::string head = "From: a@example.org\r\nSubject: s\r\n";
    const std::string parts = "\r\n--B\r\nContent-Type: text/plain\r\n\r\nzebra\r\n--B--\r\n";
    const std::string ct_error = "a part with two differing Content-Type fields cannot be looked into";
    const std::string cte_error = "a part with two differing Content-Transfer-Encoding fields cannot be looked into";
    // Values are compared by meaning and not byte for byte: other capitals, an extra space before
    // a parameter or a comment after the encoding do not make two fields differ. The clash is
    // refused in either order, and in the header of a nested part as well as in that of the
    // message.
    const parse_row_t rows[] = {
        {"text then multipart", head + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=B\r\n" + parts,
         ct_error},
        {"multipart then text", head + "Content-Type: multipart/mixed; boundary=B\r\nContent-Type: text/plain\r\n" + parts,
         ct_error},
        {"7bit then base64", head + "Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n\r\nemVicmE=\r\n",
         cte_error},
        {"in a nested part",
         head + "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Transfer-Encoding: 7bit\r\n\r\nzebra\r\n--B--\r\n",
         cte_error},
        {"the same type twice", head + "Content-Type: multipart/mixed; boundary=B\r\nContent-Type: Multipart/Mixed;  boundary=B\r\n" + parts, ""},
        {"the same encoding twice, a comment aside",
         head + "Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: 7BIT (plain)\r\n\r\nzebra\r\n", ""},
    };
    check_parse(rows);
}

// Where GMime's split and other readers' part ways and no one reading shows
// all: delimiter lines ended by a bare CR (another reader splits there). Text
// after the closing delimiter is shown by no reader, as a mail program does
// not show it: the message reads as it stands (a footer a list appends after
// the end). A preamble and blank lines after the end read as they are.
TEST_F(MessageTest, SplitsThatHideTextFailTheParse)
{
    // Unlike the header in the test before, this one ends with its empty line, so what the rows
    // append is already the body.
    const std::string head = "From: a@example.org\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    const std::string cr_error = "a multipart whose delimiter lines end in a bare CR cannot be looked into";
    // A bare CR is refused on an opening delimiter, on a closing one alone, and in a nested
    // multipart whose outer delimiters are in order, so looking at the outermost level is not
    // enough. The last two rows check only that the parse succeeds and that the text inside the
    // part is found; they say nothing about how the text outside the parts can be read.
    const parse_row_t rows[] = {
        {"delimiter lines ended by a bare CR", head + "--B\rContent-Type: text/plain\r\rzebra\r--B--\r", cr_error},
        {"closing delimiter ended by a bare CR", head + "\r\n--B--\rzebra\r\n", cr_error},
        {"nested, its own delimiters ended by a bare CR",
         head + "--B\r\nContent-Type: multipart/mixed; boundary=\"A\"\r\n\r\n--A\rContent-Type: text/plain\r\rzebra\r"
                "--A--\r\r\n--B--\r\n",
         cr_error},
        {"text after the closing delimiter", head + "--B\r\nContent-Type: text/plain\r\n\r\nzebra\r\n--B--\r\nfooter\r\n",
         ""},
        {"preamble and blank lines after the end",
         head + "This is a multi-part message.\r\n--B\r\nContent-Type: text/plain\r\n\r\nzebra\r\n--B--\r\n\r\n \r\n", ""},
    };
    check_parse(rows);
}

// Base64 without its padding decodes whole wherever it is read: a body, a
// header's encoded word, a file name.
TEST_F(MessageTest, UnpaddedBase64DecodesWhole)
{
    // Base64 packs three bytes into four characters, so a last group of three characters still
    // holds two bytes and one of two characters holds one. The first body has 15 characters, which
    // makes 9 + 2 = 11 bytes, and the second has 14, which makes 9 + 1 = 10. A decoder that
    // dropped incomplete groups would return 9 for both. X-Word has only full groups and serves as
    // the control.
    env.load_bytes("Subject: =?utf-8?B?ZXZpbC5leGU?=\r\nX-Word: =?utf-8?b?ZXZpbC5l?=\r\n"
                   "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                   "--B\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Disposition: attachment; filename=\"=?utf-8?B?ZXZpbC5leGU?=\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8gd29ybGQ\r\n"
                   "--B\r\nContent-Type: application/octet-stream; name=\"=?utf-8?B?ZXZpbC5leA?=\"\r\n"
                   "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8gd29ybA\r\n"
                   "--B--\r\n");
    EXPECT_EQ(eval(env.L, "return m.subject"), "evil.exe");
    EXPECT_EQ(eval(env.L, "return m.header.value('X-Word').decoded"), "evil.e");
    // The two names come from different places, the first from the disposition's filename and the
    // second from the content type's name, so both roads have to decode an incomplete last group.
    EXPECT_EQ(eval(env.L, "return m.part_at('/1/').name"), "evil.exe");
    EXPECT_EQ(eval(env.L, "return m.part_at('/2/').name"), "evil.ex");
    EXPECT_EQ(eval(env.L, "return m.part_at('/1/').body.decoded"), "hello world");
    EXPECT_EQ(eval(env.L, "return m.part_at('/2/').body.decoded"), "hello worl");
    // The digest has to cover the completed last group too, not just the bytes of the full ones.
    EXPECT_EQ(eval(env.L, "return m.part_at('/1/').body.md5"), "5eb63bbbe01eeed093cb22bb8f5acdc3");
}

// A text labelled base64 that is not reads as it stands; one that is
// decodes; a file decodes past stray bytes.
TEST_F(MessageTest, BodyLabelledBase64ThatIsNotReadsAsItStands)
{
    // The content type decides what happens to bytes outside the alphabet. In a text they are a
    // sign that the label is wrong, and the body is left alone; in another file they are skipped
    // and the rest is decoded.
    struct row_t {
        const char* name;
        const char* type;
        const char* body;
        const char* want;
    } rows[] = {
        {"text", "text/plain", "zebra at http://casino.example/now\r\n", "zebra at http://casino.example/now\r\n"},
        {"base64", "text/plain", "emVicmE=\r\n", "zebra"},
        {"base64 unpadded", "text/plain", "emVicmE\r\n", "zebra"},
        {"file with stray bytes", "application/octet-stream", "em!Vi*cmE=\r\n", "zebra"},
    };
    for (const auto& row : rows) {
        // The label is in capitals in all rows, so recognizing it must not depend on case.
        env.load_bytes(std::string("Subject: s\r\nContent-Type: ") + row.type +
                       "\r\nContent-Transfer-Encoding: BASE64\r\n\r\n" + row.body);
        EXPECT_EQ(eval(env.L, "return m.body.decoded"), row.want) << row.name;
    }
}

// A text's URL list holds each distinct URL once; past the bound reading it
// raises an error a hook can catch.
TEST_F(MessageTest, UrlListsAreDistinctAndBounded)
{
    // The subject names one URL twice, which gives the header field a list of one entry. That is
    // the " | 1" at the end of all expected texts, and it shows that a header's list is made
    // distinct like a body's.
    const auto message = [](const std::string& text) {
        return "Subject: see http://a.example/ and http://a.example/\r\nContent-Type: text/plain\r\n\r\n" + text;
    };
    std::string many;
    for (std::size_t i = 0; i <= zx::lua::limits::text_urls; ++i)
        many += "http://h" + std::to_string(i) + ".example/ ";
    struct row_t {
        const char* name;
        std::string text;
        const char* want;
    } rows[] = {
        {"repeats are one entry", "http://a.example/ http://b.example/x http://a.example/ http://b.example/x\r\n",
         "2 http://a.example/ http://b.example/x | 1"},
        {"one past the bound", many,
         "error: a text with more than 1000 distinct URLs cannot be checked | 1"},
        {"at the bound", many.substr(0, many.rfind("http://")), "1000 http://h0.example/ http://h1.example/ | 1"},
    };
    for (const auto& row : rows) {
        env.load_bytes(message(row.text));
        // pcall turns the error into a value, and the gsub removes everything up to the first
        // colon and space, that is, the position Lua puts in front. The header's list is read
        // after that, so the row past the bound also shows that the message can still be used once
        // the error is caught.
        EXPECT_EQ(eval(env.L, "local ok, urls = pcall(function() return m.body.url end) "
                              "local s = ok and (#urls .. ' ' .. tostring(urls[1]) .. ' ' .. tostring(urls[2])) "
                              "or ('error: ' .. tostring(urls):gsub('^.-: ', '')) "
                              "return s .. ' | ' .. #m.header.field[1].url"),
                  row.want)
            << row.name;
    }
}

TEST_F(MessageTest, MboxLineSkippedForRawOnly)
{
    // The five characters tell the two lines apart: the mbox line starts with "From" and a space,
    // the header field with "From" and a colon.
    check("lf_mbox_line.eml", {
                                  {"raw after the mbox line", "return m.raw:sub(1, 5)", "From:"},
                                  {"subject parsed", "return m.subject", "mbox"},
                              });
}

TEST_F(MessageTest, MemoryOnlyBufferParses)
{
    const std::string text = "Subject: in memory\r\n\r\nbody\r\n";
    // The loaders of the environment use file-backed buffers, so this test fills a buffer in
    // memory and builds the message by hand. The buffer is moved into the message and must not be
    // used afterwards.
    ks::memory::buffer_t growing;
    growing.append(text);
    auto message = ks::lua::kestrad::make_mime_message(std::move(growing), ase::ProtocolInfo(), {});
    ks::lua::kestrad::push_mime_message(env.L, message);
    lua_setglobal(env.L, "m");
    EXPECT_EQ(eval(env.L, "return m.subject .. '|' .. m.body.decoded"), "in memory|body\r\n");
}

// Bodies larger than one read, and text that grows past its stored size when
// converted to UTF-8, come out whole through every reader.
TEST_F(MessageTest, LargeBodiesComeOutWhole)
{
    // Because 7 is odd, i * 7 + 13 runs through all 256 byte values before it repeats, and 48 *
    // 1024 bytes make 192 such rounds. NUL bytes and line ends thus occur at many places, where a
    // reader that treats the data as text would cut or change it.
    std::string binary;
    for (int i = 0; i < 48 * 1024; ++i)
        binary.push_back(static_cast<char>((i * 7 + 13) & 0xff));
    // Each of these bytes becomes two in UTF-8, so 40,960 bytes grow to 81,920. A converter that
    // sized its output by the stored length would return half of the text.
    const std::string latin(40 * 1024, '\xE9');
    std::string utf8;
    for (std::size_t i = 0; i < latin.size(); ++i)
        utf8 += "\xC3\xA9";
    // After 24 encoded characters, which take 72 columns, a soft line break follows. Its "=" makes
    // 73, within the 76 that quoted-printable allows for a line, and the break must vanish again
    // in decoding.
    std::string qp;
    for (std::size_t i = 0; i < latin.size(); ++i)
        qp += (i % 24 == 23) ? "=E9=\r\n" : "=E9";
    std::string text = "Subject: large\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                       "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The size leaves room for the NUL that EVP_EncodeBlock appends: 49,152 bytes give 65,536
    // characters and one more, which resize then cuts off.
    std::string encoded(4 * ((binary.size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                            reinterpret_cast<const unsigned char*>(binary.data()),
                                                            static_cast<int>(binary.size()))));
    // substr stops at the end of the string by itself, so the last line simply comes out shorter,
    // here with 24 characters.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        text += encoded.substr(i, 76) + "\r\n";
    text +=
        "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        qp + "\r\n--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
        latin + "\r\n--b--\r\n";
    ks::memory::buffer_t buffer;
    buffer.append(text);
    auto message = ks::lua::kestrad::make_mime_message(std::move(buffer), ase::ProtocolInfo(), {});
    ks::lua::kestrad::push_mime_message(env.L, message);
    lua_setglobal(env.L, "m");
    // The expected values are std::string because the binary one contains NUL bytes.
    const struct {
        const char* code;
        std::string want;
    } rows[] = {
        {"return m.part_at('/1/').body.decoded", binary},
        {"return m.part_at('/2/').body.text", utf8},
        {"return m.part_at('/3/').body.text", utf8},
        {"return m.part_at('/3/').body.raw", latin},
    };
    for (const auto& r : rows) {
        const std::string got = eval(env.L, r.code);
        // A plain equality expectation would print both values on failure, which here are tens of
        // thousands of bytes. Comparing first and printing only the sizes keeps the output
        // readable and still tells a cut body from a changed one.
        EXPECT_TRUE(got == r.want) << r.code << ": " << got.size() << " bytes, " << r.want.size() << " wanted";
    }
}

// A message has no size bound: hashing a large body ends at the run limit
// inside the one field read, as the other long library calls do.
TEST_F(MessageTest, DigestsOfALargeBodyStopAtTheRunLimit)
{
    // With its line end a line has 1,000 bytes, and 998 characters is the most that the mail
    // format allows. The body is filled to 64 MiB so that hashing it takes far longer than the
    // limit of 1 ms.
    const std::string line = std::string(998, 'a') + "\r\n";
    std::string text = "Subject: large\r\nContent-Type: text/plain\r\n\r\n";
    while (text.size() < (std::size_t(64) << 20))
        text += line;
    ks::memory::buffer_t buffer;
    buffer.append(text);
    ks::lua::kestrad::push_mime_message(
        env.L, ks::lua::kestrad::make_mime_message(std::move(buffer), ase::ProtocolInfo(), {}));
    lua_setglobal(env.L, "m");
    // Native code only between the limit's start and the field's end: no
    // instruction of script code could stop it instead.
    const auto read_digest = [](lua_State* L) {
        // The name of the digest is the argument at index 1, and the message and its body are
        // pushed above it, so the index stays valid. The lambda captures nothing, which lets it be
        // passed to Lua as a plain C function.
        lua_getglobal(L, "m");
        lua_getfield(L, -1, "body");
        lua_getfield(L, -1, lua_tostring(L, 1));
        return 1;
    };
    // The limit is not tied to one Lua state, so it is put back at the end of the test; other
    // tests would otherwise run under 1 ms. The checks in the loop are expectations and not
    // assertions for this reason, as an assertion would return before the reset.
    zx::lua::set_run_time_limit(std::chrono::milliseconds(1));
    for (const char* digest : {"md5", "sha1", "sha256"}) {
        // The scope is opened before the call and closed at the end of the round, so each digest
        // is run under a scope of its own.
        zx::lua::run_limit_scope_t limit(env.L);
        lua_pushcfunction(env.L, read_digest);
        lua_pushstring(env.L, digest);
        const int status = lua_pcall(env.L, 1, 1, 0);
        // The text is copied before the pop, because the pointer from lua_tostring is only good
        // while the value is on the stack. A null pointer, given for a value that is neither text
        // nor number, becomes an empty string.
        const std::string outcome = lua_tostring(env.L, -1) ? lua_tostring(env.L, -1) : "";
        lua_pop(env.L, 1);
        EXPECT_NE(status, LUA_OK) << digest << ": " << outcome;
        // Looking only at the status would also accept an unrelated error, so the message has to
        // name the limit as the cause.
        EXPECT_NE(outcome.find("Script ran longer than 1 ms without waiting"), std::string::npos) << digest;
    }
    zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
}

TEST_F(MessageTest, EmptyMessageIsAMessage)
{
    // An empty input is not an error: the object has no subject, an empty raw text, no parts and
    // no fields. Lists are empty tables and not nil, so a script can take their length without a
    // check.
    auto message = ks::lua::kestrad::make_mime_message(ks::memory::buffer_t(), ase::ProtocolInfo(), {});
    ks::lua::kestrad::push_mime_message(env.L, message);
    lua_setglobal(env.L, "m");
    EXPECT_EQ(eval(env.L, "return tostring(m.subject) .. '|' .. #m.raw .. '|' .. #m.part .. '|' .. #m.header.field"),
              "nil|0|0|0");
}

TEST(GmimeTest, NavigationErrorsAndNames)
{
    // These tests use the GMime layer without a script environment and so have to initialize the
    // library themselves before the first parse.
    ks::gmime::initialize();
    const std::string text =
        "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\na\r\n"
        "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nx\r\n--B--\r\n";
    auto message = ks::gmime::parse_message(text.data(), text.size());
    // A borrowed pointer: the message owns the tree, so it has to stay in scope as long as the
    // pointers to its parts are used.
    GMimeObject* root = message.get();
    EXPECT_EQ(ks::gmime::part_count(root), 2);
    // Records a failure if nothing is thrown, and otherwise compares the text, since the error
    // alone would not tell which check refused the index.
    auto expect_throw = [](auto f, const char* want) {
        try {
            f();
            ADD_FAILURE() << "no exception, want " << want;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), want);
        }
    };
    // Indexes count from 0 here, whereas the paths seen by scripts start at 1. A leaf accepts no
    // index and an embedded message only 0, both with the same error text; a multipart has a
    // wording of its own.
    GMimeObject* leaf = ks::gmime::get_part(root, 0);
    GMimeObject* rfc822 = ks::gmime::get_part(root, 1);
    expect_throw([&] { ks::gmime::get_part(leaf, 0); }, "part index out of range");
    expect_throw([&] { ks::gmime::get_part(rfc822, 1); }, "part index out of range");
    expect_throw([&] { ks::gmime::get_part(root, 2); }, "part out of range");
    EXPECT_TRUE(ks::gmime::is_message(ks::gmime::get_part(rfc822, 0)));
    EXPECT_TRUE(ks::gmime::has_type(leaf, "text", "plain"));
    EXPECT_FALSE(ks::gmime::file_name(leaf).has_value());
    // The line end after "a" belongs to the delimiter that follows and is not part of the content.
    EXPECT_EQ(ks::gmime::get_part_contents(leaf), "a");
}

TEST(GmimeTest, ClonedParametersNeverHangTheEncoder)
{
    ks::gmime::initialize();
    const std::string long_name(70, 'n');
    // Three parameters reach the clone: a plain one, an encoded one with a name of 70 characters
    // and an encoded one with a short name. Only the long one may be missing from what is written,
    // so the clone cannot simply leave out all encoded parameters.
    const std::string text = "Content-Type: text/plain; charset=utf-8; " + long_name +
                             "*=UTF-8''%C3%A9t%C3%A9; short*=UTF-8''%C3%A9\r\n\r\nx\r\n";
    auto message = ks::gmime::parse_message(text.data(), text.size());
    GMimeObject* part = ks::gmime::top_part(message.get());
    auto clone = ks::gmime::clone_content_type(g_mime_object_get_content_type(part));
    auto fresh = ks::gmime::make_part("text", "plain");
    g_mime_object_set_content_type(fresh.get(), clone.get());
    // The part needs some content before it is written, but the checks look only at the header.
    ks::gmime::set_content(fresh.get(), "body");
    const std::string written = ks::gmime::write_to_string(fresh.get());  // returns: the long one was left out
    EXPECT_EQ(written.find(long_name), std::string::npos);
    EXPECT_NE(written.find("short*="), std::string::npos) << written;
    EXPECT_NE(written.find("charset=utf-8"), std::string::npos) << written;
}

TEST(EncodeHeaderValueTest, Cases)
{
    ks::gmime::initialize();
    struct row {
        const char* name;
        std::string value;
        // A predicate instead of an expected text, because the exact encoding or the place of a
        // fold is not fixed. A row asks only for the property that matters, such as the absence of
        // line breaks.
        std::function<bool(const std::string&)> ok;
    };
    // A line break followed by a space is a valid fold and is kept, while one followed by a letter
    // would start a new field, so neither CR nor LF may remain in that value. The overlong value
    // has a single space, and the result only has to contain a fold somewhere.
    const row rows[] = {
        {"ascii unchanged", std::string(30, 'a'), [](const std::string& v) { return v == std::string(30, 'a'); }},
        {"valid fold kept", "first\r\n second", [](const std::string& v) { return v == "first\r\n second"; }},
        {"non-ascii encoded", "caf\xC3\xA9",
         [](const std::string& v) { return v.find("=?UTF-8?") != std::string::npos; }},
        {"injected field refused", "x\r\nBcc: victim@example.com",
         [](const std::string& v) { return v.find('\n') == std::string::npos && v.find('\r') == std::string::npos; }},
        {"bare cr refused", "x\rBcc: y", [](const std::string& v) { return v.find('\r') == std::string::npos; }},
        {"overlong folded", std::string(1200, 'w') + " " + std::string(10, 'v'),
         [](const std::string& v) { return v.find('\n') != std::string::npos; }},
    };
    for (const auto& r : rows) {
        const std::string got = ks::lua::kestrad::encode_header_value("Subject", r.value);
        EXPECT_TRUE(r.ok(got)) << r.name << ": got " << got;
        // Whatever comes out, every line break continues the field.
        for (std::size_t i = got.find('\n'); i != std::string::npos; i = got.find('\n', i + 1))
            EXPECT_TRUE(i + 1 < got.size() && (got[i + 1] == ' ' || got[i + 1] == '\t')) << r.name;
    }
}

}  // namespace

TEST(GmimeTest, MediaSubtypeOfTheContentType)
{
    ks::gmime::initialize();
    // The default row relies on the rule that a message without a Content-Type is text/plain, so a
    // subtype is there even if none was declared.
    const struct {
        const char* name;
        std::string message;
        const char* want;
    } rows[] = {
        {"declared", "Content-Type: text/html; charset=utf-8\r\n\r\n<p>x</p>\r\n", "html"},
        {"multipart", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", "mixed"},
        {"default when absent", "Subject: none\r\n\r\nbody\r\n", "plain"},
    };
    for (const auto& row : rows) {
        auto message = ks::gmime::parse_message(row.message.data(), row.message.size());
        const char* got = ks::gmime::media_subtype(ks::gmime::top_part(message.get()));
        EXPECT_STREQ(got, row.want) << row.name;
    }
    // A null part is allowed and gives null back, so a caller has to test the result before using
    // it as text.
    EXPECT_EQ(ks::gmime::media_subtype(nullptr), nullptr);
}

// The body a rebuilt message takes is where the parse ended the header
// section, from a mapped file and from memory alike, and the raw-text reading
// of the other roads finds the same place.
TEST(MessageBodyStart, WhereTheParseEndedTheHeaderSection)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string want;  // the body
    };
    // The header section ends at an empty line, which is dropped, or at the first line that is no
    // field, which stays in the body: "X-Foo: a" followed by "no field" gives a body that starts
    // with "no field". A space before the colon makes a line no field, but an empty name does not.
    // A line of spaces ends the section like an empty one, and a leading mbox line is skipped. If
    // the input begins with an empty line the header is empty and the fields after it are body.
    const row_t rows[] = {
        {"no header, a blank line in the body", "first line\r\nsecond line\r\n\r\nthird paragraph\r\n",
         "first line\r\nsecond line\r\n\r\nthird paragraph\r\n"},
        {"no header, one line", "only one line\r\n", "only one line\r\n"},
        {"first name with a space", "X y: z\r\n\r\nb\r\n", "X y: z\r\n\r\nb\r\n"},
        {"header only", "Subject: x\r\n", ""},
        {"header only, no final line end", "Subject: x", ""},
        {"header and body", "Subject: x\r\nFrom: a@b\r\n\r\nbody\r\n", "body\r\n"},
        {"body with a blank line", "Subject: x\r\n\r\none\r\n\r\ntwo\r\n", "one\r\n\r\ntwo\r\n"},
        {"LF line ends", "Subject: x\nFrom: a@b\n\nbody\n\nmore\n", "body\n\nmore\n"},
        {"lone CR line ends", "Subject: x\rFrom: a@b\r\rbody\r", ""},
        {"lone CR inside a field", "Subject: x\rFrom: a@b\r\n\r\nbody\r\n", "body\r\n"},
        {"blank first line", "\r\nSubject: no field\r\n\r\nbody\r\n", "Subject: no field\r\n\r\nbody\r\n"},
        {"a line that is no field among them", "Subject: x\r\nno field\r\n\r\nbody\r\n", "no field\r\n\r\nbody\r\n"},
        {"a line that is no field, no message field before it", "X-Foo: a\r\nno field\r\n\r\nbody\r\n",
         "no field\r\n\r\nbody\r\n"},
        {"a field after a line that is no field", "X-Foo: a\r\nno field\r\nSubject: s\r\n\r\nbody\r\n",
         "no field\r\nSubject: s\r\n\r\nbody\r\n"},
        {"a line of white space, then no empty line", "X-Foo: a\r\n \r\nbody\r\n", "body\r\n"},
        {"white space before a colon", "X-Foo: a\r\nSubject : x\r\n\r\nbody\r\n", "Subject : x\r\n\r\nbody\r\n"},
        {"white space before the first colon", "Subject : x\r\n\r\nbody\r\n", "Subject : x\r\n\r\nbody\r\n"},
        {"a line with an empty name", "X-Foo: a\r\n:novalue\r\n\r\nbody\r\n", "body\r\n"},
        {"a line of a lone CR", "X-Foo: a\r\n\r\r\nbody\r\n", "\r\r\nbody\r\n"},
        {"LF after CR LF", "Subject: x\r\n\nbody\r\n", "body\r\n"},
        {"only a line end", "\r\n", ""},
        {"mbox From line, then no field", "From someone\r\nno field\r\n\r\nbody\r\n", "no field\r\n\r\nbody\r\n"},
        {"mbox From line", "From someone Mon Jan  1 00:00:00 2026\r\nSubject: x\r\n\r\nbody\r\n", "body\r\n"},
        {"multipart", "Content-Type: multipart/mixed; boundary=b\r\nSubject: s\r\n\r\npre\r\n--b\r\n\r\nx\r\n--b--\r\n",
         "pre\r\n--b\r\n\r\nx\r\n--b--\r\n"},
        {"empty", "", ""},
    };
    // The percent signs are replaced by random digits, so test runs at the same time do not share
    // a directory.
    const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ks-body-%%%%%%");
    boost::filesystem::create_directories(dir);
    for (const auto& row : rows) {
        // Reading from memory and from a file must give the same body, so each row is parsed both
        // ways.
        for (const bool in_file : {false, true}) {
            ks::memory::buffer_t buffer;
            if (in_file)
                buffer.move_to_temp_file(dir / "m-%%%%.eml");
            // The text is appended after the buffer was moved to its file, so in that case the
            // bytes go into the file and are read from there.
            buffer.append(row.text);
            auto message = ks::lua::kestrad::make_mime_message(std::move(buffer), ase::ProtocolInfo(), {});
            EXPECT_EQ(message->raw_body(), row.want) << row.name << (in_file ? " (file)" : " (memory)");
        }
        const std::string_view raw = row.text;
        // The offset may equal the length, as for a message with a header only; substr then gives
        // an empty view. An offset beyond the end would throw.
        EXPECT_EQ(raw.substr(ks::util::find_header_section(raw).body), row.want) << row.name << " (raw text)";
    }
    // The directory is removed only after the loop, when the messages built from the files in it
    // are gone.
    boost::filesystem::remove_all(dir);
}
