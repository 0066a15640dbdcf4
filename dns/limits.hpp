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
// A UDP socket is replaced by one on a fresh random port after this many
// queries, so the source port keeps changing (RFC 5452 section 10).
inline constexpr std::uint32_t udp_queries_per_socket = 4096;
// Tries at binding a random source port before leaving the choice to the system.
inline constexpr unsigned random_port_tries = 8;
// The receive buffer of a UDP socket: the largest answer taken over UDP.
inline constexpr std::size_t udp_receive_size = 16384;
// Time allowed for the TCP handshake with one address of a host name.
inline constexpr std::chrono::seconds host_connect_timeout{30};

}  // namespace zx::dns::limits
