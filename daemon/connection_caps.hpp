// Connections each entrance may hold open: a share of the process's
// descriptor limit, after a reserve for spool files, next-hop and sibling
// connections and DNS, so that the clients of one entrance cannot take the
// descriptors every other entrance and the message road need.
#pragma once

#include "sandbox/tavrix/client.hpp"
#include "smtp/client/client_limits.hpp"

#include <cstddef>
#include <string>

namespace ks::service {

enum class entrance_t { smtp, bcc, milter, spamd, rspamd_http, rspamd_legacy, native };

namespace limits {

// Descriptors the message road holds outside the entrances at most, each
// bounded on its own: a message file for every delivery the SMTP and BCC
// entrances have handed to the sender (max_queued_deliveries each, fresh
// mail and due entries together), a socket for every next-hop connection
// (max_connections, shared), and the sandbox service's connections. A next
// hop that takes TCP and never greets holds all of them for its 5-minute
// greeting limit while every entrance is at its cap.
inline constexpr std::size_t outbound_descriptors = 2 * ks::smtp::client::max_queued_deliveries +
                                                    ks::smtp::client::max_connections +
                                                    zx::tavrix::client_t::max_connections;
// Listeners, the log, DNS sockets, sibling and queue links, hook files.
inline constexpr std::size_t fixed_descriptors = 64;

// Descriptors kept out of every entrance's share: a quarter of the limit,
// and never less than the road holds outside the entrances.
inline constexpr std::size_t descriptor_reserve_divisor = 4;
inline constexpr std::size_t min_descriptor_reserve = fixed_descriptors + outbound_descriptors;

// Sixteenths of what the reserve leaves, per entrance; together 16. The cap
// is the share divided by the descriptors a connection holds. The milter's
// cap stays above the 100 processes an MTA runs by default at a limit of
// 1,024 (104), each holding one milter connection; every other entrance
// keeps at least min_connection_cap there.
inline constexpr std::size_t share_base = 16;
inline constexpr std::size_t smtp_share = 3;
inline constexpr std::size_t bcc_share = 1;
inline constexpr std::size_t milter_share = 8;
inline constexpr std::size_t spamd_share = 1;
inline constexpr std::size_t rspamd_http_share = 1;
inline constexpr std::size_t rspamd_legacy_share = 1;
inline constexpr std::size_t native_share = 1;

// Descriptors one connection holds: SMTP and BCC sessions a spool file
// while a message comes in, milter sessions their message file from the
// end of the header on, spamd and rspamd sessions their body file.
inline constexpr std::size_t smtp_descriptors = 2;
inline constexpr std::size_t bcc_descriptors = 2;
inline constexpr std::size_t milter_descriptors = 2;
inline constexpr std::size_t spamd_descriptors = 2;
inline constexpr std::size_t rspamd_descriptors = 2;
inline constexpr std::size_t native_descriptors = 1;

// No entrance gets fewer, however low the limit.
inline constexpr std::size_t min_connection_cap = 4;

// Taken as the limit when the process has none.
inline constexpr std::size_t unlimited_descriptors = 1048576;

}  // namespace limits

// The cap of one entrance under a descriptor limit.
std::size_t connection_cap(entrance_t entrance, std::size_t descriptor_limit);
// The same under the process's soft RLIMIT_NOFILE now.
std::size_t connection_cap(entrance_t entrance);

// "connections per entrance: SMTP 39, BCC 13, ...", for the start line.
std::string connection_caps_text();

}  // namespace ks::service
