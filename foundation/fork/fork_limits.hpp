// Limits of the child processes the scripts start, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace ks::fork::limits {

// Output collected from one child, its standard output and error together:
// the largest message the daemon takes. Past it the child is killed and the
// call fails; a child that writes without end must not grow the daemon.
inline constexpr std::size_t child_output = std::size_t(64) << 20;

// Longest a child may run before it is killed and the call fails: whoever
// waits for it (a hook, and the message behind it) must not wait for ever.
inline constexpr std::chrono::seconds child_run_time{300};

}  // namespace ks::fork::limits
