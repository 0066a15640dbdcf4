/*
 * Bytes reach the buffer through one size-checked append, directly or by way of a decompressor, so
 * the limit counts decompressed bytes. decompress() has to precede the feeds it applies to, and
 * take() comes last because it moves the buffer out.
 */
#include "filters/common/body_buffer.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ks::filters {

void body_buffer_t::decompress(std::unique_ptr<ks::util::decompressor_t> decompressor, std::size_t chunk,
                               const char* stuck_text)
{
    decompressor_ = std::move(decompressor);
    chunk_ = chunk;
    stuck_text_ = stuck_text;
}

void body_buffer_t::append(const char* data, std::size_t n)
{
    // Comparing n with the room left avoids an overflow of size plus n: with a limit of 10 and 8
    // bytes stored, 2 more pass and 3 throw. The min keeps the room at 0 rather than wrapping.
    if (n > max_size_ - std::min(max_size_, buffer_.size()))
        throw std::runtime_error("message too long");
    buffer_.append(data, n);
}

void body_buffer_t::feed(const char* data, std::size_t n)
{
    if (!decompressor_) {
        append(data, n);
        return;
    }
    std::vector<char> scratch(chunk_);
    while (n > 0) {
        const auto [consumed, produced] = decompressor_->decompress(data, n, scratch.data(), scratch.size());
        append(scratch.data(), produced);
        // Clamped so that n cannot wrap below zero and keep the loop running past the input.
        const std::size_t used = std::min(consumed, n);
        data += used;
        n -= used;
        // Neither progress nor room to make any: the decompressor is stuck.
        if (used == 0 && produced == 0)
            throw std::runtime_error(stuck_text_);
    }
}

void body_buffer_t::end_stream()
{
    if (decompressor_)
        decompressor_->finish();
}

void body_buffer_t::feed_past_end(const char* data, std::size_t announced)
{
    feed(data, announced);
    end_stream();
    throw std::runtime_error("message too long");
}

ks::memory::const_buffer_t body_buffer_t::take(bool shrink)
{
    end_stream();
    if (shrink)
        buffer_.shrink_to_fit();
    return ks::memory::const_buffer_t(std::move(buffer_));
}

}  // namespace ks::filters
