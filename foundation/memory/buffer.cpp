#include "foundation/memory/buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

namespace ks::memory {
namespace {

constexpr std::size_t huge_page_threshold = 4 << 20;

boost::system::error_code errno_code(int err = errno)
{
    return {err, boost::system::system_category()};
}

// n rounded up to whole pages, never fewer than one; sizes are 64-bit here, so
// overflow is checked rather than assumed away.
bool round_to_pages(std::size_t n, std::size_t& rounded, boost::system::error_code& ec)
{
    std::size_t const page = page_size();
    if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) {
        ec = errno_code(EOVERFLOW);
        return false;
    }
    rounded = std::max<std::size_t>(1, (n + page - 1) / page) * page;
    return true;
}

bool set_file_length(int fd, std::size_t length, boost::system::error_code& ec)
{
    if (length > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
        ec = errno_code(EFBIG);
        return false;
    }
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) {
            ec = errno_code();
            return false;
        }
    }
    return true;
}

// A fresh read-write map of length bytes: shared with fd, or private
// anonymous memory when fd is -1. Null on failure.
char* map_fresh(int fd, std::size_t length, boost::system::error_code& ec)
{
    if (fd >= 0 && !set_file_length(fd, length, ec))
        return nullptr;
    int const flags = fd >= 0 ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED) {
        ec = errno_code();
        return nullptr;
    }
    return static_cast<char*>(p);
}

// Writes through the descriptor rather than the mapping: a full disk then
// fails the write with ENOSPC instead of killing the process with SIGBUS on
// a page of a sparse file, and the kernel skips a write fault per page. The
// shared mapping sees the bytes at once (one page cache).
bool write_at(int fd, char const* bytes, std::size_t n, std::size_t offset, boost::system::error_code& ec)
{
    while (n != 0) {
        ssize_t const written = ::pwrite(fd, bytes, n, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ec = errno_code();
            return false;
        }
        bytes += written;
        offset += static_cast<std::size_t>(written);
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

buffer_t::buffer_t(zx::util::scoped_fd_t file) noexcept
{
    file_ = std::move(file);
}

void buffer_t::remap(std::size_t wanted, boost::system::error_code& ec)
{
    std::size_t rounded = 0;
    if (data_ == nullptr) {
        if (!round_to_pages(wanted, rounded, ec))
            return;
        char* p = map_fresh(file_.get(), rounded, ec);
        if (p == nullptr)
            return;
        data_ = p;
        capacity_ = rounded;
        return;
    }
    if (wanted == capacity_)
        return;
    if (!round_to_pages(wanted, rounded, ec))
        return;
    if (wanted < capacity_) {
        if (rounded < capacity_) {
            ::munmap(data_ + rounded, capacity_ - rounded);
            capacity_ = rounded;
        }
        return;
    }
    // mremap moves the pages instead of copying them; on failure the old
    // mapping stays as it was. A file may end up longer than the capacity,
    // which the next growth reuses.
    if (file_.valid() && !set_file_length(file_.get(), rounded, ec))
        return;
    void* p = ::mremap(data_, capacity_, rounded, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        ec = errno_code();
        return;
    }
    data_ = static_cast<char*>(p);
    capacity_ = rounded;
    // Large messages in memory fault in far fewer pages with transparent huge
    // pages (3x the append rate at 100 MB); small ones would only waste them.
    if (!file_.valid() && capacity_ >= huge_page_threshold)
        ::madvise(data_, capacity_, MADV_HUGEPAGE);
}

void buffer_t::append(void const* bytes, std::size_t n, boost::system::error_code& ec)
{
    ec = {};
    if (n > std::numeric_limits<std::size_t>::max() - size_) {
        ec = errno_code(EOVERFLOW);
        return;
    }
    std::size_t const needed = size_ + n;
    if (needed > capacity_) {
        // size × 3 / 2 without overflowing: size + size / 2 is the same value.
        std::size_t const half = size_ / 2;
        std::size_t const grown = size_ > std::numeric_limits<std::size_t>::max() - half ? needed : size_ + half;
        remap(std::max(needed, grown), ec);
        if (ec)
            return;
    }
    if (n == 0)
        return;
    if (file_.valid()) {
        if (!write_at(file_.get(), static_cast<char const*>(bytes), n, size_, ec))
            return;
    } else {
        std::memcpy(data_ + size_, bytes, n);
    }
    size_ = needed;
}

void buffer_t::append(void const* bytes, std::size_t n)
{
    boost::system::error_code ec;
    append(bytes, n, ec);
    if (ec)
        throw boost::system::system_error(ec);
}

void buffer_t::reserve(std::size_t n, boost::system::error_code& ec)
{
    ec = {};
    if (data_ != nullptr && n < capacity_)
        return;
    remap(n, ec);
}

void buffer_t::reserve(std::size_t n)
{
    boost::system::error_code ec;
    reserve(n, ec);
    if (ec)
        throw boost::system::system_error(ec);
}

void buffer_t::shrink_to_fit(boost::system::error_code& ec)
{
    ec = {};
    // Nothing mapped means nothing to release; mapping a page here would be
    // the opposite of what was asked.
    if (data_ != nullptr)
        remap(size_, ec);
}

void buffer_t::shrink_to_fit()
{
    boost::system::error_code ec;
    shrink_to_fit(ec);
    if (ec)
        throw boost::system::system_error(ec);
}

void buffer_t::move_to_temp_file(boost::filesystem::path const& pattern, boost::system::error_code& ec)
{
    ec = {};
    zx::util::scoped_fd_t file = create_temp_file(pattern, ec);
    if (ec)
        return;
    std::size_t rounded = 0;
    if (!round_to_pages(size_, rounded, ec))
        return;
    if (!write_at(file.get(), data_, size_, 0, ec))
        return;
    char* p = map_fresh(file.get(), rounded, ec);
    if (p == nullptr)
        return;
    if (data_ != nullptr)
        ::munmap(data_, capacity_);
    file_ = std::move(file);
    data_ = p;
    capacity_ = rounded;
}

void buffer_t::move_to_temp_file(boost::filesystem::path const& pattern)
{
    boost::system::error_code ec;
    move_to_temp_file(pattern, ec);
    if (ec)
        throw boost::system::system_error(ec);
}

zx::util::scoped_fd_t create_temp_file(boost::filesystem::path const& pattern, boost::system::error_code& ec)
{
    ec = {};
    boost::filesystem::path const name = boost::filesystem::unique_path(pattern, ec);
    if (ec)
        return zx::util::scoped_fd_t{};
    int fd;
    while ((fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0) {
        if (errno != EINTR) {
            ec = errno_code();
            return zx::util::scoped_fd_t{};
        }
    }
    zx::util::scoped_fd_t file(fd);
    if (::unlink(name.c_str()) != 0) {
        ec = errno_code();
        return zx::util::scoped_fd_t{};
    }
    return file;
}

zx::util::scoped_fd_t create_temp_file(boost::filesystem::path const& pattern)
{
    boost::system::error_code ec;
    zx::util::scoped_fd_t file = create_temp_file(pattern, ec);
    if (ec)
        throw boost::filesystem::filesystem_error("open", pattern, ec);
    return file;
}

}  // namespace ks::memory
