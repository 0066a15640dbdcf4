// Serials of the requests a sibling client has pending: 32-bit numbers that
// its daemon echoes in the answers, so no two pending requests share one.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace ks::util {

// The smallest number at or above counter that is not a key of jobs; counter
// moves to it. Throws std::runtime_error "Job serial number overflow" when
// jobs holds 4294967295 entries.
template <typename Map>
std::uint32_t next_free_serial(const Map& jobs, std::uint32_t& counter)
{
    if (jobs.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Job serial number overflow");
    std::uint32_t n = counter;
    while (jobs.count(n))
        ++n;
    counter = n;
    return n;
}

}  // namespace ks::util
