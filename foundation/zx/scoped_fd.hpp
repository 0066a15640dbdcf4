// Move-only owner of one file descriptor. Message files, received descriptors
// and descriptors queued for sending are held in it so that none leaks.
#pragma once

#include <unistd.h>

#include <utility>

namespace zx::util {

class scoped_fd_t {
public:
    scoped_fd_t() noexcept = default;
    explicit scoped_fd_t(int fd) noexcept : fd_(fd) {}
    scoped_fd_t(scoped_fd_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    scoped_fd_t& operator=(scoped_fd_t&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    scoped_fd_t(const scoped_fd_t&) = delete;
    scoped_fd_t& operator=(const scoped_fd_t&) = delete;
    // Descriptor 0 is a valid descriptor (a daemon may run with stdin closed).
    ~scoped_fd_t() { close_fd(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes fd.
    void reset(int fd = -1) noexcept
    {
        if (fd == fd_)
            return;
        close_fd();
        fd_ = fd;
    }

    friend void swap(scoped_fd_t& a, scoped_fd_t& b) noexcept { std::swap(a.fd_, b.fd_); }

private:
    void close_fd() noexcept
    {
        // No retry on EINTR: on Linux the descriptor is released even then.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

}  // namespace zx::util
