// Limits of the script runtime, in one place.
#pragma once

#include <cstddef>

namespace zx::lua::limits {

// All Lua memory of the daemon's one state. A script that allocates without
// end meets "not enough memory" in its own hook instead of the system's
// out-of-memory killer; real hooks stay far below (a 64 MiB message read
// whole a few times over).
inline constexpr std::size_t state_memory = std::size_t(2) << 30;

}  // namespace zx::lua::limits
