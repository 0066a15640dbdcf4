// What the policy decided about one message. The check step makes one, the
// entry, save and apply steps act on it, and it is never changed once made.
#pragma once

#include "smtp/envelope.hpp"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::smtp::proc {

// Relay the message, with whatever the policy replaced; empty members keep
// what was received.
struct accept_t {
    std::shared_ptr<const mail_t> sender;
    std::shared_ptr<const std::vector<rcpt_t>> recipients;
    std::shared_ptr<ks::memory::const_buffer_t> message;
    // Left by the script's modification functions; the pipeline only carries it.
    std::optional<std::int32_t> applied_action;
};

struct discard_t {};

// Keep the message and check it again later.
struct tempfail_t {
    // The check failed in a way the same message is likely to repeat (its
    // hook ran out of time or memory, hit a bound of the hook model or
    // failed in its own code): each retry waits longer than the one before.
    bool back_off = false;
    // The hook ran out of memory.
    bool for_memory = false;
    // Why, for the deferral line ("its hook ran out of time").
    std::string cause;
};

// The alternatives keep this order: index 0 accept, 1 discard, 2 tempfail.
using verdict_t = std::variant<accept_t, discard_t, tempfail_t>;

inline bool is_accept(const verdict_t& v) noexcept
{
    return v.index() == 0;
}
inline bool is_discard(const verdict_t& v) noexcept
{
    return v.index() == 1;
}
inline bool is_tempfail(const verdict_t& v) noexcept
{
    return v.index() == 2;
}

// "ACCEPT", "DISCARD" or "TEMPFAIL".
const char* verdict_name(const verdict_t& v) noexcept;

// Writes the name only: no separator, no newline.
std::ostream& operator<<(std::ostream& out, const verdict_t& v);

}  // namespace ks::smtp::proc
