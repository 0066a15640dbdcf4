// Limits and defaults of the socket layer and the framed IPC links, kept in
// one place so that the links, the acceptors and their tests agree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ks::util::limits {

// Largest payload a framed link accepts (64 MiB); a length of 0 is refused
// too. Frames carry whole protobuf messages, including message files passed
// by value, so the bound is generous but keeps a broken peer from making us
// allocate gigabytes.
inline constexpr std::uint32_t max_frame_size = 67108864;

// Bytes the daemon holds for the clients of its entrances together (256
// MiB): requests and frames being read and answers not yet sent, over every
// spamd, rspamd and native check connection. One pool for all of them: the
// memory is one resource whichever road its bytes came by.
inline constexpr std::size_t max_held_request_bytes = 268435456;

// Size of the 4-byte length that precedes every frame.
inline constexpr std::size_t frame_header_size = 4;

// First size of a link's read buffer; it grows to the frame under way.
inline constexpr std::size_t initial_read_buffer = 4096;

// Largest read buffer a link keeps between frames; a larger one, grown for
// one large frame, is freed once that frame is handed out.
inline constexpr std::size_t kept_read_buffer = 1048576;

// Chunks offered to one gathered write of a framed link. The plain sockets
// take at most 64 buffers into one send, so offering more only costs time
// building a list whose tail is never written.
inline constexpr std::size_t max_gather = 64;

// Pause of a listener after a failed accept (descriptors or memory used up,
// most often) before it tries again: the connection waits in the backlog
// meanwhile, so a short pause costs the client little and keeps a full
// descriptor table from being retried in a busy loop.
inline constexpr std::chrono::milliseconds accept_retry_pause{100};

// At most one "Cannot accept" line per listener in this time: at the
// descriptor limit every closed connection lets one accept through, so
// failures and successes alternate many times a second. The failures met
// since the last line are counted in the next one.
inline constexpr std::chrono::milliseconds accept_failure_report_interval{10000};

// Backlog of every listening socket.
inline constexpr int listen_backlog = 128;

// Mode of the socket file of a UNIX-domain listener: the daemon's user and
// group only (the privilege service hands the file to both); an MTA's user
// joins that group to connect, other local users cannot.
inline constexpr unsigned unix_listener_mode = 0660;

// Time an outbound connect may take before it fails with "timed out". Sibling
// daemons answer at once on a local socket; a full backlog must not hang the
// caller for ever. For SMTP next hops this is the usual 30 s connect limit.
inline constexpr std::chrono::milliseconds connect_time_limit{30000};

}  // namespace ks::util::limits
