/*
 * Shares one byte total among many requests, first come first served. take() counts the bytes in
 * held_ at once or queues a callback; giving bytes back runs admit_waiters(), which counts them
 * for the head of the queue before calling it.
 */
#include "foundation/held_bytes.hpp"

#include <utility>

namespace ks::util {

held_bytes_t& held_bytes_t::entrances()
{
    static held_bytes_t pool;
    return pool;
}

void held_bytes_t::give_back(std::size_t bytes) noexcept
{
    held_ -= bytes;
    admit_waiters();
}

void held_bytes_t::admit_waiters() noexcept
{
    // Only the head is tested: with a total of 100 and 80 held, a waiter for 30 also keeps back a
    // later one for 10.
    while (!waiters_.empty() && held_ + waiters_.front().bytes <= total_) {
        held_ += waiters_.front().bytes;
        auto admitted = std::move(waiters_.front().admitted);
        waiters_.pop_front();
        admitted();
    }
}

bool held_bytes_t::share_t::take(held_bytes_t& pool, std::size_t bytes, std::function<void()> admitted)
{
    reset();
    pool_ = &pool;
    if (pool.waiters_.empty() && pool.held_ + bytes <= pool.total_) {
        pool.held_ += bytes;
        taken_ = bytes;
        return true;
    }
    queued_ = true;
    position_ = pool.waiters_.insert(pool.waiters_.end(),
                                     waiter_t{bytes, [this, bytes, admitted = std::move(admitted)] {
                                         // Cleared before the callback, so that a reset() made
                                         // there gives the bytes back instead of erasing a list
                                         // entry that is already gone.
                                         queued_ = false;
                                         taken_ = bytes;
                                         admitted();
                                     }});
    return false;
}

void held_bytes_t::share_t::force(held_bytes_t& pool, std::size_t bytes) noexcept
{
    reset();
    pool_ = &pool;
    pool.held_ += bytes;
    taken_ = bytes;
}

void held_bytes_t::share_t::reset() noexcept
{
    if (pool_ == nullptr)
        return;
    held_bytes_t* pool = std::exchange(pool_, nullptr);
    if (queued_) {
        queued_ = false;
        const bool first = position_ == pool->waiters_.begin();
        pool->waiters_.erase(position_);
        // A large request that left the head of the queue may have held back
        // smaller ones that fit.
        if (first)
            pool->admit_waiters();
    }
    if (taken_ != 0)
        pool->give_back(std::exchange(taken_, 0));
}

}  // namespace ks::util
