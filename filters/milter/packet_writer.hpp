// The buffer in which one reply packet is built. The wire layer reuses one
// writer for all its replies and appends each packet, framed, to its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ks::milter {

class packet_writer_t {
public:
    // First size of the array; doubled as often as an append needs.
    static constexpr std::size_t initial_capacity = 64;

    void append(const void* data, std::size_t n);
    void append_char(char c) { append(&c, 1); }
    void append_u32(std::uint32_t v);  // big-endian
    void append_bytes(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    // The bytes, then one NUL.
    void append_cstring(std::string_view s);

    // The array (ownership passes) and the bytes used; the writer is left
    // empty, with no array.
    std::pair<std::unique_ptr<char[]>, std::size_t> release() noexcept;
    // Empties the writer and keeps its array for the next packet.
    void clear() noexcept { used_ = 0; }
    // Appends the 4-byte big-endian length, then the bytes, to out. A packet
    // of 0 bytes or above limits::max_frame_size throws std::length_error
    // and appends nothing (the peer would drop the link for it).
    void append_frame_to(std::string& out) const;

    std::size_t size() const noexcept { return used_; }
    std::size_t capacity() const noexcept { return capacity_; }
    const char* data() const noexcept { return bytes_.get(); }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ks::milter
