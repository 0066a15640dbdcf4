// Limits and time limits of the outbound SMTP client, declared once.
#pragma once

#include <chrono>
#include <cstddef>

namespace ks::smtp::client {

// RFC 5321 4.5.3.1.5 allows 512 octets for a reply line; EHLO replies with
// long AUTH or XFORWARD lists stay far below this. A longer line is a broken
// peer, not something to buffer without end.
inline constexpr std::size_t default_max_reply_line = 4096;

// Lines of one multi-line reply; an EHLO reply has a dozen.
inline constexpr std::size_t default_max_reply_lines = 256;

// Bytes read at a time, and message bytes rendered per body chunk. Each
// chunk costs one write and one completion on the event loop: 1 KiB chunks
// made a 1 MiB message cost 1,024 writes and kept the loop busy with them.
inline constexpr std::size_t read_buffer_size = 1024;
inline constexpr std::size_t body_chunk_size = 65536;
// A message already in memory goes out without copying, this much per step:
// one write call takes as much of it as the socket buffer holds. A step ends
// early after this many stuffed dots, which bounds its piece list.
inline constexpr std::size_t in_place_body_step = 1024 * 1024;
inline constexpr std::size_t in_place_max_dots = 1024;

// After a delivery the connection to a next hop is kept open this long for
// the next message to it, as MTAs keep theirs; at most this many wait.
inline constexpr std::chrono::milliseconds connection_idle_limit{2000};
inline constexpr std::size_t max_idle_connections = 100;

// Connections open or being opened to next hops, kept ones included. After
// an outage a backlog would otherwise open one per message at once, more
// than a next hop's listener serves (an MTA's reinjection listener runs 100
// processes by default), and the rest would wait ungreeted. Messages beyond
// it wait for a free connection in the order they came. Fewer cost relay
// rate: with 100 clients at once, 50 connections gave 0.69 of the rate of
// the unbounded sender.
inline constexpr std::size_t max_connections = 100;

// Queue entries an entrance has handed out to tasks that are still running.
// Each holds its message file open and, once checked, waits for one of the
// max_connections: after an outage a backlog handed out at once took a
// descriptor per due entry until the daemon could take no more mail. Past
// this the entrance's queues hand out nothing until a task ends; twice the
// connections keeps every connection busy with the next message in hand.
inline constexpr std::size_t max_queued_deliveries = 2 * max_connections;

// RFC 5321 4.5.3.2: how long the client waits for each reply and for each
// write to go through. A next hop that stops answering fails the delivery,
// which is then deferred and retried.
// The DATA reply (2 minutes in 4.5.3.2.4) waits under the command limit, as
// it travels in one pipelined group with MAIL and RCPT.
struct time_limits_t {
    std::chrono::milliseconds greeting{std::chrono::minutes(5)};   // 4.5.3.2.1
    std::chrono::milliseconds command{std::chrono::minutes(5)};    // 4.5.3.2.2, 4.5.3.2.3; also the TLS handshake
    std::chrono::milliseconds data_end{std::chrono::minutes(10)};  // 4.5.3.2.6: the reply to the final dot
    std::chrono::milliseconds write{std::chrono::minutes(3)};      // 4.5.3.2.5: each chunk of the body
};

}  // namespace ks::smtp::client
