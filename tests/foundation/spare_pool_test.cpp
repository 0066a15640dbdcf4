#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/spare_pool.hpp"

namespace {

using block_t = std::array<char, 64>;
using pool_t = ks::util::spare_pool_t<block_t, 2>;

struct counted_t {
    counted_t() { ++made; }
    ~counted_t() { ++freed; }
    static inline int made = 0;
    static inline int freed = 0;
};

TEST(SparePool, KeepsAtMostItsCountForTheSameThread)
{
    using counted_pool_t = ks::util::spare_pool_t<counted_t, 2>;
    std::thread([] {
        std::vector<std::unique_ptr<counted_t>> taken;
        for (int i = 0; i < 3; ++i)
            taken.push_back(counted_pool_t::take());
        for (auto& item : taken)
            counted_pool_t::give(std::move(item));
        EXPECT_EQ(counted_t::freed, 1);  // two kept, the third freed
        auto first = counted_pool_t::take();
        auto second = counted_pool_t::take();
        EXPECT_EQ(counted_t::made, 3);  // both reused
        auto third = counted_pool_t::take();
        EXPECT_EQ(counted_t::made, 4);
        counted_pool_t::give(nullptr);  // a moved-from owner, ignored
    }).join();
    EXPECT_EQ(counted_t::freed, counted_t::made);
}

// Destroyed after the thread's pool, as it was made before it.
struct late_giver_t {
    std::unique_ptr<block_t> item;
    ~late_giver_t() { pool_t::give(std::move(item)); }
};

TEST(SparePool, AGiftAfterTheThreadsPoolIsGoneIsFreed)
{
    // Under the sanitizers a gift into the destroyed pool shows as a use
    // after free or a leak.
    std::thread([] {
        thread_local late_giver_t giver;
        giver.item = std::make_unique<block_t>();
        pool_t::give(pool_t::take());
    }).join();
}

}  // namespace
