// The wire codec: names, compression, strings, records, whole messages,
// truncation, EDNS, the response-code category, and round trips with dnspython.
#include "dns/codec/message.hpp"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <set>

#include "tests/dns/dns_test_support.hpp"

namespace {

using namespace zx::dns;
using dns_test::hex;
using dns_test::to_hex;

// Checks the DNS codec against hand-written wire bytes, size limits and dnspython. Most tests walk
// a table whose rows give an input and either the expected result or a refusal. is_format_error
// turns a refusal into a bool: true for a system_error with response code 1, false for another
// code or no exception, while exceptions of other types pass through and fail the test. The later
// tests encode or decode whole messages through the dns_test helpers, and the last one sends the
// same records through both implementations.
bool is_format_error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        return e.code() == make_error_code(1);
    }
    return false;
}

std::string label(char c, int n)
{
    return std::string(n, c);
}

TEST(DnsNameTest, EncodesOrRefuses)
{
    // Each label costs a length byte and the name ends in a zero byte. Three labels of 63 and one
    // of 61 give 3 * 64 + 62 + 1 = 255 bytes, the longest name accepted; a last label of 62 gives
    // 256 and is refused.
    const std::string l63 = label('a', 63);
    struct row_t {
        const char* name;
        std::string input;
        std::string want;  // hex, or "error"
    } rows[] = {
        {"two labels", "a.b", "016101620 0"},
        {"final dot", "a.b.", "0161016200"},
        {"empty is root", "", "00"},
        {"dot is root", ".", "00"},
        {"two final dots", "ok.t.test..", "error"},
        {"two dots alone", "..", "error"},
        {"two dots inside", "a..b", "error"},
        {"leading dot", ".a", "error"},
        {"63-byte label", l63, "3f" + to_hex(bytes_t(l63.begin(), l63.end())) + "00"},
        {"64-byte label", label('a', 64), "error"},
        {"254 bytes of labels", l63 + "." + l63 + "." + l63 + "." + label('b', 61), "len:255"},
        {"255 bytes of labels", l63 + "." + l63 + "." + l63 + "." + label('b', 62), "error"},
        {"case and bytes kept", "Ab\x01.c", "034162010163 00"},
    };
    for (const auto& row : rows) {
        // Larger than the longest name, so a refusal comes from the name rules and not from
        // running out of buffer.
        bytes_t buffer(300);
        encoder_t e(buffer);
        if (row.want == "error") {
            EXPECT_TRUE(is_format_error([&] { dname_encode(e, row.input, nullptr); })) << row.name;
            continue;
        }
        dname_encode(e, row.input, nullptr);
        // position() tells how far the encoder got; the rest of the buffer is unused.
        buffer.resize(e.position());
        // A "len:" row checks the size and then decodes the bytes again, rather than spelling out
        // 255 bytes of hex.
        if (row.want.rfind("len:", 0) == 0) {
            EXPECT_EQ(buffer.size(), std::stoul(row.want.substr(4))) << row.name;
            decoder_t d(buffer);
            std::string back;
            dname_decode(d, back);
            EXPECT_EQ(back, row.input + ".") << row.name;
            continue;
        }
        // Passing the wanted text through hex() and back drops its spaces, so rows can group
        // digits freely.
        EXPECT_EQ(to_hex(buffer), to_hex(hex(row.want))) << row.name;
    }
}

TEST(DnsNameTest, DecodesPointersWithinLimits)
{
    // 0: "a" label then root; 3..: pointer chain entries.
    struct row_t {
        const char* name;
        std::string wire;
        // Where decoding begins. Pointer offsets count from the beginning of the buffer and not
        // from here: "pointer back" starts at 3, reads label b, then follows c000 to offset 0 and
        // ends as "b.a.".
        std::uint32_t start;
        std::string want;  // text, or "error"
    } rows[] = {
        {"plain", "0161 0162 00", 0, "a.b."},
        {"root", "00", 0, "."},
        {"pointer back", "0161 00 0162 c000", 3, "b.a."},
        {"pointer to itself", "c000", 0, "error"},
        {"label type 01", "4000", 0, "error"},
        {"label type 10", "8000", 0, "error"},
        {"pointer beyond the buffer", "c0ff", 0, "error"},
        {"label beyond the buffer", "0561", 0, "error"},
        {"no root", "0161", 0, "error"},
    };
    for (const auto& row : rows) {
        const bytes_t wire = hex(row.wire);
        decoder_t d(wire, row.start, static_cast<std::uint32_t>(wire.size()) - row.start);
        std::string out;
        if (row.want == "error") {
            EXPECT_TRUE(is_format_error([&] { dname_decode(d, out); })) << row.name;
            continue;
        }
        dname_decode(d, out);
        EXPECT_EQ(out, row.want) << row.name;
    }

    // A chain of n pointers, each to the one before it, ending at "x".
    auto chain = [](unsigned n) {
        // Label x and the root take bytes 0 to 2, so pointer i stands at 3 + 2 * i.
        bytes_t wire = hex("017800");
        for (unsigned i = 0; i < n; ++i) {
            // The first pointer leads to the name at 0, each later one to its predecessor: for i =
            // 2 the target is 3 + 2 * 1 = 5.
            const std::uint32_t target = i == 0 ? 0 : 3 + 2 * (i - 1);
            // The two top bits mark a pointer; the other six are the high part of the 14-bit
            // offset, whose low byte follows.
            wire.push_back(static_cast<std::uint8_t>(0xC0 | (target >> 8)));
            wire.push_back(static_cast<std::uint8_t>(target));
        }
        return wire;
    };
    // Ten pointers in a row are still followed and eleven are refused, which pins the limit from
    // both sides.
    const bytes_t ten = chain(10), eleven = chain(11);
    // The window covers just the last pointer, the two bytes at 21 of 23. The targets lie before
    // the window, so the decoder has to reach them through the whole buffer.
    decoder_t d10(ten, static_cast<std::uint32_t>(ten.size() - 2), 2);
    std::string out;
    dname_decode(d10, out);
    EXPECT_EQ(out, "x.");
    EXPECT_EQ(d10.remaining(), 0u) << "the reader stays right after the pointer";
    decoder_t d11(eleven, static_cast<std::uint32_t>(eleven.size() - 2), 2);
    EXPECT_TRUE(is_format_error([&] { dname_decode(d11, out); }));
}

// RFC 1035 section 4.1.4: F.ISI.ARPA at 20, FOO.F.ISI.ARPA at 40, ARPA at 64.
TEST(DnsNameTest, CompressionExampleOfRfc1035)
{
    // The zero fill matters: the last row below reads offset 0 as the root name.
    bytes_t buffer(100, 0);
    dname_cache_t cache;
    // The window starts at 20 and is 80 bytes long. Positions count from the start of the buffer,
    // so the 12 bytes of this name end at 32.
    encoder_t e(buffer, 20, 80);
    dname_encode(e, "F.ISI.ARPA", &cache);
    EXPECT_EQ(e.position(), 32u);
    // A new window over the same buffer, with the cache kept. This works because cached offsets
    // refer to the buffer and not to the window.
    e = encoder_t(buffer, 40, 60);
    dname_encode(e, "FOO.F.ISI.ARPA", &cache);
    // The label FOO is written out, then c014 points to offset 20, where F.ISI.ARPA begins.
    EXPECT_EQ(to_hex(bytes_t(buffer.begin() + 40, buffer.begin() + e.position())), "03464f4fc014");
    e = encoder_t(buffer, 64, 36);
    dname_encode(e, "arpa.", &cache);
    // F takes bytes 20 and 21 and ISI 22 to 25, so ARPA stands at 26, which is 0x1a.
    EXPECT_EQ(to_hex(bytes_t(buffer.begin() + 64, buffer.begin() + e.position())), "c01a")
        << "a name in another case reuses the entry";

    struct row_t {
        std::uint32_t at;
        const char* want;
    } rows[] = {{20, "F.ISI.ARPA."}, {40, "FOO.F.ISI.ARPA."}, {64, "ARPA."}, {0, "."}};
    for (const auto& row : rows) {
        decoder_t d(buffer, row.at, 100 - row.at);
        std::string out;
        dname_decode(d, out);
        EXPECT_EQ(out, row.want) << "offset " << row.at;
    }
}

TEST(DnsNameTest, ComparisonsFoldCaseAndOneFinalDot)
{
    // A name is not a subdomain of itself, and a match has to begin at a label boundary: "xa.b"
    // ends in the text "a.b" but is not under it.
    struct row_t {
        const char* a;
        const char* b;
        bool equal;
        bool subdomain;
    } rows[] = {
        {"Example.COM.", "example.com", true, false},
        {"example.com", "example.co", false, false},
        {"x.a.b", "a.b", false, true},
        {"x.a.b", "b.", false, true},
        {"xa.b", "a.b", false, false},
        {"a.b", "a.b", true, false},
        {"a.b", "x.a.b", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(dname_equal(row.a, row.b), row.equal) << row.a << " = " << row.b;
        EXPECT_EQ(dname_is_subdomain(row.a, row.b), row.subdomain) << row.a << " under " << row.b;
    }
}

TEST(DnsStringTest, LengthLimitsAndTruncation)
{
    bytes_t buffer(300);
    encoder_t e(buffer);
    // The length is a single byte, so 255 is the longest string it can describe.
    EXPECT_TRUE(is_format_error([&] { str_encode(e, std::string(256, 'x')); }));
    str_encode(e, std::string(255, 'x'));
    // One length byte and 255 characters. The count also shows that the refused string before it
    // left nothing in the buffer.
    EXPECT_EQ(e.position(), 256u);
    // "abc" needs four bytes with its length. Lack of room is reported as overflow_error, a
    // different type from the error for malformed data.
    encoder_t small(buffer, 0, 3);
    EXPECT_THROW(str_encode(small, "abc"), std::overflow_error);
    EXPECT_EQ(small.position(), 0u) << "a failed write changes nothing";
    // The length byte promises five characters, but three follow.
    const bytes_t wire = hex("0561 6263");
    decoder_t d(wire);
    std::string out;
    EXPECT_TRUE(is_format_error([&] { str_decode(d, out); }));
}

TEST(DnsMessageTest, RequestLayout)
{
    message_t m;
    m.id = 0x1234;
    m.flags = flag::rd;
    m.questions.push_back({"example.com", rtype::mx, rclass::in});
    const bytes_t wire = dns_test::encode(m, 512);
    // After the id, 0100 is the flag word with just rd set, then come one question and three zero
    // counts. The name follows at byte 12, and 000f and 0001 are type MX and class IN.
    EXPECT_EQ(to_hex(wire), "123401000001000000000000076578616d706c6503636f6d00000f0001");
}

TEST(DnsMessageTest, TruncatesAtTheWritersLimit)
{
    message_t m;
    m.type = zx::dns::response;
    m.questions.push_back({"example.com", rtype::a, rclass::in});
    for (int i = 0; i < 40; ++i)
        m.answers.push_back(dns_test::record("example.com", rtype::a, dns_test::a("192.0.2.1")));
    // The authority record and the OPT record come after the answers, so both must disappear when
    // the answers are cut short.
    m.authorities.push_back(dns_test::record("example.com", rtype::ns, dns_test::named<ns_rrdata_t>("ns.example.com")));
    m.edns = std::make_shared<edns::record_t>();
    // 29 bytes of header and question, 27 per uncompressed answer.
    const bytes_t wire = dns_test::encode(m, 29 + 27 * 5 + 10);
    // The limit is 29 + 135 + 10 = 174 bytes. Five answers end at 164; a sixth would need 191.
    EXPECT_EQ(wire.size(), 29u + 27 * 5) << "the writer stands after the last whole answer";
    const message_t back = dns_test::decode(wire);
    EXPECT_TRUE(back.flags & flag::tc);
    EXPECT_EQ(back.answers.size(), 5u);
    EXPECT_TRUE(back.authorities.empty());
    EXPECT_FALSE(back.edns);

    // Everything fits but the OPT record.
    m.answers.resize(1);
    m.authorities.clear();
    // The one answer ends at byte 56 and the limit is 61. The five bytes left cannot hold an OPT
    // record, which takes 11 even without options.
    const bytes_t no_opt = dns_test::encode(m, 29 + 27 + 5);
    const message_t back2 = dns_test::decode(no_opt);
    EXPECT_TRUE(back2.flags & flag::tc);
    EXPECT_EQ(back2.answers.size(), 1u);
    EXPECT_FALSE(back2.edns);

    // One byte less than the fixed 12-byte header. Without a header there is no place for the tc
    // flag, so encoding throws instead of truncating.
    bytes_t tiny(11);
    encoder_t e(tiny);
    EXPECT_THROW(m.encode(e, nullptr), std::overflow_error);
}

TEST(DnsMessageTest, CompressionWithACache)
{
    message_t m;
    m.type = zx::dns::response;
    m.questions.push_back({"www.example.com", rtype::cname, rclass::in});
    m.answers.push_back(
        dns_test::record("WWW.example.com.", rtype::cname, dns_test::named<cname_rrdata_t>("example.com")));
    m.answers.push_back(dns_test::record("example.com", rtype::dname, dns_test::named<dname_rrdata_t>("example.com")));
    // The last argument turns on the compression cache.
    const bytes_t wire = dns_test::encode(m, 512, true);
    // Question 12..32; the answer's owner is a pointer to 12, its CNAME target a
    // pointer to 16; the DNAME owner a pointer, its target written in full.
    EXPECT_EQ(to_hex(bytes_t(wire.begin() + 33, wire.begin() + 35)), "c00c");
    // The DNAME record is the last in the message, so its data is the final 13 bytes: two labels
    // with their length bytes, and the root.
    const std::string tail = to_hex(bytes_t(wire.end() - 13, wire.end()));
    EXPECT_EQ(tail, "076578616d706c6503636f6d00") << "DNAME data is never compressed";
    const message_t back = dns_test::decode(wire);
    ASSERT_EQ(back.answers.size(), 2u);
    // The record was built with "WWW"; the lower case read back can only come from the question's
    // bytes.
    EXPECT_EQ(back.answers[0].name, "www.example.com.") << "the owner is a pointer to the question";
    EXPECT_EQ(dynamic_cast<const cname_rrdata_t&>(*back.answers[0].data).name, "example.com.");
}

// A response header with the given counts followed by the raw sections.
bytes_t response(const std::string& counts, const std::string& body)
{
    // The id is abcd, and 8180 marks a response with rd and ra set and code 0. The counts are four
    // 16-bit numbers in the order question, answer, authority, additional.
    return hex("abcd 8180 " + counts + body);
}

// In an OPT record the class field holds the payload size, and the TTL field holds the extended
// code, the version and the flags, so 00010000 is version 1. For an A record, RDLENGTH may exceed
// the four bytes used, and the rest is skipped, but it may not be smaller.
TEST(DnsMessageTest, DecodesOrRefusesRecords)
{
    // The question name "a" stands right after the header at offset 12, so c00c as an owner in the
    // rows means "a.".
    const std::string q = "0161 00 0001 0001";
    struct row_t {
        const char* name;
        bytes_t wire;
        bool ok;
    } rows[] = {
        {"ttl 2147483647", response("0001 0001 0000 0000", q + "c00c 0001 0001 7fffffff 0004 c0000201"), true},
        {"ttl 2147483648", response("0001 0001 0000 0000", q + "c00c 0001 0001 80000000 0004 c0000201"), false},
        {"A with RDLENGTH 6", response("0001 0001 0000 0000", q + "c00c 0001 0001 00000001 0006 c0000201 ffff"), true},
        {"A with RDLENGTH 3", response("0001 0001 0000 0000", q + "c00c 0001 0001 00000001 0003 c00002"), false},
        {"RDATA beyond the message", response("0001 0001 0000 0000", q + "c00c 0001 0001 00000001 0010 c0000201"),
         false},
        {"OPT in the answers", response("0001 0001 0000 0000", q + "00 0029 1000 00000000 0000"), false},
        {"two OPT records",
         response("0001 0000 0000 0002", q + "00 0029 1000 00000000 0000 00 0029 1000 00000000 0000"), false},
        {"OPT version 1", response("0001 0000 0000 0001", q + "00 0029 1000 00010000 0000"), false},
        {"OPT not at the root", response("0001 0000 0000 0001", q + "c00c 0029 1000 00000000 0000"), false},
        {"option beyond the OPT data", response("0001 0000 0000 0001", q + "00 0029 1000 00000000 0004 000a0005"),
         false},
        {"DNSKEY protocol 2", response("0001 0001 0000 0000", q + "c00c 0030 0001 00000001 0006 0101 0208 aabb"),
         false},
        {"short header", hex("abcd 8180 0001"), false},
        {"fewer questions than counted", response("0002 0000 0000 0000", q), false},
    };
    for (const auto& row : rows) {
        if (row.ok)
            EXPECT_NO_THROW(dns_test::decode(row.wire)) << row.name;
        else
            EXPECT_TRUE(is_format_error([&] { dns_test::decode(row.wire); })) << row.name;
    }
}

TEST(DnsMessageTest, RecordData)
{
    const std::string q = "0161 00 000f 0001";
    // TXT of strings "abc" and "", an empty TXT, an MX pointing into the question,
    // a DNSKEY, and an OPT record before another additional record.
    const bytes_t wire = response("0001 0004 0000 0002", q + "c00c 0010 0001 00000001 0005 03616263 00"
                                                             "c00c 0010 0001 00000001 0000"
                                                             "c00c 000f 0001 00000001 0004 000a c00c"
                                                             "c00c 0030 0001 00000001 0006 0101 0308 aabb"
                                                             "00 0029 04d0 01008000 0009 0003 0001 01 0003 0000"
                                                             "c00c 0001 0001 00000001 0004 c0000201");
    message_t m = dns_test::decode(wire);
    ASSERT_EQ(m.answers.size(), 4u);
    const auto& txt = dynamic_cast<const txt_rrdata_t&>(*m.answers[0].data);
    // The five data bytes are length 3 with "abc" and then length 0. An empty string is kept as an
    // element, unlike the record with no data, which gives an empty list.
    EXPECT_EQ(txt.strings, (std::vector<std::string>{"abc", ""}));
    EXPECT_TRUE(dynamic_cast<const txt_rrdata_t&>(*m.answers[1].data).strings.empty());
    const auto& mx = dynamic_cast<const mx_rrdata_t&>(*m.answers[2].data);
    EXPECT_EQ(mx.preference, 10);
    // The exchange is the pointer c00c, so a name inside record data can refer to bytes outside
    // that data.
    EXPECT_EQ(mx.exchange, "a.");
    ASSERT_TRUE(m.edns);
    EXPECT_EQ(m.edns->payload_size, 1232);
    // The OPT TTL field 01008000 splits into extended code 1, version 0 and flags 8000.
    EXPECT_EQ(m.edns->flags, edns::flag_do);
    // The extended code supplies the bits above the header's four: 1 * 16 + 0 = 16.
    EXPECT_EQ(m.rcode, 16u) << "extended code 1 above the header's 0";
    ASSERT_EQ(m.edns->options.size(), 1u) << "the second option with code 3 is dropped";
    EXPECT_EQ(dynamic_cast<const edns::unknown_option_t&>(*m.edns->options.at(3)).data, bytes_t{1});
    // The header counts two additional records, but the OPT record goes to edns and is not
    // repeated in this list.
    ASSERT_EQ(m.additionals.size(), 1u);
    EXPECT_EQ(m.additionals[0].type, rtype::a);

    // Written back: DNSKEY protocol 3, OPT last, 11 + 4 + 1 bytes of OPT.
    const bytes_t again = dns_test::encode(m);
    // The OPT data length is now 5 instead of 9, because the dropped duplicate option is not
    // written again.
    EXPECT_EQ(to_hex(bytes_t(again.end() - 16, again.end())), "00002904d00100800000050003000101");
    const message_t back = dns_test::decode(again);
    EXPECT_EQ(back.additionals.size(), 1u);
    EXPECT_EQ(back.rcode, 16u);
    // The key is what follows the four bytes of flags, protocol and algorithm.
    EXPECT_EQ(dynamic_cast<const dnssec::dnskey_rrdata_t&>(*back.answers[3].data).key, (bytes_t{0xaa, 0xbb}));
}

TEST(DnsRecordDataTest, FactoryPicksTheClass)
{
    struct row_t {
        const char* name;
        rclass_t rclass;
        rtype_t type;
        // A plain function pointer is enough, as the lambdas in the rows capture nothing.
        bool (*is)(const rrdata_t&);
    } rows[] = {
        {"IN MX", rclass::in, rtype::mx,
         [](const rrdata_t& d) { return dynamic_cast<const mx_rrdata_t*>(&d) != nullptr; }},
        {"IN DS", rclass::in, rtype::ds,
         [](const rrdata_t& d) { return dynamic_cast<const dnssec::ds_rrdata_t*>(&d) != nullptr; }},
        {"CH TXT", rclass::ch, rtype::txt,
         [](const rrdata_t& d) { return dynamic_cast<const unknown_rrdata_t*>(&d) != nullptr; }},
        {"IN NSEC", rclass::in, 47,
         [](const rrdata_t& d) { return dynamic_cast<const unknown_rrdata_t*>(&d) != nullptr; }},
        {"IN OPT", rclass::in, rtype::opt,
         [](const rrdata_t& d) { return dynamic_cast<const unknown_rrdata_t*>(&d) != nullptr; }},
    };
    // Type 47 and OPT yield the generic class, and so does TXT outside class IN: the choice
    // depends on class and type together.
    for (const auto& row : rows)
        EXPECT_TRUE(row.is(*rrdata_t::make(row.rclass, row.type))) << row.name;
}

TEST(DnsErrorCategoryTest, Messages)
{
    struct row_t {
        int value;
        const char* want;
    } rows[] = {
        {0, "No Error (ERR_OK, NoError)"},
        {3, "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)"},
        {11, "Unknown (0x b)"},
        {15, "Unknown (0x f)"},
        {16, "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)"},
        {24, "Unknown (0x18)"},
    };
    // Unknown values print as hex padded with a blank to two places, so 11 gives "0x b" and 24
    // gives "0x18".
    for (const auto& row : rows)
        EXPECT_EQ(make_error_code(row.value).message(), row.want) << row.value;
    EXPECT_STREQ(error_category().name(), "zx::dns::rcode_t");
    EXPECT_FALSE(make_error_code(0));
    EXPECT_TRUE(make_error_code(3));
}

TEST(DnsMessageTest, RandomIdsDiffer)
{
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(random_message_id());
    // Ids have 16 bits, so a repeat among 64 random draws is possible though rare; the margin
    // keeps one from failing the test.
    EXPECT_GT(seen.size(), 50u) << "ids come from a random source, not a counter";
}

// dnspython writes a response; we read it, write it back, and dnspython
// reads ours and finds the same records.
TEST(DnsCodecInteropTest, RoundTripsWithDnspython)
{
    const std::string wire_hex = dns_test::run_python(R"(
import dns.message, dns.rrset, dns.rdatatype, dns.flags, dns.edns
q = dns.message.make_query('example.com.', 'ANY', use_edns=0, payload=1232, want_dnssec=True)
r = dns.message.make_response(q)
def add(name, rdtype, *texts):
    r.answer.append(dns.rrset.from_text(name, 300, 'IN', rdtype, *texts))
add('example.com.', 'A', '192.0.2.1', '192.0.2.2')
add('example.com.', 'AAAA', '2001:db8::1')
add('example.com.', 'MX', '10 mx1.example.com.', '65535 mx2.example.com.')
add('example.com.', 'TXT', '"v=spf1" " -all"', '""')
add('www.example.com.', 'CNAME', 'example.com.')
add('example.com.', 'SOA', 'ns.example.com. admin.example.com. 2024 3600 600 86400 300')
add('1.2.0.192.in-addr.arpa.', 'PTR', 'example.com.')
add('_smtp._tcp.example.com.', 'SRV', '1 2 25 mx1.example.com.')
add('example.com.', 'DS', '12345 13 2 ' + 'ab' * 32)
add('example.com.', 'DNSKEY', '257 3 13 ' + 'AQID')
add('example.com.', 'CAA', '0 issue "ca.example"')
print(r.to_wire().hex())
)");
    const message_t m = dns_test::decode(hex(wire_hex));
    EXPECT_TRUE(m.type == zx::dns::response);
    ASSERT_TRUE(m.edns);
    // The response carries the size dnspython announces for itself, not the 1232 bytes of the
    // query.
    EXPECT_EQ(m.edns->payload_size, 8192);
    // Counts records, not sets: A, MX and TXT have two each and the eight other types one.
    // dnspython groups them into the 11 sets printed at the end.
    ASSERT_EQ(m.answers.size(), 14u);
    // Throws when the type is absent, since a reference must be returned and there is no record to
    // refer to.
    auto first = [&](rtype_t type) -> const rrdata_t& {
        for (const auto& r : m.answers)
            if (r.type == type)
                return *r.data;
        throw std::runtime_error("no record of type " + std::to_string(type));
    };
    EXPECT_EQ(dynamic_cast<const aaaa_rrdata_t&>(first(rtype::aaaa)).address.to_string(), "2001:db8::1");
    // Sets make the checks independent of the order in which the records arrive.
    std::set<std::uint16_t> preferences;
    std::set<std::vector<std::string>> texts;
    for (const auto& r : m.answers) {
        if (auto* mx = dynamic_cast<const mx_rrdata_t*>(r.data.get()))
            preferences.insert(mx->preference);
        if (auto* txt = dynamic_cast<const txt_rrdata_t*>(r.data.get()))
            texts.insert(txt->strings);
    }
    EXPECT_EQ(preferences, (std::set<std::uint16_t>{10, 65535}));
    EXPECT_EQ(texts, (std::set<std::vector<std::string>>{{"v=spf1", " -all"}, {""}}));
    const auto& soa = dynamic_cast<const soa_rrdata_t&>(first(rtype::soa));
    EXPECT_EQ(soa.rname, "admin.example.com.");
    EXPECT_EQ(soa.minimum, 300u);
    EXPECT_EQ(dynamic_cast<const ptr_rrdata_t&>(first(rtype::ptr)).name, "example.com.");
    EXPECT_EQ(dynamic_cast<const srv_rrdata_t&>(first(rtype::srv)).port, 25);
    // The script writes the digest as "ab" 32 times, which is 32 bytes of hex.
    EXPECT_EQ(dynamic_cast<const dnssec::ds_rrdata_t&>(first(rtype::ds)).digest.size(), 32u);
    // AQID is base64 for the bytes 1, 2, 3.
    EXPECT_EQ(dynamic_cast<const dnssec::dnskey_rrdata_t&>(first(rtype::dnskey)).key, (bytes_t{1, 2, 3}));
    // 257 is CAA, which is read as unknown record data and must still survive the round trip
    // below.
    EXPECT_TRUE(dynamic_cast<const unknown_rrdata_t*>(&first(257)));

    // Compressed output need not match dnspython's byte for byte, so the parsed messages are
    // compared. The EDNS version and payload size are printed as well, to be checked on their own.
    for (bool compress : {false, true}) {
        const bytes_t ours = dns_test::encode(m, 65535, compress);
        const std::string text = dns_test::run_python(R"(
import dns.message
m = dns.message.from_wire(bytes.fromhex(')" + to_hex(ours) +
                                                      R"('))
o = dns.message.from_wire(bytes.fromhex(')" + wire_hex +
                                                      R"('))
print(m == o, m.edns, m.payload, len(m.answer))
)");
        EXPECT_EQ(text, "True 0 8192 11") << (compress ? "compressed" : "plain");
    }
}

}  // namespace
