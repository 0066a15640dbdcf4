// The bytes the spamd and rspamd entrances hold for all their clients
// together: requests being read and answers not yet sent. A session takes
// its request's share before it reads the body, and waits unread (the rest
// stays in the kernel's buffers) while the share does not fit; an admitted
// request is read to its end, so no two half-read requests wait for each
// other. Shares are handed to waiters in the order they asked.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace ks::filters {

class request_channel_t;

namespace limits {

// Requests being read and answers not yet sent, over every spamd and rspamd
// connection.
inline constexpr std::size_t max_held_request_bytes = 268435456;

}  // namespace limits

class held_bytes_t {
public:
    class share_t;

    explicit held_bytes_t(std::size_t total = limits::max_held_request_bytes) noexcept : total_(total) {}
    held_bytes_t(const held_bytes_t&) = delete;
    held_bytes_t& operator=(const held_bytes_t&) = delete;

    // The one total of the process.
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

// How a text-protocol session (spamd, rspamd legacy) takes its request's
// share of the process's total: once, when the header section is complete
// and the body's bound is known; a request that came whole in its first
// read holds its bytes already and is taken at once.
class request_admission_t {
public:
    // Whether the session reads on now. False: it waits unread, and
    // `admitted` runs once the share is taken (from another session's give
    // back: it should only start the next read).
    bool read_on(bool headers_complete, std::size_t cost, std::function<void()> admitted);
    // The same for a session on `channel`: calls read (wrapped by the
    // session) now, or once the share is taken, with the request's time
    // limit started again; logs the wait.
    void read_on(bool headers_complete, std::size_t cost, request_channel_t& channel, std::function<void()> read,
                 const std::function<void(int, const std::string&)>& log);
    // The request is complete; takes its share if it has none yet.
    void complete(std::size_t cost) noexcept;
    // Gives the share back for the next request on a kept connection.
    void reset() noexcept;
    // The log line of a request that waits for its share.
    static std::string waiting_line(std::size_t cost);

    std::size_t bytes() const noexcept { return share_.bytes(); }

private:
    held_bytes_t::share_t share_;
    bool asked_ = false;
};

}  // namespace ks::filters
