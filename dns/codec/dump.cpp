/*
 * Writes DNS messages and records as indented text for people to read. print_message() walks the
 * header, the questions, the three record sections and EDNS; each record goes through
 * print_rrecord() to print_data(), which picks a layout by the class of the decoded data and falls
 * back to a hex dump. Each level passes its prefix plus one tab to the next, so nesting shows as
 * indentation. Numeric codes go through print_named(), which prints a number when its table has no
 * name. Apart from tables built on first use, no state is kept between calls.
 */
#include "dns/codec/dump.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <stdexcept>

#include <boost/system/system_error.hpp>
#include <map>

namespace zx::dns {
namespace {

// The table is a function-local static, so it is built once, on the first call. Codes may be left
// out freely: 54 has no entry and prints as "54 (0x36)".
const std::map<unsigned, const char*>& type_names()
{
    static const std::map<unsigned, const char*> table = {
        {1, "A"},      {2, "NS"},      {3, "MD"},          {4, "MF"},     {5, "CNAME"},     {6, "SOA"},
        {7, "MB"},     {8, "MG"},      {9, "MR"},          {10, "NULL"},  {11, "WKS"},      {12, "PTR"},
        {13, "HINFO"}, {14, "MINFO"},  {15, "MX"},         {16, "TXT"},   {17, "RP"},       {18, "AFSDB"},
        {19, "X25"},   {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},  {23, "NSAP-PTR"}, {24, "SIG"},
        {25, "KEY"},   {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},  {29, "LOC"},      {30, "NXT"},
        {31, "EID"},   {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},  {35, "NAPTR"},    {36, "KX"},
        {37, "CERT"},  {38, "A6"},     {39, "DNAME"},      {40, "SINK"},  {41, "OPT"},      {42, "APL"},
        {43, "DS"},    {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"}, {47, "NSEC"},     {48, "DNSKEY"},
        {49, "DHCID"}, {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},  {53, "SMIMEA"},   {55, "HIP"},
        {56, "NINFO"}, {57, "RKEY"},   {58, "TALINK"},     {59, "CDS"},   {60, "CDNSKEY"},  {61, "OPENPGPKEY"},
        {62, "CSYNC"}, {99, "SPF"},    {100, "UINFO"},     {101, "UID"},  {102, "GID"},     {103, "UNSPEC"},
        {104, "NID"},  {105, "L32"},   {106, "L64"},       {107, "LP"},   {108, "EUI48"},   {109, "EUI64"},
        {249, "TKEY"}, {250, "TSIG"},  {251, "IXFR"},      {252, "AXFR"}, {253, "MAILB"},   {254, "MAILA"},
        {255, "*"},    {256, "URI"},   {257, "CAA"},       {258, "AVC"},  {32768, "TA"},    {32769, "DLV"},
    };
    return table;
}

// Looks the value up and hands unknown ones to print_number(), so a code without a name still
// shows its exact value. The key is unsigned, so one function serves codes of different widths.
std::ostream& print_named(std::ostream& out, const std::map<unsigned, const char*>& table, unsigned value)
{
    auto it = table.find(value);
    if (it == table.end())
        return print_number(out, value);
    return out << it->second;
}

// Names of the set bits, lowest first; unnamed bits as numbers.
void print_bits(std::ostream& out, unsigned value, const std::map<unsigned, const char*>& names)
{
    bool first = true;
    // Shifting the top bit of an unsigned gives 0, and the test on bit ends the loop there;
    // without it, a value with the top bit set would loop forever. For value 257 and the DNSKEY
    // names, bits 1 and 256 match and the output is "SEP, ZONE". A value of 0 prints nothing.
    for (unsigned bit = 1; bit && bit <= value; bit <<= 1) {
        if (!(value & bit))
            continue;
        if (!first)
            out << ", ";
        first = false;
        print_named(out, names, bit);
    }
}

bytes_t encoded(const rrdata_t& data)
{
    // Record data has a 16-bit length on the wire, so 65535 bytes hold the largest that can be
    // valid. The buffer is cut to the encoder's position afterwards; otherwise the dump would show
    // the unused tail as zeros.
    bytes_t buffer(65535);
    encoder_t e(buffer);
    data.encode(e, nullptr);
    buffer.resize(e.position());
    return buffer;
}

bytes_t encoded(const edns::option_t& option)
{
    bytes_t buffer(65535);
    encoder_t e(buffer);
    option.encode(e, nullptr);
    buffer.resize(e.position());
    return buffer;
}

void print_records(std::ostream& out, const std::vector<rrecord_t>& records, const std::string& prefix)
{
    // An empty section gets a marker, so it can be told apart from output that was cut short.
    // Otherwise records are numbered from 1 and each is followed by a blank line.
    if (records.empty()) {
        out << prefix << "<EMPTY>" << std::endl << std::endl;
        return;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        out << prefix << i + 1 << ")" << std::endl;
        print_rrecord(out, records[i], prefix + "\t");
        out << std::endl;
    }
}

void print_data(std::ostream& out, const rrecord_t& record, const std::string& d)
{
    // A record can come without data, and the checks below would dereference it in the end, so
    // this case is settled first.
    const rrdata_t* data = record.data.get();
    if (!data) {
        out << d << "<NULL>" << std::endl;
        return;
    }
    // The labelled layouts apply to class IN only; data of another class goes straight to the hex
    // dump. Within IN, the dynamic type of the data decides, not record.type, so a record whose
    // type and data disagree is shown as what it holds.
    if (record.rclass == rclass::in) {
        if (auto* a = dynamic_cast<const a_rrdata_t*>(data)) {
            out << d << a->address.to_string() << std::endl;
            return;
        }
        if (auto* aaaa = dynamic_cast<const aaaa_rrdata_t*>(data)) {
            // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminating zero, so the
            // conversion has room for any address.
            char text[INET6_ADDRSTRLEN];
            const auto b = aaaa->address.to_bytes();
            ::inet_ntop(AF_INET6, b.data(), text, sizeof text);
            out << d << text << std::endl;
            return;
        }
        if (auto* n = dynamic_cast<const name_rrdata_t*>(data)) {
            out << d << n->name << std::endl;
            return;
        }
        if (auto* n = dynamic_cast<const dname_rrdata_t*>(data)) {
            out << d << n->name << std::endl;
            return;
        }
        if (auto* mx = dynamic_cast<const mx_rrdata_t*>(data)) {
            out << d << "PREFERENCE: ";
            print_number(out, mx->preference) << std::endl;
            out << d << "EXCHANGE:   " << mx->exchange << std::endl;
            return;
        }
        if (auto* soa = dynamic_cast<const soa_rrdata_t*>(data)) {
            out << d << "MNAME:   " << soa->mname << std::endl;
            out << d << "RNAME:   " << soa->rname << std::endl;
            out << d << "SERIAL:  ";
            print_number(out, soa->serial) << std::endl;
            out << d << "REFRESH: ";
            print_number(out, soa->refresh) << std::endl;
            out << d << "RETRY:   ";
            print_number(out, soa->retry) << std::endl;
            out << d << "EXPIRE:  ";
            print_number(out, soa->expire) << std::endl;
            out << d << "MINIMUM: ";
            print_number(out, soa->minimum) << std::endl;
            return;
        }
        if (auto* txt = dynamic_cast<const txt_rrdata_t*>(data)) {
            // Each string gets its own line, which keeps the boundaries between them visible. A
            // record without strings prints no line at all.
            for (const auto& s : txt->strings)
                out << d << s << std::endl;
            return;
        }
        if (auto* key = dynamic_cast<const dnssec::dnskey_rrdata_t*>(data)) {
            // The keys are bit values, not bit positions, because print_bits() looks up the bit
            // itself.
            static const std::map<unsigned, const char*> flags = {{1, "SEP"}, {128, "REVOKE"}, {256, "ZONE"}};
            out << d << "FLAGS: ";
            print_bits(out, key->flags, flags);
            out << std::endl << d << "KTYPE: ";
            print_algorithm(out, key->algorithm) << std::endl;
            out << d << "KEY:" << std::endl;
            print_hex(out, key->key, d + "\t");
            return;
        }
        if (auto* sig = dynamic_cast<const dnssec::rrsig_rrdata_t*>(data)) {
            out << d << "RTYPE:         ";
            print_rtype(out, sig->type_covered) << std::endl;
            out << d << "KTYPE:         ";
            print_algorithm(out, sig->algorithm) << std::endl;
            out << d << "LABELS:        ";
            print_number(out, sig->labels) << std::endl;
            out << d << "ORIGINAL TTL:  ";
            print_number(out, sig->original_ttl) << std::endl;
            // Expiration and inception are printed as the raw numbers of the record, not turned
            // into dates.
            out << d << "EXPIRATION:    ";
            print_number(out, sig->expiration) << std::endl;
            out << d << "INCEPTION:     ";
            print_number(out, sig->inception) << std::endl;
            out << d << "KTAG:          ";
            print_number(out, sig->key_tag) << std::endl;
            out << d << "SIGNER:        " << sig->signer << std::endl;
            out << d << "SIGNATURE:" << std::endl;
            print_hex(out, sig->signature, d + "\t");
            return;
        }
        if (auto* ds = dynamic_cast<const dnssec::ds_rrdata_t*>(data)) {
            out << d << "KTAG:  ";
            print_number(out, ds->key_tag) << std::endl;
            out << d << "KTYPE: ";
            print_algorithm(out, ds->algorithm) << std::endl;
            out << d << "DTYPE: ";
            // Digest type 1 alone has a name here; type 2, for example, prints as "2 (0x2)".
            if (ds->digest_type == 1)
                out << "SHA1";
            else
                print_number(out, ds->digest_type);
            out << std::endl;
            print_hex(out, ds->digest, d + "\t");
            return;
        }
    }
    // Decoded names may hold bytes that cannot be written back (a dot inside
    // a label); a diagnostic dump of hostile data must not throw.
    bytes_t bytes;
    try {
        bytes = encoded(*data);
    } catch (const boost::system::system_error&) {
        out << d << "<UNENCODABLE>" << std::endl;
        return;
    } catch (const std::overflow_error&) {
        out << d << "<UNENCODABLE>" << std::endl;
        return;
    }
    // Reached by data of other classes and by IN data that has no layout above. The bytes are
    // encoded again from the decoded object, so they can differ from those received, for instance
    // where a name was compressed.
    print_hex(out, bytes, d);
}

void print_edns(std::ostream& out, const edns::record_t& record, const std::string& e)
{
    // One flag bit has a name: 0x8000 prints as "DO", and other set bits appear as numbers ahead
    // of it, since the lowest bit comes first.
    static const std::map<unsigned, const char*> flags = {{0x8000, "DO"}};
    out << e << "PAYLOAD SIZE: ";
    print_number(out, record.payload_size) << std::endl;
    out << e << "FLAGS:        ";
    print_bits(out, record.flags, flags);
    out << std::endl << e << "OPTIONS:" << std::endl;
    const std::string e1 = e + "\t", e2 = e1 + "\t";
    if (record.options.empty()) {
        out << e1 << "<EMPTY>" << std::endl << std::endl;
        return;
    }
    for (const auto& [code, body] : record.options) {
        out << e1 << "TYPE:   ";
        print_ocode(out, code) << std::endl;
        out << e1 << "CONTENT:" << std::endl;
        // An option may have a code but no body; it is marked as such, because the other branch
        // dereferences the pointer.
        if (body)
            print_hex(out, encoded(*body), e2);
        else
            out << e2 << "<NULL>" << std::endl;
        out << std::endl;
    }
}

}  // namespace

std::ostream& print_number(std::ostream& out, std::uint64_t value)
{
    // The longest text is 20 decimal digits, " (0x", 16 hex digits and ")", 41 characters plus the
    // terminating zero, so 48 is enough. 300 prints as "300 (0x12C)". Formatting here rather than
    // on the stream keeps the result free of the stream's number base, and the 64-bit parameter
    // makes byte-sized fields print as digits instead of characters.
    char text[48];
    std::snprintf(text, sizeof text, "%llu (0x%llX)", static_cast<unsigned long long>(value),
                  static_cast<unsigned long long>(value));
    return out << text;
}

std::ostream& print_rtype(std::ostream& out, rtype_t type)
{
    return print_named(out, type_names(), type);
}

std::ostream& print_rclass(std::ostream& out, rclass_t rclass)
{
    static const std::map<unsigned, const char*> table = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "*"}};
    return print_named(out, table, rclass);
}

std::ostream& print_ocode(std::ostream& out, edns::ocode_t code)
{
    static const std::map<unsigned, const char*> table = {
        {1, "LLQ"},           {2, "UL"},
        {3, "NSID"},          {5, "DAU"},
        {6, "DHU"},           {7, "N3U"},
        {8, "CLIENT SUBNET"}, {9, "EXPIRE"},
        {10, "COOKIE"},       {11, "TCP KEEPALIVE"},
        {12, "PADDING"},      {13, "CHAIN"},
    };
    return print_named(out, table, code);
}

std::ostream& print_algorithm(std::ostream& out, std::uint8_t algorithm)
{
    // A gap in the numbering falls through to the number: algorithm 15 prints as "15 (0xF)".
    static const std::map<unsigned, const char*> table = {
        {1, "RSAMD5"},
        {2, "DH"},
        {3, "DSA"},
        {5, "RSASHA1"},
        {6, "DSA-NSEC3-SHA1"},
        {7, "RSASHA1-NSEC3-SHA1"},
        {8, "RSASHA256"},
        {10, "RSASHA512"},
        {12, "ECC-GOST"},
        {13, "ECDSAP256SHA256"},
        {14, "ECDSAP384SHA384"},
        {253, "PRIVATEDNS"},
        {254, "PRIVATEOID"},
    };
    return print_named(out, table, algorithm);
}

std::ostream& print_hex(std::ostream& out, const bytes_t& bytes, const std::string& prefix)
{
    // 92 is the width of a full row: 16 characters of offset, twice 24 of hex plus 4 of space, 8 +
    // 2 + 8 of text and 2 for the closing bar. The header text and the row code below must keep to
    // the same columns, so change them together.
    const std::string dashes(92, '-');
    auto header = [&] {
        out << prefix << dashes << std::endl;
        out << prefix << "|               00 01 02 03 04 05 06 07     08 09 0A 0B 0C 0D 0E 0F     01234567  89ABCDEF |"
            << std::endl;
        out << prefix << dashes << std::endl;
    };
    header();
    // Rounds up, so a partial last row counts: 16 bytes give 1 row, 17 give 2, none give 0.
    const std::size_t rows = (bytes.size() + 15) / 16;
    for (std::size_t row = 0; row < rows; ++row) {
        // The header is repeated every 20 rows to keep the columns readable in long dumps; the
        // first repeat stands before offset 0x140 (row 20 times 16). Row 0 is left out because its
        // header is already printed.
        if (row > 0 && row % 20 == 0)
            header();
        char text[32];
        std::snprintf(text, sizeof text, "| [%08zX]    ", row * 16);
        std::string line = text;
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 8; ++i) {
                // Index of the byte in this column: row 1, second half, i = 2 gives 16 + 8 + 2 =
                // 26, or 0x1A.
                const std::size_t at = row * 16 + half * 8 + i;
                if (at < bytes.size()) {
                    std::snprintf(text, sizeof text, "%02X ", bytes[at]);
                    line += text;
                } else {
                    // Three blanks stand in for a missing byte, the width of "%02X ", so the text
                    // column of a short last row stays aligned.
                    line += "   ";
                }
            }
            line += "    ";
        }
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 8; ++i) {
                // The same index as in the hex part, so both halves of a row show the same bytes.
                // Bytes below 32 or from 128 up become dots, so a newline in the data cannot split
                // the row.
                const std::size_t at = row * 16 + half * 8 + i;
                if (at < bytes.size())
                    line += (bytes[at] < 32 || bytes[at] >= 128) ? '.' : static_cast<char>(bytes[at]);
                else
                    line += ' ';
            }
            if (half == 0)
                line += "  ";
        }
        line += " |";
        out << prefix << line << std::endl;
    }
    // Closes the table with a second header. Without bytes, the one printed at the start is the
    // whole output.
    if (rows > 0)
        header();
    return out;
}

std::ostream& print_rrecord(std::ostream& out, const rrecord_t& record, const std::string& r)
{
    out << r << "NAME:   " << record.name << std::endl;
    out << r << "TYPE:   ";
    print_rtype(out, record.type) << std::endl;
    out << r << "CLASS:  ";
    print_rclass(out, record.rclass) << std::endl;
    out << r << "TTL:    ";
    // Going through 32 bits first stops sign extension: a ttl of -1 prints as 4294967295
    // (0xFFFFFFFF), not as a 64-bit value.
    print_number(out, static_cast<std::uint64_t>(static_cast<std::uint32_t>(record.ttl))) << std::endl;
    out << r << "DATA:" << std::endl;
    print_data(out, record, r + "\t");
    return out;
}

std::ostream& print_message(std::ostream& out, const message_t& message, const std::string& p)
{
    const std::string p1 = p + "\t", p2 = p1 + "\t";
    out << p << "UID:    ";
    print_number(out, message.id) << std::endl;
    out << p << "TYPE:   ";
    // The message type need not be one of the two named values; anything else is shown as a number
    // rather than forced into either.
    if (message.type == request)
        out << "request";
    else if (message.type == response)
        out << "response";
    else
        print_number(out, message.type);
    out << std::endl << p << "OPCODE: ";
    static const std::map<unsigned, const char*> opcodes = {
        {0, "QUERY"}, {1, "IQUERY"}, {2, "STATUS"}, {4, "NOTIFY"}, {5, "UPDATE"}};
    print_named(out, opcodes, message.opcode) << std::endl;
    // Bit 4 has no name and would print as "4 (0x4)". With flags 24, bits 8 and 16 are set and the
    // line reads "RA, RD".
    static const std::map<unsigned, const char*> flags = {{1, "CD"},  {2, "AD"},  {8, "RA"},
                                                          {16, "RD"}, {32, "TC"}, {64, "AA"}};
    out << p << "FLAGS:  ";
    print_bits(out, message.flags, flags);
    out << std::endl;
    // The name comes from the library's own error category, so the dump words a response code the
    // same way as an error made from it.
    out << p << "RCODE:  " << error_category().message(static_cast<int>(message.rcode)) << std::endl;
    out << p << "QD:" << std::endl;
    // Questions have no ttl or data, so they are printed here instead of through print_records(),
    // with the same numbering and the same marker for an empty section.
    if (message.questions.empty()) {
        out << p1 << "<EMPTY>" << std::endl << std::endl;
    } else {
        for (std::size_t i = 0; i < message.questions.size(); ++i) {
            const auto& q = message.questions[i];
            out << p1 << i + 1 << ")" << std::endl;
            out << p2 << "NAME:  " << q.name << std::endl;
            out << p2 << "TYPE:  ";
            print_rtype(out, q.type) << std::endl;
            out << p2 << "CLASS: ";
            print_rclass(out, q.rclass) << std::endl;
            out << std::endl;
        }
    }
    out << p << "AN:" << std::endl;
    print_records(out, message.answers, p1);
    out << p << "NS:" << std::endl;
    print_records(out, message.authorities, p1);
    out << p << "AR:" << std::endl;
    print_records(out, message.additionals, p1);
    // The EDNS heading appears only when the message carries such a record, unlike the sections
    // above, which are listed even when empty.
    if (message.edns) {
        out << p << "EDNS:" << std::endl;
        print_edns(out, *message.edns, p1);
    }
    return out;
}

// The stream operators start with an empty prefix, so the outermost labels begin at the left
// margin.
std::ostream& operator<<(std::ostream& out, const message_t& message)
{
    return print_message(out, message, "");
}
std::ostream& operator<<(std::ostream& out, const rrecord_t& record)
{
    return print_rrecord(out, record, "");
}

}  // namespace zx::dns
