// The rule engine's MIME model over the shared mail fixtures: the part walk
// and its limit, names, media types, decoding, header text, byte-exact
// serialising, and the editing operations, checked by Python's email package.
#include "rules/mime/header_text.hpp"
#include "rules/mime/limits.hpp"
#include "rules/mime/message.hpp"
#include "tests/rules/helpers.hpp"
#include "tests/fixtures/header_heavy.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ks::legacy::mime;

// Read in binary, so line ends and NUL bytes reach the tests as they are stored. A missing file is
// recorded as a failure but does not stop the test: the caller gets an empty string, and the
// checks that follow fail as well.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<message_t> load(const std::string& name)
{
    // These bytes are gone when load returns, while the message lives on in the caller. Loading
    // this way holds only as long as a message made from a pointer and a size does not refer back
    // to the caller's buffer.
    const std::string bytes = fixture(name);
    return make_message(bytes.data(), bytes.size());
}

std::string serialized(const message_t& m)
{
    // to_string writes into a string the caller supplies. A fresh one for each call keeps the
    // result to this message alone, so two calls can be compared with each other.
    std::string out;
    m.to_string(out);
    return out;
}

// "index type/subtype name" per delivered part.
std::vector<std::string> walk(message_t& m, unsigned limit = 8)
{
    std::vector<std::string> seen;
    // The callback runs once for each part, containers included, before the parts inside it. When
    // the nesting goes past limit the walk throws, and the exception leaves this function too, so
    // a caller never gets a shortened list that looks whole.
    m.for_each_entity(limit, [&](const entity_ptr& e) {
        seen.push_back(e->index() + " " + e->media_type() + "/" + e->media_subtype() + " " + e->name());
    });
    return seen;
}

// What Python's email package makes of the bytes.
std::string python_view(const std::string& bytes, const char* script = "mime_structure.py")
{
    // mkstemp writes the chosen name over the six X characters, so the path has to be a writable
    // array and not a pointer to a literal. The same array then serves the command line and the
    // unlink.
    char path[] = "/tmp/ks_mime_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const std::string command =
        std::string("/usr/bin/python3 ") + KS_SOURCE_DIR + "/tests/rules/" + script + " " + path;
    // The command has finished when this returns, because its output is read to the end and the
    // process is waited for. Only then may the file be unlinked; removed earlier, the script could
    // find nothing to open.
    const std::string out = ks::legacy::test::command_output(command);
    unlink(path);
    return out;
}

// The round-trip test goes by this list and does not read the directory: a new mail fixture takes
// part in it only once it is named here.
const char* const fixtures[] = {
    "plain.eml",         "alternative.eml",       "mixed_attachment.eml", "nested_rfc822.eml",
    "encoded_names.eml", "eight_bit_headers.eml", "broken_mime.eml",      "base64_padding.eml",
    "lf_mbox_line.eml",  "overlong_nul.eml",      "attachment_only.eml",  "related_inline.eml",
};

TEST(MimeModel, UnchangedMessagesSerialiseToTheirOwnBytes)
{
    for (const char* name : fixtures) {
        const std::string bytes = fixture(name);
        auto m = make_message(bytes.data(), bytes.size());
        // The comparison sits inside EXPECT_TRUE, so a failure prints the fixture's name and not
        // two whole messages. It comes before any walk, which separates a fault of parsing and
        // writing from one that reading brings about.
        EXPECT_TRUE(serialized(*m) == bytes) << name;
        // Reading everything changes nothing either.
        m->for_each_entity(100, [](const entity_ptr& e) {
            // The results are thrown away on purpose. Decoding a body or a header value must leave
            // the stored bytes alone, and the second comparison below would show a decoded form
            // that had found its way into the output.
            e->decoded_body();
            e->for_each_field([](const field_t& f) {
                f.utf8_value();
                // An entity's field callback returns a bool, and false asks for the next field.
                // The callback of the message's own for_each_field returns nothing and is given
                // all the fields.
                return false;
            });
        });
        EXPECT_TRUE(serialized(*m) == bytes) << name << " after reading";
    }
}

TEST(MimeModel, WalkOrderIndexesAndNames)
{
    struct row_t {
        const char* fixture;
        std::vector<std::string> want;
    } rows[] = {
        {"plain.eml", {"1 text/plain 1"}},
        {"nested_rfc822.eml",
         {"1 multipart/mixed 1", "1.1 text/plain 1.1", "1.2 message/rfc822 original.eml",
          "1.2.1 multipart/alternative 1.2.1", "1.2.1.1 text/plain 1.2.1.1", "1.2.1.2 text/html 1.2.1.2"}},
        {"base64_padding.eml", {"1 multipart/mixed 1", "1.1 application/octet-stream chunks.txt"}},
        {"encoded_names.eml",
         {"1 multipart/mixed 1", "1.1 text/plain 1.1", "1.2 application/octet-stream \xE2\x82\xAC price list.txt",
          "1.3 application/octet-stream very long name.doc",
          "1.4 application/octet-stream \xC3\xBC"
          "ber.zip"}},
        // Never closed, one part without boundary (kept as one leaf), an
        // unknown charset: every part is still there.
        {"broken_mime.eml",
         // The last part claims base64 over what is none: also read as it stands.
         {"1 multipart/mixed 1", "1.1 text/plain 1.1", "1.2 multipart/alternative 1.2", "1.3 text/plain 1.3",
          "1.3.1 text/plain 1.3.1"}},
        {"attachment_only.eml", {"1 application/octet-stream invoice.exe"}},
    };
    // Vectors are compared whole, so a part too many, a part missing or a changed order fails the
    // row. The second reading of a part counts as an entry as well: 1.3.1 in broken_mime.eml is
    // numbered below the part 1.3 it reads again.
    for (const auto& row : rows) {
        auto m = load(row.fixture);
        EXPECT_EQ(walk(*m), row.want) << row.fixture;
    }
}

// A container with a transfer encoding (which RFC 2046 forbids and mail
// readers undo) is parsed from its decoded body, at any depth.
const std::string inner_message = "From: c@example.net\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=\"I\"\r\n\r\n"
                                  "--I\r\nContent-Type: text/plain\r\n\r\nplay at http://casino.example/now\r\n"
                                  "--I\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\nX5O!P%@AP=1\r\n"
                                  "--I--\r\n";

// Quoted-printable by hand: "=" escaped, every line soft-broken once.
std::string qp_encoded(const std::string& text)
{
    std::string out;
    // The column counts characters of the input since the last line feed, not of the output, so an
    // escaped "=" counts as one. It is not reset after a soft break, which is why a line gets at
    // most one: "abcdefghijkl" becomes "abcdefghij=", a line end and "kl". Lines of fewer than ten
    // characters stay whole.
    std::size_t column = 0;
    for (char c : text) {
        if (c == '=') {
            out += "=3D";
        } else {
            out += c;
        }
        if (c == '\n') {
            column = 0;
        } else if (++column == 10) {
            out += "=\r\n";
        }
    }
    return out;
}

// 45 bytes a line, as uuencode writes them; "`" for a zero sextet.
std::string uuencode(const std::string& data)
{
    std::string out = "begin 644 file\r\n";
    // A line opens with its byte count plus 32, so a full line of 45 bytes starts with "M" (77).
    // The count is what lets a decoder drop the zero bytes that fill up the last group. Empty data
    // gives no such line, just the begin line, the zero-length line and the end line.
    for (std::size_t i = 0; i < data.size(); i += 45) {
        const std::string line = data.substr(i, 45);
        out += static_cast<char>(32 + line.size());
        for (std::size_t k = 0; k < line.size(); k += 3) {
            // Three bytes make 24 bits, sent as four sextets plus 32. "Cat" is 0x436174, which
            // splits into 16, 54, 5 and 52 and is written "0V%T". Bytes past the end of the line
            // count as zero, and the cast to unsigned char keeps a byte above 0x7F from spreading
            // sign bits over its neighbours.
            unsigned q = 0;
            for (std::size_t b = 0; b < 3; ++b)
                q = q << 8 | (k + b < line.size() ? static_cast<unsigned char>(line[k + b]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6) {
                const unsigned v = (q >> shift) & 63;
                out += v == 0 ? '`' : static_cast<char>(32 + v);
            }
        }
        out += "\r\n";
    }
    return out + "`\r\nend\r\n";
}

std::string encoded_body(const std::string& text, const std::string& encoding)
{
    // Labels are matched by their exact spelling. One that is not listed, the empty one included,
    // returns the text unchanged, so a test that wants a comment or odd capitals in its label has
    // to encode the body itself.
    if (encoding == "base64" || encoding == "BASE64")
        return base64_encode(text, "\r\n") + "\r\n";
    if (encoding == "quoted-printable")
        return qp_encoded(text);
    if (encoding == "x-uuencode")
        return uuencode(text);
    return text;
}

// The outer message is a multipart with boundary "O": a short text part, then the container under
// test. With an empty encoding it gives the reference the encoded variants are compared with, the
// same content without a Content-Transfer-Encoding field.
std::string forwarding(const std::string& encoding, const std::string& container = "message/rfc822")
{
    const std::string field = encoding.empty() ? "" : "Content-Transfer-Encoding: " + encoding + "\r\n";
    const bool message = container.rfind("message/", 0) == 0;
    std::string content = inner_message;
    // A message container holds the inner message with its header. A multipart one holds the parts
    // alone: the inner header is cut off up to and including its blank line (four bytes), because
    // the part's own Content-Type now names the boundary "I".
    if (!message)
        content = inner_message.substr(inner_message.find("\r\n\r\n") + 4);
    const std::string type = message ? container : container + "; boundary=\"I\"";
    return "From: a@example.org\r\nSubject: fwd\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"O\"\r\n\r\n--O\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
           "--O\r\nContent-Type: " +
           type + "\r\n" + field + "\r\n" + encoded_body(content, encoding) + "\r\n--O--\r\n";
}

// "index type/subtype: decoded body" of every part.
std::vector<std::string> contents(message_t& m)
{
    std::vector<std::string> seen;
    // The decoded body goes into the entry beside index and type, so two messages compare equal
    // here just when they have the same tree and the same content, however each was encoded on the
    // way.
    m.for_each_entity(8, [&](const entity_ptr& e) {
        seen.push_back(e->index() + " " + e->media_type() + "/" + e->media_subtype() + ": " + e->decoded_body());
    });
    return seen;
}

// " type/subtype: decoded body" of every part, without its index.
std::vector<std::string> unnumbered(const std::vector<std::string>& parts)
{
    std::vector<std::string> out;
    // An index holds no space, so the cut at the first one removes exactly the index: "1.2.1
    // multipart/mixed: " becomes " multipart/mixed: ". The space stays at the front on both sides
    // of a comparison.
    for (const auto& p : parts)
        out.push_back(p.substr(p.find(' ')));
    return out;
}

bool holds_all(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    // This asks for presence alone. Order is ignored, further entries in got are allowed, and two
    // equal entries in want are met by a single one in got, so it cannot show that something was
    // found twice. An empty want is met by anything.
    for (const auto& w : want)
        if (std::find(got.begin(), got.end(), w) == got.end())
            return false;
    return true;
}

// A base64 container is read decoded; a quoted-printable one both ways, the
// reading that finds more parts first and the other numbered on after it.
TEST(MimeModel, EncodedContainersAreParsedDecoded)
{
    struct row_t {
        const char* name;
        std::string container;
        std::string encoding;
    } rows[] = {
        {"forwarded, base64", "message/rfc822", "base64"},
        {"forwarded, quoted-printable", "message/rfc822", "quoted-printable"},
        {"forwarded, BASE64 in capitals", "message/rfc822", "BASE64"},
        {"forwarded as message/global", "message/global", ""},
        {"forwarded as message/news, base64", "message/news", "base64"},
        {"multipart, base64", "multipart/mixed", "base64"},
        {"multipart, quoted-printable", "multipart/mixed", "quoted-printable"},
        {"forwarded, uuencoded", "message/rfc822", "x-uuencode"},
        {"multipart, uuencoded", "multipart/mixed", "x-uuencode"},
    };
    for (const auto& row : rows) {
        const auto plain = make_message(forwarding("", row.container));
        const std::string bytes = forwarding(row.encoding, row.container);
        const auto encoded = make_message(std::string(bytes));
        const auto want = contents(*plain);
        // Without this floor a reference that came out nearly empty would let the quoted-printable
        // check below pass for nothing. The forwarded message has six entities here, the bare
        // multipart five.
        ASSERT_GE(want.size(), 4u) << row.name;
        if (row.encoding == "quoted-printable") {
            // Both readings of a quoted-printable container are delivered, so more entries than in
            // the reference are expected, and some indexes may differ. Hence the comparison
            // without numbers and in one direction.
            auto got = contents(*encoded);
            EXPECT_TRUE(holds_all(unnumbered(got), unnumbered(want)))
                << row.name << ": " << testing::PrintToString(got);
            // Where the decoded reading finds more parts it comes first,
            // numbered as the unencoded message is.
            if (row.container == "message/rfc822") {
                ASSERT_GE(got.size(), want.size()) << row.name;
                // What goes beyond the reference belongs to the other reading and is cut off. The
                // rest must agree with the reference in number and order too, which is how the
                // test sees that the decoded reading came first.
                got.resize(want.size());
                EXPECT_EQ(got, want) << row.name;
            }
        } else {
            EXPECT_EQ(contents(*encoded), want) << row.name;
        }
        EXPECT_EQ(serialized(*encoded), bytes) << row.name << ": unchanged, it is written as it came";
    }

    // Nested twice: a base64 message inside a quoted-printable one.
    const std::string twice = "Subject: outer\r\nContent-Type: message/rfc822\r\n"
                              "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                              qp_encoded(forwarding("base64"));
    const auto m = make_message(std::string(twice));
    std::vector<std::string> deepest;
    // The innermost attachment sits behind two encodings, quoted-printable around base64. Exactly
    // one hit is wanted below: reading the outer bytes a second time as they stand must not bring
    // up the same file again.
    m->for_each_entity(8, [&](const entity_ptr& e) {
        if (e->file_name() == "eicar.com")
            deepest.push_back(e->decoded_body());
    });
    EXPECT_EQ(deepest, std::vector<std::string>{"X5O!P%@AP=1"});
}

// Message bytes with a label on the top-level container.
std::string labelled(const std::string& content_type, const std::string& label, const std::string& body)
{
    // An empty label leaves the field out altogether, which is not the same as a field with an
    // empty value. The blank line is added here, so body starts with the first byte after the
    // header.
    return "From: a@example.org\r\nSubject: t\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n" +
           (label.empty() ? "" : "Content-Transfer-Encoding: " + label + "\r\n") + "\r\n" + body;
}

// "type/subtype name=... bytes=N" of each leaf, as mime_structure.py prints
// them for Python's email package.
std::vector<std::string> leaves(message_t& m)
{
    std::vector<std::string> out;
    m.for_each_entity(8, [&](const entity_ptr& e) {
        // A container that could not be split counts as a leaf in the model, so is_leaf alone
        // would let it through. Multiparts and forwarded messages are left out by type, as
        // python_leaves leaves them out of the script's output.
        if (!e->is_leaf() || e->media_type() == "multipart" ||
            (e->media_type() == "message" && e->media_subtype() == "rfc822"))
            return;
        // A part without a Content-Type reads as unknown/unknown in this model, while Python's
        // email gives the default text/plain. The default is put in here so that both lists can be
        // compared as strings.
        const std::string type = e->has_content_type() ? e->media_type() + "/" + e->media_subtype() : "text/plain";
        out.push_back(type + (e->file_name().empty() ? "" : " name=" + e->file_name()) +
                      " bytes=" + std::to_string(e->decoded_body().size()));
    });
    return out;
}

std::vector<std::string> python_leaves(const std::string& bytes)
{
    std::vector<std::string> out;
    const std::string view = python_view(bytes);
    for (std::size_t i = 0; i < view.size();) {
        // A last line without a line feed runs to the end of the text; i then steps past the end
        // and the loop stops.
        auto nl = view.find('\n', i);
        if (nl == std::string::npos)
            nl = view.size();
        std::string line = view.substr(i, nl - i);
        // The script indents a line by its depth, while leaves() returns a flat list, so the
        // indentation goes. Lines about defects hold no " bytes=" and drop out in the next test. A
        // multipart without parts does have a size, so containers are sorted out by their type as
        // well.
        line.erase(0, line.find_first_not_of(' '));
        if (line.find(" bytes=") != std::string::npos && line.rfind("multipart/", 0) != 0 &&
            line.rfind("message/rfc822", 0) != 0)
            out.push_back(line);
        i = nl + 1;
    }
    return out;
}

// A container is decoded only when its body really is in the encoding it
// claims; a quoted-printable one is read both ways; one that no reading can
// split fails the walk. Python's email package, which ignores the label, is
// the reference for what a plain body holds.
TEST(MimeModel, ContainersThatOnlyClaimAnEncodingAreReadAsTheyStand)
{
    const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    // The attachment's base64 ends in "=": decoded as quoted-printable, that
    // line would swallow the delimiter after it.
    const std::string mixed = "--B\r\nContent-Type: text/plain\r\n\r\nzebra words http://casino.example/win\r\n"
                              "--B\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                              base64_encode(eicar, "\r\n") + "\r\n--B--\r\n";
    const std::string type = "multipart/mixed; boundary=\"B\"";
    // A whole message around the same parts, for the rows whose outer container is message/rfc822
    // instead of a multipart. Both forms contain mixed byte for byte, which a later check uses to
    // tell plain bodies from encoded ones.
    const std::string inner = labelled(type, "", mixed);
    struct row_t {
        const char* name;
        std::string bytes;
        bool fails;
    } rows[] = {
        {"no label", labelled(type, "", mixed), false},
        {"claimed base64 over plain", labelled(type, "base64", mixed), false},
        {"claimed BASE64 (comment) over plain", labelled(type, "BASE64 (not really)", mixed), false},
        {"claimed quoted-printable over plain", labelled(type, "quoted-printable", mixed), false},
        {"claimed 8bit over plain", labelled(type, "8bit", mixed), false},
        {"claimed base64 over a plain message", labelled("message/rfc822", "base64", inner), false},
        {"claimed quoted-printable over a plain message", labelled("message/rfc822", "quoted-printable", inner), false},
        {"base64 (comment), really base64", labelled(type, "base64 (comment)", base64_encode(mixed, "\r\n")), false},
        {"quoted-printable (comment), really encoded", labelled(type, "quoted-printable (c)", qp_encoded(mixed)),
         false},
        {"message in base64 (comment)", labelled("message/rfc822", "base64\t(x)", base64_encode(inner, "\r\n")), false},
        // Base64 digits that do not decode whole, and a decoded body that
        // holds no delimiter: no reading finds the parts.
        {"base64 with a stray digit", labelled(type, "base64", base64_encode(mixed, "\r\n") + "Q\r\n"), true},
        {"base64 with padding inside a quantum", labelled(type, "base64", "QU=JD\r\n"), true},
    };
    for (const auto& row : rows) {
        const auto m = make_message(std::string(row.bytes));
        // This comes before the walk and holds for the failing rows too: content that cannot be
        // split must still be written as it arrived.
        EXPECT_EQ(serialized(*m), row.bytes) << row.name << ": written as it came";
        if (row.fails) {
            EXPECT_THROW(leaves(*m), boost::system::system_error) << row.name;
            // The checks below walk the message again, outside any expectation. On a row whose
            // walk throws, that would end the whole test instead of the row.
            continue;
        }
        const auto got = leaves(*m);
        // The two flags ask for different things. The attachment must decode to exactly the wanted
        // bytes; the words need only occur somewhere in a body, since the reading that holds them
        // may carry other text or line ends around them.
        bool virus = false, words = false;
        m->for_each_entity(8, [&](const entity_ptr& e) {
            virus = virus || e->decoded_body() == eicar;
            words = words || e->decoded_body().find("zebra words http://casino.example/win") != std::string::npos;
        });
        EXPECT_TRUE(virus && words) << row.name << ": " << testing::PrintToString(got);
        // Where the body is plain, every part Python's email finds is found.
        if (row.bytes.find(mixed) != std::string::npos) {
            // The check runs in one direction, because a container read both ways yields leaves
            // the reference does not have. Rows with a really encoded body are left out by the
            // condition above: the reference ignores the label there and would see no parts.
            EXPECT_TRUE(holds_all(got, python_leaves(row.bytes)))
                << row.name << ": got " << testing::PrintToString(got) << ", Python's email reads "
                << testing::PrintToString(python_leaves(row.bytes));
        }
    }
}

// Every outcome of a container's split: one that finds no part is one text
// leaf of its content, decoded as a leaf is, so the checks see it; parts,
// preamble and epilogue are read as before; past the depth, or labelled
// base64 over what is none, the walk fails.
TEST(MimeModel, ContainersWithoutPartsAreReadAsOneTextLeaf)
{
    const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string text = "zebra words http://casino.example/win\r\n" + eicar + "\r\n";
    const std::string parts = "--B\r\nContent-Type: text/plain\r\n\r\n" + text + "--B--\r\n";
    const std::string mixed = "multipart/mixed; boundary=\"B\"";
    std::string deep = text;
    // Each round puts a message/rfc822 header in front and a Subject line that becomes the start
    // of the next inner header. The Content-Type added by the following round, or the "Subject:
    // deep" of the row, completes the header outside it. The result is max_parse_depth messages
    // inside each other.
    for (unsigned i = 0; i < max_parse_depth; ++i)
        deep = "Content-Type: message/rfc822\r\n\r\nSubject: " + std::to_string(i) + "\r\n" + deep;
    struct row_t {
        const char* name;
        std::string bytes;
        std::string want;  // the index of the text leaf holding text; "fails"
    } rows[] = {
        {"parts found", labelled(mixed, "", parts), "1.1"},
        {"no boundary parameter", labelled("multipart/mixed", "", parts), "1"},
        {"delimiter never found", labelled(mixed, "", text), "1"},
        {"parts under another boundary", labelled("multipart/mixed; boundary=\"Z\"", "", parts), "1"},
        {"only a close delimiter", labelled(mixed, "", text + "--B--\r\n"), "1"},
        {"delimiter lines ended by bare CR",
         labelled(mixed, "", "--B\rContent-Type: text/plain\r\n\r\n" + text + "--B--\r"), "1.1"},
        {"nested container without its delimiter",
         labelled(mixed, "", "--B\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n" + text + "--B--\r\n"),
         "1.1"},
        {"empty forwarded message in a multipart",
         labelled(mixed, "", "--B\r\nContent-Type: message/rfc822\r\n\r\n--B\r\n\r\n" + text + "--B--\r\n"), "1.2"},
        {"quoted-printable without a delimiter", labelled(mixed, "quoted-printable", qp_encoded(text)), "1"},
        {"base64 without a delimiter", labelled(mixed, "base64", base64_encode(text, "\r\n")), "1"},
        {"uuencoded without a delimiter", labelled(mixed, "x-uuencode", uuencode(text)), "1"},
        {"preamble and epilogue beside the parts", labelled(mixed, "", "pre\r\n" + parts + "post\r\n"), "1.1"},
        {"labelled base64 over no base64, no part", labelled(mixed, "base64", text), "fails"},
        {"past the parser's depth", "Subject: deep\r\n" + deep, "fails"},
    };
    for (const auto& row : rows) {
        const auto m = make_message(std::string(row.bytes));
        std::string got;
        try {
            // The walk's limit lies beyond the depth the parser reaches. The deep row therefore
            // fails because of a container left unsplit, not because the walk itself was told to
            // stop.
            m->for_each_entity(max_parse_depth + 8, [&](const entity_ptr& e) {
                // The quoted-printable decoder ends its lines in LF.
                const std::string body = e->decoded_body();
                // Both strings are searched for, not compared with the whole text, as line ends
                // may differ by decoder. Every text leaf that holds them adds its index, so
                // content found twice gives something like "1.1 1.2" and fails the row.
                if (e->is_text() && body.find("zebra words http://casino.example/win") != std::string::npos &&
                    body.find(eicar) != std::string::npos)
                    got += (got.empty() ? "" : " ") + e->index();
            });
        } catch (const boost::system::system_error&) {
            got = "fails";
        }
        EXPECT_EQ(got, row.want) << row.name;
        // A walk, whether it finished or threw, leaves nothing behind in the message: the bytes
        // are compared after it.
        EXPECT_EQ(serialized(*m), row.bytes) << row.name << ": written as it came";
        if (got == "fails")
            continue;
        // A field added leaves the body byte for byte.
        m->add_field("X-Checked", "yes");
        const std::string out = serialized(*m);
        // The cut starts at the first blank line, with the line end of the last header field
        // included. An added field stands before that point, so the remainders of both texts must
        // be equal even though one header is longer.
        const auto body = [](const std::string& b) { return b.substr(b.find("\r\n\r\n")); };
        EXPECT_EQ(body(out), body(row.bytes)) << row.name;
    }
}

// A part with two differing Content-Type, Content-Transfer-Encoding or
// boundary values is seen as each would have it read; a change inside a
// reading that is not written back fails; past the bound on such readings
// the walk fails.
TEST(MimeModel, DifferingContentFieldsAreReadEachWay)
{
    const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string words = "zebra words http://casino.example/win";
    // The arguments are whole header lines with their line ends, or nothing. Two lines can thus be
    // passed together to give a part two differing fields, and the blank line that follows still
    // ends the header in the right place.
    const auto file = [&](const std::string& encodings, const std::string& text_encoding = "") {
        return "--B\r\nContent-Type: text/plain\r\n" + text_encoding + "\r\n" + words + "\r\n--B\r\nContent-Type: application/octet-stream\r\n" +
               encodings + "\r\n" + base64_encode(eicar, "\r\n") + "\r\n--B--\r\n";
    };
    const std::string head = "From: a@example.org\r\nSubject: t\r\n";
    const std::string b64 = "Content-Transfer-Encoding: base64\r\n";
    const std::string seven = "Content-Transfer-Encoding: 7bit\r\n";
    const std::string mixed = "Content-Type: multipart/mixed; boundary=\"B\"\r\n";
    const std::string plain = "Content-Type: text/plain\r\n";
    struct row_t {
        const char* name;
        std::string bytes;
        bool words, virus;  // found in a text leaf, in a decoded leaf
        // One entity of each gives three: the container and its two parts. A second reading that
        // is one leaf adds one, as in the file part read once as 7bit and once as base64. Read
        // first as text/plain and then as multipart/mixed, the message gives a leaf, a container
        // and two parts, four again. Repeating one value adds nothing.
        std::size_t entities;
    } rows[] = {
        {"one of each", head + mixed + "\r\n" + file(b64), true, true, 3},
        {"text/plain then multipart/mixed", head + plain + mixed + "\r\n" + file(b64), true, true, 4},
        {"multipart/mixed then text/plain", head + mixed + plain + "\r\n" + file(b64), true, true, 4},
        {"7bit then base64", head + mixed + "\r\n" + file(seven + b64), true, true, 4},
        {"base64 then 7bit", head + mixed + "\r\n" + file(b64 + seven), true, true, 4},
        {"the same value twice", head + mixed + mixed + "\r\n" + file(b64 + b64), true, true, 3},
        {"BASE64 and base64 (c): one mechanism",
         head + mixed + "\r\n" + file(b64 + "Content-Transfer-Encoding: BASE64 (c)\r\n"), true, true, 3},
        {"a text part labelled base64 over plain text",
         head + mixed + "\r\n" + file(b64, b64), true, true, 4},
        {"boundaries X then B",
         head + "Content-Type: multipart/mixed; boundary=\"X\"; boundary=\"B\"\r\n\r\n" + file(b64), true, true, 4},
    };
    for (const auto& row : rows) {
        const auto m = make_message(std::string(row.bytes));
        bool words_found = false, virus_found = false;
        std::size_t entities = 0;
        m->for_each_entity(8, [&](const entity_ptr& e) {
            ++entities;
            words_found = words_found || (e->is_text() && e->decoded_body().find(words) != std::string::npos);
            virus_found = virus_found || e->decoded_body() == eicar;
        });
        EXPECT_EQ(words_found, row.words) << row.name;
        EXPECT_EQ(virus_found, row.virus) << row.name;
        EXPECT_EQ(entities, row.entities) << row.name;
        EXPECT_EQ(serialized(*m), row.bytes) << row.name << ": written as it came";
    }

    // The file is a part only in the reading with the second Content-Type:
    // removing it cannot be written back.
    const auto m = make_message(head + plain + mixed + "\r\n" + file(b64));
    std::vector<entity_ptr> infected;
    m->for_each_entity(8, [&](const entity_ptr& e) {
        if (e->decoded_body() == eicar)
            infected.push_back(e);
    });
    ASSERT_EQ(infected.size(), 1u);
    EXPECT_THROW(infected[0]->remove(), boost::system::system_error);
    // This runs on the same entity after the refused removal, so both kinds of change have to be
    // refused, and the first refusal must not turn the second call into a silent success.
    EXPECT_THROW(infected[0]->set_content("clean"), boost::system::system_error);

    // Past the bound on such readings the walk fails.
    std::string many = head + mixed + "\r\n";
    // Each of these parts carries text/plain and text/html and so costs one additional reading.
    // The loop runs to max_shadow_readings inclusive, which makes one part more than the bound
    // allows.
    for (std::size_t i = 0; i <= max_shadow_readings; ++i)
        many += "--B\r\n" + plain + "Content-Type: text/html\r\n\r\nx\r\n";
    many += "--B--\r\n";
    const auto bounded = make_message(std::string(many));
    EXPECT_THROW(bounded->for_each_entity(8, [](const entity_ptr&) {}), boost::system::system_error);
}

// Uuencoded parts are decoded under every name Python's email and GMime
// decode: read as they stand, the file and the text inside them hide from
// the scanners. Python's email is the reference for the decoded bytes.
TEST(MimeModel, UuencodedPartsAreDecoded)
{
    const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const auto uu = uuencode;
    const std::string text = "zebra words http://casino.example/win\r\n";
    // One label is used for both parts, so a row tests the text and the file under the same
    // spelling. The bodies passed in end in a line end, which puts the next delimiter at the start
    // of a line.
    const auto mixed = [&](const std::string& label, const std::string& text_body, const std::string& file_body) {
        return labelled("multipart/mixed; boundary=\"B\"", "",
                        "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: " + label + "\r\n\r\n" +
                            text_body +
                            "--B\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
                            "Content-Transfer-Encoding: " +
                            label + "\r\n\r\n" + file_body + "--B--\r\n");
    };
    struct row_t {
        const char* name;
        std::string bytes;
        // Where a begin line exists, the text's final line end is part of the encoded data and
        // comes back. Without one the body is taken as it stands, and its last two bytes belong to
        // the delimiter after it, hence the expected text shorter by two.
        std::string text, file;  // decoded bodies
        bool python = true;      // Python's email decodes it too (it takes no comment)
    } rows[] = {
        {"x-uuencode", mixed("x-uuencode", uu(text), uu(eicar)), text, eicar},
        {"uuencode", mixed("uuencode", uu(text), uu(eicar)), text, eicar},
        {"x-uue", mixed("X-UUE", uu(text), uu(eicar)), text, eicar},
        {"x-uuencode (comment), as GMime reads it", mixed("x-uuencode (old)", uu(text), uu(eicar)), text, eicar, false},
        {"text before the begin line", mixed("x-uuencode", "see below\r\n" + uu(text), uu(eicar)), text, eicar},
        {"no end line", mixed("x-uuencode", uu(text).substr(0, uu(text).find("`\r\nend")), uu(eicar)), text, eicar},
        {"no begin line: as it stands", mixed("x-uuencode", text, text), text.substr(0, text.size() - 2),
         text.substr(0, text.size() - 2)},
    };
    for (const auto& row : rows) {
        const auto m = make_message(std::string(row.bytes));
        std::vector<std::string> got;
        m->for_each_entity(8, [&](const entity_ptr& e) {
            if (e->is_leaf() && e->media_type() != "multipart")
                got.push_back(e->decoded_body());
        });
        EXPECT_EQ(got, (std::vector<std::string>{row.text, row.file})) << row.name;
        if (row.python) {
            // Here the lists must be equal and in the same order, not just one contained in the
            // other: a uuencoded part that decodes is expected once, without a second reading.
            EXPECT_EQ(leaves(*m), python_leaves(row.bytes)) << row.name;
        }
    }
}

// Comments may stand before a parameter, around its "=" and before its
// value; GMime skips them there and finds the parts and the file name
// behind them (Python's email finds none of them: the reader that finds
// more is the one the checks must match).
TEST(MimeModel, CommentsAmongParametersAreSkipped)
{
    // The attachment's file name has a comment before its value as well, so each row tests the
    // skipping in Content-Disposition along with the boundary. The sizes to expect are five for
    // "zebra" and three for the four base64 digits.
    const std::string body = "--B\r\nContent-Type: text/plain\r\n\r\nzebra\r\n--B\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=(c)\"eicar.com\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nWDVP\r\n--B--\r\n";
    for (const std::string type : {
             "multipart/mixed; boundary=\"B\"",
             "multipart/mixed; boundary=\"B\"(c)",
             "multipart/mixed; boundary=(c)\"B\"",
             "multipart/mixed; boundary= (c) B",
             "multipart/mixed; boundary (c) = B",
             "multipart/mixed; (a;b) boundary=B",
             "multipart/mixed; (nested (c) \\) ) boundary=B",
             "multipart/mixed;\r\n (comment) boundary=\"B\"",
         }) {
        // Each spelling must lead to the same two leaves. A boundary misread because of the
        // comment would leave the container unsplit, and leaves() would then return nothing.
        const auto m = make_message(labelled(type, "", body));
        EXPECT_EQ(leaves(*m),
                  (std::vector<std::string>{"text/plain bytes=5", "application/octet-stream name=eicar.com bytes=3"}))
            << type;
    }
    // A comment after an unquoted value is part of it to every reader.
    const auto after = make_message(labelled("multipart/mixed; boundary=B (c)", "", body));
    // The boundary is now "B (c)", which the "--B" lines do not match. The container stays in one
    // piece, and leaves() skips a multipart, so the list is empty although the walk does not fail.
    EXPECT_EQ(leaves(*after), std::vector<std::string>{});
}

// Encoded containers inside encoded containers cost a decoded copy each:
// past max_encoded_nesting the walk fails rather than the parse going on.
TEST(MimeModel, EncodedNestingPastTheLimitFailsTheWalk)
{
    const auto nested = [](unsigned levels) {
        std::string text = "Content-Type: text/plain\r\n\r\nzebra\r\n";
        // The innermost text is wrapped from the inside out, each level encoding everything built
        // so far. The header of each level ends with its own blank line; the Subject put in front
        // at the end joins the outermost header.
        for (unsigned i = 0; i < levels; ++i)
            text = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                   base64_encode(text, "\r\n") + "\r\n";
        return "Subject: n\r\n" + text;
    };
    const auto within = make_message(nested(max_encoded_nesting));
    bool found = false;
    // Both walks are given the same limit of 64, so the one encoded level between the two messages
    // is all that separates success from failure. The body keeps its line end, because no
    // multipart delimiter follows that would claim it.
    within->for_each_entity(64, [&](const entity_ptr& e) { found = found || e->decoded_body() == "zebra\r\n"; });
    EXPECT_TRUE(found);
    const auto past = make_message(nested(max_encoded_nesting + 1));
    EXPECT_THROW(past->for_each_entity(64, [](const entity_ptr&) {}), boost::system::system_error);
}

// Changing a part inside an encoded container writes the container again, in
// base64, with the change; the parts around it stay as they were.
TEST(MimeEditing, ChangeInsideAnEncodedContainer)
{
    for (const std::string encoding : {"base64", "quoted-printable"}) {
        const auto m = make_message(forwarding(encoding));
        std::vector<entity_ptr> hit;
        m->for_each_entity(8, [&](const entity_ptr& e) {
            if (e->file_name() == "eicar.com")
                hit.push_back(e);
        });
        // For quoted-printable this also says that the file appears in one of the two readings
        // only. A second handle to it would leave open which of them the change goes through.
        ASSERT_EQ(hit.size(), 1u) << encoding;
        hit[0]->set_content("cleaned");
        const std::string out = serialized(*m);
        EXPECT_EQ(out.find("X5O!P"), std::string::npos) << encoding;
        // The search above looks at raw bytes, and base64 would hide the old content from it.
        // Parsing the output again and comparing every part is what proves that the change arrived
        // inside the container.
        const auto again = make_message(std::string(out));
        const auto got = contents(*again);
        const auto want = contents(*make_message(forwarding("")));
        // The loop below indexes both lists by the same number, so their lengths have to agree
        // before it starts.
        ASSERT_EQ(got.size(), want.size()) << encoding;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (want[i].find("X5O!P") != std::string::npos)
                EXPECT_EQ(got[i], want[i].substr(0, want[i].find(": ") + 2) + "cleaned") << encoding;
            else
                EXPECT_EQ(got[i], want[i]) << encoding;
        }
        // The rewritten container is in base64 whichever encoding it came in, so this holds for
        // the quoted-printable case too, where the label itself had to change.
        EXPECT_NE(out.find("Content-Transfer-Encoding: base64"), std::string::npos) << encoding;
    }
}

TEST(MimeModel, NestingLimit)
{
    // The message has one entity on the first level, two on the second, one on the third and two
    // on the fourth. A limit of 2 therefore delivers 1, 1.1 and 1.2, then throws at 1.2.1. The
    // walk reports what it reached before the limit and then fails; it does not end quietly. With
    // 4 or more all six arrive.
    struct row_t {
        unsigned limit;
        std::size_t delivered;
        bool throws;
    } rows[] = {{0, 0, true}, {1, 1, true}, {2, 3, true}, {3, 4, true}, {4, 6, false}, {4294967295u, 6, false}};
    for (const auto& row : rows) {
        auto m = load("nested_rfc822.eml");
        std::size_t delivered = 0;
        std::string error;
        // The count is taken by the callback and the error by the catch, so both survive the
        // exception and can be checked together after it.
        try {
            m->for_each_entity(row.limit, [&](const entity_ptr&) { ++delivered; });
        } catch (const boost::system::system_error& e) {
            error = e.what();
        }
        EXPECT_EQ(delivered, row.delivered) << "limit " << row.limit;
        EXPECT_EQ(error, row.throws ? "mime: Scan limit reached [zx.Error:45]" : "") << "limit " << row.limit;
    }
}

// The parser goes max_parse_depth levels deep; what lies below stays
// inside a container it did not split, so a walk that reaches it fails
// instead of passing its content by. The bytes are written as they came.
TEST(MimeModel, PartsNestedPastTheParserDepthFailTheWalk)
{
    std::string text = "Subject: deep\r\n";
    const int depth = 5000;
    // No multipart is ever closed: each level is a header and one opening delimiter, and the next
    // level starts right behind it. Every level thus has exactly one part, and the number of
    // entities delivered tells how deep the walk came.
    for (int i = 0; i < depth; ++i)
        text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    text += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
    auto m = make_message(text.data(), text.size());
    std::size_t delivered = 0;
    // The limit is the largest 32-bit value, so it is not what ends this walk. The failure comes
    // from reaching a container that the parser left unsplit.
    EXPECT_THROW(m->for_each_entity(4294967295u, [&](const entity_ptr&) { ++delivered; }), boost::system::system_error);
    EXPECT_EQ(delivered, max_parse_depth - 1);
    EXPECT_TRUE(serialized(*m) == text);
    // The same message is walked again after a failed walk and after it was written. With a limit
    // of 8 the walk's own bound now fails it, far above the depth at which the parser stopped.
    EXPECT_THROW(m->for_each_entity(8, [](const entity_ptr&) {}), boost::system::system_error);
}

TEST(MimeModel, FindEntitySkipsContainers)
{
    auto m = load("nested_rfc822.eml");
    std::vector<std::string> seen;
    // Returning true ends the search and becomes its result. The list of indexes shows whom the
    // callback was asked about: the three leaves, and none of 1, 1.2 and 1.2.1, which hold other
    // parts.
    const bool found = m->find_entity(8, [&](const entity_ptr& e) {
        seen.push_back(e->index());
        return e->media_subtype() == "html";
    });
    EXPECT_TRUE(found);
    EXPECT_EQ(seen, (std::vector<std::string>{"1.1", "1.2.1.1", "1.2.1.2"}));
}

TEST(MimeModel, PartProperties)
{
    // The parts mix capitals, empty values and missing headers. In the results, types come out in
    // lower case while the charset keeps its spelling. The name is the file name, else the
    // Content-ID, else the index: the empty filename of part 1.3 counts as none and gives way to
    // its Content-ID. In part 1.4 "=3D" turns into "=" and the soft break disappears, so the body
    // is "a=bc".
    const std::string text =
        "Subject: x\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: TEXT/HTML; CHARSET=KOI8-R\r\nContent-Transfer-Encoding: BASE64\r\n\r\naGk=\r\n"
        "--B\r\n\r\nno header at all\r\n"
        "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: ATTACHMENT; filename=\"\"\r\n"
        "Content-ID: <cid.1@x>\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644\r\n"
        "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc\r\n"
        "--B\r\nContent-Type: application/p[d]f\r\n\r\nno token\r\n"
        "--B--\r\n";
    auto m = make_message(text.data(), text.size());
    std::vector<std::string> got;
    m->for_each_entity(8, [&](const entity_ptr& e) {
        got.push_back(e->index() + " " + e->media_type() + "/" + e->media_subtype() +
                      " text=" + (e->is_text() ? "1" : "0") + " ct=" + (e->has_content_type() ? "1" : "0") +
                      " disp=" + (e->has_disposition() ? "1" : "0") + " charset=" + e->charset() +
                      " name=" + e->name() + " file=" + e->file_name() + " body=" + e->decoded_body());
    });
    const std::vector<std::string> want = {
        "1 multipart/mixed text=0 ct=1 disp=0 charset=us-ascii name=1 file= body=",
        "1.1 text/html text=1 ct=1 disp=0 charset=KOI8-R name=1.1 file= body=hi",
        "1.2 unknown/unknown text=1 ct=0 disp=0 charset=us-ascii name=1.2 file= body=no header at all",
        "1.3 application/pdf text=0 ct=1 disp=1 charset=us-ascii name=<cid.1@x> file= body=",
        "1.4 text/plain text=1 ct=1 disp=0 charset=us-ascii name=1.4 file= body=a=bc",
        // A type that is no token reads as text/plain.
        "1.5 application/p[d]f text=1 ct=1 disp=0 charset=us-ascii name=1.5 file= body=no token",
    };
    EXPECT_EQ(got, want);
}

TEST(MimeModel, Base64PaddedChunksDecodeWhole)
{
    auto m = load("base64_padding.eml");
    std::string body;
    m->for_each_entity(8, [&](const entity_ptr& e) {
        if (e->index() == "1.1")
            body = e->decoded_body();
    });
    // The attachment is made of chunks that were padded separately, so padding occurs in the
    // middle. A decoder that stops at the first padding would return just the beginning of this
    // text.
    EXPECT_EQ(body, "hello world!-tail");
}

TEST(MimeModel, HeaderText)
{
    struct row_t {
        const char* fixture;
        std::vector<std::string> want;  // "index lower_name: utf8_value" of the top-level fields
    } rows[] = {
        {"encoded_names.eml",
         {"1 from: Andr\xC3\xA9 <andre@example.org>", "2 to: rcpt@example.com", "3 subject: \xC3\xA9l\xC3\xA8ve notes",
          "4 message-id: <names.6@example.org>", "5 mime-version: 1.0",
          "6 content-type: multipart/mixed; boundary=\"N\""}},
        // Raw UTF-8 stays, bytes that are no UTF-8 become U+FFFD.
        {"eight_bit_headers.eml",
         {"1 from: J\xC3\xBCrgen <juergen@example.de>", "2 to: rcpt@example.com",
          "3 subject: Gr\xC3\xBC\xC3\x9F"
          "e aus M\xC3\xBCnchen",
          "4 x-broken: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "5 message-id: <eight.7@example.de>", "6 mime-version: 1.0",
          "7 content-type: text/plain; charset=utf-8", "8 content-transfer-encoding: 8bit"}},
        // The mbox "From " line is no field.
        {"lf_mbox_line.eml",
         {"1 from: sender@example.org", "2 to: rcpt@example.com", "3 subject: mbox",
          "4 message-id: <mbox.8@example.org>"}},
    };
    for (const auto& row : rows) {
        auto m = load(row.fixture);
        std::vector<std::string> got;
        m->for_each_field([&](field_t& f) { got.push_back(f.index() + " " + f.lower_name() + ": " + f.utf8_value()); });
        // The fixtures may have more fields than a row lists, so the surplus is cut off. A message
        // with fewer fields than wanted keeps its shorter list and still fails the comparison.
        got.resize(std::min(got.size(), row.want.size()));
        EXPECT_EQ(got, row.want) << row.fixture;
    }
}

TEST(MimeModel, HeaderDecodingEdges)
{
    struct row_t {
        const char* name;
        std::string raw;
        std::string want;
    } rows[] = {
        {"adjacent words, first padded", "=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=", "ab"},
        {"text between words kept", "=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
        {"q encoding underscore", "=?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
        {"unknown charset kept as text", "=?x-nope?Q?abc?=", "abc"},
        {"broken word is plain text", "=?UTF-8?B?broken", "=?UTF-8?B?broken"},
        {"folded", "a\r\n b", "a b"},
        {"language suffix", "=?UTF-8*en?Q?hi?=", "hi"},
    };
    // Unfolding comes first, which removes the line break and leaves the space, so "a", a line end
    // and " b" read as "a b". The decoder then drops white space between two adjacent encoded
    // words but keeps it between a word and plain text: "ab" in the first row, "a x b" in the
    // second.
    for (const auto& row : rows)
        EXPECT_EQ(decode_header_text(unfold(row.raw)), row.want) << row.name;
    // The encoded form decodes back and carries no line break.
    for (const std::string& value : {std::string("plain"),
                                     std::string("Gr\xC3\xBC\xC3\x9F"
                                                 "e"),
                                     std::string("inject\r\nBcc: x"), std::string(200, 'x') + "\xC3\xA9"}) {
        // A value with a line end in it must come out encoded, or its second half would start a
        // field of its own. The value of over 200 bytes stays on one line too: the encoder does
        // not fold. Decoding then has to give back the exact value, line end included.
        const std::string encoded = encode_header_text(value);
        EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos) << value;
        EXPECT_EQ(decode_header_text(encoded), value) << value;
    }
}

TEST(MimeModel, FieldIndexesAndTextParts)
{
    auto m = load("nested_rfc822.eml");
    std::vector<std::string> indexes;
    m->for_each_entity(8, [&](const entity_ptr& e) {
        // Fields are numbered from 1 within each entity, so the inner part's Content-Type is 1
        // whatever the top-level header holds. Just the two fields of the part itself are listed,
        // not those of the message it contains.
        if (e->index() == "1.2")
            e->for_each_field([&](const field_t& f) {
                indexes.push_back(f.index() + " " + f.name());
                return false;
            });
    });
    EXPECT_EQ(indexes, (std::vector<std::string>{"1 Content-Type", "2 Content-Disposition"}));

    std::vector<std::string> parts;
    m->for_each_field([&](field_t& f) {
        // A text part's index is the field's index, a dot and the number of the word: Subject is
        // the third field, so its words are 3.1 and 3.2.
        if (f.lower_name() == "subject")
            f.for_each_text_part([&](const field_t::text_part_t& p) { parts.push_back(p.index() + " " + p.text()); });
    });
    EXPECT_EQ(parts, (std::vector<std::string>{"3.1 Fwd:", "3.2 original"}));

    m->for_each_field([&](field_t& f) {
        if (f.lower_name() == "subject")
            f.for_each_text_part([&](const field_t::text_part_t& p) {
                // With an argument, text replaces the word in the message itself. The space
                // between the words belongs to neither and stays, so "Fwd: original" is written
                // back as "*** original".
                if (p.index() == "3.1")
                    p.text("***");
            });
    });
    const std::string out = serialized(*m);
    EXPECT_NE(out.find("\r\nSubject: *** original\r\n"), std::string::npos) << out.substr(0, 200);
}

TEST(MimeModel, FieldRange)
{
    auto m = load("lf_mbox_line.eml");
    std::vector<std::string> via_range, via_walk;
    // The pair of iterators is a second way through the same header. Each element is used like a
    // pointer, and both ways must agree in order, index and name.
    auto [begin, end] = m->fields();
    for (auto it = begin; it != end; ++it) {
        const auto field = *it;
        via_range.push_back(field->index() + " " + field->name());
    }
    m->for_each_field([&](field_t& f) { via_walk.push_back(f.index() + " " + f.name()); });
    EXPECT_EQ(via_range, via_walk);
    // This is the real From field. The mbox line that begins with "From " and stands before it is
    // no field and takes up no index, or the numbers here would start one later.
    EXPECT_EQ(via_range.front(), "1 From");
}

TEST(MimeModel, FieldLookupDoesNotAddFields)
{
    auto m = load("plain.eml");
    auto root = m->root();
    // Looking up a name that does not exist must give an empty result and not create the field.
    // The byte comparison at the end would show an empty line added to the header by the lookup.
    EXPECT_FALSE(root->field("X-Nothing").has_value());
    // The root's index is the empty string, unlike the indexes a walk hands out, which start at
    // "1".
    EXPECT_EQ(root->index(), "");
    EXPECT_TRUE(root->is_root());
    EXPECT_TRUE(serialized(*m) == fixture("plain.eml"));
}

TEST(MimeModel, Equals)
{
    const std::string a = fixture("nested_rfc822.eml");
    std::string other_subject = a;
    // The top-level Subject may differ without making the messages unequal. Both replacements keep
    // their length, 13 and 17 bytes, so the sizes never differ and the answer has to come from the
    // content.
    other_subject.replace(other_subject.find("Fwd: original"), 13, "Fwd: changed!");
    std::string inner_subject = a;
    // The search finds the inner Subject: the outer one reads "Subject: Fwd: original" and does
    // not match. One capital letter inside the forwarded message is enough to make the two
    // unequal.
    inner_subject.replace(inner_subject.find("Subject: original"), 17, "Subject: Original");
    EXPECT_TRUE(make_message(a.data(), a.size())->equals(*make_message(other_subject.data(), other_subject.size())));
    EXPECT_FALSE(make_message(a.data(), a.size())->equals(*make_message(inner_subject.data(), inner_subject.size())));
}

TEST(MimeEditing, AddFieldKeepsEverythingElse)
{
    const std::string bytes = fixture("mixed_attachment.eml");
    auto m = make_message(bytes.data(), bytes.size());
    m->add_field("X-Checked", "caf\xC3\xA9");
    // Line ends in name and value must not produce a Bcc field. They are removed from the name,
    // which leaves X-EvilBcc, and the value is put into an encoded word, so the whole stays one
    // line.
    m->add_field("X-Evil\r\nBcc", "a\r\nBcc: victim@example.com");
    const std::string out = serialized(*m);
    const auto blank = bytes.find("\r\n\r\n");
    // The header gains two lines; the body is byte for byte what it was.
    EXPECT_EQ(out.substr(0, blank + 2), bytes.substr(0, blank + 2));
    EXPECT_EQ(out.substr(out.size() - (bytes.size() - blank)), bytes.substr(blank));
    // The length of the insertion is the growth of the whole message, which takes in everything
    // that was added. Together with the two comparisons above this accounts for every byte of the
    // output.
    const std::string added = out.substr(blank + 2, out.size() - bytes.size());
    EXPECT_EQ(added,
              "X-Checked: =?UTF-8?B?Y2Fmw6k=?=\r\nX-EvilBcc: =?UTF-8?B?YQ0KQmNjOiB2aWN0aW1AZXhhbXBsZS5jb20=?=\r\n");
}

TEST(MimeEditing, ChangedPartLeavesTheOthersByteForByte)
{
    const std::string bytes = fixture("mixed_attachment.eml");
    auto m = make_message(bytes.data(), bytes.size());
    std::vector<entity_ptr> parts;
    m->for_each_entity(8, [&](const entity_ptr& e) { parts.push_back(e); });
    // parts[0] is the multipart itself, so 1 and 2 are the first two parts inside it. The
    // assertion stops the test before an index runs past the end.
    ASSERT_GE(parts.size(), 3u);
    std::string first_part, second_part;
    // Both parts are written out before the change, since set_content alters the entity. The texts
    // are then looked up in the full output: the first must still be there byte for byte, the
    // second must be gone.
    parts[1]->to_string(first_part);
    parts[2]->to_string(second_part);
    parts[2]->set_content("replaced");
    const std::string out = serialized(*m);
    EXPECT_NE(out.find(first_part), std::string::npos);
    EXPECT_EQ(out.find(second_part), std::string::npos);
    EXPECT_EQ(out.substr(0, bytes.find(second_part)), bytes.substr(0, bytes.find(second_part)));
}

// One editing case: the fixture to load, the change to make and the tree to expect. The edit takes
// the message by reference and can be any callable, so rows may combine several steps.
struct edit_row_t {
    const char* name;
    const char* fixture;
    std::function<void(message_t&)> edit;
    std::string want;  // the tree as Python's email reads it
};

TEST(MimeEditing, ResultsThatPythonsEmailReads)
{
    const std::vector<image_t> logo = {{"<logo@kestrad.local>", "png", "logo.png", "iVBORw0KGgo="}};
    auto remove_index = [](const std::string& index) {
        // The index is captured by value because this lambda lives longer than the call that made
        // it. The part is looked up first and removed after the walk, so the tree does not change
        // under the walk. A failed ASSERT leaves only this lambda; the row's comparison still runs
        // afterwards.
        return [index](message_t& m) {
            std::vector<entity_ptr> hit;
            m.for_each_entity(8, [&](const entity_ptr& e) {
                if (e->index() == index)
                    hit.push_back(e);
            });
            ASSERT_EQ(hit.size(), 1u) << index;
            hit[0]->remove();
        };
    };
    const std::vector<edit_row_t> rows = {
        {"attachment on a plain message", "plain.eml",
         [](message_t& m) { m.add_attachment("application", "zip", "quarantine.zip", std::string(1000, 'z')); },
         "multipart/mixed\n  text/plain bytes=#\n  application/zip name=quarantine.zip bytes=1000\n"},
        {"attachment on multipart/mixed goes last", "base64_padding.eml",
         [](message_t& m) { m.add_attachment("application", "zip", "q.zip", "PK"); },
         // Python's own decoder stops at the first padding; ours does not.
         "multipart/mixed\n  application/octet-stream name=chunks.txt bytes=#\n  defect InvalidBase64CharactersDefect\n"
         "  application/zip name=q.zip bytes=2\n"},
        {"summary before multipart/alternative", "alternative.eml",
         [&](message_t& m) { m.add_summary("plain notice", "<p>notice</p>", logo); },
         "multipart/mixed\n  multipart/alternative\n    text/plain bytes=12\n    multipart/related\n"
         "      text/html bytes=13\n      image/png name=logo.png bytes=8\n"
         "  multipart/alternative\n    text/plain bytes=#\n    text/html bytes=#\n"},
        {"replace with summary keeps one part", "mixed_attachment.eml",
         [](message_t& m) { m.replace_with_summary("t", "<b>h</b>", {}); },
         "multipart/mixed\n  multipart/alternative\n    text/plain bytes=1\n    multipart/related\n"
         "      text/html bytes=8\n"},
        {"remove the only part of a nested container", "nested_rfc822.eml", remove_index("1.2.1.1"),
         "multipart/mixed\n  text/plain bytes=#\n  message/rfc822 name=original.eml\n    multipart/alternative\n"
         "      text/html bytes=#\n"},
        {"removing the last parts removes their containers", "nested_rfc822.eml",
         [&](message_t& m) {
             remove_index("1.2.1.1")(m);
             remove_index("1.2.1.1")(m);
         },
         "multipart/mixed\n  text/plain bytes=#\n"},
        {"set_text drops disposition and name", "base64_padding.eml",
         [](message_t& m) {
             // Here the part is changed from within the walk, without being collected first. Such
             // a change replaces the content of a part and leaves the number of parts alone,
             // unlike a removal.
             m.for_each_entity(8, [](const entity_ptr& e) {
                 if (e->index() == "1.1")
                     e->set_text("cleaned");
             });
         },
         "multipart/mixed\n  text/plain bytes=7\n"},
        {"set_content keeps type and name", "base64_padding.eml",
         [](message_t& m) {
             m.for_each_entity(8, [](const entity_ptr& e) {
                 // The new content starts with a NUL byte, so its length is given explicitly;
                 // built from the literal alone, the string would be empty.
                 if (e->index() == "1.1")
                     e->set_content(std::string("\0\1\2", 3));
             });
         },
         "multipart/mixed\n  application/octet-stream name=chunks.txt bytes=3\n"},
        {"never-closed multipart gets closed when changed", "broken_mime.eml",
         [](message_t& m) { m.add_attachment("application", "zip", "q.zip", "PK"); },
         "multipart/mixed\n  text/plain bytes=#\n  multipart/alternative bytes=#\n  defect "
         "NoBoundaryInMultipartDefect\n"
         "  text/plain bytes=#\n  defect InvalidBase64CharactersDefect\n  defect InvalidBase64PaddingDefect\n"
         "  application/zip name=q.zip bytes=2\n"},
        {"LF message stays LF", "lf_mbox_line.eml",
         [](message_t& m) { m.add_attachment("application", "zip", "q.zip", "PK"); },
         "multipart/mixed\n  text/plain bytes=#\n  application/zip name=q.zip bytes=2\n"},
        {"single attachment message", "attachment_only.eml", [&](message_t& m) { m.add_summary("s", "h", {}); },
         "multipart/mixed\n  multipart/alternative\n    text/plain bytes=1\n    multipart/related\n"
         "      text/html bytes=1\n  application/octet-stream name=invoice.exe bytes=#\n"},
    };
    for (const auto& row : rows) {
        auto m = load(row.fixture);
        row.edit(*m);
        // "bytes=#" in a wanted line stands for any payload size.
        std::vector<std::string> got_lines, want_lines;
        auto split = [](const std::string& text, std::vector<std::string>& lines) {
            std::size_t i = 0;
            while (i < text.size()) {
                const auto nl = text.find('\n', i);
                // Without a further line feed nl is npos, and substr takes the rest of the text.
                // The next line then sets i to the end, which stops the loop.
                lines.push_back(text.substr(i, nl - i));
                i = nl == std::string::npos ? text.size() : nl + 1;
            }
        };
        split(python_view(serialized(*m)), got_lines);
        split(row.want, want_lines);
        std::string normalised;
        for (std::size_t k = 0; k < got_lines.size(); ++k) {
            std::string line = got_lines[k];
            const auto at = line.find("bytes=");
            // A size is masked only where the wanted line with the same number asks for it. "
            // text/plain bytes=57" against "  text/plain bytes=#" is made equal, while a wanted
            // "bytes=1000" is compared as it is. A missing or additional line shifts the rest and
            // shows up as a difference.
            if (k < want_lines.size() && at != std::string::npos && want_lines[k].find("bytes=#") != std::string::npos)
                line = line.substr(0, at) + "bytes=#";
            normalised += line + "\n";
        }
        EXPECT_EQ(normalised, row.want) << row.name << "\n" << serialized(*m).substr(0, 3000);
    }
}

TEST(MimeEditing, MakeMixedMovesOnlyContentFields)
{
    auto m = load("plain.eml");
    m->add_attachment("application", "zip", "q.zip", "PK");
    std::vector<std::string> top, first;
    m->for_each_field([&](field_t& f) { top.push_back(f.lower_name()); });
    m->for_each_entity(8, [&](const entity_ptr& e) {
        if (e->index() == "1.1")
            e->for_each_field([&](const field_t& f) {
                first.push_back(f.lower_name());
                return false;
            });
    });
    // The fields that describe the content have moved down into the first part, and the one
    // content field left at the top is the new multipart type. Fields such as Subject stay where
    // they were.
    for (const auto& name : top)
        EXPECT_TRUE(name.rfind("content-", 0) != 0 || name == "content-type") << name;
    EXPECT_EQ(top.back(), "content-type");
    EXPECT_NE(std::find(top.begin(), top.end(), "subject"), top.end());
    // Without this check the loop below would pass on an empty list, and a first part that had
    // lost its type would go unnoticed.
    EXPECT_FALSE(first.empty());
    for (const auto& name : first)
        EXPECT_EQ(name.rfind("content-", 0), 0u) << name;
}

TEST(MimeEditing, EmptyAlternativeContainerIsDropped)
{
    // The container has a close delimiter and no part. Kept as it is, it would become part 1.1 and
    // push the attachment to 1.2; the expected tree has the attachment at 1.1.
    const std::string text = "Subject: e\r\nContent-Type: multipart/alternative; boundary=E\r\n\r\n--E--\r\n";
    auto m = make_message(text.data(), text.size());
    m->add_attachment("application", "zip", "q.zip", "PK");
    EXPECT_EQ(walk(*m), (std::vector<std::string>{"1 multipart/mixed 1", "1.1 application/zip q.zip"}));
}

// A header that runs to the end of the text, its last line a lone CR: the
// fields an edit adds must land in the header, not behind a blank line that
// the CR and a new line end would make.
TEST(MimeEditing, AFieldAddedAfterAnUnendedHeaderStaysInTheHeader)
{
    // The edited message is written and parsed again, so the result reflects what a reader finds
    // in the bytes. The tree in memory could look right even if the new fields had ended up behind
    // a blank line.
    const auto edited_tree = [](const std::string& text) {
        auto m = make_message(text.data(), text.size());
        m->add_attachment("application", "zip", "q.zip", "PK");
        const std::string out = serialized(*m);
        return walk(*make_message(out.data(), out.size()));
    };
    const auto ended = edited_tree("Subject: x\n\n");
    // The reference comes from a message whose header ends properly. It is checked itself first,
    // because the other texts are compared with it, and a mistake common to all of them would
    // otherwise pass.
    ASSERT_EQ(ended.back(), "1.2 application/zip q.zip");
    for (const std::string& text :
         {std::string("Subject: x\n\r"), std::string("Subject: x\r\n\r"), std::string("Subject: x\nX-Tail: y\r")})
        EXPECT_EQ(edited_tree(text), ended) << testing::PrintToString(text);
    // A first line that is no field: no header at all, the text is the body
    // and stays the first part.
    EXPECT_EQ(
        edited_tree(std::string("*** \n\x84x\0\n\r", 10)),
        (std::vector<std::string>{"1 multipart/mixed 1", "1.1 unknown/unknown 1.1", "1.2 application/zip q.zip"}));
}

// The same, as Python's email package reads the edited header: a field that
// ended the text in a CR must not leave a bare CR before the line end it
// gets, which that reader takes for a blank line ending the header.
TEST(MimeEditing, FieldsAddedAfterAnUnendedHeaderAreFieldsToPythonsEmail)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string want;  // before the added field
        // Most rows have no body, so zero is the default. In the row with a lone CR line inside
        // the header, that line ends the header, and what follows is body: "X-Tail: y" has nine
        // bytes and the two line ends four, 13 together.
        std::string body = "body=0\n";
    } rows[] = {
        {"LF, last field ends in CR", "Subject: x\nX-Tail: y\r", "Subject='x'\nX-Tail='y'\n"},
        {"CRLF, last field ends in CR", "Subject: x\r\nX-Tail: y\r", "Subject='x'\nX-Tail='y'\n"},
        {"CRLF, last field ends in two CRs", "Subject: x\r\nX-Tail: y\r\r", "Subject='x'\nX-Tail='y'\n"},
        {"CRLF, folded last field ends in CR", "Subject: x\r\nX-Tail: y\r\n z\r", "Subject='x'\nX-Tail='y\\n z'\n"},
        {"CRLF, last line a lone CR", "Subject: x\r\nX-Tail: y\r\n\r", "Subject='x'\nX-Tail='y'\n"},
        {"LF, last line a lone CR", "Subject: x\nX-Tail: y\n\r", "Subject='x'\nX-Tail='y'\n"},
        {"CRLF, a field ending in CR before its line end", "Subject: x\r\nX-Tail: y\r\r\n\r\n",
         "Subject='x'\nX-Tail='y'\n"},
        {"LF, a field ending in CR before its line end", "Subject: x\nX-Tail: y\r\n\n", "Subject='x'\nX-Tail='y'\n"},
        // A line that is no field ends the header, as it does for that reader.
        {"CRLF, a lone CR line inside the header", "Subject: x\r\n\r\r\nX-Tail: y\r\n\r\n", "Subject='x'\n",
         "body=13\n"},
        {"CRLF, a field ending in three CRs before its line end", "Subject: x\r\nX-Tail: y\r\r\r\n\r\n",
         "Subject='x'\nX-Tail='y'\n"},
        {"CRLF, CRs before a line end inside a folded field", "Subject: x\r\nX-Tail: y\r\r\n z\r\n\r\n",
         "Subject='x'\nX-Tail='y\\n z'\n"},
        {"LF, CRs before a line end inside a folded field", "Subject: x\nX-Tail: y\r\r\n z\n\n",
         "Subject='x'\nX-Tail='y\\n z'\n"},
        {"LF, unended last field ending in three CRs", "Subject: x\nX-Tail: y\r\r\r", "Subject='x'\nX-Tail='y'\n"},
        {"CRLF, unended last field", "Subject: x\r\nX-Tail: y", "Subject='x'\nX-Tail='y'\n"},
        {"LF, unended last field", "Subject: x\nX-Tail: y", "Subject='x'\nX-Tail='y'\n"},
    };
    for (const auto& row : rows) {
        auto m = make_message(std::string(row.text));
        m->add_field("X-Added", "yes");
        const std::string out = serialized(*m);
        // The added field must come right after the fields the row lists and before the body line.
        // If the header broke off early, it would be missing here and the body would be larger.
        EXPECT_EQ(python_view(out, "mime_headers.py"), row.want + "X-Added='yes'\n" + row.body)
            << row.name << ": " << testing::PrintToString(out);
    }
}

}  // namespace

namespace {

// Hostile header values cost linear time: encoded-word openers without an
// end, a parameter repeated many times, a value of many words.
// Each header line costs some 150 bytes of the model: past
// max_header_fields, the parts' and decoded containers' lines included, the
// parse fails (and with it the check) instead of going on to the last one.
TEST(MimeModel, HeaderFieldsPastTheBoundFailTheParse)
{
    constexpr std::size_t bound = max_header_fields;
    const auto fields = ks::test::many_fields;
    const auto in_parts = ks::test::fields_in_parts;
    // The outer header has three fields of its own, so n - 3 are left for the encoded message and
    // the total is n. At bound + 1 neither header alone is past the limit; only the count carried
    // over into the decoded container is.
    const auto encoded = [&](std::size_t n) {
        return "Subject: outer\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               base64_encode(fields(n - 3) + "\r\ninner\r\n", "\r\n") + "\r\n";
    };
    const struct {
        std::string name;
        std::string message;
        bool parses;
    } rows[] = {
        {"top-level header at the bound", "Subject: many\r\n" + fields(bound - 1) + "\r\nzebra\r\n", true},
        {"top-level header past it", "Subject: many\r\n" + fields(bound) + "\r\nzebra\r\n", false},
        {"part headers at the bound", in_parts(bound), true},
        {"part headers past it", in_parts(bound + 4), false},
        {"base64 message at the bound", encoded(bound), true},
        {"base64 message past it", encoded(bound + 1), false},
        {"200,000 fields", "Subject: many\r\n" + fields(200000) + "\r\nzebra\r\n", false},
    };
    for (const auto& row : rows) {
        try {
            const auto m = make_message(row.message.data(), row.message.size());
            // The walk belongs inside the try as much as the parse: a row counts as accepted only
            // when the message can be both built and read to its end.
            m->for_each_entity(64, [](const entity_ptr&) {});
            EXPECT_TRUE(row.parses) << row.name << ": parsed";
        } catch (const boost::system::system_error& e) {
            EXPECT_FALSE(row.parses) << row.name << ": " << e.what();
            // It is not enough that something was thrown. The code has to be the scan limit, so a
            // message refused for another reason does not pass for one that hit the bound.
            EXPECT_EQ(e.code(), cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED)) << row.name;
        }
    }
}

TEST(MimeModel, HostileHeadersStayLinear)
{
    // The 200,000 openers of seven bytes share one "?=" at the far end. A decoder that searched
    // for the end anew from each opener would look at about 7 * 200,000 * 200,000 / 2 bytes, some
    // 140 billion, where one pass needs 1.4 million.
    std::string openers;
    for (int i = 0; i < 200000; ++i)
        openers += "=?x?q?a";
    openers += "?=";
    std::string params = "text/plain";
    for (int i = 0; i < 50000; ++i)
        params += "; p" + std::to_string(i) + "=v";
    std::string words;
    for (int i = 0; i < 200000; ++i)
        words += "w ";
    const std::string text =
        "Subject: " + openers + "\r\nContent-Type: " + params + "\r\nX-Words: " + words + "\r\n\r\nbody\r\n";
    // The clock starts before the message is made, so parsing is measured together with decoding,
    // splitting into words and the walk over the parameters.
    const auto start = std::chrono::steady_clock::now();
    auto m = make_message(text.data(), text.size());
    std::size_t parts = 0;
    m->for_each_field([&](field_t& f) {
        f.utf8_value();
        f.for_each_text_part([&](const field_t::text_part_t& p) {
            p.text();
            ++parts;
        });
    });
    std::size_t seen = 0;
    m->root()->for_each_content_type_param([&](const std::string&, const std::string&) {
        ++seen;
        return false;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // All parameters must arrive, none merged or dropped: a parser that kept to the time by giving
    // up early would fail here.
    EXPECT_EQ(seen, 50000u);
    // X-Words alone has 200,000 words, and the other two fields contribute at least one more,
    // hence the strict comparison.
    EXPECT_GT(parts, 200000u);
    // Ten seconds leave ample room for a slow machine or an instrumented build, while work that
    // grows with the square of these sizes would go well past it.
    EXPECT_LT(seconds, 10.0);
}

}  // namespace

namespace {

// What Python's email reads in the bytes: top-level fields, leaves.
std::vector<std::string> python_fields(const std::string& bytes)
{
    char path[] = "/tmp/ks_mime_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const std::string out = ks::legacy::test::command_output(std::string("/usr/bin/python3 ") + KS_SOURCE_DIR +
                                                             "/tests/rules/mime_fields.py " + path);
    unlink(path);
    std::vector<std::string> lines;
    // The output becomes one string per line, in the script's order. An unfinished last line is
    // kept, and empty output gives an empty list, which the comparisons then report.
    for (std::size_t i = 0; i < out.size();) {
        const auto nl = out.find('\n', i);
        lines.push_back(out.substr(i, nl - i));
        i = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
}

// The list is taken by value, so the caller keeps its own. Adding a part changes the content
// fields, the MIME version and the leaves; what remains are the fields an edit has no business
// touching, and their order counts.
std::vector<std::string> without_content_fields(std::vector<std::string> lines)
{
    std::erase_if(lines, [](const std::string& l) {
        return l.starts_with("field 'Content-") || l.starts_with("field 'MIME-Version'") || l.starts_with("leaf ");
    });
    return lines;
}

// A message without header fields is all body here as on the other roads:
// an edit puts its fields in a header section of their own in front of it,
// and the whole text stays the body. Checked against Python's email.
TEST(MimeEditing, EditsKeepTheBodyWhateverTheShape)
{
    const struct {
        const char* name;
        std::string text;
    } shapes[] = {
        {"no header, a blank line in the body", "first line\r\nsecond line\r\n\r\nthird paragraph\r\n"},
        {"no header, one line", "only one line\r\n"},
        {"header only", "Subject: only\r\nFrom: a@example.org\r\n"},
        {"header only, no final line end", "Subject: only"},
        {"header and body", "Subject: s\r\nFrom: a@example.org\r\n\r\nbody\r\n"},
        {"body with a blank line", "Subject: s\r\n\r\nfirst\r\n\r\nSubject: in the body\r\n"},
        {"LF line ends", "Subject: s\nFrom: a@example.org\n\nbody\n\nmore\n"},
        {"lone CR inside lines", "Subject: s\rt\r\nFrom: a@example.org\r\n\r\nbo\rdy\r\n\r\nmore\r\n"},
        {"blank first line", "\r\nSubject: in the body\r\n\r\nbody\r\n"},
        {"a line that is no field", "Subject: s\r\nno field\r\n\r\nbody\r\n"},
        {"a field after a line that is no field", "X-Foo: a\r\nno field\r\nSubject: s\r\n\r\nbody\r\n"},
        {"a line of white space, then no empty line", "Subject: s\r\n \r\nbody\r\n"},
        {"white space before a colon", "Subject: s\r\nX-Foo : a\r\n\r\nbody\r\n"},
        {"white space before the first colon", "Subject : s\r\n\r\nbody\r\n"},
        {"only a line end", "\r\n"},
    };
    for (const auto& shape : shapes) {
        // The baseline is what Python's email reads in the unedited text. The test states how an
        // edit may change that reading, not what the reading is, so odd shapes need no expectation
        // of their own.
        const auto original = python_fields(shape.text);
        const auto leaves = [](const std::vector<std::string>& lines) {
            std::vector<std::string> out;
            for (const auto& l : lines)
                if (l.starts_with("leaf "))
                    out.push_back(l);
            return out;
        };
        {
            // Each block makes its message afresh from the same text, so an edit is tested alone
            // and not on top of the one before.
            auto m = make_message(shape.text.data(), shape.text.size());
            m->add_field("X-Aud", "yes");
            auto want = original;
            // The new field is expected after the existing fields and before the first leaf. For a
            // text without any header it becomes the one field there is, and the leaf behind it
            // must still hold the complete text.
            const auto first_leaf =
                std::find_if(want.begin(), want.end(), [](auto& l) { return l.starts_with("leaf "); });
            want.insert(first_leaf, "field 'X-Aud' 'yes'");
            EXPECT_EQ(python_fields(serialized(*m)), want) << shape.name << ", field added:\n" << serialized(*m);
        }
        {
            auto m = make_message(shape.text.data(), shape.text.size());
            m->add_attachment("application", "zip", "q.zip", "PK");
            const auto got = python_fields(serialized(*m));
            EXPECT_EQ(without_content_fields(got), without_content_fields(original))
                << shape.name << ", attachment added:\n"
                << serialized(*m);
            const auto got_leaves = leaves(got);
            // Two leaves are expected, the old body and the attachment. The assertion guards the
            // indexing below, and more than two would mean that the body had been split on the
            // way.
            ASSERT_EQ(got_leaves.size(), 2u) << shape.name << ":\n" << serialized(*m);
            // Type and content are compared as one line. The old body must read exactly as before,
            // even though it now sits in a part of its own and its content fields have moved.
            EXPECT_EQ(got_leaves[0], leaves(original).at(0)) << shape.name << ", attachment added";
            EXPECT_EQ(got_leaves[1], "leaf application/zip b'PK'") << shape.name;
        }
        {
            auto m = make_message(shape.text.data(), shape.text.size());
            m->replace_with_summary("New body", "<p>New body</p>", {});
            const auto got = python_fields(serialized(*m));
            EXPECT_EQ(without_content_fields(got), without_content_fields(original)) << shape.name << ", new body:\n"
                                                                                     << serialized(*m);
            // Nothing of the old body may be left: the two versions of the new text are the only
            // leaves. An empty image list adds no further one, while the header fields checked
            // above stay.
            EXPECT_EQ(leaves(got),
                      (std::vector<std::string>{"leaf text/plain b'New body'", "leaf text/html b'<p>New body</p>'"}))
                << shape.name << ", new body:\n"
                << serialized(*m);
        }
    }
}

}  // namespace
