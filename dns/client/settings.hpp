// The settings of the DNS transport, copied into the query manager and into
// every socket it creates.
#pragma once

#include <cstdint>

#include "dns/limits.hpp"

namespace zx::dns::client {

struct settings_t {
    std::uint32_t attempts = 3;         // re-sends after the first UDP send
    std::int64_t udp_timeout = 10;      // seconds per UDP attempt
    std::int64_t tcp_timeout = 30;      // seconds for a length prefix, again for the body
    std::int64_t connect_timeout = 30;  // seconds
    std::int64_t idle_timeout = 60;     // seconds before an idle TCP connection closes
    std::uint32_t udp_sockets_per_family = 20;
    std::uint32_t tcp_connections_per_family = 10;
    std::uint32_t max_referrals = 64;
    std::uint32_t max_cname_restarts = 1;
    std::uint32_t max_dname_restarts = 10;
    bool ipv4 = true;
    bool ipv6 = false;
    bool tcp_on_truncation = true;
};

using limits::udp_queries_per_socket;
using limits::udp_receive_size;

}  // namespace zx::dns::client
