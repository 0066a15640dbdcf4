#pragma once

// Objects of ended connections (their receive buffers) kept per thread for
// the next connections: a large block handed back to malloc, or taken from
// it, makes malloc consolidate its free lists. Connections live on their
// event-loop thread, so a pool per thread needs no lock. An object given
// back after its thread's pool is gone (a connection held past the end of
// the loop's thread) is freed.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace ks::util {

template <class T, std::size_t Kept>
class spare_pool_t {
public:
    // A kept object, or a new default-initialised one (a char array is not
    // zero-filled).
    static std::unique_ptr<T> take()
    {
        if (!gone_) {
            auto& items = spare().items;
            if (!items.empty()) {
                std::unique_ptr<T> item = std::move(items.back());
                items.pop_back();
                return item;
            }
        }
        return std::unique_ptr<T>(new T);
    }

    // Keeps item for a later take() while fewer than Kept are kept.
    static void give(std::unique_ptr<T> item) noexcept
    {
        if (!item || gone_)
            return;
        auto& items = spare().items;
        if (items.size() >= Kept)
            return;
        try {
            items.push_back(std::move(item));
        } catch (const std::bad_alloc&) {
            // item is freed instead
        }
    }

private:
    struct spare_t {
        ~spare_t() { gone_ = true; }
        std::vector<std::unique_ptr<T>> items;
    };
    static spare_t& spare()
    {
        thread_local spare_t pool;
        return pool;
    }
    // Without a destructor, so it still reads true while the pool is gone.
    static inline thread_local bool gone_ = false;
};

}  // namespace ks::util
