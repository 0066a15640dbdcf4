/*
 * Keeps finished connections for reuse and drops those parked too long. They are queued by parking
 * time, oldest in front: put() adds at the back, get() takes from the back, and expiry and
 * overflow remove from the front. One timer follows the front entry.
 */
#include "sandbox/tavrix/connection_pool.hpp"

#include <boost/asio/post.hpp>

namespace zx::tavrix {

connection_pool_t::connection_pool_t(boost::asio::io_context& io, connector_t& connector, unsigned max_idle,
                                     clock_t::duration max_age)
    : io_(io), connector_(connector), max_idle_(max_idle), max_age_(max_age), timer_(io)
{}

connection_pool_t::~connection_pool_t()
{
    if (timer_alive_)
        *timer_alive_ = false;
    timer_.cancel();
}

void connection_pool_t::connect(connector_t::stream_callback_t callback)
{
    connector_.connect(std::move(callback));
}

void connection_pool_t::connect_ws(connector_t::websocket_callback_t callback)
{
    connector_.connect_ws(std::move(callback));
}

void connection_pool_t::put(std::unique_ptr<util::stream_socket_t> connection)
{
    // With a limit of zero the connection is destroyed on return.
    if (max_idle_ == 0)
        return;
    if (idle_.size() >= max_idle_)
        idle_.pop_front();
    idle_.push_back({std::move(connection), clock_t::now()});
    if (idle_.size() == 1)
        arm();
}

bool connection_pool_t::get(connector_t::stream_callback_t callback)
{
    expire();
    if (idle_.empty()) {
        connector_.connect(std::move(callback));
        return false;
    }
    // The newest is the least likely to have been closed by the service.
    auto held = std::make_shared<std::unique_ptr<util::stream_socket_t>>(std::move(idle_.back().connection));
    idle_.pop_back();
    // Posted rather than called, so the caller has the return value before the callback runs.
    boost::asio::post(io_, [held, callback = std::move(callback)] { callback(std::move(*held), nullptr); });
    return true;
}

void connection_pool_t::clear()
{
    idle_.clear();
    if (timer_alive_)
        *timer_alive_ = false;
    timer_alive_.reset();
    timer_.cancel();
}

void connection_pool_t::expire()
{
    const auto now = clock_t::now();
    while (!idle_.empty() && now - idle_.front().parked > max_age_)
        idle_.pop_front();
    // Whatever is left is swept when it has outlived the timeout too.
    if (!idle_.empty())
        arm();
}

void connection_pool_t::arm()
{
    // Cancelling cannot stop a handler that is already queued with success. The shared flag does,
    // and it outlives the pool.
    if (timer_alive_)
        *timer_alive_ = false;
    timer_.cancel();
    timer_alive_ = std::make_shared<bool>(true);
    // expire() drops only ages above max_age_, so the extra millisecond makes the front entry old
    // enough when the timer fires.
    const auto due = idle_.front().parked + max_age_ + std::chrono::milliseconds(1);
    timer_.expires_at(due);
    timer_.async_wait([this, alive = timer_alive_](const boost::system::error_code& ec) {
        if (!*alive || ec)
            return;
        expire();
    });
}

}  // namespace zx::tavrix
