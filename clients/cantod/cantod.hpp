// The statistics daemon's client. The entrances hand it one event per
// message; it keeps one link, made on demand through its provider and closed
// after a quiet spell, and queues what arrives while the link is being made.
// Nothing is ever reported back: a statistics daemon that is absent or drops
// the link costs events, never a message.
#pragma once

#include "clients/cantod/ipc.hpp"
#include "foundation/guarded_timer.hpp"

#include "foundation/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>

namespace ca {
class MailEvent;
}
namespace ks::util {
class stream_socket_t;
}

namespace ks::cantod {

// The link closes this long after the last event sent on it.
inline constexpr std::chrono::seconds idle_timeout{180};
// Events kept while a link request is in flight; beyond it the oldest go.
// The request itself is bounded in time by the provider, so this only
// matters when messages arrive faster than a sibling times out.
inline constexpr std::size_t max_waiting_events = 10000;

class cantod_t final : private ipc_t::delegate_t, public ks::util::callback_wrapper_t {
public:
    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        // Calls the function once, on the event loop, with an error or with
        // a connected socket.
        virtual void get_cantod_link(
            std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) = 0;
    };

    cantod_t(boost::asio::io_context& io, link_provider_t* provider);
    cantod_t(const cantod_t&) = delete;
    cantod_t& operator=(const cantod_t&) = delete;
    // Queued events are dropped unsent; a link request in flight completes into nothing.
    ~cantod_t() override;

    // Whether the callers should build events. send_event does not look at it.
    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool is_enabled() const { return enabled_; }

    // Sends a copy of the event, or queues it and asks for a link.
    void send_event(const ca::MailEvent& event);

    bool linked() const { return ipc_ != nullptr; }
    std::size_t waiting() const { return waiting_.size(); }
    // For tests; the daemon keeps the default.
    void set_idle_timeout(std::chrono::steady_clock::duration timeout) { idle_timeout_ = timeout; }

private:
    void obtain_ipc();
    void on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket);
    void send_on_link(const ca::MailEvent& event);
    void drop_link(std::exception_ptr error);
    void on_error(std::exception_ptr error) override;
    void start_idle_timer();
    void on_idle_timer(const boost::system::error_code& ec);

    ks::util::guarded_timer_t idle_timer_;
    link_provider_t* provider_;
    std::unique_ptr<ipc_t> ipc_;
    std::list<ca::MailEvent> waiting_;
    bool enabled_ = false;
    bool connecting_ = false;
    bool overflow_logged_ = false;  // once per link request
    std::chrono::steady_clock::duration idle_timeout_ = idle_timeout;
};

}  // namespace ks::cantod
