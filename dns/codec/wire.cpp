/*
 * Supplies the bounded cursors, the name compression and the error codes that the record and
 * message codecs build on. Cursors share one buffer and differ in position and remaining length,
 * so copying one is a cheap way to look ahead or to undo a failed step. Running out of room while
 * writing throws std::overflow_error, which callers can treat as truncation; bad input throws a
 * format error. Reads of names go through walk_name, while dname_encode records what it wrote in a
 * cache so that later names can point back to it.
 */
#include "dns/codec/wire.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/system/system_error.hpp>

namespace zx::dns {
namespace {

// The identity that rcode_category_t and timed_out_category_t share, so
// that their codes compare equal.
constexpr unsigned long long rcode_category_id = 0x7a78646e73726364ULL;

class rcode_category_t : public boost::system::error_category {
public:
    rcode_category_t() noexcept : error_category(rcode_category_id) {}
    const char* name() const noexcept override { return "zx::dns::rcode_t"; }
    std::string message(int ev) const override
    {
        switch (ev) {
        case 0:
            return "No Error (ERR_OK, NoError)";
        case 1:
            return "Format Error (ERR_BAD_FORMAT, FormErr)";
        case 2:
            return "Server Failure (ERR_SERVER_FAILURE, ServFail)";
        case 3:
            return "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)";
        case 4:
            return "Not Implemented (ERR_NOT_IMPLEMENTED, NotImp)";
        case 5:
            return "Query Refused (ERR_REFUSED, Refused)";
        case 6:
            return "Name Exists when it should not (ERR_EXIST, YXDomain)";
        case 7:
            return "RR Set Exists when it should not (ERR_EXIST_SET, YXRRSet)";
        case 8:
            return "RR Set that should exist does not (ERR_NOT_EXIST_SET, NXRRSet)";
        case 9:
            return "Not Authorized or Server Not Authoritative for zone (ERR_NOT_AUTH, NotAuth)";
        case 10:
            return "Name not contained in zone (ERR_NOT_ZONE, NotZone)";
        case 16:
            return "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)";
        case 17:
            return "Key not recognized (ERR_EX_BAD_KEY, BADKEY)";
        case 18:
            return "Signature out of time window (ERR_EX_BAD_TIME, BADTIME)";
        case 19:
            return "Bad TKEY Mode (ERR_EX_BAD_MODE, BADMODE)";
        case 20:
            return "Duplicate key name (ERR_EX_BAD_NAME, BADNAME)";
        case 21:
            return "Algorithm not supported (ERR_EX_BAD_ALGO, BADALG)";
        case 22:
            return "Bad Truncation (ERR_EX_BAD_TRUNC, BADTRUNC)";
        case 23:
            return "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "Unknown (0x%2x)", static_cast<unsigned>(ev));
            return text;
        }
        }
    }
};

// Folds ASCII letters only and ignores the locale; other bytes stay as they are.
char fold(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length without one final dot. Both "" and "." give 0, so both mean the root.
std::size_t bare_length(const std::string& s) noexcept
{
    return (!s.empty() && s.back() == '.') ? s.size() - 1 : s.size();
}

// The walk behind every name read: hands (pointers followed, label start,
// label length) to the visitor, which returns false to stop.
template <typename Visitor>
void walk_name(decoder_t& d, Visitor&& visit)
{
    // cur does the walking, while d moves only up to the end of the name where it stands. Once a
    // pointer is followed, d stays just after that pointer.
    decoder_t cur = d;
    bool jumped = false;
    unsigned pointers = 0;
    unsigned total = 0;
    for (;;) {
        if (cur.remaining() < 1)
            throw_format_error();
        const std::uint8_t b = cur.buffer()[cur.position()];
        if ((b & 0xC0) == 0) {
            cur.advance(1);
            // Counts each length byte with its label, including the final zero, against the limit
            // of 255. This also bounds the text a visitor can build.
            total += b + 1u;
            if (total > 255)
                throw_format_error();
            if (cur.remaining() < b)
                throw_format_error();
            const std::uint32_t start = cur.position();
            cur.advance(b);
            if (!jumped)
                d = cur;
            // The visitor also sees the root label, with length 0, before the walk ends.
            if (!visit(pointers, start, b) || b == 0)
                return;
            continue;
        }
        // Pointers may lead anywhere in the buffer, even back to themselves; this count is what
        // ends such a loop.
        if (++pointers > max_name_pointers)
            throw_format_error();
        const std::uint16_t v = cur.read_u16();
        // The top bits 01 and 10 are neither a label nor a pointer.
        if ((v & 0xC000) != 0xC000)
            throw_format_error();
        if (!jumped)
            d = cur;
        jumped = true;
        const std::uint32_t target = v & 0x3FFFu;
        const auto size = static_cast<std::uint32_t>(cur.buffer().size());
        if (target >= size)
            throw_format_error();
        // The new cursor spans the whole buffer from the target on, because a name inside RDATA
        // may point to text outside the RDATA window. Example: 0xC00C leads to offset 12, the
        // first byte after the header.
        cur = decoder_t(cur.buffer(), target, size - target);
    }
}

// A look-up that timed out: the same codes, with the cause in their text.
class timed_out_category_t final : public rcode_category_t {
public:
    std::string message(int ev) const override { return rcode_category_t::message(ev) + ": timed out"; }
};

}  // namespace

const boost::system::error_category& error_category()
{
    static const rcode_category_t category;
    return category;
}

boost::system::error_code make_timed_out_error()
{
    // One static object gives the category a fixed address, which is what is_timed_out_error
    // relies on. Value 2 makes the code compare equal to an ordinary server failure.
    static const timed_out_category_t category;
    return boost::system::error_code(2, category);
}

bool is_timed_out_error(const boost::system::error_code& ec) noexcept
{
    // Compared by address: the categories' own comparison takes them as one.
    return ec.value() == 2 && &ec.category() == &make_timed_out_error().category();
}

// Code 0 becomes an error_code that tests false, so "no error" works in the usual way.
boost::system::error_code make_error_code(rcode_t rcode)
{
    return boost::system::error_code(static_cast<int>(rcode), error_category());
}

void throw_format_error()
{
    throw boost::system::system_error(make_error_code(1));
}

void encoder_t::check(std::size_t n) const
{
    // Compares with what is left and does not add to the position, so a large n cannot wrap
    // around.
    if (n > remaining_)
        throw std::overflow_error("overflow");
}

void encoder_t::advance(std::uint32_t n)
{
    check(n);
    position_ += n;
    remaining_ -= n;
}

void encoder_t::write(const void* data, std::size_t n)
{
    check(n);
    // memcpy must not be given a null pointer even for zero bytes, and an empty container may
    // supply one.
    if (n)
        std::memcpy(buffer_->data() + position_, data, n);
    position_ += static_cast<std::uint32_t>(n);
    remaining_ -= static_cast<std::uint32_t>(n);
}

void encoder_t::write_u16(std::uint16_t v)
{
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    write(b, 2);
}

void encoder_t::write_u32(std::uint32_t v)
{
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    write(b, 4);
}

// Writes a length in front of data whose size is not known yet: skip the prefix, let fn write
// through a sub-cursor, then fill in the prefix. If fn throws, this cursor has already moved past
// the prefix, so a caller that wants to go on must have kept a copy.
void encoder_t::write_prefixed(unsigned prefix_size, const std::function<void(encoder_t&)>& fn)
{
    encoder_t prefix = *this;
    advance(prefix_size);
    // Capped at what the prefix can express, so an oversized body overflows inside fn and the
    // casts below lose nothing.
    std::uint32_t limit = remaining_;
    if (prefix_size == 1)
        limit = std::min<std::uint32_t>(limit, 255);
    else if (prefix_size == 2)
        limit = std::min<std::uint32_t>(limit, 65535);
    encoder_t sub(*buffer_, position_, limit);
    fn(sub);
    // Example: with a limit of 500 and 484 left after fn, 16 bytes were written and a two-byte
    // prefix becomes 00 10.
    const std::uint32_t written = limit - sub.remaining();
    if (prefix_size == 1)
        prefix.write_u8(static_cast<std::uint8_t>(written));
    else if (prefix_size == 2)
        prefix.write_u16(static_cast<std::uint16_t>(written));
    else
        prefix.write_u32(written);
    advance(written);
}

void decoder_t::check(std::size_t n) const
{
    if (n > remaining_)
        throw_format_error();
}

void decoder_t::advance(std::uint32_t n)
{
    check(n);
    position_ += n;
    remaining_ -= n;
}

void decoder_t::read(void* out, std::size_t n)
{
    check(n);
    if (n)
        std::memcpy(out, buffer_->data() + position_, n);
    position_ += static_cast<std::uint32_t>(n);
    remaining_ -= static_cast<std::uint32_t>(n);
}

std::uint8_t decoder_t::read_u8()
{
    std::uint8_t b;
    read(&b, 1);
    return b;
}

std::uint16_t decoder_t::read_u16()
{
    std::uint8_t b[2];
    read(b, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t decoder_t::read_u32()
{
    std::uint8_t b[4];
    read(b, 4);
    // Widened before the shift, since a byte of 0x80 or more shifted by 24 does not fit in an int.
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

void decoder_t::read_rest(bytes_t& out)
{
    out.assign(buffer_->begin() + position_, buffer_->begin() + position_ + remaining_);
    position_ += remaining_;
    remaining_ = 0;
}

// Gives fn a cursor that covers just the prefixed bytes. A length beyond the data throws before
// this cursor moves; after that it stands behind the block, whatever fn reads and even if fn
// throws.
void decoder_t::read_prefixed(unsigned prefix_size, const std::function<void(decoder_t&)>& fn)
{
    decoder_t copy = *this;
    std::uint32_t length = prefix_size == 1 ? copy.read_u8() : prefix_size == 2 ? copy.read_u16() : copy.read_u32();
    decoder_t sub(*buffer_, copy.position_, 0);
    copy.advance(length);
    sub.remaining_ = length;
    *this = copy;
    fn(sub);
}

void decoder_t::skip_string()
{
    const std::uint8_t n = read_u8();
    advance(n);
}

// Orders names without regard to case or a final dot. put stores "example.com." while dname_encode
// looks up "example.com", and both must count as the same key.
bool dname_cache_t::less_t::operator()(const std::string& a, const std::string& b) const noexcept
{
    const std::size_t la = bare_length(a), lb = bare_length(b);
    const std::size_t n = std::min(la, lb);
    for (std::size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(fold(a[i])), cb = static_cast<unsigned char>(fold(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return la < lb;
}

const dname_cache_t::entry_t* dname_cache_t::find(const std::string& suffix) const
{
    auto it = entries_.find(suffix);
    return it == entries_.end() ? nullptr : &it->second;
}

// Records each suffix of the name just written at reader. depth is the number of pointers a reader
// must follow to reach its end; beyond the limit the name is not recorded, which keeps chains of
// pointers short.
void dname_cache_t::put(decoder_t reader, std::uint32_t depth)
{
    if (depth > max_cache_depth)
        return;
    std::vector<std::uint32_t> offsets;
    walk_name(reader, [&](unsigned pointers, std::uint32_t start, std::uint8_t length) {
        // Labels behind a pointer belong to an earlier name, and the root alone is shorter than a
        // pointer to it.
        if (pointers > 0 || length == 0)
            return false;
        // start is the first character, and a pointer must lead to the length byte before it. For
        // "a.example." at offset 12 the offsets are 12 and 14.
        offsets.push_back(start - 1);
        return true;
    });
    const auto size = static_cast<std::uint32_t>(reader.buffer().size());
    for (std::uint32_t offset : offsets) {
        // A pointer holds 14 bits of offset; later suffixes cannot be reached.
        if (offset > 0x3FFF)
            continue;
        decoder_t at(reader.buffer(), offset, size - offset);
        std::string text;
        dname_decode(at, text);
        // emplace keeps an existing entry, so the first place a suffix was written stays the
        // target.
        entries_.emplace(std::move(text), entry_t{offset, depth});
    }
}

// Writes labels until the rest of the name is found in the cache, then a pointer; without a hit it
// ends with a zero byte. A throw can leave e in the middle of the name, so callers that recover
// work on a copy.
void dname_encode(encoder_t& e, const std::string& name, dname_cache_t* cache)
{
    std::string text = name;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    // A second final dot is an empty label: "a.." is no name, and dropping
    // both dots would ask a question no answer matches.
    if (!text.empty() && text.back() == '.')
        throw_format_error();
    const std::uint32_t start = e.position();
    std::uint32_t depth = 0;
    bool pointer = false;
    std::size_t total = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t dot = text.find('.', pos);
        const bool last = dot == std::string::npos;
        if (last)
            dot = text.size();
        const std::size_t length = dot - pos;
        // An empty label before a dot (leading dot, two dots in a row).
        if (length == 0)
            throw_format_error();
        total += length + 1;
        // total leaves out the final zero byte, so 254 here corresponds to the limit of 255 on the
        // wire.
        if (length > 63 || total > 254)
            throw_format_error();
        if (cache) {
            // The longest remaining suffix is tried first, so the first hit saves the most bytes.
            // Offsets count from the start of the buffer, where the message must begin.
            if (const auto* hit = cache->find(text.substr(pos))) {
                // put stores no offset above 0x3FFF, so the two marker bits stay intact: offset 14
                // gives 0xC00E.
                e.write_u16(static_cast<std::uint16_t>(0xC000 | hit->offset));
                depth = hit->depth + 1;
                pointer = true;
                break;
            }
        }
        e.write_u8(static_cast<std::uint8_t>(length));
        e.write(text.data() + pos, length);
        if (last)
            break;
        pos = dot + 1;
    }
    if (!pointer)
        e.write_u8(0);
    if (cache) {
        const auto& buffer = e.buffer();
        // The name is read back from the buffer, so this must come after its last byte or pointer
        // is written.
        cache->put(decoder_t(buffer, start, static_cast<std::uint32_t>(buffer.size()) - start), depth);
    }
}

// Produces text with a dot after each label, so the root needs the special case at the end. d ends
// up after the name where it stands, not where a pointer led.
void dname_decode(decoder_t& d, std::string& out)
{
    out.clear();
    const bytes_t& buffer = d.buffer();
    walk_name(d, [&](unsigned, std::uint32_t start, std::uint8_t length) {
        if (length) {
            out.append(reinterpret_cast<const char*>(buffer.data()) + start, length);
            out.push_back('.');
        }
        return true;
    });
    if (out.empty())
        out.push_back('.');  // the root; GCC 12 misreads assigning a literal here (-Wrestrict)
}

void dname_skip(decoder_t& d)
{
    // Stops at the first label behind a pointer, when d is already in its final place. The rest of
    // the target is not checked here.
    walk_name(d, [](unsigned pointers, std::uint32_t, std::uint8_t) { return pointers == 0; });
}

bool dname_equal(const std::string& a, const std::string& b) noexcept
{
    const std::size_t la = bare_length(a), lb = bare_length(b);
    if (la != lb)
        return false;
    for (std::size_t i = 0; i < la; ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

// True only for names strictly below b; a name is not its own subdomain.
bool dname_is_subdomain(const std::string& a, const std::string& b) noexcept
{
    const std::size_t la = bare_length(a), lb = bare_length(b);
    if (la <= lb)
        return false;
    if (lb == 0)
        return true;  // every name is below the root
    if (a[la - lb - 1] != '.')
        return false;
    for (std::size_t i = 0; i < lb; ++i)
        if (fold(a[la - lb + i]) != fold(b[i]))
            return false;
    return true;
}

void str_encode(encoder_t& e, const std::string& text)
{
    if (text.size() > 255)
        throw_format_error();
    // Works on a copy, so an overflow between the length byte and the text leaves e where it was.
    encoder_t copy = e;
    copy.write_u8(static_cast<std::uint8_t>(text.size()));
    copy.write(text.data(), text.size());
    e = copy;
}

void str_decode(decoder_t& d, std::string& out)
{
    decoder_t copy = d;
    const std::uint8_t n = copy.read_u8();
    // out is resized before the bytes are known to be there. If the read throws, d is unchanged
    // but out is not.
    out.resize(n);
    copy.read(out.data(), n);
    d = copy;
}

}  // namespace zx::dns
