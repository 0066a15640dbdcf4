/*
 * Cuts a byte stream into length-prefixed payloads inside one buffer, where the bytes from begin_
 * to end_ are read but not yet handed out. A caller has prepare() give room, reads into it and
 * calls commit(), then takes frames from next() until that needs more. next() checks each length
 * and only moves begin_ forward, while prepare() may move, grow or replace the buffer and relies
 * on that check.
 */
#include "foundation/frame_reader.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>

namespace ks::util {

// A first size below 4 is raised to 4, so a whole header fits before the buffer has to grow.
frame_reader_t::frame_reader_t(bool big_endian, std::size_t initial_capacity, std::uint32_t max_frame_size)
    : big_endian_(big_endian),
      max_frame_size_(std::min(max_frame_size, limits::max_frame_size)),
      initial_capacity_(std::max<std::size_t>(initial_capacity, limits::frame_header_size)),
      buffer_(new char[initial_capacity_]),
      capacity_(initial_capacity_)
{}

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
    if (!valid_length(size) || size > max_frame_size_)
        return {status_t::bad_size, nullptr, 0};
    // have is at least 4 here, so the subtraction cannot wrap; with size 10, 13 held bytes leave 9
    // and the frame waits for one more.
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
    if (have == 0) {
        begin_ = end_ = 0;
        // The second test keeps a reader whose first size is itself above the kept size from
        // reallocating on every empty call.
        if (capacity_ > limits::kept_read_buffer && capacity_ > initial_capacity_) {
            // A large frame is done: its room goes back rather than staying
            // with a connection that may idle for hours.
            buffer_.reset(new char[initial_capacity_]);
            capacity_ = initial_capacity_;
        }
    }
    if (begin_ + need > capacity_) {
        if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, have);
            begin_ = 0;
            end_ = have;
        }
        // Growth waits until the buffer is full, so memory follows the bytes received: for a
        // payload of 10000, 4096 becomes 8192 and then 10004, the exact need.
        if (have == capacity_) {
            const std::size_t grown_size = std::min(need, std::max(2 * capacity_, limits::initial_read_buffer));
            std::unique_ptr<char[]> grown(new char[grown_size]);
            std::memcpy(grown.get(), buffer_.get(), have);
            buffer_ = std::move(grown);
            capacity_ = grown_size;
        }
    }
    // The frame under way fits from begin_, or the buffer has room left: room >= 1.
    room = capacity_ - end_;
    return buffer_.get() + end_;
}

std::size_t frame_reader_t::frame_bytes() const noexcept
{
    if (end_ - begin_ < limits::frame_header_size)
        return 0;
    return limits::frame_header_size + decode_length(buffer_.get() + begin_, big_endian_);
}

// With both offsets at 0, next() and frame_bytes() return before they touch the freed buffer.
void frame_reader_t::release() noexcept
{
    buffer_.reset();
    capacity_ = begin_ = end_ = 0;
}

}  // namespace ks::util
