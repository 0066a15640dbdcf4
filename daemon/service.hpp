// What the daemon's services share beyond the interface of foundation/service.hpp.
#pragma once

#include "foundation/service.hpp"

#include <stdexcept>

namespace ks::service::util {

// Thrown from apply when a changed setting takes effect only in a new
// process: the daemon exits with status 0 and quorad starts it again.
class restart_required_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace ks::service::util
