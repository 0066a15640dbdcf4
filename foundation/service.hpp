// The service interface: every long-lived component of the daemon is a
// service that the application applies each configuration to, in inventory
// order, and destroys in reverse order.
#pragma once

namespace ks::util {

class service_t {
public:
    virtual ~service_t() = default;
    // Brings the service in line with the configuration the application has
    // just stored in the object the service was built with. Throws to fail
    // the configuration pass.
    virtual void apply() {}
};

}  // namespace ks::util
