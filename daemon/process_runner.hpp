// Owns the process's one child-process runner and lends it to the Lua runtime;
// it takes no configuration.
#pragma once

#include "daemon/service.hpp"
#include "foundation/fork/process_runner.hpp"

namespace ks::service {

class process_runner_t : public ks::util::service_t {
public:
    process_runner_t(boost::asio::io_context& io, ks::fork::cemetery_t& cemetery) : runner_(io, cemetery) {}

    ks::fork::process_runner_t& runner() { return runner_; }

private:
    ks::fork::process_runner_t runner_;
};

}  // namespace ks::service
