/*
 * Turns a descriptor limit into a connection cap for an entrance. A reserve comes off first, the
 * rest is split by the shares in one table, and the result is divided by the descriptors a
 * connection holds. The text for the start line runs the same calculation over the same table.
 */
#include "daemon/connection_caps.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace ks::service {
namespace {

struct entrance_row_t {
    entrance_t entrance;
    const char* name;
    std::size_t share;
    std::size_t descriptors;  // per connection
};

constexpr entrance_row_t entrances[] = {
    {entrance_t::smtp, "SMTP", limits::smtp_share, limits::smtp_descriptors},
    {entrance_t::bcc, "BCC", limits::bcc_share, limits::bcc_descriptors},
    {entrance_t::milter, "milter", limits::milter_share, limits::milter_descriptors},
    {entrance_t::spamd, "spamd", limits::spamd_share, limits::spamd_descriptors},
    {entrance_t::rspamd_http, "rspamd", limits::rspamd_http_share, limits::rspamd_descriptors},
    {entrance_t::rspamd_legacy, "rspamd legacy", limits::rspamd_legacy_share, limits::rspamd_descriptors},
    {entrance_t::native, "native", limits::native_share, limits::native_descriptors},
};

constexpr std::size_t total_shares()
{
    std::size_t total = 0;
    for (const auto& row : entrances)
        total += row.share;
    return total;
}
static_assert(total_shares() == limits::share_base, "the entrances' shares add up to the whole");

std::size_t process_limit()
{
    rlimit limit{};
    // A failed call, no limit and a huge limit all give the same ceiling, so the arithmetic works
    // on a bounded number.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > limits::unlimited_descriptors)
        return limits::unlimited_descriptors;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t connection_cap(entrance_t entrance, std::size_t descriptor_limit)
{
    const std::size_t reserve =
        std::max(descriptor_limit / limits::descriptor_reserve_divisor, limits::min_descriptor_reserve);
    // The type is unsigned, so a limit below the reserve must become zero here rather than wrap;
    // the entrance then gets the minimum cap.
    const std::size_t usable = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
    for (const auto& row : entrances) {
        // The division by 16 comes first and drops its remainder: 1,000 usable descriptors give 62
        // per share, so SMTP gets 62 * 3 / 2 = 93 and the milter 62 * 8 / 2 = 248, not 250.
        if (row.entrance == entrance)
            return std::max(usable / limits::share_base * row.share / row.descriptors, limits::min_connection_cap);
    }
    return limits::min_connection_cap;
}

std::size_t connection_cap(entrance_t entrance)
{
    return connection_cap(entrance, process_limit());
}

std::string connection_caps_text()
{
    // Read once, so that all figures in the line rest on the same limit.
    const std::size_t limit = process_limit();
    std::string text = "connections per entrance:";
    const char* separator = " ";
    for (const auto& row : entrances) {
        text += std::exchange(separator, ", ") + std::string(row.name) + " " +
                std::to_string(connection_cap(row.entrance, limit));
    }
    return text;
}

}  // namespace ks::service
