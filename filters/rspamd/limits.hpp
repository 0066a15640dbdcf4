// Limits of the two rspamd entrances: bounded requests and bounded waits, so
// that a peer that lies about lengths or stalls costs bounded memory and time.
#pragma once

#include "filters/common/held_bytes.hpp"

#include <chrono>
#include <cstddef>

namespace ks::rspamd::limits {

// Request line and header lines of the text protocol together. The HTTP
// protocol keeps its parser's 8 KiB header limit.
inline constexpr std::size_t max_header_bytes = 65536;

// Largest message, as received and as decompressed.
inline constexpr std::size_t max_message_size = 64 * 1024 * 1024;
// A request of the text protocol fits the entrances' total on its own.
static_assert(max_message_size + max_header_bytes <= ks::filters::limits::max_held_request_bytes);

// Scratch area of one decompression step.
inline constexpr std::size_t decompress_chunk = 131072;

// A request must have arrived within request_time (for HTTP counted from the
// end of the answer before, so a silent kept connection ends too); a read of
// the text protocol and every write may wait at most idle_time for progress.
inline constexpr std::chrono::milliseconds request_time{120000};
inline constexpr std::chrono::milliseconds idle_time{30000};

}  // namespace ks::rspamd::limits
