/*
 * Builds one packet in a growing array and copies it, behind its length, into the output string.
 * The first append creates the array; clear keeps it, release gives it away.
 */
#include "filters/milter/packet_writer.hpp"

#include "foundation/io_limits.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace ks::milter {

void packet_writer_t::append(const void* data, std::size_t n)
{
    if (!bytes_) {
        bytes_.reset(new char[initial_capacity]());
        capacity_ = initial_capacity;
        used_ = 0;
    }
    // Compared by subtraction, because used_ + n could overflow.
    if (capacity_ - used_ < n) {
        std::size_t grown = capacity_;
        // With 60 of 64 bytes used, appending 100 doubles to 128, then to 256.
        while (grown - used_ < n) {
            if (grown > std::numeric_limits<std::size_t>::max() / 2)
                throw std::bad_alloc();
            grown *= 2;
        }
        // Allocated before bytes_ is replaced, so a failed allocation leaves the packet as it was.
        std::unique_ptr<char[]> next(new char[grown]());
        std::memcpy(next.get(), bytes_.get(), used_);
        bytes_ = std::move(next);
        capacity_ = grown;
    }
    // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
    if (n != 0)
        std::memcpy(bytes_.get() + used_, data, n);
    used_ += n;
}

void packet_writer_t::append_u32(std::uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    append(b, 4);
}

void packet_writer_t::append_cstring(std::string_view s)
{
    append(s.data(), s.size());
    append_char('\0');
}

void packet_writer_t::append_frame_to(std::string& out) const
{
    if (used_ == 0 || used_ > ks::util::limits::max_frame_size)
        throw std::length_error("IPC message size out of range");
    // The length does not count its own four bytes: a one-byte packet adds 0 0 0 1 and the byte.
    const auto n = static_cast<std::uint32_t>(used_);
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    out.append(length, 4);
    out.append(bytes_.get(), used_);
}

std::pair<std::unique_ptr<char[]>, std::size_t> packet_writer_t::release() noexcept
{
    std::pair<std::unique_ptr<char[]>, std::size_t> out{std::move(bytes_), used_};
    used_ = 0;
    capacity_ = 0;
    return out;
}

}  // namespace ks::milter
