// Record data: one class per record type the resolver understands, a class
// for every other type, and the EDNS OPT pseudo-record with its options.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "dns/codec/wire.hpp"

namespace zx::dns {

using rtype_t = std::uint16_t;
using rclass_t = std::uint16_t;

namespace rtype {
// These are the wire values. any matches every type in rrecord_enumerate, and opt is handled apart
// from the ordinary record types.
inline constexpr rtype_t a = 1, ns = 2, cname = 5, soa = 6, ptr = 12, mx = 15, txt = 16, aaaa = 28, srv = 33,
                         dname = 39, opt = 41, ds = 43, rrsig = 46, dnskey = 48, any = 255;
}
namespace rclass {
// any matches every class in rrecord_enumerate. The record table in rrdata_t::make has entries for
// class in only.
inline constexpr rclass_t in = 1, ch = 3, hs = 4, none = 254, any = 255;
}

// The body of one record, without owner name, type, class, TTL or length, which rrecord_t handles.
// decode expects a cursor limited to the RDATA and fills the object in place. encode appends at
// the cursor; a null cache means that names are written uncompressed.
class rrdata_t {
public:
    virtual void decode(decoder_t& d) = 0;
    virtual void encode(encoder_t& e, dname_cache_t* cache) const = 0;
    virtual ~rrdata_t() = default;

    // A new, empty object of the class that handles (class, type).
    static std::shared_ptr<rrdata_t> make(rclass_t rclass, rtype_t type);
};

// Exactly four bytes on the wire, in network order.
class a_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    boost::asio::ip::address_v4 address;
};

// NS, CNAME and PTR share a layout: one compressed name.
class name_rrdata_t : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::string name;
};
// These add no members. Separate types let a caller tell the records apart with a dynamic cast,
// although the layout is the same.
class ns_rrdata_t final : public name_rrdata_t {};
class cname_rrdata_t final : public name_rrdata_t {};
class ptr_rrdata_t final : public name_rrdata_t {};

// The DNAME target is never compressed.
class dname_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::string name;
};

// Two names followed by five 32-bit numbers, in the order of the fields below.
class soa_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    // Decoded names end with a dot; for encoding, the final dot is optional.
    std::string mname, rname;
    std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};

class mx_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::uint16_t preference = 0;
    std::string exchange;
};

// A sequence of strings, each with a one-byte length, filling the whole RDATA.
class txt_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    // Boundaries between strings are kept, so "ab" and "c" stay distinct from "abc". Each may hold
    // at most 255 bytes.
    std::vector<std::string> strings;
};

class aaaa_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    boost::asio::ip::address_v6 address;
};

class srv_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::uint16_t priority = 0, weight = 0, port = 0;
    std::string target;
};

// Used for each pair of class and type without a class of its own. It copies the bytes in both
// directions and does not look for names inside them.
class unknown_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    bytes_t data;
};

namespace dnssec {

class ds_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::uint16_t key_tag = 0;
    std::uint8_t algorithm = 0, digest_type = 0;
    // Runs to the end of the RDATA; its length is not checked against digest_type.
    bytes_t digest;
};

// The signature itself is only carried here; nothing in this class verifies it or compares the
// times.
class rrsig_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::uint16_t type_covered = 0;
    std::uint8_t algorithm = 0, labels = 0;
    std::uint32_t original_ttl = 0, expiration = 0, inception = 0;
    std::uint16_t key_tag = 0;
    // Written uncompressed, whatever cache encode is given.
    std::string signer;
    bytes_t signature;
};

// The protocol byte has no field: decode insists on 3 and encode writes 3.
class dnskey_rrdata_t final : public rrdata_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    std::uint16_t flags = 0;
    std::uint8_t algorithm = 0;
    bytes_t key;
};

}  // namespace dnssec

namespace edns {

using ocode_t = std::uint16_t;

// The body of one EDNS option. Its code and length are read and written by record_t, so decode
// sees just the option's own bytes.
class option_t {
public:
    virtual void decode(decoder_t& d) = 0;
    virtual void encode(encoder_t& e, dname_cache_t* cache) const = 0;
    virtual ~option_t() = default;

    // Returns a new object for each call, never null; the code does not yet affect the choice.
    static std::shared_ptr<option_t> make(ocode_t code);
};

class unknown_option_t final : public option_t {
public:
    void decode(decoder_t& d) override;
    void encode(encoder_t& e, dname_cache_t* cache) const override;
    bytes_t data;
};

// A bit of record_t::flags, which is written as it stands. The header flags of message_t, by
// contrast, are shifted by 4.
inline constexpr std::uint16_t flag_do = 0x8000;

class record_t {
public:
    // Reads a whole OPT record from its owner name; the extended response code
    // is combined into rcode.
    void decode(decoder_t& d, rcode_t& rcode);
    // Takes the full response code and writes bits 4 to 11 of it; the low four belong in the
    // message header.
    void encode(encoder_t& e, rcode_t rcode, dname_cache_t* cache) const;

    // Travels in the class field of the record. decode replaces the default with the sender's
    // value.
    std::uint16_t payload_size = 4096;
    std::uint16_t flags = 0;
    // Holds at most one option per code, and encode writes them in ascending order of code. A null
    // pointer stands for an option without data.
    std::map<ocode_t, std::shared_ptr<option_t>> options;
};

}  // namespace edns
}  // namespace zx::dns
