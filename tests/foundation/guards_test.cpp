// Completion guards and the descriptor owner.
#include "foundation/callback_wrapper.hpp"
#include "foundation/zx/callback_wrapper.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

// Each TYPED_TEST below runs once for each of the two guard types, so both must keep the same
// rules.
template <typename Wrapper>
class CallbackWrapper : public ::testing::Test {};

// An owner as the daemon writes them: derives from the guard.
template <typename Wrapper>
struct owner_t : Wrapper {
    int calls = 0;
    std::function<void(int)> handler()
    {
        // The lambda holds a bare this, so only the guard's wrapper keeps a late call from
        // reaching a destroyed owner. The this-> is required because wrap comes from a base that
        // depends on the template parameter.
        return this->wrap([this](int n) { calls += n; });
    }
};

using wrappers = ::testing::Types<ks::util::callback_wrapper_t, zx::util::callback_wrapper_t>;
TYPED_TEST_SUITE(CallbackWrapper, wrappers);

TYPED_TEST(CallbackWrapper, HandlerOutlivingItsOwnerDoesNothing)
{
    // Declared outside the block so that it outlives the owner.
    std::function<void(int)> late;
    {
        auto owner = std::make_unique<owner_t<TypeParam>>();
        late = owner->handler();
        late(2);
        EXPECT_EQ(owner->calls, 2);
    }
    // The owner is gone; this must not touch it (ASan would see it).
    late(5);
}

TYPED_TEST(CallbackWrapper, InvalidationStartsANewGeneration)
{
    owner_t<TypeParam> owner;
    auto before = owner.handler();
    EXPECT_TRUE(owner.callbacks_valid());
    owner.invalidate_callbacks();
    EXPECT_FALSE(owner.callbacks_valid());
    before(1);
    EXPECT_EQ(owner.calls, 0);
    // Wrapping again makes the callbacks valid, but only for the new handler: before stays tied to
    // the old generation, so the total ends at 3.
    auto after = owner.handler();
    EXPECT_TRUE(owner.callbacks_valid());
    after(3);
    before(1);  // still stale
    EXPECT_EQ(owner.calls, 3);
}

// The captured unique_ptr makes the handler move-only, so a wrap that copied it would not compile.
// The optional tells a dropped call from a wrong sum.
TYPED_TEST(CallbackWrapper, MoveOnlyHandlersAndArgumentsPassThrough)
{
    TypeParam guard;
    std::optional<int> got;
    auto value = std::make_unique<int>(40);
    auto handler = guard.wrap([&got, v = std::move(value)](std::unique_ptr<int> extra) { got = *v + *extra; });
    auto moved = std::move(handler);
    moved(std::make_unique<int>(2));
    EXPECT_EQ(got, 42);
}

TEST(CallbackWrapperBoth, OneOwnerMayCarryBothGuards)
{
    // Both bases declare the same names, hence the qualified calls. Invalidating one guard must
    // leave the other alone: a is dropped and b counts.
    struct both_t : ks::util::callback_wrapper_t, zx::util::callback_wrapper_t {};
    both_t owner;
    int calls = 0;
    auto a = owner.ks::util::callback_wrapper_t::wrap([&] { ++calls; });
    auto b = owner.zx::util::callback_wrapper_t::wrap([&] { ++calls; });
    owner.ks::util::callback_wrapper_t::invalidate_callbacks();
    a();
    b();
    EXPECT_EQ(calls, 1);
}

// A closed number can be handed out again by the next open, so ask before anything else opens a
// descriptor.
bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ScopedFd, OwnsClosesAndMoves)
{
    int raw = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    {
        zx::util::scoped_fd_t fd(raw);
        EXPECT_EQ(fd.get(), raw);
        zx::util::scoped_fd_t moved(std::move(fd));
        // The source must give up the descriptor, or both owners would close it.
        EXPECT_EQ(fd.get(), -1);
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    const int a = ::open("/dev/null", O_RDONLY);
    const int b = ::open("/dev/null", O_RDONLY);
    {
        zx::util::scoped_fd_t fa(a), fb(b);
        fa = std::move(fb);  // closes a, takes b
        EXPECT_FALSE(is_open(a));
        EXPECT_EQ(fa.get(), b);
        EXPECT_EQ(fb.get(), -1);
        // After release the end of the block must leave b open. Closing it is then the caller's
        // duty, done below by a temporary owner.
        const int released = fa.release();
        EXPECT_EQ(released, b);
    }
    EXPECT_TRUE(is_open(b)) << "a released descriptor was closed";
    zx::util::scoped_fd_t(b).reset();
    EXPECT_FALSE(is_open(b));
    zx::util::scoped_fd_t none;
    EXPECT_EQ(none.get(), -1);
}

TEST(ScopedFd, DescriptorZeroIsADescriptor)
{
    // Keeps a duplicate of standard input, because the owner below really closes descriptor 0.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    {
        zx::util::scoped_fd_t zero(0);
        EXPECT_TRUE(zero.valid());
    }
    // Must be read before dup2, which opens descriptor 0 again.
    const bool closed = !is_open(0);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_TRUE(closed) << "descriptor 0 leaked";
}

}  // namespace
