/*
 * Implements the cursor's reads, which check the bytes left before they move, so a read that
 * throws changes nothing. at_ and left_ change together, and returned views point into the
 * caller's bytes.
 */
#include "filters/milter/packet_reader.hpp"

#include <cstring>
#include <stdexcept>

namespace ks::milter {

void packet_reader_t::need(std::size_t n) const
{
    if (n > left_)
        throw std::runtime_error("Unexpected end of packet");
}

std::uint8_t packet_reader_t::read_u8()
{
    need(1);
    const auto v = static_cast<std::uint8_t>(at_[0]);
    ++at_;
    --left_;
    return v;
}

std::uint16_t packet_reader_t::read_u16()
{
    need(2);
    // Read as unsigned, since a plain char of 0x80 or above may be negative and spoil the result.
    // Bytes 0x01 0xBB give 443.
    const auto* p = reinterpret_cast<const unsigned char*>(at_);
    const auto v = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    at_ += 2;
    left_ -= 2;
    return v;
}

std::uint32_t packet_reader_t::read_u32()
{
    need(4);
    const auto* p = reinterpret_cast<const unsigned char*>(at_);
    const std::uint32_t v =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    at_ += 4;
    left_ -= 4;
    return v;
}

std::string_view packet_reader_t::read_bytes(std::size_t n)
{
    need(n);
    std::string_view v(at_, n);
    at_ += n;
    left_ -= n;
    return v;
}

void packet_reader_t::skip(std::size_t n)
{
    need(n);
    at_ += n;
    left_ -= n;
}

std::string_view packet_reader_t::read_cstring()
{
    const void* nul = left_ == 0 ? nullptr : std::memchr(at_, '\0', left_);
    if (nul == nullptr)
        throw std::runtime_error("No zero terminator found in C style string");
    // The length excludes the NUL but the cursor passes it: "ab" and its NUL give two characters
    // and move three bytes.
    const std::size_t n = static_cast<const char*>(nul) - at_;
    std::string_view v(at_, n);
    at_ += n + 1;
    left_ -= n + 1;
    return v;
}

}  // namespace ks::milter
