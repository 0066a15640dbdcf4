#include "foundation/buffer_reader.hpp"

#include "foundation/memory/const_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace ks::util {

std::size_t raw_buffer_reader_t::read(char* out, std::size_t n)
{
    const std::size_t count = std::min(n, size_ - position_);
    if (count != 0)
        std::memcpy(out, data_ + position_, count);
    position_ += count;
    return count;
}

namespace {

raw_buffer_reader_t over(const ks::memory::const_buffer_t* buffer)
{
    if (!buffer)
        return {nullptr, 0};
    const auto content = buffer->view();
    return {content.data(), content.size()};
}

}  // namespace

// The range is taken before the pointer moves into the member; the mapping
// stays where it is.
buffer_reader_t::buffer_reader_t(std::shared_ptr<const ks::memory::const_buffer_t> buffer)
    : raw_buffer_reader_t(over(buffer.get())), buffer_(std::move(buffer))
{}

}  // namespace ks::util
