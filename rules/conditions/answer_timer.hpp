// The time limit of a sibling-backed condition: an answer that does not come
// in time fails the condition instead of holding the request for ever.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace ks::legacy::rules::conditions {

class answer_timer_t {
public:
    answer_timer_t() = default;
    answer_timer_t(const answer_timer_t&) = delete;
    answer_timer_t& operator=(const answer_timer_t&) = delete;
    ~answer_timer_t() { cancel(); }

    // Without an event loop or with a zero limit nothing is armed.
    void start(boost::asio::io_context* io, std::chrono::steady_clock::duration limit, std::function<void()> expired)
    {
        cancel();
        if (!io || limit <= std::chrono::steady_clock::duration::zero())
            return;
        live_ = std::make_shared<bool>(true);
        timer_ = std::make_unique<boost::asio::steady_timer>(*io, limit);
        timer_->async_wait([live = live_, expired = std::move(expired)](const boost::system::error_code& ec) {
            if (!ec && *live) {
                *live = false;
                expired();
            }
        });
    }
    void cancel()
    {
        if (live_)
            *live_ = false;
        live_.reset();
        timer_.reset();
    }

private:
    std::shared_ptr<bool> live_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

// Stops the time limit and reports once: a later finish finds no callback.
inline void finish_once(answer_timer_t& timer, std::function<void(const std::exception_ptr&, bool)>& callback,
                        const std::exception_ptr& error, bool value)
{
    timer.cancel();
    auto done = std::move(callback);
    callback = nullptr;
    if (done)
        done(error, value);
}

}  // namespace ks::legacy::rules::conditions
