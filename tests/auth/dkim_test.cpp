// DKIM tag lists, key records, the header index, the canonicalisers (fed at
// every split point), digests and the checks of a signature's tags.
#include "auth/dkim/base64.hpp"
#include "auth/dkim/body_digests.hpp"
#include "auth/dkim/canonicalizer.hpp"
#include "auth/dkim/hasher.hpp"
#include "auth/dkim/header_index.hpp"
#include "auth/dkim/key_record.hpp"
#include "auth/dkim/limits.hpp"
#include "auth/dkim/signature.hpp"
#include "auth/dkim/tag_list.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

namespace ks::dkim {
namespace {

// Writes each pair as [name=value] in the list's own iteration order, so one string comparison
// covers names, order, empty values and whitespace kept inside a value: "a=;b=" becomes
// "[a=][b=]".
std::string describe(const tag_list_t& tags)
{
    std::string out;
    for (const auto& [k, v] : tags)
        out += "[" + k + "=" + v + "]";
    return out;
}

// Turns both outcomes into text, so a row can want either a list or an exact error message. Only
// std::runtime_error is turned into text; an exception of another type leaves the function and
// fails the test.
std::string try_tags(const std::string& text)
{
    try {
        return describe(parse_tag_list(text));
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(dkim_tag_list, grammar)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string want;
    };
    const std::string bad = "error: Invalid tag list";
    // A line break counts as a fold only when a space or tab follows it: "a=1;\r\n b=2" parses and
    // "a=1;\r\nb=2" does not. One semicolon may end the list, but a space after it starts a tag
    // that never comes and is refused, while line breaks at the very end are dropped. Two folds in
    // a row are refused around a name or value, yet the single folds between the words of a value
    // stay in it unchanged.
    const std::vector<row_t> rows{
        {"one tag", "v=1", "[v=1]"},
        {"final semicolon", "v=1;", "[v=1]"},
        {"space after final semicolon", "v=1; ", bad},
        {"two semicolons", "v=1;;a=2", bad},
        {"spaces only", "   ", bad},
        {"empty", "", bad},
        {"only line breaks", "\r\n\n", bad},
        {"trailing line breaks dropped", "v=1\r\n\n", "[v=1]"},
        {"empty value", "a=;b=", "[a=][b=]"},
        {"case-sensitive names", "V=1; v=2", "[V=1][v=2]"},
        {"duplicate", "d=a; s=x; d=b", "error: Tags with duplicate names must not occur within a single tag-list: d"},
        {"whitespace around", " a = 1 ;\tb\t=\t2", "[a=1][b=2]"},
        {"folded value kept inside", "b=abc\r\n def \r\n\tghi; c=1", "[b=abc\r\n def \r\n\tghi][c=1]"},
        {"fold before name", "a=1;\r\n b=2", "[a=1][b=2]"},
        {"bare lf fold", "a=1;\n b=2", "[a=1][b=2]"},
        {"two folds before equals", "a \r\n \r\n =1", bad},
        {"fold without whitespace", "a=1;\r\nb=2", bad},
        {"bare cr", "a=1\r b", bad},
        {"name with digits and underscore", "x_1=y", "[x_1=y]"},
        {"name starting with digit", "1a=y", bad},
        {"missing equals", "a", bad},
        {"control byte in value", "a=b\x01", bad},
        {"eight-bit in value", "a=\xc3\xa9", bad},
        {"two folds after value", "a=1 \r\n \r\n ;b=2", bad},
    };
    for (const auto& r : rows) {
        const std::string got = try_tags(r.text);
        // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

TEST(dkim_tag_list, split_list)
{
    struct row_t {
        std::string text;
        std::vector<std::string> want;
    };
    // Colons, blanks and folds all separate, and a run of them counts as one separator, so no
    // empty entry comes out: " : from :: to : " gives two names and ":::" gives none.
    const std::vector<row_t> rows{
        {"from:to", {"from", "to"}},
        {" : from :: to : ", {"from", "to"}},
        {"from\r\n\t:\r\n subject", {"from", "subject"}},
        {"a b", {"a", "b"}},
        {"", {}},
        {":::", {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(split_list(r.text), r.want) << "[" << r.text << "]";
}

// Prints the properties in a fixed order, whatever their order in the record. The key is printed
// as base64 so that it can be compared with the text of p=, and a revoked record prints the word
// instead, since it has no key to show.
std::string describe(const key_record_t& k)
{
    std::string out = k.key_type() == rsa ? "rsa" : "ed25519";
    out += k.allows_hash(sha1) ? " sha1" : "";
    out += k.allows_hash(sha256) ? " sha256" : "";
    out += k.testing() ? " testing" : "";
    out += k.strict() ? " strict" : "";
    out += k.revoked() ? " revoked" : " key=" + base64_encode(k.public_key());
    return out;
}

TEST(dkim_key_record, fields)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string want;
    };
    // Without h= both hashes are allowed, but an ed25519 key loses sha1 even where the record
    // lists it. A list of unknown hashes only is no error: the record parses and allows no hash.
    // An empty p= is a valid, revoked record, while a missing p= is an error. Unknown flags are
    // ignored, unknown key types are refused, and names are compared with their case.
    const std::vector<row_t> rows{
        {"defaults", "p=AAEC", "rsa sha1 sha256 key=AAEC"},
        {"version 2", "v=DKIM2; p=AAEC", "error: Incompatible version: DKIM2"},
        {"version lower case", "v=dkim1; p=AAEC", "error: Incompatible version: dkim1"},
        {"version anywhere", "p=AAEC; v=DKIM1", "rsa sha1 sha256 key=AAEC"},
        {"ed25519 drops sha1", "k=ed25519; h=sha1:sha256; p=AAEC", "ed25519 sha256 key=AAEC"},
        {"ed25519 default", "k=ed25519; p=AAEC", "ed25519 sha256 key=AAEC"},
        {"unknown hash only", "h=sha512; p=AAEC", "rsa key=AAEC"},
        {"hash names are case-sensitive", "h=SHA256; p=AAEC", "rsa key=AAEC"},
        {"missing p", "v=DKIM1; k=rsa", "error: key missing required tag: p"},
        {"empty p revoked", "v=DKIM1; p=", "rsa sha1 sha256 revoked"},
        {"folded p", "p=AA\r\n EC", "rsa sha1 sha256 key=AAEC"},
        {"spaced p", "p=A A E C", "rsa sha1 sha256 key=AAEC"},
        {"both flags", "t=y:s; p=AAEC", "rsa sha1 sha256 testing strict key=AAEC"},
        {"unknown flag", "t=x; p=AAEC", "rsa sha1 sha256 key=AAEC"},
        {"flag case matters", "t=Y; p=AAEC", "rsa sha1 sha256 key=AAEC"},
        {"unknown key type", "k=DSA; p=AAEC", "error: Unsupported key type: DSA"},
        {"key type case matters", "k=RSA; p=AAEC", "error: Unsupported key type: RSA"},
        {"not a tag list", "this is not a key", "error: Invalid tag list"},
    };
    for (const auto& r : rows) {
        std::string got;
        try {
            got = describe(parse_key_record(r.text.data(), r.text.size()));
        } catch (const std::runtime_error& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

TEST(dkim_base64, lenient_decoding_and_wrapped_encoding)
{
    // The decoder skips line breaks and blanks and does not need the padding. In "aGVsbA" six
    // characters carry 36 bits: four whole octets come out and the last 4 bits are dropped. Text
    // without a single base64 character gives an empty string, not an error.
    EXPECT_EQ(base64_decode("aGVs\r\n bG8="), "hello");
    EXPECT_EQ(base64_decode("aGVsbG8"), "hello");
    EXPECT_EQ(base64_decode("aGVsbA"), "hell");
    EXPECT_EQ(base64_decode("!!!"), "");
    const std::string octets(100, 'x');
    const std::string enc = base64_encode(octets);
    // 100 octets make 34 groups of four characters, 136 in all, so the first line is full at 76
    // and one break follows. The decoder has to skip that break for the round trip below to hold.
    EXPECT_EQ(enc.find("\r\n"), 76u);
    EXPECT_EQ(base64_decode(enc), octets);
    EXPECT_EQ(qp_decode("joe=40example.org"), "joe@example.org");
    // An escape with only one hex digit left is not an escape and stays as it stands.
    EXPECT_EQ(qp_decode("a=4"), "a=4");
}

// A body through update() in two pieces cut at `cut`, then finish(); a
// header field through update() and finish() cut at `cut`. The simple header
// form works per call (a field is given to it whole), so it is never cut.
std::string canonicalize(bool header, canonic::policy_t policy, const std::string& text, std::size_t cut)
{
    if (header) {
        // The canonicaliser carries state from one call to the next, so each text needs a new one.
        auto c = canonic::make_header_canonicalizer(policy);
        if (policy == canonic::simple)
            return c->finish(text.data(), text.size());
        // The first piece's output is stored before finish() is called. Were both calls operands
        // of one +, the compiler could run them in either order, and finish() might come before
        // the text that precedes it.
        std::string out = c->update(text.data(), cut);
        return out + c->finish(text.data() + cut, text.size() - cut);
    }
    auto c = canonic::make_body_canonicalizer(policy);
    std::string out = c->update(text.data(), cut);
    out += c->update(text.data() + cut, text.size() - cut);
    // Both pieces have gone through update() by now. The empty finish() makes the canonicaliser
    // settle what it still holds back, such as blank lines that turned out to be trailing, and add
    // the final line break where one is due.
    out += c->finish(nullptr, 0);
    return out;
}

TEST(dkim_canonicalizer, tables_fed_at_every_split_point)
{
    using canonic::relaxed;
    using canonic::simple;
    struct row_t {
        const char* name;
        bool header;
        canonic::policy_t policy;
        std::string in;
        std::string want;
    };
    // An empty body becomes "\r\n" under simple and stays empty under relaxed. Relaxed removes
    // blanks only before a CR LF pair: "a \t" has no line end, so the run shrinks to one space and
    // the break is added after it, giving "a \r\n". A CR without its LF is an ordinary octet,
    // which is why the simple form of "a\r" ends in "\r\r\n".
    const std::vector<row_t> rows{
        {"simple body trailing lines", false, simple, "line\r\n\r\n\r\n", "line\r\n"},
        {"simple body empty", false, simple, "", "\r\n"},
        {"simple body no final break", false, simple, "a\r\nb", "a\r\nb\r\n"},
        {"simple body lone cr kept", false, simple, "a\r", "a\r\r\n"},
        {"simple body bare lf is a byte", false, simple, "a\nb\r\n", "a\nb\r\n"},
        {"simple body inner blank lines kept", false, simple, "a\r\n\r\nb\r\n\r\n", "a\r\n\r\nb\r\n"},
        {"simple body cr cr lf", false, simple, "a\r\r\n", "a\r\r\n"},
        {"relaxed body whitespace", false, relaxed, "a \tb \r\n", "a b\r\n"},
        {"relaxed body blank lines only", false, relaxed, "\r\n \r\n\t\r\n", ""},
        {"relaxed body empty", false, relaxed, "", ""},
        {"relaxed body leading spaces", false, relaxed, "  a\r\n", " a\r\n"},
        {"relaxed body inner blank line", false, relaxed, "a\r\n \r\nb\r\n\r\n", "a\r\n\r\nb\r\n"},
        {"relaxed body last line whitespace", false, relaxed, "a \t", "a \r\n"},
        {"relaxed body lone cr", false, relaxed, "a\rb\r\n", "a\rb\r\n"},
        {"relaxed body space before lone cr", false, relaxed, "a \rb", "a \rb\r\n"},
        {"relaxed header", true, relaxed, "SUBJECT :  Hello\r\n World  \r\n", "subject:Hello World\r\n"},
        {"relaxed header tabs", true, relaxed, "To:\ta\t\tb\r\n", "to:a b\r\n"},
        {"relaxed header empty value", true, relaxed, "X-A:  \r\n", "x-a:\r\n"},
        {"simple header bare lf", true, simple, "Subject: x\n", "Subject: x\r\n"},
        {"simple header crlf kept", true, simple, "Subject: x\r\n y\r\n", "Subject: x\r\n y\r\n"},
        {"simple header without break", true, simple, "Subject: x", "Subject: x\r\n"},
    };
    // The cut runs from 0 to the full length, both included, so either piece may be empty and
    // every CR LF pair is also split down its middle. The 10 octets of the first row give 11 runs.
    // For simple header rows the cut changes nothing.
    for (const auto& r : rows)
        for (std::size_t cut = 0; cut <= r.in.size(); ++cut) {
            const std::string got = canonicalize(r.header, r.policy, r.in, cut);
            EXPECT_EQ(got, r.want) << r.name << " cut at " << cut;
        }
    EXPECT_THROW(canonic::parse_policy("relaxed/Simple"), std::runtime_error);
    // The pair holds the header policy first and the body policy second. A single name sets the
    // header's, and the body's falls back to simple. The names are case-sensitive, as the throw
    // above shows.
    EXPECT_EQ(canonic::parse_policy("relaxed"), std::make_pair(relaxed, simple));
    try {
        canonic::parse_policy("strict");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported canonicalization policy: strict");
    }
}

TEST(dkim_canonicalizer, many_empty_lines_are_held_as_a_count)
{
    auto c = canonic::make_body_canonicalizer(canonic::relaxed);
    const std::string lines(1 << 20, '\n');
    std::string crlf;
    for (int i = 0; i < 1000; ++i)
        crlf += "\r\n";
    std::size_t out = 0;
    for (int i = 0; i < 1000; ++i)
        out += c->update(crlf).size();
    // Blank lines may prove to be trailing, and then they must vanish, so update() may not give
    // out any of them before other text arrives.
    EXPECT_EQ(out, 0u);
    // The "x" shows that the lines were not trailing after all. A thousand calls of a thousand
    // breaks come out as 2,000,000 octets, followed by "x" and its added line break, 3 more.
    EXPECT_EQ(c->finish("x", 1).size(), 2000000u + 3);
}

TEST(dkim_header_index, fields_and_body)
{
    // Holds a folded field, a line without a colon, a name with a space before its colon and a
    // field with no value, to show which of them end up in the index.
    const std::string msg = "From: a\r\nSubject: one\r\n two\r\nno colon here\r\nfrom : b\r\nX:\r\n\r\nbody\r\n";
    header_index_t index(msg.data(), msg.size());
    // Look-up ignores case, and fields of one name come in message order, so [1] is the later
    // "from : b".
    ASSERT_EQ(index.fields("FROM").size(), 2u);
    // The value starts after the colon and the blank behind it and keeps its line end. name()
    // drops the space before the colon and keeps the message's own spelling, not the one asked
    // for. text() is the raw field with its folds.
    EXPECT_EQ(index.value(index.fields("from")[1]), "b\r\n");
    EXPECT_EQ(index.name(index.fields("From")[1]), "from");
    EXPECT_EQ(index.text(index.fields("subject")[0]), "Subject: one\r\n two\r\n");
    // A line without a colon is skipped and does not end the header: the fields after it are still
    // found.
    EXPECT_EQ(index.fields("no colon here").size(), 0u);
    EXPECT_EQ(index.fields("X").size(), 1u);
    EXPECT_EQ(index.body(), "body\r\n");

    const std::string open = "From: a\r\nSubject: b\r\n";
    // There is no blank line here, so nothing shows that the Subject field is complete. It is left
    // out of the index and counts as the body.
    header_index_t unterminated(open.data(), open.size());
    EXPECT_EQ(unterminated.fields("From").size(), 1u);
    EXPECT_EQ(unterminated.fields("Subject").size(), 0u) << "a field the header never ended is not indexed";
    EXPECT_EQ(unterminated.body(), "Subject: b\r\n");

    const std::string lf = "From: a\nTo: b\n\nbody";
    // Lines ended by LF alone are taken as well, and a bare empty line ends the header in the same
    // way.
    header_index_t bare(lf.data(), lf.size());
    EXPECT_EQ(bare.fields("To").size(), 1u);
    EXPECT_EQ(bare.body(), "body");
}

// Passes every tag check as it stands. It has no semicolon at its end, so a test adds a tag by
// appending "; name=value"; appending a name that is already here makes a duplicate and the whole
// list is refused.
const std::string base_tags = "v=1; a=rsa-sha256; d=example.org; s=sel; h=from:to; bh=AAAA; b=AAAA";

// The signature comes first and the blank line ends the header. The default body has 5 octets, a
// number the l= tests rely on.
std::string message(const std::string& sig_value, const std::string& body = "Hi.\r\n")
{
    return "DKIM-Signature: " + sig_value + "\r\nFrom: joe@example.org\r\nTo: sue@example.net\r\n\r\n" + body;
}

signature_t one(const std::string& msg)
{
    auto sigs = find_signatures(msg.data(), msg.size());
    EXPECT_EQ(sigs.size(), 1u);
    // The check above does not stop the test, so at() is used: with no signature found it throws
    // instead of reading past the end. Callers often pass a temporary message and use the result
    // after it is gone, so a signature_t must not depend on the message's buffer once it is
    // returned.
    return sigs.at(0);
}

TEST(dkim_signature, malformed_tags)
{
    struct row_t {
        const char* name;
        std::string value;
        status_t status;
        std::string comment;
    };
    // A list that cannot be parsed is neutral; a list that parses but breaks a rule is a
    // permerror. "badexample.org" ends in the text "example.org" but is no subdomain of it, so the
    // comparison has to respect the label boundary. 4294967296 is the first value that no longer
    // fits 32 bits. The last row passes the tag checks and fails only when the 5-octet body is
    // hashed.
    const std::vector<row_t> rows{
        {"semicolon then space", base_tags + "; ", neutral, "Invalid tag list"},
        {"duplicate d", base_tags + "; d=x.org", neutral,
         "Tags with duplicate names must not occur within a single tag-list: d"},
        {"missing s", "v=1; a=rsa-sha256; d=example.org; h=from; bh=AAAA; b=AAAA", permerror,
         "Signature missing required tag: s"},
        {"missing v", "a=rsa-sha256; d=example.org; s=x; h=from; bh=AAAA; b=AAAA", permerror,
         "Signature missing required tag: v"},
        {"missing bh", "v=1; a=rsa-sha256; d=example.org; s=x; h=from; b=AAAA", permerror,
         "Signature missing required tag: bh"},
        {"version 2", "v=2; a=rsa-sha256; d=example.org; s=sel; h=from; bh=AAAA; b=AAAA", permerror,
         "Incompatible version: 2"},
        {"algorithm in capitals", "v=1; a=RSA-SHA256; d=example.org; s=sel; h=from; bh=AAAA; b=AAAA", permerror,
         "Unsupported algorithm: RSA-SHA256"},
        {"unknown algorithm", "v=1; a=rsa-md5; d=example.org; s=sel; h=from; bh=AAAA; b=AAAA", permerror,
         "Unsupported algorithm: rsa-md5"},
        {"from not signed", "v=1; a=rsa-sha256; d=example.org; s=sel; h=to:subject; bh=AAAA; b=AAAA", permerror,
         "From field not signed"},
        {"i at other domain", base_tags + "; i=joe@evil.test", permerror, "Domain mismatch"},
        {"i glued to domain", base_tags + "; i=joe@badexample.org", permerror, "Domain mismatch"},
        {"l with letters", base_tags + "; l=12a", permerror, "Invalid body length count: 12a"},
        {"l over 32 bits", base_tags + "; l=4294967296", permerror, "Invalid body length count: 4294967296"},
        {"l empty", base_tags + "; l=", permerror, "Invalid body length count: "},
        {"q in capitals", base_tags + "; q=DNS/TXT", permerror, "Unsupported query methods: DNS/TXT"},
        {"t not a number", base_tags + "; t=soon", permerror, "Invalid timestamp format: soon"},
        {"t of 19 digits", base_tags + "; t=1000000000000000000", permerror,
         "Invalid timestamp format: 1000000000000000000"},
        {"x not a number", base_tags + "; x=1.5", permerror, "Invalid expiration format: 1.5"},
        {"x of 19 digits", base_tags + "; x=9999999999999999999", permerror,
         "Invalid expiration format: 9999999999999999999"},
        {"x of 20 digits, negative", base_tags + "; x=-99999999999999999999", permerror,
         "Invalid expiration format: -99999999999999999999"},
        {"t equals x", base_tags + "; t=100; x=100", permerror, "Expiration MUST be greater than timestamp"},
        {"unknown canonicalization", base_tags + "; c=strict", permerror,
         "Unsupported canonicalization policy: strict"},
        {"l over the body", base_tags + "; l=100", permerror,
         "Body length count larger than the actual number of octets in the canonicalized message body"},
    };
    for (const auto& r : rows) {
        const auto s = one(message(r.value));
        // ASSERT, because the lines below read the result and need it to exist.
        ASSERT_TRUE(s.has_result()) << r.name;
        EXPECT_EQ(s.result().status, r.status) << r.name << ": got " << status_name(s.result().status);
        EXPECT_EQ(s.result().comment, r.comment) << r.name;
        // The key only has to parse. With the result already settled, verify() must give that
        // result back whatever key it is handed.
        key_record_t any_key = parse_key_record("p=AAAA", 6);
        EXPECT_EQ(s.verify(any_key).comment, r.comment) << r.name << ": a preset result is returned unchanged";
    }
    // Here d= is present and valid and only s= is missing, so a domain in sdid() would mean that
    // values are stored while later tags may still fail.
    const auto failed = one(message("v=1; a=rsa-sha256; d=example.org; h=from; bh=AAAA; b=AAAA"));
    EXPECT_EQ(failed.sdid(), "") << "nothing is stored before the last tag check";
    EXPECT_EQ(failed.selector(), "");
}

TEST(dkim_signature, accepted_tags)
{
    struct row_t {
        const char* name;
        std::string extra;
        std::string auid;
    };
    // Without i= the identity is "@" and the domain. An i= is decoded from quoted-printable before
    // it is compared, and the comparison ignores case, but auid() keeps the case as written. An x=
    // in the past is accepted at this stage: tag checks do not look at the clock, verify() does.
    const std::vector<row_t> rows{
        {"no i", "", "@example.org"},
        {"i at subdomain", "; i=joe@mail.example.org", "joe@mail.example.org"},
        {"i in capitals", "; i=@EXAMPLE.ORG", "@EXAMPLE.ORG"},
        {"i quoted-printable", "; i=joe=40example.org", "joe@example.org"},
        {"q with two methods", "; q=dns/txt:other/x", "@example.org"},
        {"past expiration", "; t=10; x=20", "@example.org"},
        {"negative zero length", "; l=-0", "@example.org"},
        {"h in capitals", "; z=ignored", "@example.org"},
    };
    for (const auto& r : rows) {
        const auto s = one(message(base_tags + r.extra));
        EXPECT_FALSE(s.has_result()) << r.name << ": " << (s.has_result() ? s.result().comment : "");
        EXPECT_EQ(s.auid(), r.auid) << r.name;
        // The name asked for in DNS is the selector, "._domainkey." and the domain from d=. The
        // identity in i= has no part in it, even when it names a subdomain.
        EXPECT_EQ(s.key_query_name(), "sel._domainkey.example.org") << r.name;
    }
    const auto upper = one(message("v=1; a=rsa-sha256; d=example.org; s=sel; h=FROM; bh=AAAA; b=AAAA"));
    EXPECT_FALSE(upper.has_result());
    // A leading plus sign is accepted. Seven is more than the 5 octets of the body, but that comes
    // out only on hashing, after the tags were stored, so the parsed length can still be read.
    EXPECT_EQ(one(message(base_tags + "; l=+7")).body_length(), 7u);
    EXPECT_EQ(one(message(base_tags + "; t=-5; x=+9")).timestamp(), -5);
    // 2147483648 is one more than a signed 32-bit integer can hold, so both times have to be
    // parsed, compared and kept as 64-bit values.
    EXPECT_EQ(one(message(base_tags + "; t=2147483648; x=999999999999")).expiration(), 999999999999);
    const auto relaxed = one(message(base_tags + "; c=relaxed"));
    EXPECT_EQ(relaxed.header_policy(), canonic::relaxed);
    EXPECT_EQ(relaxed.body_policy(), canonic::simple);
}

// The header digest as the signer computes it with simple canonicalisation:
// the listed fields, then the signature field with an empty b= and no line end.
std::string signer_digest(const std::vector<std::string>& fields, const std::string& sig_without_b)
{
    auto h = make_hasher(sha256);
    for (const auto& f : fields)
        h->update(f);
    // Simple canonicalisation leaves a field's octets alone, so the name, its case and the space
    // after the colon must be just those that the test writes into its message.
    h->update("DKIM-Signature: " + sig_without_b);
    return h->digest();
}

TEST(dkim_signature, header_digest)
{
    const std::string from = "From: a@example.org\r\n", from2 = "From: b@example.org\r\n", to = "To: t@x\r\n";
    const std::string tags = "v=1; a=rsa-sha256; d=example.org; s=sel; bh=BBBB; ";
    struct row_t {
        const char* name;
        std::string head;  // fields after the signature
        std::string sig;   // the signature field's value
        // Each mention of a name in h= takes the next unused field of that name, counted from the
        // bottom of the header upwards. With two From fields, "from:from:to" therefore hashes
        // from2, then from, then to. A mention with no field left adds nothing and is no error.
        std::vector<std::string> hashed;
        std::string sig_hashed;
    };
    // Everything between "b=" and the next semicolon or the end of the field is cut out, blanks
    // and folds in front of the value included, so "b= SIGN" and "b=\r\n SIGN" both leave "b=".
    // The rest stays as it is, the similar-looking bh= too.
    const std::vector<row_t> rows{
        {"plain", from + to, tags + "h=from:to; b=SIGN", {from, to}, tags + "h=from:to; b="},
        {"space before b value", from + to, tags + "h=from:to; b= SIGN", {from, to}, tags + "h=from:to; b="},
        {"fold before b value", from + to, tags + "h=from:to; b=\r\n SIGN", {from, to}, tags + "h=from:to; b="},
        {"folded b value", from + to, tags + "h=from:to; b=SI\r\n GN", {from, to}, tags + "h=from:to; b="},
        {"b not last", from + to, "b=SIGN; " + tags + "h=from", {from}, "b=; " + tags + "h=from"},
        {"from listed twice, once present",
         from + to,
         tags + "h=from:from:to; b=SIGN",
         {from, to},
         tags + "h=from:from:to; b="},
        {"two from fields, later first",
         from + from2 + to,
         tags + "h=from:from:to; b=SIGN",
         {from2, from, to},
         tags + "h=from:from:to; b="},
        {"missing field adds nothing", from + to, tags + "h=from:cc:to; b=SIGN", {from, to}, tags + "h=from:cc:to; b="},
        {"names ignore case", from + to, tags + "h=FROM:To; b=SIGN", {from, to}, tags + "h=FROM:To; b="},
    };
    for (const auto& r : rows) {
        // The fields in head end with their own line break, so the "\r\n" after them is the blank
        // line that ends the header.
        const std::string msg = "DKIM-Signature: " + r.sig + "\r\n" + r.head + "\r\nHi.\r\n";
        const auto s = one(msg);
        // The text after << is built only when the assertion fails, that is, when there is a
        // result to take the comment from.
        ASSERT_FALSE(s.has_result()) << r.name << ": " << s.result().comment;
        EXPECT_EQ(s.header_digest(), signer_digest(r.hashed, r.sig_hashed)) << r.name;
    }
}

TEST(dkim_signature, body_digest_and_length)
{
    // bh= does not match the body. That does no harm here, because the test reads the computed
    // digests and never asks verify() to compare them.
    const std::string tags = "v=1; a=rsa-sha256; d=example.org; s=sel; h=from; bh=BBBB; b=SIGN";
    const auto full = one(message(tags)).body_digest();
    auto h = make_hasher(sha256);
    h->update("Hi.\r\n");
    EXPECT_EQ(full, h->digest());
    EXPECT_EQ(one(message(tags + "; l=5")).body_digest(), full) << "l= of the whole canonical body";
    auto h4 = make_hasher(sha256);
    // Of the 5 canonical octets l=4 takes "Hi.\r", so the cut may fall between CR and LF.
    h4->update("Hi.\r");
    EXPECT_EQ(one(message(tags + "; l=4")).body_digest(), h4->digest());
    // l=0 is not the same as no l=: it covers none of the body, and the digest is that of empty
    // input.
    EXPECT_EQ(one(message(tags + "; l=0")).body_digest(), make_hasher(sha256)->digest());
    // l= counts canonical octets: relaxed folds the spaces first.
    auto hr = make_hasher(sha256);
    hr->update("a b\r\n");
    // The second half of c= is the body's policy. The first five raw octets are an "a" and four
    // spaces, so counting before the folding would give another digest.
    EXPECT_EQ(one(message(tags + "; c=simple/relaxed; l=5", "a    b  \r\n\r\n")).body_digest(), hr->digest());
    // 20 octets is the length of a SHA-1 digest: the hash named in a= is used for the body as
    // well.
    EXPECT_EQ(one(message("v=1; a=rsa-sha1; d=example.org; s=sel; h=from; bh=BBBB; b=SIGN")).body_digest().size(), 20u);
    // A long body crosses many pieces.
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += "line " + std::to_string(i) + "\r\n";
    auto hl = make_hasher(sha256);
    hl->update(body);
    // The two extra line breaks are trailing blank lines, which simple canonicalisation drops, so
    // the digest is that of the body without them.
    EXPECT_EQ(one(message(tags, body + "\r\n\r\n")).body_digest(), hl->digest());
}

// Signatures of one message share the body digest only where body
// canonicalisation, hash and l= all agree: each pair's digests are the ones
// each signature gets alone.
TEST(dkim_signature, body_digest_shared_only_where_it_is_the_same)
{
    const std::string body = "a    b  \r\nsecond line\r\n\r\n";
    // Ends in "; " and leaves out a=, so that each row can append its own a=, c= and l=.
    const std::string tags = "v=1; d=example.org; s=sel; h=from; bh=BBBB; b=SIGN; ";
    struct row_t {
        const char* name;
        std::string first, second;
    };
    // In the first row the key types and the header policies differ, yet both signatures use
    // sha256 over a relaxed body, so one digest serves both. In the last row the oversized l= must
    // give an error to its own signature and leave the other untouched.
    const std::vector<row_t> rows{
        {"same everything", "a=rsa-sha256; c=relaxed/relaxed", "a=ed25519-sha256; c=simple/relaxed"},
        {"body canonicalisation differs", "a=rsa-sha256; c=relaxed/relaxed", "a=rsa-sha256; c=relaxed/simple"},
        {"hash differs", "a=rsa-sha256", "a=rsa-sha1"},
        {"l= differs", "a=rsa-sha256; l=5", "a=rsa-sha256"},
        {"l= differs from 0", "a=rsa-sha256; l=0", "a=rsa-sha256"},
        {"l= too long for one", "a=rsa-sha256; l=9999", "a=rsa-sha256"},
    };
    const std::string from = "From: joe@example.org\r\n\r\n";
    auto alone = [&](const std::string& t) {
        const std::string msg = "DKIM-Signature: " + tags + t + "\r\n" + from + body;
        return find_signatures(msg.data(), msg.size()).at(0);
    };
    for (const auto& r : rows) {
        const std::string msg =
            "DKIM-Signature: " + tags + r.first + "\r\nDKIM-Signature: " + tags + r.second + "\r\n" + from + body;
        // Both roads must give the same digests: hashing inside find_signatures(), and parsing
        // first with a separate hash() call for each signature.
        for (const bool lazily : {false, true}) {
            std::vector<signature_t> both;
            if (lazily) {
                // The script road: parsed first, hashed one by one later.
                both = parse_signatures(msg.data(), msg.size());
                // The index must be built from the same message the signatures were parsed from.
                // One body_digests_t goes to all the hash() calls, since sharing happens only
                // through it; a new one is made for each message.
                const header_index_t index(msg.data(), msg.size());
                body_digests_t bodies;
                for (auto& sig : both)
                    sig.hash(index, &bodies);
            } else {
                both = find_signatures(msg.data(), msg.size());
            }
            ASSERT_EQ(both.size(), 2u) << r.name;
            const signature_t one_a = alone(r.first), one_b = alone(r.second);
            EXPECT_EQ(both[0].body_digest(), one_a.body_digest()) << r.name << (lazily ? ", lazily" : "");
            EXPECT_EQ(both[1].body_digest(), one_b.body_digest()) << r.name << (lazily ? ", lazily" : "");
            // An l= past the end of the body shows as a preset result, so these two lines catch an
            // error that leaks to the neighbour or gets lost.
            EXPECT_EQ(both[0].has_result(), one_a.has_result()) << r.name;
            EXPECT_EQ(both[1].has_result(), one_b.has_result()) << r.name;
        }
    }
}

// One pass per body canonicalisation and hash gives every l= digest the
// message's signatures ask for; each equals the hash of that prefix of the
// whole canonical body, and l= past its end is that signature's error.
TEST(dkim_body_digests, one_pass_per_canonicalisation_and_hash_serves_every_length)
{
    std::string body;
    for (int i = 0; body.size() < 3 * body_piece + 100; ++i)
        body += "line  " + std::to_string(i) + " \t with   spaces \r\n";
    body += "\r\n\r\n";
    struct row_t {
        const char* name;
        std::optional<std::uint32_t> length;
    };
    // No length means the whole body and 0 means none of it, so the two need separate rows. These
    // four rows hold for both policies; the others are added per policy below.
    std::vector<row_t> rows{{"no l=", std::nullopt}, {"l=0", 0u}, {"l=1", 1u}, {"l=5", 5u}};
    for (const auto policy : {canonic::simple, canonic::relaxed}) {
        auto canon = canonic::make_body_canonicalizer(policy);
        // The reference text is made by a single update() with the whole body, so it does not
        // depend on how body_digests_t cuts the body into pieces.
        std::string canonical = canon->update(body);
        canonical += canon->finish("");
        const auto n = static_cast<std::uint32_t>(canonical.size());
        // The first three lengths stand just before, on and just after the end of a piece. n is
        // the last valid length, and n + 1 is the first that must be refused.
        for (const std::uint32_t l : {std::uint32_t(body_piece - 1), std::uint32_t(body_piece),
                                      std::uint32_t(body_piece + 1), n / 2, n - 1, n, n + 1})
            rows.push_back({"near a piece's end, half, the end", l});
        for (const auto hash : {sha1, sha256}) {
            body_digests_t bodies;
            // All lengths are announced before the first get(), because the pass has to note each
            // digest as it goes by. That includes n + 1, whose error must not disturb the others.
            for (const auto& r : rows)
                bodies.expect(policy, hash, r.length);
            for (const auto& r : rows) {
                const std::string what = std::string(r.name) + " " + (r.length ? std::to_string(*r.length) : "") +
                                         (policy == canonic::simple ? " simple" : " relaxed") +
                                         (hash == sha1 ? " sha1" : " sha256");
                if (r.length && *r.length > n) {
                    // Asking for the oversized length throws for this row alone, and the count
                    // below shows that it causes no second pass.
                    EXPECT_THROW(bodies.get(policy, hash, r.length, body), std::runtime_error) << what;
                    continue;
                }
                auto h = make_hasher(hash);
                h->update(std::string_view(canonical).substr(0, r.length ? *r.length : canonical.size()));
                EXPECT_EQ(bodies.get(policy, hash, r.length, body), h->digest()) << what;
            }
            EXPECT_EQ(bodies.passes(), 1u);
            // A length no signature announced takes a pass of its own.
            bodies.get(policy, hash, 7u, body);
            EXPECT_EQ(bodies.passes(), 2u);
        }
        // The lengths added above come from this policy's n. The other policy's canonical body has
        // another size, so only the four fixed rows are kept.
        rows.resize(4);
    }
}

// Counts the CPU time of the calling thread only, so the difference of two readings means
// something only when both were taken on the same thread, and work done on other threads would not
// show.
double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 400 signatures with distinct l= over a 10 MB body: the first
// max_verified_signatures are hashed, in one pass over the body, and the
// rest are neutral, not verified. CPU time, not wall time: the machine may
// be loaded.
TEST(dkim_signature, many_signatures_cost_about_one_pass)
{
    std::string body;
    for (int i = 0; body.size() < (10u << 20); ++i)
        body += "line " + std::to_string(i) + " of a long body, with  some   spaces\r\n";
    const std::string from = "From: joe@example.org\r\n\r\n";
    const std::string tags = "v=1; a=rsa-sha256; c=simple/simple; d=example.org; s=sel; h=from; bh=BBBB; b=SIGN";
    std::string many;
    // The division comes first and is whole: a body just over 10,485,760 octets gives steps of
    // 26,214. The lengths thus run from about 10,484,600 down to 25,214, all different and all
    // within the body, so none of them is an error.
    const std::size_t count = 400;
    // Longest first: the signatures verified cover nearly the whole body.
    for (std::size_t i = count; i > 0; --i)
        many += "DKIM-Signature: " + tags + "; l=" + std::to_string(body.size() / count * i - 1000) + "\r\n";
    many += from + body;
    const std::string single = "DKIM-Signature: " + tags + "\r\n" + from + body;

    const double t0 = thread_cpu_seconds();
    // The same body with one signature is the yardstick. Taking it in the same run makes the limit
    // below a ratio, which does not depend on how fast the machine is.
    const auto one_signature = find_signatures(single.data(), single.size());
    const double t1 = thread_cpu_seconds();
    const auto sigs = find_signatures(many.data(), many.size());
    const double t2 = thread_cpu_seconds();
    ASSERT_EQ(one_signature.size(), 1u);
    ASSERT_EQ(sigs.size(), count);
    // Four times the cost of one signature leaves room for parsing 400 tag lists and for taking
    // many digests on the way, but not for a pass over the body per hashed signature.
    EXPECT_LT(t2 - t1, 4 * (t1 - t0)) << "one signature " << (t1 - t0) << " s, " << count << " signatures " << (t2 - t1)
                                      << " s of CPU";
    std::size_t hashed = 0;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        if (!sigs[i].has_result()) {
            ++hashed;
            continue;
        }
        // A result is allowed only from this index on. Together with the count checked after the
        // loop, this shows that exactly the first max_verified_signatures were hashed.
        EXPECT_GE(i, max_verified_signatures);
        EXPECT_EQ(sigs[i].result().status, neutral);
        EXPECT_EQ(sigs[i].result().comment,
                  "not verified: more than " + std::to_string(max_verified_signatures) + " signatures in the message");
    }
    EXPECT_EQ(hashed, max_verified_signatures);
    // Broken signatures settle at no cost and do not count.
    std::string broken;
    // tags has a v= of its own, so each of these lists names v twice and is refused before any
    // body hashing.
    for (std::size_t i = 0; i < 50; ++i)
        broken += "DKIM-Signature: v=2; " + tags + "\r\n";
    broken += "DKIM-Signature: " + tags + "\r\n" + from + "Hi.\r\n";
    const auto last = find_signatures(broken.data(), broken.size());
    ASSERT_EQ(last.size(), 51u);
    // The good signature is the 51st in the message and is still hashed, so the limit counts only
    // signatures that passed the tag checks.
    EXPECT_FALSE(last.back().has_result()) << last.back().result().comment;
}

TEST(dkim_signature, fields_found_in_message_order)
{
    // The second field name is in small letters and must be found all the same, in its place after
    // the first.
    const std::string msg = "DKIM-Signature: " + base_tags +
                            "\r\ndkim-signature: v=1; a=ed25519-sha256; d=b.org; s=two; "
                            "h=from; bh=AAAA; b=AAAA\r\nFrom: joe@example.org\r\n\r\nHi.\r\n";
    const auto sigs = find_signatures(msg.data(), msg.size());
    ASSERT_EQ(sigs.size(), 2u);
    EXPECT_EQ(sigs[0].selector(), "sel");
    EXPECT_EQ(sigs[1].selector(), "two");
    EXPECT_EQ(sigs[1].key_type(), ed25519);
    const std::string none = "From: a\r\n\r\n";
    EXPECT_TRUE(find_signatures(none.data(), none.size()).empty());
    // The signature goes in as encoded with a second argument of 0 and is expected back in the
    // encoder's default form, so encoded_signature() does not just return the text of b=.
    EXPECT_EQ(one(message("v=1; a=rsa-sha256; d=example.org; s=sel; h=from; bh=AAAA; b=" +
                          base64_encode(std::string(100, 'z'), 0)))
                  .encoded_signature(),
              base64_encode(std::string(100, 'z')));
}

TEST(dkim_verify, keys_that_are_not_keys)
{
    struct row_t {
        const char* name;
        key_type_t type;
        std::string key;
        // Only the start of the message is compared, because details of the failure may follow it.
        std::string want_prefix;
    };
    // An Ed25519 public key has exactly 32 octets, so 31 and 33 are tried on either side. The
    // signature passed below has 64 octets, the right size for Ed25519, which leaves the key as
    // the cause of the error.
    const std::vector<row_t> rows{
        {"rsa garbage", rsa, "not a key", "RSA verify error"},
        {"rsa empty", rsa, "", "BIO write error"},
        {"ed25519 short", ed25519, std::string(31, 'k'), "Ed25519 public key creation error"},
        {"ed25519 long", ed25519, std::string(33, 'k'), "Ed25519 public key creation error"},
    };
    for (const auto& r : rows) {
        try {
            verify_digest_signature(sha256, r.type, std::string(64, 's'), r.key, std::string(32, 'd'));
            // Reached only if nothing was thrown. It records the failure without an exception, so
            // the handler below does not see it and the next row still runs.
            ADD_FAILURE() << r.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, r.want_prefix.size()), r.want_prefix)
                << r.name << ": " << e.what();
        }
    }
    // A well-formed Ed25519 key with a wrong signature: invalid, not an error.
    EXPECT_FALSE(verify_digest_signature(sha256, ed25519, std::string(64, 's'),
                                         base64_decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="),
                                         std::string(32, 'd')));
}

// Messages signed here with OpenSSL alone (simple/simple, so the signed text
// is the raw text) by RSA keys of any size.
struct pkey_free_t {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkey_t = std::unique_ptr<EVP_PKEY, pkey_free_t>;

pkey_t rsa_key(unsigned bits)
{
    // The function takes variable arguments and reads the bit count for "RSA" as a size_t. No
    // conversion happens by itself in such a call, so without the cast a narrower unsigned would
    // be passed and misread.
    pkey_t key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
    if (!key)
        throw std::runtime_error("RSA key generation");
    return key;
}

std::string key_record_of(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // Given a pointer to null, i2d_PUBKEY allocates the buffer itself and hands it over. It has to
    // be released with OPENSSL_free, after the octets are copied into the string.
    const int n = i2d_PUBKEY(key, &der);
    if (n <= 0)
        throw std::runtime_error("public key encoding");
    const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return "v=DKIM1; k=rsa; p=" + base64_encode(bytes, 0);
}

std::string digest(hash_algorithm_t hash, const std::string& text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, hash == sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
    // Built with an explicit length, because a digest may contain zero octets. n is 20 for SHA-1
    // and 32 for SHA-256.
    return {reinterpret_cast<const char*>(out), n};
}

// The message "Hi." from joe@example.org, signed by key with the tags given.
std::string rsa_signed(EVP_PKEY* key, hash_algorithm_t hash, const std::string& tags)
{
    const std::string from = "From: joe@example.org\r\n", to = "To: sue@example.net\r\n", body = "Hi.\r\n";
    // The extra tags are put between h= and bh=, so they must be empty or end in "; ". b= comes
    // last and empty, which makes this string the very text to be signed; the signature is
    // appended to it afterwards.
    const std::string value = std::string("v=1; a=") + (hash == sha1 ? "rsa-sha1" : "rsa-sha256") +
                              "; c=simple/simple; d=example.org; s=sel; h=from:to; " + tags +
                              "bh=" + base64_encode(digest(hash, body), 0) + "; b=";
    // The fields are hashed in the order of h=, from and then to, each with its line end, and the
    // signature field last without one. Any other order would give a digest that the verifier does
    // not arrive at.
    const std::string signed_digest = digest(hash, from + to + "DKIM-Signature: " + value);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t size = 0;
    // The order counts: the context must be set up for signing before padding and digest can be
    // chosen, and || stops at the first step that fails. The last call has no output buffer and
    // only asks how much room a signature needs.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), hash == sha1 ? EVP_sha1() : EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, nullptr, 0) != 1)
        throw std::runtime_error("RSA signing setup");
    std::string sig(size, '\0');
    // EVP_PKEY_sign takes the finished digest, not the text. The digest type set above tells it
    // how to wrap those octets for PKCS #1 padding.
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                      reinterpret_cast<const unsigned char*>(signed_digest.data()), signed_digest.size()) != 1)
        throw std::runtime_error("RSA signing");
    // The size asked for earlier is an upper bound, and the signing call has replaced it with the
    // length really written.
    sig.resize(size);
    return "DKIM-Signature: " + value + base64_encode(sig, 0) + "\r\n" + from + to + "\r\n" + body;
}

// Signature and key are both read back from text, so parsing is part of what is tested. With now
// the expiry is judged at that moment; without it the one-argument verify() is used.
verify_result_t verify_signed(const std::string& msg, const std::string& record, std::optional<std::int64_t> now = {})
{
    const auto sig = one(msg);
    const auto key = parse_key_record(record.data(), record.size());
    return now ? sig.verify(key, *now) : sig.verify(key);
}

// RFC 8301 section 3.2: keys under 1024 bits verify nothing; rsa-sha1 is
// still accepted with a key of a sound size.
TEST(dkim_verify, rsa_keys_under_1024_bits_are_refused)
{
    struct row_t {
        unsigned bits;
        hash_algorithm_t hash;
        status_t want;
        std::string comment;
    };
    // 1023 and 1024 mark the border exactly. A 512-bit key can still sign a SHA-256 digest: the
    // wrapped digest takes 51 octets and the padding at least 11, 62 of the 64 available. The
    // first rows therefore carry complete signatures and are refused for the key's size alone.
    const std::vector<row_t> rows{
        {512, sha256, permerror, "key too short: 512 bits"},
        {512, sha1, permerror, "key too short: 512 bits"},
        {1023, sha256, permerror, "key too short: 1023 bits"},
        {1024, sha256, pass, ""},
        {1024, sha1, pass, ""},
        {2048, sha1, pass, ""},
    };
    for (const auto& r : rows) {
        const auto key = rsa_key(r.bits);
        const std::string msg = rsa_signed(key.get(), r.hash, "");
        const auto got = verify_signed(msg, key_record_of(key.get()));
        EXPECT_EQ(got.status, r.want) << r.bits << " bits, " << (r.hash == sha1 ? "sha1" : "sha256") << ": got "
                                      << status_name(got.status) << " \"" << got.comment << "\"";
        EXPECT_EQ(got.comment, r.comment) << r.bits << " bits";
        // A short key refuses a forged body just the same: the size decides first.
        std::string forged = msg;
        // The new text is as long as the old one and the header is left alone, so only the body
        // digest changes. A key that is long enough then gives fail instead of pass, while a short
        // one keeps its permerror.
        forged.replace(forged.rfind("Hi."), 3, "Yo!");
        EXPECT_EQ(verify_signed(forged, key_record_of(key.get())).status, r.want == pass ? fail : r.want)
            << r.bits << " bits, forged body";
    }
}

// x= in the past, beyond the allowance for clock skew, fails the signature.
TEST(dkim_verify, expired_signatures_fail)
{
    const auto key = rsa_key(1024);
    const std::string record = key_record_of(key.get());
    const std::int64_t x = 1700000000;
    // t= lies an hour before x=, since a timestamp that is not earlier than the expiration is
    // refused by the tag checks. Both strings end in "; " as rsa_signed() needs.
    const std::string with_x = rsa_signed(key.get(), sha256, "t=" + std::to_string(x - 3600) + "; x=" +
                                                                 std::to_string(x) + "; ");
    const std::string without_x = rsa_signed(key.get(), sha256, "t=" + std::to_string(x - 3600) + "; ");
    struct row_t {
        const char* name;
        // A reference, so the two messages are not copied for each row; they are declared before
        // the table and outlive it.
        const std::string& msg;
        std::int64_t now;
        status_t want;
        std::string comment;
    };
    // The allowance is inclusive: x plus the skew still passes, and one second more fails. Without
    // x= a signature does not expire, however late it is checked.
    const std::vector<row_t> rows{
        {"before x", with_x, x - 1, pass, ""},
        {"at x", with_x, x, pass, ""},
        {"within the skew", with_x, x + expiry_clock_skew_seconds, pass, ""},
        {"past the skew", with_x, x + expiry_clock_skew_seconds + 1, fail, "signature expired"},
        {"five days late", with_x, x + 5 * 86400, fail, "signature expired"},
        {"no x", without_x, x + 5 * 86400, pass, ""},
    };
    for (const auto& r : rows) {
        const auto got = verify_signed(r.msg, record, r.now);
        EXPECT_EQ(got.status, r.want) << r.name << ": got " << status_name(got.status) << " \"" << got.comment << "\"";
        EXPECT_EQ(got.comment, r.comment) << r.name;
    }
    // Without a time given, the clock decides: that x= is long past, the
    // later ones are not. RFC 6376 section 3.5: times past 2038, of 12 digits
    // and more, as 64-bit values.
    EXPECT_EQ(verify_signed(with_x, record).comment, "signature expired");
    // 2147483647 is the largest signed 32-bit value. 2147483653 cut down to 32 bits would turn
    // into -2147483643 and look long expired. The last value has 18 digits, the most that are
    // accepted, as 19 are refused as a format error.
    for (const char* tags : {"x=2147483647; ", "x=2147483653; ", "t=2147483648; x=999999999999; ",
                             "t=1700000000; x=999999999999999999; "}) {
        const auto later = rsa_signed(key.get(), sha256, tags);
        const auto got = verify_signed(later, record);
        EXPECT_EQ(got.status, pass) << tags << ": got " << status_name(got.status) << " \"" << got.comment << "\"";
    }
}

}  // namespace
}  // namespace ks::dkim

#include "auth/dkim/key_lookup.hpp"
#include "tests/auth/memory_zone.hpp"

namespace ks::dkim {
namespace {

TEST(dkim_key_lookup, verdicts_of_key_answers)
{
    // The RFC 8463 ed25519 signature over its example message.
    std::ifstream in(KS_SOURCE_DIR "/tests/auth/fixtures/rfc8463_example.eml", std::ios::binary);
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function. Binary mode above keeps the line ends as they are in the file, which the
    // digests depend on.
    const std::string msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sigs = find_signatures(msg.data(), msg.size());
    // Stops the test here if the example could not be read: an empty message has no signatures,
    // and sigs[0] below would not exist.
    ASSERT_EQ(sigs.size(), 2u);
    // The look-up finishes after verify_with_lookup() has returned, so the signature is passed as
    // a shared pointer.
    auto sig = std::make_shared<const signature_t>(sigs[0]);
    const std::string key = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    struct row_t {
        const char* name;
        std::function<void(test::memory_zone_t&)> zone;
        status_t status;
        std::string comment;
        std::size_t key_size;
    };
    // Must equal the name that the example's signature asks for, selector and domain included, or
    // every row would end up as "no key for signature".
    const std::string qname = "brisbane._domainkey.football.example.com";
    // A name that does not exist and a name without TXT records are both final, a permerror. A
    // server failure may pass, so it is a temperror. Of several records only the first is read, so
    // junk after a good key does no harm. key_size is 32 for the key found and 0 where none could
    // be used.
    const std::vector<row_t> rows{
        {"key found", [&](test::memory_zone_t& z) { z.add_txt(qname, key); }, pass, "", 32},
        {"first record counts",
         [&](test::memory_zone_t& z) {
             z.add_txt(qname, key);
             z.add_txt(qname, "junk");
         },
         pass, "", 32},
        {"nxdomain is permanent", [](test::memory_zone_t&) {}, permerror, "no key for signature", 0},
        {"no records", [&](test::memory_zone_t& z) { z.add_a(qname, "192.0.2.1"); }, permerror, "no key for signature",
         0},
        {"server failure", [&](test::memory_zone_t& z) { z.fail(qname); }, temperror, "key unavailable: Server Failure",
         0},
        {"not a key", [&](test::memory_zone_t& z) { z.add_txt(qname, "hello there"); }, permerror, "key syntax error",
         0},
        {"unsupported key type", [&](test::memory_zone_t& z) { z.add_txt(qname, "k=dsa; p=AAAA"); }, permerror,
         "key syntax error", 0},
    };
    for (const auto& r : rows) {
        boost::asio::io_context loop;
        test::memory_zone_t zone(loop);
        r.zone(zone);
        std::optional<key_verdict_t> got;
        // The callback stores into a local variable by reference, so that variable has to live
        // until loop.run() has returned.
        verify_with_lookup(loop, zone, sig, [&](key_verdict_t v) { got = v; });
        // The answer may not arrive during the call itself, even though the zone is in memory: a
        // caller can then finish its own work before the callback runs.
        EXPECT_FALSE(got) << r.name << ": delivered inside the call";
        loop.run();
        ASSERT_TRUE(got) << r.name;
        EXPECT_EQ(got->result.status, r.status) << r.name << ": got " << status_name(got->result.status);
        EXPECT_EQ(got->result.comment, r.comment) << r.name;
        EXPECT_EQ(got->key_size, r.key_size) << r.name;
    }
    // A preset result: no look-up at all.
    const std::string bad = "DKIM-Signature: v=2; a=rsa-sha256; d=x; s=y; h=from; bh=A; b=B\r\nFrom: a\r\n\r\n";
    auto preset = std::make_shared<const signature_t>(find_signatures(bad.data(), bad.size()).at(0));
    boost::asio::io_context loop;
    test::memory_zone_t zone(loop);
    std::optional<key_verdict_t> got;
    verify_with_lookup(loop, zone, preset, [&](key_verdict_t v) { got = v; });
    loop.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result.comment, "Incompatible version: 2");
    // The verdict still comes through the callback and the loop, but no DNS question is asked for
    // a signature whose outcome is already settled.
    EXPECT_TRUE(zone.queries.empty());
}

}  // namespace
}  // namespace ks::dkim

#include "auth/dkim/key_cache.hpp"
#include "auth/dkim/limits.hpp"

namespace ks::dkim {
namespace {

// Each row runs its steps against a fresh cache of two entries; a step adds a
// record (name, TTL) or looks one up and wants the record added under that
// tag, or none.
TEST(dkim_key_cache, ttl_capacity_and_replacement)
{
    using namespace std::chrono_literals;
    // Times are offsets given to the cache as arguments, so hours of cache life are tested without
    // waiting. The default ttl lets the find steps leave it out.
    struct step_t {
        enum { add, find } op;
        std::chrono::seconds at;  // since the start of the row
        std::string name;
        std::string tag;                // the record's p= for add; what find wants ("" = nothing)
        std::chrono::seconds ttl = 0s;  // for add
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
    };
    const auto cap = std::chrono::seconds(key_cache_max_ttl_seconds);
    // A record is gone at the very second its TTL ends: added at 0 with 300, it is found at 299
    // and not at 300. Replacing starts the time anew, so a record added at 50 with 60 lasts until
    // 110, not 60. In the last row the look-up of "a" makes "b" the least recently used, and
    // adding "c" to the full cache drops "b".
    const std::vector<row_t> rows{
        {"kept until the ttl runs out",
         {{step_t::add, 0s, "a", "AAAA", 300s},
          {step_t::find, 299s, "a", "AAAA"},
          {step_t::find, 300s, "a", ""},
          {step_t::find, 301s, "a", ""}}},
        {"ttl 0 keeps nothing", {{step_t::add, 0s, "a", "AAAA", 0s}, {step_t::find, 0s, "a", ""}}},
        {"long ttl is capped",
         {{step_t::add, 0s, "a", "AAAA", 86400s}, {step_t::find, cap - 1s, "a", "AAAA"}, {step_t::find, cap, "a", ""}}},
        {"names are separate",
         {{step_t::add, 0s, "a", "AAAA", 60s}, {step_t::find, 1s, "b", ""}, {step_t::find, 1s, "a", "AAAA"}}},
        {"a new answer replaces the old one and its time",
         {{step_t::add, 0s, "a", "AAAA", 60s},
          {step_t::add, 50s, "a", "BBBB", 60s},
          {step_t::find, 100s, "a", "BBBB"},
          {step_t::find, 110s, "a", ""}}},
        {"least recently used goes first",
         {{step_t::add, 0s, "a", "AAAA", 60s},
          {step_t::add, 0s, "b", "BBBB", 60s},
          {step_t::find, 1s, "a", "AAAA"},
          {step_t::add, 2s, "c", "CCCC", 60s},
          {step_t::find, 3s, "b", ""},
          {step_t::find, 3s, "a", "AAAA"},
          {step_t::find, 3s, "c", "CCCC"}}},
    };
    // One starting point serves all rows; only the offsets added to it matter, so the clock's own
    // progress during the test has no effect.
    const auto start = key_cache_t::clock_t::now();
    for (const auto& r : rows) {
        key_cache_t cache(2);
        for (std::size_t i = 0; i < r.steps.size(); ++i) {
            const auto& s = r.steps[i];
            if (s.op == step_t::add) {
                const std::string text = "k=ed25519; p=" + s.tag;
                cache.add(s.name, std::make_shared<const key_record_t>(parse_key_record(text.data(), text.size())),
                          s.ttl, start + s.at);
                continue;
            }
            const auto got = cache.find(s.name, start + s.at);
            // A miss becomes an empty string, the same value a find step uses to say that it wants
            // nothing.
            const std::string tag = got ? base64_encode(got->public_key()) : "";
            EXPECT_EQ(tag, s.tag) << r.name << ", step " << i << ": got \"" << tag << "\", want \"" << s.tag << "\"";
        }
        EXPECT_LE(cache.size(), 2u) << r.name;
    }
}

// Only an answer whose first record parses as a key gives a record to keep.
TEST(dkim_key_lookup, parsed_record_only_from_a_key)
{
    std::ifstream in(KS_SOURCE_DIR "/tests/auth/fixtures/rfc8463_example.eml", std::ios::binary);
    const std::string msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto sig = find_signatures(msg.data(), msg.size()).at(0);
    const std::string key = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    struct row_t {
        const char* name;
        boost::system::error_code ec;
        std::vector<std::string> records;
        bool kept;
    };
    // Keeping depends on whether the record parses, not on the verdict. The second key has 43
    // characters and one "=", which decode to the 32 octets an Ed25519 key needs, so it is kept
    // although this signature fails with it. Answers without a usable record, and DNS errors,
    // leave nothing to keep.
    const std::vector<row_t> rows{
        {"key", {}, {key}, true},
        {"key that does not verify this signature", {}, {"k=ed25519; p=" + std::string(43, 'A') + "="}, true},
        {"not a key", {}, {"hello"}, false},
        {"no records", {}, {}, false},
        {"nxdomain", spf::make_rcode(spf::rcode_nxdomain), {}, false},
        {"servfail", spf::make_rcode(spf::rcode_servfail), {}, false},
    };
    for (const auto& r : rows) {
        // Starts out empty for each row, so a pointer that is set after the call can only come
        // from this answer.
        std::shared_ptr<const key_record_t> parsed;
        const auto verdict = key_answer_verdict(sig, r.ec, r.records, &parsed);
        EXPECT_EQ(parsed != nullptr, r.kept) << r.name;
        if (parsed) {
            // The kept record gives the verdict the answer gave.
            const auto again = key_verdict(sig, *parsed);
            EXPECT_EQ(again.result.status, verdict.result.status) << r.name;
            EXPECT_EQ(again.result.comment, verdict.result.comment) << r.name;
            EXPECT_EQ(again.key_size, verdict.key_size) << r.name;
        }
    }
}

}  // namespace
}  // namespace ks::dkim
