// What the send step hands the next hop: one message ready to relay. Copying
// it copies four pointers, never message bytes.
#pragma once

#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"

#include <memory>
#include <string>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::smtp {

struct session_context_t {
    std::shared_ptr<const std::string> id;
    // Empty for a message resumed from an accepted queue entry.
    std::shared_ptr<const connect_t> connect;
    std::shared_ptr<const envelope_t> envelope;
    std::shared_ptr<ks::memory::const_buffer_t> message;
};

}  // namespace ks::smtp
