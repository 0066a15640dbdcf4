// Limits of the script runtime, in one place.
#pragma once

#include <cstddef>

namespace zx::lua::limits {

// All Lua memory of the daemon's one state. A script that allocates without
// end meets "not enough memory" in its own hook instead of the system's
// out-of-memory killer; real hooks stay far below (a 64 MiB message read
// whole a few times over).
inline constexpr std::size_t state_memory = std::size_t(2) << 30;

// Longest stretch a hook may run without yielding: beyond it the script is
// stopped with an error instead of holding the event loop for ever.
inline constexpr int run_seconds = 10;
// Instructions between two looks at the clock.
inline constexpr int run_check_interval = 10000;

}  // namespace zx::lua::limits
