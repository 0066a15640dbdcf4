// The DNS wire primitives: a bounded writer and reader over a byte vector,
// domain names with compression, character strings, and the error category
// of response codes through which the whole resolver reports DNS failures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace zx::dns {

using bytes_t = std::vector<std::uint8_t>;
using rcode_t = std::uint32_t;

const boost::system::error_category& error_category();
boost::system::error_code make_error_code(rcode_t rcode);
// Server Failure (2) for a look-up that no server answered in time: equal to
// make_error_code(2) in every comparison, its text names the cause.
boost::system::error_code make_timed_out_error();
bool is_timed_out_error(const boost::system::error_code& ec) noexcept;
// Raises the format error (response code 1).
[[noreturn]] void throw_format_error();

// Writes into the vector's existing storage; the caller sizes it first and cuts
// it to the bytes used afterwards. A copy is a checkpoint; assigning it back
// commits what was written through it.
class encoder_t {
public:
    encoder_t() = default;
    encoder_t(bytes_t& buffer, std::uint32_t position, std::uint32_t remaining)
        : buffer_(&buffer), position_(position), remaining_(remaining)
    {}
    explicit encoder_t(bytes_t& buffer) : encoder_t(buffer, 0, static_cast<std::uint32_t>(buffer.size())) {}

    std::uint32_t position() const noexcept { return position_; }
    std::uint32_t remaining() const noexcept { return remaining_; }
    bytes_t& buffer() const noexcept { return *buffer_; }

    void advance(std::uint32_t n);
    void write(const void* data, std::size_t n);
    void write_u8(std::uint8_t v) { write(&v, 1); }
    void write_u16(std::uint16_t v);
    void write_u32(std::uint32_t v);
    void write(const bytes_t& bytes) { write(bytes.data(), bytes.size()); }
    // Reserves a 1, 2 or 4-byte prefix, runs fn on a sub-encoder after it and
    // stores the count fn wrote in the prefix.
    void write_prefixed(unsigned prefix_size, const std::function<void(encoder_t&)>& fn);

private:
    void check(std::size_t n) const;

    bytes_t* buffer_ = nullptr;
    std::uint32_t position_ = 0;
    std::uint32_t remaining_ = 0;
};

class decoder_t {
public:
    decoder_t() = default;
    decoder_t(const bytes_t& buffer, std::uint32_t position, std::uint32_t remaining)
        : buffer_(&buffer), position_(position), remaining_(remaining)
    {}
    explicit decoder_t(const bytes_t& buffer) : decoder_t(buffer, 0, static_cast<std::uint32_t>(buffer.size())) {}

    std::uint32_t position() const noexcept { return position_; }
    std::uint32_t remaining() const noexcept { return remaining_; }
    const bytes_t& buffer() const noexcept { return *buffer_; }

    void advance(std::uint32_t n);
    void read(void* out, std::size_t n);
    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    void read_rest(bytes_t& out);
    // Reads a 1, 2 or 4-byte length L, moves this reader over L bytes and runs
    // fn on a sub-decoder covering exactly them; what fn leaves is skipped.
    void read_prefixed(unsigned prefix_size, const std::function<void(decoder_t&)>& fn);
    void skip_string();

private:
    void check(std::size_t n) const;

    const bytes_t* buffer_ = nullptr;
    std::uint32_t position_ = 0;
    std::uint32_t remaining_ = 0;
};

// Name-compression cache of one message: suffix text to (offset, depth).
class dname_cache_t {
public:
    struct entry_t {
        std::uint32_t offset;
        std::uint32_t depth;
    };
    // Keys fold ASCII case and ignore one trailing dot.
    struct less_t {
        bool operator()(const std::string& a, const std::string& b) const noexcept;
    };

    const entry_t* find(const std::string& suffix) const;
    // Enters the suffixes of the name just written at the reader.
    void put(decoder_t reader, std::uint32_t depth);
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::map<std::string, entry_t, less_t> entries_;
};

// Most compression pointers followed while reading one name.
inline constexpr unsigned max_name_pointers = 10;
// Deepest pointer chain a cached suffix may have, so names written through the
// cache always decode within max_name_pointers.
inline constexpr unsigned max_cache_depth = 9;

void dname_encode(encoder_t& e, const std::string& name, dname_cache_t* cache);
void dname_decode(decoder_t& d, std::string& out);
void dname_skip(decoder_t& d);
bool dname_equal(const std::string& a, const std::string& b) noexcept;
bool dname_is_subdomain(const std::string& a, const std::string& b) noexcept;

void str_encode(encoder_t& e, const std::string& text);
void str_decode(decoder_t& d, std::string& out);

}  // namespace zx::dns
