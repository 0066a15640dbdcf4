// Each entrance's cap under a descriptor limit: its share of what the
// reserve leaves, divided by the descriptors one connection holds, never
// below the floor; together with what the message road holds outside the
// entrances they never pass the limit.
#include "daemon/connection_caps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

namespace {

using ks::service::connection_cap;
using ks::service::entrance_t;

constexpr std::array<entrance_t, 7> all = {entrance_t::smtp,        entrance_t::bcc,           entrance_t::milter,
                                           entrance_t::spamd,       entrance_t::rspamd_http,   entrance_t::rspamd_legacy,
                                           entrance_t::native};
// Descriptors one connection holds at most: the socket, and a spool or
// message file for SMTP, BCC, milter (inside a message), spamd and rspamd.
constexpr std::array<std::size_t, 7> descriptors = {2, 2, 2, 2, 2, 2, 1};

TEST(ConnectionCaps, SharesOfTheLimit)
{
    struct row_t {
        const char* name;
        std::size_t limit;
        std::array<std::size_t, 7> want;  // in the order of `all`
    };
    const row_t rows[] = {
        {"a service manager's default: the road's reserve", 1024, {39, 13, 104, 13, 13, 13, 26}},
        {"the road's reserve above a quarter", 2048, {135, 45, 360, 45, 45, 45, 90}},
        {"a quarter above the road's reserve", 4096, {288, 96, 768, 96, 96, 96, 192}},
        {"a raised limit", 65536, {4608, 1536, 12288, 1536, 1536, 1536, 3072}},
        {"below the reserve: the floor", 512, {4, 4, 4, 4, 4, 4, 4}},
    };
    for (const auto& row : rows) {
        std::size_t used = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::size_t cap = connection_cap(all[i], row.limit);
            EXPECT_EQ(cap, row.want[i]) << row.name << ", entrance " << i;
            used += cap * descriptors[i];
        }
        if (row.limit >= 1024) {
            // What the message road holds outside the entrances, each part at
            // its own bound, still fits beside every entrance at its cap.
            const std::size_t road = 2 * ks::smtp::client::max_queued_deliveries +
                                     ks::smtp::client::max_connections + zx::tavrix::client_t::max_connections +
                                     ks::service::limits::fixed_descriptors;
            EXPECT_LE(used + road, row.limit) << row.name << ": the reserve stays free";
            EXPECT_LE(used + row.limit / 4, row.limit) << row.name << ": a quarter stays free";
            EXPECT_GE(connection_cap(entrance_t::milter, row.limit), 100u) << "an MTA's processes";
        }
    }
}

}  // namespace
