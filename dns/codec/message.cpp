/*
 * Turns a message into wire bytes and back, with one cursor moving through the header, the four
 * sections and the OPT record. Encoding reserves the header, writes the sections and fills the
 * header in last, because the counts and the TC bit are known only then; an entry that overflows
 * is undone by dropping a copied cursor. Decoding replaces all the object held and throws a format
 * error on malformed input. The other functions supply message ids and random numbers, and filter
 * record lists for a visitor.
 */
#include "dns/codec/message.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace zx::dns {
namespace {

// Takes the decoder by value, so the caller's cursor stays on the owner name and the entry can
// still be decoded from its start.
std::uint16_t peek_type(decoder_t d)
{
    dname_skip(d);
    return d.read_u16();
}

// Writes entries until one does not fit and returns how many are complete. Of the exceptions only
// overflow means truncation; a format error from a bad name or record goes on to the caller. The
// cache is not rolled back with the cursor and may hold offsets into abandoned bytes, so nothing
// more may be encoded with it once truncated is set.
template <typename Entry>
std::uint16_t encode_section(encoder_t& e, const std::vector<Entry>& entries, dname_cache_t* cache, bool& truncated)
{
    std::uint16_t count = 0;
    for (const auto& entry : entries) {
        if (count == 0xFFFF) {
            truncated = true;
            break;
        }
        encoder_t copy = e;
        try {
            entry.encode(copy, cache);
        } catch (const std::overflow_error&) {
            truncated = true;
            break;
        }
        e = copy;
        ++count;
    }
    return count;
}

// Random bytes drawn in blocks: one getrandom call per 256 ids.
class random_pool_t {
public:
    std::uint32_t next()
    {
        // used_ starts at 1024, so the first call fills the pool; 1024 / 4 gives 256 values before
        // the next refill.
        if (used_ + 4 > pool_.size())
            refill();
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | pool_[used_++];
        return v;
    }

private:
    void refill()
    {
        std::size_t got = 0;
        // getrandom may return fewer bytes than asked for, so the loop goes on from got until the
        // pool is full.
        while (got < pool_.size()) {
            const ssize_t n = ::getrandom(pool_.data() + got, pool_.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("Cannot read random bytes");
            }
            got += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

    std::array<std::uint8_t, 1024> pool_{};
    std::size_t used_ = 1024;
};

}  // namespace

void question_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    dname_encode(e, name, cache);
    e.write_u16(type);
    e.write_u16(rclass);
}

void question_t::decode(decoder_t& d)
{
    dname_decode(d, name);
    type = d.read_u16();
    rclass = d.read_u16();
}

void rrecord_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    // Checked before anything is written. The TTL keeps to 31 bits, the range that decode accepts.
    if (ttl < 0 || !data)
        throw_format_error();
    dname_encode(e, name, cache);
    e.write_u16(type);
    e.write_u16(rclass);
    e.write_u32(static_cast<std::uint32_t>(ttl));
    e.write_prefixed(2, [&](encoder_t& rdata) { data->encode(rdata, cache); });
}

void rrecord_t::decode(decoder_t& d)
{
    dname_decode(d, name);
    type = d.read_u16();
    rclass = d.read_u16();
    const std::uint32_t raw_ttl = d.read_u32();
    if (raw_ttl & 0x80000000u)
        throw_format_error();
    ttl = static_cast<std::int32_t>(raw_ttl);
    // The outer cursor is already past the RDATA when the lambda runs, so the next record is found
    // even if the record class reads less than the stated length.
    d.read_prefixed(2, [&](decoder_t& rdata) {
        data = rrdata_t::make(rclass, type);
        data->decode(rdata);
    });
}

void message_t::encode(encoder_t& e, dname_cache_t* cache) const
{
    encoder_t header = e;
    e.advance(12);
    bool truncated = false;
    std::uint16_t counts[4] = {0, 0, 0, 0};
    counts[0] = encode_section(e, questions, cache, truncated);
    if (!truncated)
        counts[1] = encode_section(e, answers, cache, truncated);
    if (!truncated)
        counts[2] = encode_section(e, authorities, cache, truncated);
    if (!truncated)
        counts[3] = encode_section(e, additionals, cache, truncated);
    // The OPT record goes last and counts as one more additional record. If it does not fit, it is
    // dropped and TC is set like for any other entry.
    if (!truncated && edns) {
        encoder_t copy = e;
        try {
            edns->encode(copy, rcode, cache);
            e = copy;
            ++counts[3];
        } catch (const std::overflow_error&) {
            truncated = true;
        }
    }
    // Example: a response with opcode 0, flags aa, rd and ra (64 + 16 + 8 = 88) and rcode 3 gives
    // 0x8000 | 0x0580 | 3 = 0x8583. Only the low four bits of rcode fit here; the OPT record
    // carries the next eight.
    const std::uint16_t word =
        static_cast<std::uint16_t>((type == response ? 0x8000 : 0) | ((opcode << 11) & 0x7800) |
                                   (((flags | (truncated ? flag::tc : 0)) << 4) & 0x07F0) | (rcode & 0x000F));
    header.write_u16(id);
    header.write_u16(word);
    for (std::uint16_t c : counts)
        header.write_u16(c);
}

void message_t::decode(decoder_t& d)
{
    edns.reset();
    id = d.read_u16();
    const std::uint16_t word = d.read_u16();
    std::uint16_t counts[4];
    for (auto& c : counts)
        c = d.read_u16();
    rcode = word & 0xF;
    opcode = (word >> 11) & 0xF;
    type = (word & 0x8000) ? response : request;
    flags = (word >> 4) & 0x7F;

    questions.clear();
    answers.clear();
    authorities.clear();
    additionals.clear();
    for (unsigned i = 0; i < counts[0]; ++i) {
        if (peek_type(d) == rtype::opt)
            throw_format_error();
        questions.emplace_back().decode(d);
    }
    std::vector<rrecord_t>* sections[3] = {&answers, &authorities, &additionals};
    for (int s = 0; s < 3; ++s) {
        for (unsigned i = 0; i < counts[s + 1]; ++i) {
            if (peek_type(d) == rtype::opt) {
                // OPT is accepted once, and only among the additional records (s == 2).
                if (s < 2 || edns)
                    throw_format_error();
                edns = std::make_shared<edns::record_t>();
                // rcode already holds the header's four bits, which this call extends, so the
                // header must be decoded first.
                edns->decode(d, rcode);
                continue;
            }
            rrecord_t record;
            record.decode(d);
            sections[s]->push_back(std::move(record));
        }
    }
}

std::uint16_t peek_message_id(decoder_t d)
{
    return d.read_u16();
}

std::uint16_t next_message_id()
{
    static std::uint16_t counter = 0;
    return ++counter;
}

std::uint32_t random_u32()
{
    static random_pool_t pool;
    return pool.next();
}

std::uint16_t random_message_id()
{
    return static_cast<std::uint16_t>(random_u32());
}

void rrecord_enumerate(const std::vector<rrecord_t>& records, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& visit)
{
    bool stop = false;
    for (const auto& r : records) {
        // Before "::" the name rclass means the namespace, even though a parameter has the same
        // name.
        if ((r.type == type || type == rtype::any) && (r.rclass == rclass || rclass == rclass::any)) {
            visit(r, stop);
            if (stop)
                return;
        }
    }
}

void rrecord_enumerate(const std::vector<rrecord_t>& records, const std::string& name, rtype_t type, rclass_t rclass,
                       const rrecord_visitor_t& visit)
{
    // A record with another name leaves stop false, so the walk goes on; the visitor's own stop
    // passes straight through.
    rrecord_enumerate(records, type, rclass, [&](const rrecord_t& r, bool& stop) {
        if (dname_equal(r.name, name))
            visit(r, stop);
    });
}

}  // namespace zx::dns
