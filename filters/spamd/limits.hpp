// Limits of the spamd entrance: what one request may hold and how long its
// peer may take, so that a client that lies or stalls costs bounded memory
// and time.
#pragma once

#include "filters/common/held_bytes.hpp"

#include <chrono>
#include <cstddef>

namespace ks::spamd::limits {

// Request line and header lines together; spamc sends well under 1 KiB.
inline constexpr std::size_t max_header_bytes = 65536;

// Largest message, as received and as inflated: a Content-length above it is
// refused at once, before anything is reserved.
inline constexpr std::size_t max_message_size = 64 * 1024 * 1024;
// A request and its answer fit the entrances' total on their own, so every
// admitted request can be read to its end.
static_assert(3 * max_message_size + max_header_bytes <= ks::filters::limits::max_held_request_bytes);

// Scratch area of one inflation step.
inline constexpr std::size_t inflate_chunk = 131072;

// The whole request must have arrived within request_time; a read waits at
// most idle_time for the next bytes, a write at most idle_time for progress.
// A client sending one byte a second is dropped at request_time.
inline constexpr std::chrono::milliseconds request_time{120000};
inline constexpr std::chrono::milliseconds idle_time{30000};

}  // namespace ks::spamd::limits
