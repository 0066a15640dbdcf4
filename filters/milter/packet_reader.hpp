// A cursor over one received milter packet: numbers, C strings and byte runs
// read front to back. It never owns the bytes and does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ks::milter {

class packet_reader_t {
public:
    packet_reader_t(const char* data, std::size_t size) noexcept : at_(data), left_(size) {}

    // Each read advances the cursor. One that needs more bytes than remain
    // throws std::runtime_error "Unexpected end of packet" and leaves the
    // cursor where it was.
    std::uint8_t read_u8();
    std::uint16_t read_u16();  // big-endian
    std::uint32_t read_u32();  // big-endian
    std::string_view read_bytes(std::size_t n);
    void skip(std::size_t n);
    // The bytes before the first NUL; the NUL is consumed too. Without a NUL
    // throws std::runtime_error "No zero terminator found in C style string".
    std::string_view read_cstring();

    // Everything left, without advancing.
    std::string_view rest() const noexcept { return {at_, left_}; }
    bool empty() const noexcept { return left_ == 0; }
    std::size_t remaining() const noexcept { return left_; }

private:
    void need(std::size_t n) const;

    const char* at_;
    std::size_t left_;
};

}  // namespace ks::milter
