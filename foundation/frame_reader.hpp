// Reassembly of length-prefixed frames (4-byte length, then the payload),
// without I/O: the framed link reads into prepare(), commits what arrived and
// takes whole frames from next(). Kept apart from the link so that every way
// a stream can be cut into reads is testable.
#pragma once

#include "foundation/io_limits.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ks::util {

class frame_reader_t {
public:
    enum class status_t {
        need_more,  // read more into prepare()
        frame,      // data/size hold one payload
        bad_size,   // the length is 0 or above the reader's largest frame; stays so
    };
    struct event_t {
        status_t status;
        const char* data;
        std::size_t size;
    };

    // max_frame_size: the largest payload taken, at most limits::max_frame_size.
    explicit frame_reader_t(bool big_endian, std::size_t initial_capacity = limits::initial_read_buffer,
                            std::uint32_t max_frame_size = limits::max_frame_size);

    // The next whole frame, if the buffer holds one. Its bytes stay valid and
    // unchanged until the next prepare() or release().
    event_t next();

    // Room for the next read, only after next() said need_more. Grows the
    // buffer when it is full and the frame under way needs more, doubling up
    // to exactly header plus payload: a peer that only announces a large
    // frame makes it reserve nothing. Once every byte read is handed out, a
    // buffer above limits::kept_read_buffer goes back to its first size.
    char* prepare(std::size_t& room);
    // n bytes were read into the room given by prepare().
    void commit(std::size_t n) noexcept { end_ += n; }

    // Frees the buffer (a failed link holds none).
    void release() noexcept;

    std::size_t capacity() const noexcept { return capacity_; }
    // Header and payload of the frame under way once its length is read, 0
    // before; after next() said need_more.
    std::size_t frame_bytes() const noexcept;
    // Bytes of a frame not yet complete are held.
    bool partial() const noexcept { return end_ > begin_; }

    static std::uint32_t decode_length(const char* header, bool big_endian) noexcept;
    static void encode_length(char* header, std::uint32_t size, bool big_endian) noexcept;
    // One unsigned comparison: 0 wraps around to the top.
    static bool valid_length(std::uint32_t size) noexcept { return size - 1u < limits::max_frame_size; }

private:
    bool big_endian_;
    std::uint32_t max_frame_size_;
    std::size_t initial_capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // one past the last byte read
};

}  // namespace ks::util
