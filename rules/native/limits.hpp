// Limits of the native check entrance, declared once: the frame bound of the
// protocol, the size of the pieces a large answer is cut into, and what one
// connection may make the daemon hold.
#pragma once

#include "foundation/io_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ks::legacy::client::limits {

// Largest frame payload taken or sent (64 MiB).
inline constexpr std::uint32_t max_message_size = ks::util::limits::max_frame_size;

// Message data per READY_CHUNK; the final READY carries less.
inline constexpr std::size_t chunk_size = 262144;

// Message bytes one check may collect over all its CHECK pieces: a message
// as large as one frame can carry, so a 50 MB message still passes.
inline constexpr std::size_t max_check_data = 67108864;

// Message bytes one connection may hold at once, collected checks and
// answers not yet sent together; a client that sends without reading its
// answers stops here instead of filling memory.
inline constexpr std::size_t max_session_data = 268435456;

// Answer bytes waiting unsent on one connection above which it reads no
// further request until the client has read them. Answers below chunk_size
// go to the link whole; a client that sends checks and never reads makes
// the daemon wait here instead of queueing every answer. They count toward
// max_session_data too.
inline constexpr std::size_t max_queued_answers = 16777216;

// Checks (collecting, running or being sent) open on one connection.
inline constexpr std::size_t max_open_checks = 1024;

// Time one frame may take from its first byte to its last, as on the milter
// link: a client that sends half a frame and goes silent gives its buffer
// back then.
inline constexpr std::chrono::milliseconds frame_time_limit{360000};

// Time a frame may wait for its share of the bytes every entrance holds
// together (ks::util::limits::max_held_request_bytes) once its length is
// read; the same as a spamd or rspamd request's time limit. Past it the
// connection is closed: the frame's serial is unread, so no ALARM can name
// it, and the client sends its check again on a new connection.
inline constexpr std::chrono::milliseconds share_wait_limit{120000};

// Time a frame may hold its share once it took it, the same again: a client
// that sends a frame's length and goes silent keeps no part of the total
// that spamd and rspamd requests wait for past it.
inline constexpr std::chrono::milliseconds share_hold_limit{120000};

// Time a connection may stay silent between frames (before the first one
// too). One connection carries many checks and its client may keep it open
// between them, so this is long; at the entrance's connection cap the
// connection idle longest is closed first instead.
inline constexpr std::chrono::milliseconds idle_time_limit{7200000};

}  // namespace ks::legacy::client::limits

namespace ks::legacy::client {

// What one connection may make the daemon hold; the defaults above.
struct session_limits_t {
    std::size_t max_check_data = limits::max_check_data;
    std::size_t max_session_data = limits::max_session_data;
    std::size_t max_open_checks = limits::max_open_checks;
};

}  // namespace ks::legacy::client
