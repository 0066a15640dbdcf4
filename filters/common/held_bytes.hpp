// How the spamd and rspamd sessions take their request's share of the
// bytes every entrance holds together (foundation/held_bytes.hpp).
#pragma once

#include "foundation/held_bytes.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace ks::filters {

class request_channel_t;

// The pool every entrance shares, named here for these sessions.
using held_bytes_t = ks::util::held_bytes_t;
namespace limits {
using ks::util::limits::max_held_request_bytes;
}  // namespace limits

// How a text-protocol session (spamd, rspamd legacy) takes its request's
// share of the process's total: once, when the header section is complete
// and the body's bound is known; a request that came whole in its first
// read holds its bytes already and is taken at once.
class request_admission_t {
public:
    // Whether the session reads on now. False: it waits unread, and
    // `admitted` runs once the share is taken (from another session's give
    // back: it should only start the next read).
    bool read_on(bool headers_complete, std::size_t cost, std::function<void()> admitted);
    // The same for a session on `channel`: calls read (wrapped by the
    // session) now, or once the share is taken, with the request's time
    // limit started again; logs the wait. A request that waits past what is
    // left of its time limit gets expired (wrapped by the session) instead.
    void read_on(bool headers_complete, std::size_t cost, request_channel_t& channel, std::function<void()> read,
                 std::function<void()> expired, const std::function<void(int, const std::string&)>& log);
    // The request is complete; takes its share if it has none yet.
    void complete(std::size_t cost) noexcept;
    // Gives the share back for the next request on a kept connection.
    void reset() noexcept;
    // The log line of a request that waits for its share.
    static std::string waiting_line(std::size_t cost);

    std::size_t bytes() const noexcept { return share_.bytes(); }

private:
    held_bytes_t::share_t share_;
    bool asked_ = false;
};

}  // namespace ks::filters
