// Thrown from a service's apply when a changed setting takes effect only in a
// new process: the daemon exits with status 0 and quorad starts it again.
#pragma once

#include <stdexcept>

namespace ks::service::util {

class restart_required_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ks::service::util
