// Limits of the message pipeline, declared once.
#pragma once

#include <chrono>

namespace ks::smtp::proc {

// The longest a policy driver may take to answer for one message. Every
// sibling request of a driver has its own time limit, so this only catches a
// driver that lost track of its message; a sandbox analysis may legitimately
// take many minutes. Past it the check fails as if the driver had, and the
// entry is deferred (or gets the entrance's time-out verdict when overdue).
inline constexpr std::chrono::milliseconds check_time_limit = std::chrono::hours(1);

// After a permanent (5xx) refusal by the next hop an entry stays queued, where
// an administrator finds it, but each retry waits twice as long as the one
// before (from the retry interval) up to this: resending a large body every
// interval to a next hop that will refuse it again costs without end. A
// check whose hook ran out of time backs off the same way: the hook held the
// event loop for its whole run limit, and a poison message would otherwise
// do it again at every interval.
inline constexpr std::chrono::milliseconds refused_retry_limit = std::chrono::hours(1);

// The wait before a deferred entry is tried again when `smtp_retry_interval`
// is 0 or absent: taken as no wait, an entry for a next hop that is down was
// sent again at once, thousands of times a second.
inline constexpr std::chrono::milliseconds default_retry_interval = std::chrono::minutes(5);
// No retry comes sooner than this, whatever the interval configured. Due
// times are whole seconds, so a shorter interval would make an entry due in
// the second it was deferred.
inline constexpr std::chrono::milliseconds min_retry_interval = std::chrono::seconds(1);

}  // namespace ks::smtp::proc
