// Limits of the local key-value store.
#pragma once

#include <cstddef>

namespace ks::store::limits {

// Bytes of tables, keys and values that operations posted to the store's
// worker may hold while they wait for it. Writes return at once, so without
// this a hook writing one long value again and again grows the queue faster
// than the database takes it; past it an operation is refused.
inline constexpr std::size_t pending_bytes = std::size_t(64) << 20;

}  // namespace ks::store::limits
