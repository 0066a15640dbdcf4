/*
 * Asks the shared pool for a request's bytes at most once between resets. Whichever comes first, a
 * read_on() with complete headers or complete(), sets asked_, and later calls then leave the share
 * alone. reset() gives the share back and opens the next round.
 */
#include "filters/common/held_bytes.hpp"

#include "filters/common/request_channel.hpp"

namespace ks::filters {

bool request_admission_t::read_on(bool headers_complete, std::size_t cost, std::function<void()> admitted)
{
    if (asked_ || !headers_complete)
        return true;
    asked_ = true;
    return share_.take(held_bytes_t::entrances(), cost, std::move(admitted));
}

void request_admission_t::read_on(bool headers_complete, std::size_t cost, request_channel_t& channel,
                                  std::function<void()> read, std::function<void()> expired,
                                  const std::function<void(int, const std::string&)>& log)
{
    // The share goes with its session, before the channel: `admitted` never
    // outlives either.
    if (read_on(headers_complete, cost, [&channel, read] {
            // Must run before read(), which computes its timer from this deadline; otherwise the
            // time spent waiting would count against the rest of the request.
            channel.restart_request_time();
            read();
        })) {
        read();
        return;
    }
    channel.wait(std::move(expired));
    log(1, waiting_line(cost));
}

std::string request_admission_t::waiting_line(std::size_t cost)
{
    return "waiting for " + std::to_string(cost) + " bytes of the entrances' " +
           std::to_string(held_bytes_t::entrances().total());
}

void request_admission_t::reset() noexcept
{
    share_.reset();
    asked_ = false;
}

void request_admission_t::complete(std::size_t cost) noexcept
{
    if (asked_)
        return;
    asked_ = true;
    share_.force(held_bytes_t::entrances(), cost);
}

}  // namespace ks::filters
