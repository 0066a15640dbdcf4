// Completion guard: an owner wraps every handler it hands to the event loop,
// so that a handler arriving after the owner is gone (or after the owner has
// declared its operations obsolete) does nothing.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ks::util::detail {

// One template behind both public classes, so that an object may derive from
// the daemon's and the suite library's guard at once without ambiguity.
template <typename Tag>
class basic_callback_wrapper_t {
public:
    basic_callback_wrapper_t() : stale_(std::make_shared<bool>(false)) {}
    // A copy of an owner is a new owner: it must not share the original's flag.
    basic_callback_wrapper_t(const basic_callback_wrapper_t&) : basic_callback_wrapper_t() {}
    basic_callback_wrapper_t& operator=(const basic_callback_wrapper_t&) { return *this; }
    ~basic_callback_wrapper_t() { *stale_ = true; }

    // The returned callable runs handler with its arguments while this
    // generation of handlers is live and does nothing afterwards. A flag that
    // is already stale is replaced first, so handlers wrapped before an
    // invalidation stay dead and new ones run.
    template <typename Handler>
    auto wrap(Handler&& handler)
    {
        if (*stale_)
            stale_ = std::make_shared<bool>(false);
        return wrapped_t<std::decay_t<Handler>>{stale_, std::forward<Handler>(handler)};
    }

    // Every handler wrapped so far becomes a no-op.
    void invalidate_callbacks() noexcept { *stale_ = true; }
    // True while handlers of the current generation would run.
    bool callbacks_valid() const noexcept { return !*stale_; }

private:
    template <typename Handler>
    struct wrapped_t {
        std::shared_ptr<bool> stale;
        Handler handler;

        template <typename... Args>
        void operator()(Args&&... args)
        {
            if (!*stale)
                handler(std::forward<Args>(args)...);
        }
        template <typename... Args>
        void operator()(Args&&... args) const
        {
            if (!*stale)
                handler(std::forward<Args>(args)...);
        }
    };

    std::shared_ptr<bool> stale_;
};

}  // namespace ks::util::detail

namespace ks::util {

class callback_wrapper_t : public detail::basic_callback_wrapper_t<callback_wrapper_t> {};

}  // namespace ks::util
