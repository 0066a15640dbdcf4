// The bytes the daemon's entrances hold for all their clients together:
// requests and frames being read and answers not yet sent. A session takes
// its request's share before it reads the rest, and waits unread (the rest
// stays in the kernel's buffers) while the share does not fit; an admitted
// request is read to its end, so no two half-read requests wait for each
// other. Shares are handed to waiters in the order they asked.
#pragma once

#include "foundation/io_limits.hpp"

#include <cstddef>
#include <functional>
#include <list>

namespace ks::util {

class held_bytes_t {
public:
    class share_t;

    explicit held_bytes_t(std::size_t total = limits::max_held_request_bytes) noexcept : total_(total) {}
    held_bytes_t(const held_bytes_t&) = delete;
    held_bytes_t& operator=(const held_bytes_t&) = delete;

    // The one total of the process, shared by every entrance.
    static held_bytes_t& entrances();

    std::size_t total() const noexcept { return total_; }
    std::size_t held() const noexcept { return held_; }
    std::size_t waiting() const noexcept { return waiters_.size(); }

private:
    struct waiter_t {
        std::size_t bytes;
        std::function<void()> admitted;
    };
    friend class share_t;

    void give_back(std::size_t bytes) noexcept;
    void admit_waiters() noexcept;

    std::size_t total_;
    std::size_t held_ = 0;
    std::list<waiter_t> waiters_;
};

// One session's share; given back when it is reset or destroyed.
class held_bytes_t::share_t {
public:
    share_t() = default;
    share_t(const share_t&) = delete;
    share_t& operator=(const share_t&) = delete;
    ~share_t() { reset(); }

    // Takes `bytes` of pool now (true) or, when they do not fit or others
    // wait before, queues the request and calls admitted once they are
    // taken, from a later give_back; the call may destroy this share's
    // owner. `bytes` above the total never fit: callers refuse them first.
    bool take(held_bytes_t& pool, std::size_t bytes, std::function<void()> admitted);
    // Takes `bytes` now even past the total: a request that arrived whole in
    // the first read, whose bytes are held already.
    void force(held_bytes_t& pool, std::size_t bytes) noexcept;
    // Gives back what was taken and leaves the queue.
    void reset() noexcept;

    std::size_t bytes() const noexcept { return taken_; }
    bool waiting() const noexcept { return queued_; }

private:
    held_bytes_t* pool_ = nullptr;
    std::size_t taken_ = 0;
    bool queued_ = false;
    std::list<waiter_t>::iterator position_;
};

}  // namespace ks::util
