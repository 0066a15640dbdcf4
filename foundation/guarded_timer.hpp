// A steady timer whose waits carry a guard of their own: a cancelled or re-armed wait never
// reaches its owner, whatever the order in which the event loop delivers it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace ks::util {

class guarded_timer_t {
public:
    explicit guarded_timer_t(boost::asio::io_context& loop) : guard_(std::make_shared<bool>(false)), timer_(loop) {}
    guarded_timer_t(const guarded_timer_t&) = delete;
    guarded_timer_t& operator=(const guarded_timer_t&) = delete;
    ~guarded_timer_t() { *guard_ = true; }

    // Cancels a wait in progress and starts a new one; handler(error_code) runs at expiry unless
    // cancelled first. An error other than the cancellation reaches the handler for its owner to route.
    template <typename Handler>
    void arm(std::chrono::steady_clock::duration after, Handler handler)
    {
        cancel();
        timer_.expires_after(after);
        if (*guard_)
            guard_ = std::make_shared<bool>(false);
        timer_.async_wait([guard = guard_, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
            if (!*guard)
                handler(ec);
        });
    }

    void cancel()
    {
        if (*guard_)
            return;
        *guard_ = true;
        boost::system::error_code ec;
        timer_.cancel(ec);
        if (ec)
            throw boost::system::system_error(ec, "cancel");
    }

private:
    std::shared_ptr<bool> guard_;
    boost::asio::steady_timer timer_;
};

}  // namespace ks::util
