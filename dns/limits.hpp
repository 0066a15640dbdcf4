// The resolver's own bounds, which the configuration does not set: each one
// keeps a hostile or broken name server from costing more than it should.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zx::dns::limits {

// Longest CNAME chain followed inside one answer.
inline constexpr unsigned max_cname_chain = 8;
// Look-ups of name-server names nest (the name of a referred server may be
// referred again); deeper nesting ends the referral.
inline constexpr unsigned max_ns_lookup_depth = 2;
// A UDP socket is replaced by one on a fresh port after this many queries,
// so the source port keeps changing (RFC 5452 section 10). The kernel picks
// each port at random within its ephemeral range, away from the ports that
// local services listen on.
inline constexpr std::uint32_t udp_queries_per_socket = 4096;
// The receive buffer of a UDP socket: the largest answer taken over UDP.
inline constexpr std::size_t udp_receive_size = 16384;
// The resolver file's options are bounded as the C library bounds them: a
// time-out of 0 would fail every look-up at once, and a large time-out or
// attempt count would hold a look-up (and a check waiting on it) for as long.
inline constexpr std::uint32_t min_timeout_seconds = 1;
inline constexpr std::uint32_t max_timeout_seconds = 30;
inline constexpr std::uint32_t max_attempts = 5;
// Time allowed for the TCP handshake with one address of a host name.
inline constexpr std::chrono::seconds host_connect_timeout{30};

}  // namespace zx::dns::limits
