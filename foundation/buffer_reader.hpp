// Readers that stream a message held in memory to a consumer pulling through
// the reader interface: the outbound SMTP session, the script objects and
// the sandbox driver read message bodies this way.
#pragma once

#include "foundation/basic_reader.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::util {

// Reads a memory range it does not own. A consumer that can use the bytes
// where they lie takes them with unread and skip instead of copying them out.
class raw_buffer_reader_t : public basic_reader_t<char> {
public:
    raw_buffer_reader_t(const char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(char* out, std::size_t n) override;
    std::optional<std::size_t> size_hint() const override { return size_; }
    // What read would still yield; valid while the range is.
    std::string_view unread() const noexcept { return {data_ + position_, size_ - position_}; }
    // Counts n bytes of unread as read.
    void skip(std::size_t n) noexcept { position_ += n < size_ - position_ ? n : size_ - position_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Reads the used content of a message buffer that it keeps alive.
class buffer_reader_t : public raw_buffer_reader_t {
public:
    explicit buffer_reader_t(std::shared_ptr<const ks::memory::const_buffer_t> buffer);

private:
    std::shared_ptr<const ks::memory::const_buffer_t> buffer_;
};

}  // namespace ks::util
