// Limits of the sandbox client's connections, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace zx::tavrix::limits {

// Longest a handed-back connection stays parked for the next request. Common
// servers close idle keep-alive connections after 5 to 15 s; one taken after
// that costs a failed request and a retry, and an upload cannot be retried.
inline constexpr std::chrono::seconds parked_connection_age{5};
// Connections parked at once; the oldest goes when one more comes back.
inline constexpr std::size_t parked_connections = 64;
// Longest a progress stream may stay silent. It then ends as if the service
// had closed it, so the watcher asks for the analysis and follows it again:
// a stream that never ends or a peer that vanished holds no connection for
// ever.
inline constexpr std::chrono::seconds progress_idle{120};

}  // namespace zx::tavrix::limits
