// The message layer of the statistics link: each event leaves as one
// Kestrad2CantoDMessage frame. The statistics daemon never answers, so any
// frame that arrives is a protocol error that ends the link.
#pragma once

#include "foundation/ipc_link.hpp"

#include <cstddef>
#include <exception>
#include <memory>

namespace ca {
class MailEvent;
}

namespace ks::cantod {

class ipc_t final : private ks::util::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The link has ended (read or write failure, a frame received) and
        // is closed. Called once; the delegate may destroy the ipc_t inside.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    // Reading starts at once, only to notice frames and the end of the link.
    ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    ~ipc_t();

    // Queues one frame with a copy of the event. An event that lacks a
    // required field, or whose frame would exceed the link's limit, throws
    // std::invalid_argument or std::length_error and nothing is sent.
    void send_event(const ca::MailEvent& event);

private:
    void on_message(const char* data, std::size_t size) override;
    void on_error(std::exception_ptr error) override;

    std::unique_ptr<ks::util::ipc_link_t> link_;  // null after a link error
    delegate_t* delegate_;
};

}  // namespace ks::cantod
