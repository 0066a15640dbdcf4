// A DNS message with its header, four sections and optional OPT record, and
// its RFC 1035 encoding (truncating at the writer's limit) and decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/codec/rrdata.hpp"
#include "dns/codec/wire.hpp"

namespace zx::dns {

using opcode_t = std::uint32_t;
enum mtype_t : std::uint8_t { request = 0, response = 1 };

// Header flag values, shifted down by 4 from their wire bits.
namespace flag {
inline constexpr std::uint16_t aa = 64, tc = 32, rd = 16, ra = 8, ad = 2, cd = 1;
}

struct question_t {
    std::string name;
    rtype_t type = rtype::a;
    rclass_t rclass = rclass::in;

    void encode(encoder_t& e, dname_cache_t* cache) const;
    void decode(decoder_t& d);
};

struct rrecord_t {
    std::string name;
    rtype_t type = rtype::a;
    rclass_t rclass = rclass::in;
    std::int32_t ttl = 0;
    std::shared_ptr<rrdata_t> data;

    void encode(encoder_t& e, dname_cache_t* cache) const;
    void decode(decoder_t& d);
};

struct message_t {
    std::uint16_t id = 0;
    mtype_t type = request;
    opcode_t opcode = 0;
    std::uint16_t flags = 0;
    rcode_t rcode = 0;
    std::vector<question_t> questions;
    std::vector<rrecord_t> answers;
    std::vector<rrecord_t> authorities;
    std::vector<rrecord_t> additionals;
    std::shared_ptr<edns::record_t> edns;

    // Entries that do not fit are dropped from the end and TC is set.
    void encode(encoder_t& e, dname_cache_t* cache) const;
    void decode(decoder_t& d);
};

std::uint16_t peek_message_id(decoder_t d);
// A process-wide sequential counter (first id 1); kept for the diagnostic
// users. Queries take their ids from random_message_id.
std::uint16_t next_message_id();
// An id from the system's CSPRNG (RFC 5452: ids must not be guessable).
std::uint16_t random_message_id();
// A random number from the same source.
std::uint32_t random_u32();

using rrecord_visitor_t = std::function<void(const rrecord_t&, bool& stop)>;
void rrecord_enumerate(const std::vector<rrecord_t>& records, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& visit);
void rrecord_enumerate(const std::vector<rrecord_t>& records, const std::string& name, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& visit);

}  // namespace zx::dns
