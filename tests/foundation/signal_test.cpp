// The event loop's signals: order, and what a slot may do to its signal and
// to the other slots while it runs.
#include "foundation/signal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ks::util::connection_t;
using ks::util::scoped_connection_t;
using ks::util::signal_t;

// Runs small signals whose slots log their calls, and compares the log with the expected order.
// The slots act on their own signal while it is emitting: they disconnect, connect, throw or
// destroy it, and a second emission often shows what state was left behind. Reference counts of a
// captured shared_ptr tell when a slot's callable is released. Plain connections leave their slot
// in place when they go away, whereas scoped ones cut it.
TEST(Signal, SlotsRunInConnectionOrderWithEachItsOwnCopy)
{
    signal_t<void(std::shared_ptr<std::string>)> signal;
    std::vector<std::string> calls;
    scoped_connection_t a = signal.connect([&](std::shared_ptr<std::string> s) {
        calls.push_back("a:" + *s);
        *s += "!";
    });
    scoped_connection_t b = signal.connect([&](std::shared_ptr<std::string> s) { calls.push_back("b:" + *s); });
    scoped_connection_t c = signal.connect([&](std::shared_ptr<std::string> s) { calls.push_back("c:" + *s); });
    // The slots get copies of one pointer to one string, so the change made by a shows in b and c.
    // Were the argument moved into the first slot, the later ones would receive null.
    signal(std::make_shared<std::string>("x"));
    EXPECT_EQ(calls, (std::vector<std::string>{"a:x", "b:x!", "c:x!"}));
    EXPECT_EQ(signal.num_slots(), 3u);

    signal_t<void()> nobody;
    nobody();  // no slot, no state: nothing happens
    EXPECT_TRUE(nobody.empty());
}

// What the first of three slots does during an emission, and what the
// emission and the next one call.
TEST(Signal, SlotsChangingTheSignalDuringAnEmission)
{
    struct row_t {
        const char* name;
        int action;  // what slot "a" does on its first call
        std::vector<std::string> first, second;
    };
    enum { nothing, cut_b, cut_self, connect_d, cut_all };
    // A disconnection takes effect at once, even for slots the running emission has yet to reach,
    // while a new connection waits for the next emission. A slot that cuts itself still finishes
    // its call, so "a" is logged in the first round.
    const row_t rows[] = {
        {"nothing", nothing, {"a", "b", "c"}, {"a", "b", "c"}},
        {"disconnects a later slot", cut_b, {"a", "c"}, {"a", "c"}},
        {"disconnects itself", cut_self, {"a", "b", "c"}, {"b", "c"}},
        {"connects a slot", connect_d, {"a", "b", "c"}, {"a", "b", "c", "d"}},
        {"disconnects every slot", cut_all, {"a"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        signal_t<void()> signal;
        std::vector<std::string> calls;
        bool acted = false;
        // Declared before the slots, because the first lambda refers to b and c, which are
        // assigned after it is connected.
        connection_t a, b, c;
        // Scoped and outside the lambda, so that the new slot is still connected at the second
        // emission. It is destroyed before the signal it belongs to.
        scoped_connection_t d;
        a = signal.connect([&] {
            calls.push_back("a");
            // exchange returns the old value: false on the first call, which goes on to the
            // action, and true on later calls, which only log.
            if (std::exchange(acted, true))
                return;
            switch (row.action) {
            case cut_b: b.disconnect(); break;
            case cut_self: a.disconnect(); break;
            case connect_d: d = signal.connect([&] { calls.push_back("d"); }); break;
            case cut_all: signal.disconnect_all_slots(); break;
            }
        });
        b = signal.connect([&] { calls.push_back("b"); });
        c = signal.connect([&] { calls.push_back("c"); });
        signal();
        EXPECT_EQ(calls, row.first);
        calls.clear();
        signal();
        EXPECT_EQ(calls, row.second);
    }
}

// A step that finishes inside a slot is destroyed with its signals there.
TEST(Signal, SlotMayDestroyItsSignal)
{
    // The optional lets a slot end the signal's lifetime by reset() while the emission is still on
    // the stack.
    auto signal = std::make_optional<signal_t<void(int)>>();
    std::vector<int> calls;
    auto held = std::make_shared<int>(7);
    // The returned connection is dropped; being a plain one, it leaves the slot connected.
    signal->connect([&, held](int n) {
        calls.push_back(n);
        signal.reset();
        // Still running: what the slot captured is alive until it returns.
        calls.push_back(*held);
    });
    signal->connect([&](int n) { calls.push_back(-n); });
    (*signal)(1);
    EXPECT_FALSE(signal);
    // The missing -1 shows that the emission stopped after the first slot instead of going on in a
    // destroyed signal.
    EXPECT_EQ(calls, (std::vector<int>{1, 7}));
    EXPECT_EQ(held.use_count(), 1) << "the destroyed signal still holds a slot's callable";
}

TEST(Signal, DisconnectionReleasesTheCallable)
{
    signal_t<void()> signal;
    auto held = std::make_shared<int>(0);
    connection_t outer = signal.connect([held] {});
    // Two owners: held itself and the copy inside the connected lambda.
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_TRUE(outer.connected());
    outer.disconnect();
    EXPECT_FALSE(outer.connected());
    EXPECT_EQ(held.use_count(), 1);

    // Disconnected while it runs: released once the call returns, not before.
    connection_t self;
    long during = 0;
    // self is captured by reference, since it gets its value only after the lambda has been made.
    self = signal.connect([held, &self, &during] {
        self.disconnect();
        during = held.use_count();
    });
    signal();
    // Still 2 after the slot disconnected itself: freeing the callable at that point would destroy
    // the captures that the running lambda goes on to use.
    EXPECT_EQ(during, 2);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_TRUE(signal.empty());
}

TEST(Signal, ScopedConnectionsCutTheirSlot)
{
    signal_t<void()> signal;
    int a = 0, b = 0;
    {
        scoped_connection_t first = signal.connect([&] { ++a; });
        // Ownership of the cut passes to moved; first is left with nothing to cut when the scope
        // ends.
        scoped_connection_t moved = std::move(first);
        signal();
        EXPECT_EQ(a, 1) << "moving a scoped connection cut its slot";
        // Assigning over a scoped connection cuts the slot it held, so the next emission leaves a
        // at 1 and raises b to 1.
        moved = signal.connect([&] { ++b; });  // cuts a
        signal();
        EXPECT_EQ(a, 1);
        EXPECT_EQ(b, 1);
        // The temporary dies at the end of this statement. release() hands its slot to a plain
        // connection first, which then has to be cut by hand.
        connection_t kept = scoped_connection_t(signal.connect([&] { ++a; })).release();
        signal();
        EXPECT_EQ(a, 2) << "a released connection was cut";
        EXPECT_EQ(b, 2);
        kept.disconnect();
    }
    signal();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2) << "a scoped connection outlived its scope";
    EXPECT_TRUE(signal.empty());

    // A connection outliving its signal does nothing.
    connection_t late;
    {
        signal_t<void()> gone;
        late = gone.connect([] {});
    }
    EXPECT_FALSE(late.connected());
    // Disconnecting after the signal is gone must be harmless, not just reported by connected().
    late.disconnect();
}

TEST(Signal, ExceptionFromASlotLeavesTheSignalUsable)
{
    signal_t<void(int)> signal;
    std::vector<int> calls;
    connection_t thrower = signal.connect([&](int n) {
        calls.push_back(n);
        if (n == 1)
            throw std::runtime_error("slot failed");
    });
    scoped_connection_t after = signal.connect([&](int n) { calls.push_back(10 * n); });
    EXPECT_THROW(signal(1), std::runtime_error);
    // The exception leaves the emission at once: the slot after the thrower is not called, so 10
    // is missing.
    EXPECT_EQ(calls, (std::vector<int>{1}));
    thrower.disconnect();
    // Connecting after the exception checks that the signal no longer takes itself to be emitting;
    // otherwise this slot could be held back and 200 would be missing.
    scoped_connection_t third = signal.connect([&](int n) { calls.push_back(100 * n); });
    signal(2);
    EXPECT_EQ(calls, (std::vector<int>{1, 20, 200}));
    EXPECT_EQ(signal.num_slots(), 2u);
}

}  // namespace
