/*
 * Reads and writes the RDATA of each supported record type, and the whole OPT record.
 * rrdata_t::make picks a class from a table keyed by record class and type, and the caller then
 * runs decode on a cursor that ends with the RDATA. That bound matters, because several classes
 * take "the rest" as their last field. Fields are read and written in wire order, so each decode
 * and its encode must change together. Names go through the shared compression cache, except where
 * a null cache is passed to keep them whole.
 */
#include "dns/codec/rrdata.hpp"

#include <functional>
#include <map>
#include <utility>

namespace zx::dns {
namespace {

using factory_t = std::shared_ptr<rrdata_t> (*)();

template <typename T>
std::shared_ptr<rrdata_t> make_one()
{
    return std::make_shared<T>();
}

// Built on the first call and constant from then on. The key includes the record class, so a TXT
// record of class ch is not found here and is kept as raw bytes. OPT has no entry because
// message_t::decode hands it to edns::record_t.
const std::map<std::pair<rclass_t, rtype_t>, factory_t>& factories()
{
    static const std::map<std::pair<rclass_t, rtype_t>, factory_t> table = {
        {{rclass::in, rtype::a}, &make_one<a_rrdata_t>},
        {{rclass::in, rtype::ns}, &make_one<ns_rrdata_t>},
        {{rclass::in, rtype::cname}, &make_one<cname_rrdata_t>},
        {{rclass::in, rtype::dname}, &make_one<dname_rrdata_t>},
        {{rclass::in, rtype::soa}, &make_one<soa_rrdata_t>},
        {{rclass::in, rtype::ptr}, &make_one<ptr_rrdata_t>},
        {{rclass::in, rtype::mx}, &make_one<mx_rrdata_t>},
        {{rclass::in, rtype::txt}, &make_one<txt_rrdata_t>},
        {{rclass::in, rtype::aaaa}, &make_one<aaaa_rrdata_t>},
        {{rclass::in, rtype::srv}, &make_one<srv_rrdata_t>},
        {{rclass::in, rtype::dnskey}, &make_one<dnssec::dnskey_rrdata_t>},
        {{rclass::in, rtype::rrsig}, &make_one<dnssec::rrsig_rrdata_t>},
        {{rclass::in, rtype::ds}, &make_one<dnssec::ds_rrdata_t>},
    };
    return table;
}

}  // namespace

// Never returns null: a pair without an entry gets unknown_rrdata_t, which keeps the bytes as they
// came.
std::shared_ptr<rrdata_t> rrdata_t::make(rclass_t rclass, rtype_t type)
{
    const auto& table = factories();
    auto it = table.find({rclass, type});
    if (it == table.end())
        return std::make_shared<unknown_rrdata_t>();
    return it->second();
}

void a_rrdata_t::decode(decoder_t& d)
{
    boost::asio::ip::address_v4::bytes_type b;
    // Throws a format error if fewer than four bytes are left.
    d.read(b.data(), b.size());
    address = boost::asio::ip::address_v4(b);
}

void a_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    const auto b = address.to_bytes();
    e.write(b.data(), b.size());
}

void name_rrdata_t::decode(decoder_t& d)
{
    dname_decode(d, name);
}
void name_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    dname_encode(e, name, cache);
}

void dname_rrdata_t::decode(decoder_t& d)
{
    dname_decode(d, name);
}
void dname_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    // With a null cache the name is written in full, and its suffixes are not recorded as targets
    // for later names either.
    dname_encode(e, name, nullptr);
}

void soa_rrdata_t::decode(decoder_t& d)
{
    dname_decode(d, mname);
    dname_decode(d, rname);
    serial = d.read_u32();
    refresh = d.read_u32();
    retry = d.read_u32();
    expire = d.read_u32();
    minimum = d.read_u32();
}

void soa_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    dname_encode(e, mname, cache);
    // mname has just entered the cache, so rname can point into it: after "ns.example." the name
    // "admin.example." takes 6 bytes for its first label and 2 for the pointer.
    dname_encode(e, rname, cache);
    for (std::uint32_t v : {serial, refresh, retry, expire, minimum})
        e.write_u32(v);
}

void mx_rrdata_t::decode(decoder_t& d)
{
    preference = d.read_u16();
    dname_decode(d, exchange);
}

void mx_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    e.write_u16(preference);
    dname_encode(e, exchange, cache);
}

void txt_rrdata_t::decode(decoder_t& d)
{
    strings.clear();
    // Each pass consumes at least the length byte, so the loop ends. The bytes 03 61 62 63 00 give
    // "abc" and an empty string; empty RDATA gives no strings.
    while (d.remaining() > 0) {
        std::string s;
        str_decode(d, s);
        strings.push_back(std::move(s));
    }
}

void txt_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    // A string over 255 bytes makes str_encode throw a format error; it is not split.
    for (const auto& s : strings)
        str_encode(e, s);
}

void aaaa_rrdata_t::decode(decoder_t& d)
{
    boost::asio::ip::address_v6::bytes_type b;
    d.read(b.data(), b.size());
    // The scope id is not part of the wire form, so it is set to 0.
    address = boost::asio::ip::address_v6(b, 0);
}

void aaaa_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    const auto b = address.to_bytes();
    e.write(b.data(), b.size());
}

void srv_rrdata_t::decode(decoder_t& d)
{
    priority = d.read_u16();
    weight = d.read_u16();
    port = d.read_u16();
    dname_decode(d, target);
}

void srv_rrdata_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    e.write_u16(priority);
    e.write_u16(weight);
    e.write_u16(port);
    dname_encode(e, target, cache);
}

void unknown_rrdata_t::decode(decoder_t& d)
{
    // Takes all that is left in the cursor, which must therefore end with the RDATA.
    d.read_rest(data);
}
void unknown_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    e.write(data);
}

namespace dnssec {

void ds_rrdata_t::decode(decoder_t& d)
{
    key_tag = d.read_u16();
    algorithm = d.read_u8();
    digest_type = d.read_u8();
    // The digest has no length of its own: it is what remains after the four fixed bytes, and may
    // be empty.
    d.read_rest(digest);
}

void ds_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    e.write_u16(key_tag);
    e.write_u8(algorithm);
    e.write_u8(digest_type);
    e.write(digest);
}

void rrsig_rrdata_t::decode(decoder_t& d)
{
    type_covered = d.read_u16();
    algorithm = d.read_u8();
    labels = d.read_u8();
    original_ttl = d.read_u32();
    expiration = d.read_u32();
    inception = d.read_u32();
    key_tag = d.read_u16();
    // The signer follows 18 fixed bytes (2 + 1 + 1 + 4 + 4 + 4 + 2). Its end is known only by
    // walking the name, and the signature starts there.
    dname_decode(d, signer);
    d.read_rest(signature);
}

void rrsig_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    e.write_u16(type_covered);
    e.write_u8(algorithm);
    e.write_u8(labels);
    e.write_u32(original_ttl);
    e.write_u32(expiration);
    e.write_u32(inception);
    e.write_u16(key_tag);
    // Written in full, for the same reason as the DNAME target: the null cache turns compression
    // off.
    dname_encode(e, signer, nullptr);
    e.write(signature);
}

void dnskey_rrdata_t::decode(decoder_t& d)
{
    flags = d.read_u16();
    const std::uint8_t protocol = d.read_u8();
    algorithm = d.read_u8();
    // RFC 4034 2.1.2: the protocol field must be 3.
    if (protocol != 3)
        throw_format_error();
    d.read_rest(key);
}

void dnskey_rrdata_t::encode(encoder_t& e, dname_cache_t*) const
{
    e.write_u16(flags);
    // The protocol is not stored, since decode accepts no other value.
    e.write_u8(3);
    e.write_u8(algorithm);
    e.write(key);
}

}  // namespace dnssec

namespace edns {

std::shared_ptr<option_t> option_t::make(ocode_t)
{
    // No option has a body of its own yet.
    return std::make_shared<unknown_option_t>();
}

void unknown_option_t::decode(decoder_t& d)
{
    d.read_rest(data);
}
void unknown_option_t::encode(encoder_t& e, dname_cache_t*) const
{
    e.write(data);
}

// OPT reuses the fixed fields of a record: the class holds the payload size, and the four TTL
// bytes hold the extended code, the version and the flags. This is why it is not read through
// rrecord_t.
void record_t::decode(decoder_t& d, rcode_t& rcode)
{
    std::string owner;
    dname_decode(d, owner);
    const std::uint16_t type = d.read_u16();
    payload_size = d.read_u16();
    const std::uint8_t extended = d.read_u8();
    const std::uint8_t version = d.read_u8();
    flags = d.read_u16();
    // Example: header bits 0 and an extended byte of 1 give 0 | (1 << 4) = 16. This happens before
    // the checks below, so rcode changes even when they throw.
    rcode = (rcode & 0xF) | (rcode_t(extended) << 4);
    // dname_decode returns the root as ".", the only owner name allowed here.
    if (owner != "." || type != rtype::opt || version != 0)
        throw_format_error();
    options.clear();
    d.read_prefixed(2, [this](decoder_t& rdata) {
        while (rdata.remaining() > 0) {
            const ocode_t code = rdata.read_u16();
            auto body = option_t::make(code);
            rdata.read_prefixed(2, [&](decoder_t& od) { body->decode(od); });
            // emplace keeps the entry already there, so of two options with the same code the
            // first stays and the second is parsed and dropped.
            options.emplace(code, std::move(body));
        }
    });
}

void record_t::encode(encoder_t& e, rcode_t rcode, dname_cache_t* cache) const
{
    // A single zero byte is the root name, so no cache is needed for the owner.
    e.write_u8(0);
    e.write_u16(rtype::opt);
    e.write_u16(payload_size);
    // Bits 4 to 11 of the code; message_t::encode puts the low four in the header. For 16 this
    // byte is 1 and the header part is 0.
    e.write_u8(static_cast<std::uint8_t>((rcode >> 4) & 0xFF));
    e.write_u8(0);
    e.write_u16(flags);
    e.write_prefixed(2, [&](encoder_t& rdata) {
        for (const auto& option : options) {
            rdata.write_u16(option.first);
            const option_t* body = option.second.get();
            rdata.write_prefixed(2, [&](encoder_t& oe) {
                // A null body is written as an option of length 0.
                if (body)
                    body->encode(oe, cache);
            });
        }
    });
}

}  // namespace edns
}  // namespace zx::dns
