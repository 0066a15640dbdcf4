// The body of a spamd or rspamd text-protocol request as it arrives: appended
// to a message buffer (anonymous memory or an unnamed file), decompressed on
// the way when the request says so, never beyond its largest size. No I/O
// but the buffer's own writes.
#pragma once

#include "foundation/decompressor.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <cstddef>
#include <memory>

namespace ks::filters {

class body_buffer_t {
public:
    body_buffer_t() = default;
    explicit body_buffer_t(zx::util::scoped_fd_t file) noexcept : buffer_(std::move(file)) {}
    body_buffer_t(body_buffer_t&&) noexcept = default;
    body_buffer_t& operator=(body_buffer_t&&) noexcept = default;

    void set_max_size(std::size_t n) noexcept { max_size_ = n; }
    std::size_t max_size() const noexcept { return max_size_; }
    void reserve(std::size_t n) { buffer_.reserve(n); }

    // What is fed from now on goes through decompressor, chunk bytes of
    // output at a time; stuck_text is the error when it makes no progress.
    void decompress(std::unique_ptr<ks::util::decompressor_t> decompressor, std::size_t chunk, const char* stuck_text);

    // Takes all n bytes or throws: "message too long" when the (decompressed)
    // body would pass the largest size, the decompressor's error otherwise.
    void feed(const char* data, std::size_t n);

    // Throws unless a compressed stream ended completely.
    void end_stream();
    ks::memory::const_buffer_t take(bool shrink);

    // Body bytes beyond the announced length in the read that holds its
    // last byte: the announced part is fed and judged first, so which error
    // the client hears does not depend on where the network split the bytes;
    // then the excess is refused ("message too long").
    [[noreturn]] void feed_past_end(const char* data, std::size_t announced);

private:
    void append(const char* data, std::size_t n);

    std::size_t max_size_ = 0;
    std::unique_ptr<ks::util::decompressor_t> decompressor_;
    std::size_t chunk_ = 0;
    const char* stuck_text_ = "";
    ks::memory::buffer_t buffer_;
};

}  // namespace ks::filters
