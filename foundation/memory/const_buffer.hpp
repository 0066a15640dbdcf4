// Frozen message bytes: a read-only memory map shared by the parser, the
// scanners and the mail queue client. A buffer_t is frozen by moving it here.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "foundation/zx/scoped_fd.hpp"

namespace ks::memory {

class const_buffer_t {
public:
    const_buffer_t() noexcept = default;
    // Maps length bytes of file from offset 0, read-only and shared (private
    // anonymous memory when file is -1). The descriptor is closed and
    // boost::system::system_error thrown when the map fails, 0 bytes included.
    const_buffer_t(zx::util::scoped_fd_t file, std::size_t length);
    const_buffer_t(const_buffer_t&& other) noexcept;
    const_buffer_t& operator=(const_buffer_t&& other) noexcept;
    const_buffer_t(const const_buffer_t&) = delete;
    const_buffer_t& operator=(const const_buffer_t&) = delete;
    ~const_buffer_t();

    std::string_view view() const noexcept { return {data_, size_}; }
    char const* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    // The backing file; -1 while the bytes live in anonymous memory.
    zx::util::scoped_fd_t const& file() const noexcept { return file_; }

protected:
    void release() noexcept;

    // The descriptor comes first so that a shared buffer can lend it out as a
    // std::shared_ptr<const scoped_fd_t> that keeps the buffer alive.
    zx::util::scoped_fd_t file_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The buffer's descriptor, sharing ownership with the buffer: passing the file
// to another process keeps the mapping and the descriptor open until sent.
inline std::shared_ptr<const zx::util::scoped_fd_t> shared_file(std::shared_ptr<const const_buffer_t> buffer)
{
    if (!buffer)
        return {};
    auto const* file = &buffer->file();
    return {std::move(buffer), file};
}

// Bytes per page, read once from the system.
std::size_t page_size() noexcept;

}  // namespace ks::memory
