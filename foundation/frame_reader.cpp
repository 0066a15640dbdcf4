#include "foundation/frame_reader.hpp"

#include <boost/endian/conversion.hpp>

#include <cstring>

namespace ks::util {

frame_reader_t::frame_reader_t(bool big_endian, std::size_t initial_capacity)
    : big_endian_(big_endian), buffer_(new char[initial_capacity]), capacity_(initial_capacity)
{
}

std::uint32_t frame_reader_t::decode_length(const char* header, bool big_endian) noexcept
{
    std::uint32_t n;
    std::memcpy(&n, header, sizeof n);
    return big_endian ? boost::endian::big_to_native(n) : n;
}

void frame_reader_t::encode_length(char* header, std::uint32_t size, bool big_endian) noexcept
{
    if (big_endian)
        size = boost::endian::native_to_big(size);
    std::memcpy(header, &size, sizeof size);
}

frame_reader_t::event_t frame_reader_t::next()
{
    const std::size_t have = end_ - begin_;
    if (have < limits::frame_header_size)
        return {status_t::need_more, nullptr, 0};
    const std::uint32_t size = decode_length(buffer_.get() + begin_, big_endian_);
    if (!valid_length(size))
        return {status_t::bad_size, nullptr, 0};
    if (have - limits::frame_header_size < size)
        return {status_t::need_more, nullptr, 0};
    const char* payload = buffer_.get() + begin_ + limits::frame_header_size;
    begin_ += limits::frame_header_size + size;
    return {status_t::frame, payload, size};
}

char* frame_reader_t::prepare(std::size_t& room)
{
    const std::size_t have = end_ - begin_;
    std::size_t need = limits::frame_header_size;
    if (have >= limits::frame_header_size)
        need += decode_length(buffer_.get() + begin_, big_endian_);  // checked by next()
    if (have == 0)
        begin_ = end_ = 0;
    if (begin_ + need > capacity_) {
        if (need > capacity_) {
            std::unique_ptr<char[]> grown(new char[need]);
            std::memcpy(grown.get(), buffer_.get() + begin_, have);
            buffer_ = std::move(grown);
            capacity_ = need;
        } else {
            std::memmove(buffer_.get(), buffer_.get() + begin_, have);
        }
        begin_ = 0;
        end_ = have;
    }
    // The frame under way fits from begin_ and is not complete, so room >= 1.
    room = capacity_ - end_;
    return buffer_.get() + end_;
}

void frame_reader_t::release() noexcept
{
    buffer_.reset();
    capacity_ = begin_ = end_ = 0;
}

} // namespace ks::util
