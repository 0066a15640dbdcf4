// First service of the inventory: joins the process-wide log function to the
// log layer and applies the log level and destination of each configuration,
// so that every later service of a pass already logs with the new settings.
#pragma once

#include "daemon/service.hpp"

namespace zx {
class KestradConfig;
}

namespace ks::service {

class logger_t : public ks::util::service_t {
public:
    // Installs the forwarding of zx::util::log into the log layer; until the
    // first apply installs a sink the layer buffers the lines.
    explicit logger_t(const zx::KestradConfig& config);
    void apply() override;

private:
    const zx::KestradConfig& config_;
};

}  // namespace ks::service
