// The text dump of messages and records.
#include "dns/codec/dump.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/dns/dns_test_support.hpp"

namespace {

using namespace zx::dns;

std::string dump(const rrecord_t& r)
{
    // The prefix stands for a caller's indent. With ">" in front, the expected texts show that the
    // lines of nested hex tables start with it too.
    std::ostringstream out;
    print_rrecord(out, r, ">");
    return out.str();
}

TEST(DnsDumpTest, EmptyMessage)
{
    message_t m;
    m.id = 3600;
    // Bits without a name print first as one number, here 4, and the named ones follow, so rd must
    // not be counted in that number.
    m.flags = flag::rd | 4;
    m.rcode = 3;
    std::ostringstream out;
    out << m;
    // The whole text is compared, so this also pins that a message without an EDNS record ends
    // after the AR section.
    EXPECT_EQ(out.str(), "UID:    3600 (0xE10)\n"
                         "TYPE:   request\n"
                         "OPCODE: QUERY\n"
                         "FLAGS:  4 (0x4), RD\n"
                         "RCODE:  Non-Existent Domain (ERR_NOT_EXIST, NXDomain)\n"
                         "QD:\n\t<EMPTY>\n\n"
                         "AN:\n\t<EMPTY>\n\n"
                         "NS:\n\t<EMPTY>\n\n"
                         "AR:\n\t<EMPTY>\n\n");
}

TEST(DnsDumpTest, RecordsByType)
{
    auto mx = std::make_shared<mx_rrdata_t>();
    mx->preference = 10;
    mx->exchange = "mx.example.";
    auto key = std::make_shared<dnssec::dnskey_rrdata_t>();
    // 257 is 256 for ZONE plus 1 for SEP, and the lower bit is named first. The key bytes stay
    // empty, so their hex table is a header between two dash lines.
    key->flags = 257;
    key->algorithm = 13;
    auto txt = std::make_shared<txt_rrdata_t>();
    // The empty second string must still get a line of its own.
    txt->strings = {"a b", ""};
    auto srv = std::make_shared<srv_rrdata_t>();
    // Priority and weight stay 0, so the data is seven bytes on the wire: 00 00, 00 00, 00 19 for
    // port 25, and 00 for the root target.
    srv->port = 25;
    srv->target = ".";
    rrecord_t ch = dns_test::record("x.", rtype::txt, std::make_shared<unknown_rrdata_t>());
    ch.rclass = rclass::ch;
    static_cast<unknown_rrdata_t&>(*ch.data).data = {'h', 'i'};
    rrecord_t none = dns_test::record("x.", 54, std::shared_ptr<rrdata_t>());

    const std::string dashes(92, '-');
    // A table with rows ends with this block again. A row is 16 columns for the offset, 24 + 4 +
    // 24 + 4 for the bytes, 8 + 2 + 8 for the characters and 2 to close it, 92 in all; the sums of
    // spaces below fill the places of absent bytes.
    const std::string head =
        ">\t" + dashes +
        "\n>\t|               00 01 02 03 04 05 06 07     08 09 0A 0B 0C 0D 0E 0F     01234567  89ABCDEF |\n>\t" +
        dashes + "\n";
    struct row_t {
        const char* name;
        rrecord_t record;
        std::string data;  // the lines after DATA:
    } rows[] = {
        {"A", dns_test::record("a.", rtype::a, dns_test::a("192.0.2.1")), ">\t192.0.2.1\n"},
        {"MX", dns_test::record("a.", rtype::mx, mx), ">\tPREFERENCE: 10 (0xA)\n>\tEXCHANGE:   mx.example.\n"},
        {"TXT", dns_test::record("a.", rtype::txt, txt), ">\ta b\n>\t\n"},
        {"DNSKEY", dns_test::record("a.", rtype::dnskey, key),
         ">\tFLAGS: SEP, ZONE\n>\tKTYPE: ECDSAP256SHA256\n>\tKEY:\n" + std::string(">\t\t") + dashes +
             "\n>\t\t|               00 01 02 03 04 05 06 07     08 09 0A 0B 0C 0D 0E 0F     01234567  89ABCDEF "
             "|\n>\t\t" +
             dashes + "\n"},
        {"SRV", dns_test::record("a.", rtype::srv, srv),
         head + ">\t| [00000000]    00 00 00 00 00 19 00    " + std::string(4 + 24 + 4, ' ') + "....... " +
             std::string(2 + 8, ' ') + " |\n" + head},
        {"CH", ch,
         head + ">\t| [00000000]    68 69 " + std::string(18 + 4 + 24 + 4, ' ') + "hi" + std::string(6 + 2 + 8, ' ') +
             " |\n" + head},
        {"no data", none, ">\t<NULL>\n"},
        {"data that cannot be written back",
         dns_test::record("a.", rtype::srv,
                          [] {
                              // The empty label between the two dots has no wire form. The hex
                              // dump needs the encoded bytes, so the failure has to become a
                              // marker in the text.
                              auto d = std::make_shared<srv_rrdata_t>();
                              d->target = "a..b.";  // as a label holding a dot decodes
                              return d;
                          }()),
         ">\t<UNENCODABLE>\n"},
    };
    for (const auto& row : rows) {
        const std::string text = dump(row.record);
        const auto at = text.find(">DATA:\n");
        // Stops here because npos + 7 would wrap round to 6 and compare the wrong part; 7 is the
        // length of ">DATA:\n".
        ASSERT_NE(at, std::string::npos) << row.name;
        EXPECT_EQ(text.substr(at + 7), row.data) << row.name;
    }
    EXPECT_NE(dump(none).find(">TYPE:   54 (0x36)\n"), std::string::npos);
    EXPECT_NE(dump(rows[0].record).find(">TTL:    300 (0x12C)\n"), std::string::npos);
}

TEST(DnsDumpTest, HexDumpHeaders)
{
    auto count_headers = [](const bytes_t& bytes) {
        std::ostringstream out;
        print_hex(out, bytes, "");
        const std::string text = out.str();
        std::size_t lines = 0, headers = 0, rows = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line); ++lines) {
            EXPECT_EQ(line.size(), 92u) << line;
            if (line.rfind("| [", 0) == 0)
                ++rows;
            if (line.rfind("|  ", 0) == 0)
                ++headers;
        }
        return std::make_pair(headers, rows);
    };
    EXPECT_EQ(count_headers({}), std::make_pair(std::size_t(1), std::size_t(0)));
    EXPECT_EQ(count_headers(bytes_t(17, 0x41)), std::make_pair(std::size_t(2), std::size_t(2)));
    // 321 is 20 * 16 + 1, hence 21 rows. A table this long repeats the header once between the top
    // one and the bottom one.
    EXPECT_EQ(count_headers(bytes_t(321, 0x00)), std::make_pair(std::size_t(3), std::size_t(21)));
}

TEST(DnsDumpTest, EdnsRecord)
{
    message_t m;
    m.edns = std::make_shared<edns::record_t>();
    // 0x8000 is the DO bit; the 1 has no name and prints as the number, as with the flags of a
    // message.
    m.edns->flags = 0x8001;
    auto option = std::make_shared<edns::unknown_option_t>();
    m.edns->options[10] = option;
    std::ostringstream out;
    out << m;
    const std::string text = out.str();
    const auto at = text.find("EDNS:\n");
    ASSERT_NE(at, std::string::npos);
    const std::string dashes(92, '-');
    EXPECT_EQ(text.substr(at), "EDNS:\n\tPAYLOAD SIZE: 4096 (0x1000)\n\tFLAGS:        1 (0x1), "
                               "DO\n\tOPTIONS:\n\t\tTYPE:   COOKIE\n\t\tCONTENT:\n\t\t\t" +
                                   dashes +
                                   "\n\t\t\t|               00 01 02 03 04 05 06 07     08 09 0A 0B 0C 0D 0E 0F     "
                                   "01234567  89ABCDEF |\n\t\t\t" +
                                   dashes + "\n\n");
}

}  // namespace
