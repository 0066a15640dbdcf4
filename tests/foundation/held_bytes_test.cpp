// The entrances' total of held bytes: shares that fit are taken at once,
// the others wait in the order they asked and are taken as bytes come back;
// a waiter that leaves the head lets smaller ones behind it in.
#include "foundation/held_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using ks::util::held_bytes_t;

// One operation on one share, with the state expected right after it.
struct step_t {
    enum { take, force, reset } op;
    int share;           // index of the share
    std::size_t bytes;   // for take and force
    bool want_now;       // take: taken at once
    // Digits name the shares: "12" means share 1 was admitted, then share 2. A share taken at once
    // is not listed, since its callback does not run.
    std::string want_admitted;  // shares admitted by this step, in order ("" none)
    std::size_t want_held;
};

TEST(HeldBytes, SharesWaitInOrderUntilTheyFit)
{
    struct case_t {
        const char* name;
        std::vector<step_t> steps;
    };
    // All cases use a total of 100. In the case where one return admits several, giving back 100
    // lets in 30 + 30 = 60; the 50 would make 110 and keeps waiting. When share 1 returns its 30,
    // 30 + 50 = 80 fits.
    const case_t cases[] = {
        {"fits at once, up to the total",
         {{step_t::take, 0, 60, true, "", 60}, {step_t::take, 1, 40, true, "", 100}}},
        {"waits until bytes come back",
         {{step_t::take, 0, 60, true, "", 60}, {step_t::take, 1, 50, false, "", 60},
          {step_t::reset, 0, 0, false, "1", 50}}},
        {"later small request waits behind the head",
         {{step_t::take, 0, 60, true, "", 60}, {step_t::take, 1, 50, false, "", 60},
          {step_t::take, 2, 10, false, "", 60}, {step_t::reset, 0, 0, false, "12", 60}}},
        {"the head leaving lets those behind in",
         {{step_t::take, 0, 60, true, "", 60}, {step_t::take, 1, 50, false, "", 60},
          {step_t::take, 2, 10, false, "", 60}, {step_t::reset, 1, 0, false, "2", 70}}},
        {"one return admits as many as fit",
         {{step_t::take, 0, 100, true, "", 100}, {step_t::take, 1, 30, false, "", 100},
          {step_t::take, 2, 30, false, "", 100}, {step_t::take, 3, 50, false, "", 100},
          {step_t::reset, 0, 0, false, "12", 60}, {step_t::reset, 1, 0, false, "3", 80}}},
        {"a forced share may pass the total and holds the others back",
         {{step_t::force, 0, 120, false, "", 120}, {step_t::take, 1, 1, false, "", 120},
          {step_t::reset, 0, 0, false, "1", 1}}},
        {"a share taken again gives back the first",
         {{step_t::take, 0, 70, true, "", 70}, {step_t::take, 0, 20, true, "", 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pool and the admitted string are declared before the shares and outlive them,
        // because shares give bytes back to the one and their callbacks write to the other.
        held_bytes_t pool(100);
        std::string admitted;
        {
            std::array<held_bytes_t::share_t, 4> shares;
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const step_t& s = c.steps[i];
                // Cleared for each step, so an admission is charged to the step that caused it.
                admitted.clear();
                auto& share = shares[static_cast<std::size_t>(s.share)];
                switch (s.op) {
                case step_t::take: {
                    const char name = static_cast<char>('0' + s.share);
                    // The name is captured by value because the callback may run in a later step,
                    // when this local is gone.
                    const bool now = share.take(pool, s.bytes, [&admitted, name] { admitted += name; });
                    EXPECT_EQ(now, s.want_now) << "step " << i;
                    EXPECT_EQ(share.waiting(), !s.want_now) << "step " << i;
                    break;
                }
                case step_t::force:
                    // Forcing gives no answer to check, so want_now is unused here. The held total
                    // shows the effect, even at 120 of 100.
                    share.force(pool, s.bytes);
                    break;
                case step_t::reset:
                    share.reset();
                    break;
                }
                EXPECT_EQ(admitted, s.want_admitted) << "step " << i;
                EXPECT_EQ(pool.held(), s.want_held) << "step " << i;
            }
        }
        // Several cases end with shares still holding bytes, so this checks that destroying a
        // share returns them.
        EXPECT_EQ(pool.held(), 0u) << "every share goes back with its owner";
        EXPECT_EQ(pool.waiting(), 0u);
    }
}

}  // namespace
