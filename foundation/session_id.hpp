// Identifiers of client sessions: 20 characters, three dash-joined groups of
// six z-base-32 digits carrying the time in seconds and 57 random bits, so that
// they are unique without coordination. They prefix the session's log lines
// and follow its messages into the mail queue.
#pragma once

#include <cstdint>
#include <string>

namespace ks::util {

// The system clock in whole seconds since the epoch.
std::int64_t now_seconds();

std::string make_session_id();

// The identifier text for a time t and a 57-bit random value r.
std::string format_session_id(std::int64_t t, std::uint64_t r);

}  // namespace ks::util
