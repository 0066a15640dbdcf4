/*
 * Owns a memory map together with the descriptor behind it. The constructor fills the fields, a
 * move hands them over and leaves the source empty, and release serves both the destructor and
 * move assignment.
 */
#include "foundation/memory/const_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/system/system_error.hpp>

namespace ks::memory {

std::size_t page_size() noexcept
{
    static std::size_t const size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

const_buffer_t::const_buffer_t(zx::util::scoped_fd_t file, std::size_t length) : file_(std::move(file))
{
    int const flags = file_.valid() ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS;
    void* p = ::mmap(nullptr, length, PROT_READ, flags, file_.get(), 0);
    if (p == MAP_FAILED) {
        // mmap refuses a length of 0 with EINVAL, so an empty file throws too.
        int const err = errno;
        // Closing the descriptor may change errno, so the value was saved first.
        file_.reset();
        throw boost::system::system_error(err, boost::system::system_category());
    }
    data_ = static_cast<char*>(p);
    capacity_ = length;
    size_ = length;
}

const_buffer_t::const_buffer_t(const_buffer_t&& other) noexcept
    : file_(std::move(other.file_)),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0))
{}

const_buffer_t& const_buffer_t::operator=(const_buffer_t&& other) noexcept
{
    if (this != &other) {
        // The old map goes first: overwriting data_ would lose the address that munmap needs.
        release();
        file_ = std::move(other.file_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

const_buffer_t::~const_buffer_t()
{
    release();
}

void const_buffer_t::release() noexcept
{
    // The length is capacity_, not size_: a growable buffer may hold 10 bytes in a 4096-byte map.
    if (data_ != nullptr)
        ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    file_.reset();
}

}  // namespace ks::memory
