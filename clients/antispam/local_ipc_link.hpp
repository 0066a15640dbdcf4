// The anti-spam engine's link: frames as on the other sibling links, and a
// message file's descriptor may ride with a frame so the engine reads the
// file instead of receiving its bytes. The engine sends no descriptors; one
// that arrives is closed at once.
#pragma once

#include "foundation/local_ipc_link.hpp"

#include <cstddef>
#include <exception>
#include <memory>

namespace ks::antispam {

class local_ipc_link_t final : private ks::util::local_ipc_link_t::delegate_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // One payload, valid during the call; the delegate may destroy the link inside.
        virtual void on_message(const char* data, std::size_t size) = 0;
        // The link failed ("read failed", "wait failed", "sendmsg", "invalid
        // message size received") and is closed; queued output is dropped. Once.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    local_ipc_link_t(delegate_t* delegate, socket_t&& socket)
        : delegate_(delegate), link_(std::move(socket), static_cast<ks::util::local_ipc_link_t::delegate_t*>(this))
    {}

    void send(std::unique_ptr<char[]> data, std::size_t size) { link_.send(std::move(data), size); }
    // The descriptor travels with the first payload bytes and is held until sent.
    void send(std::unique_ptr<char[]> data, std::size_t size, std::shared_ptr<const zx::util::scoped_fd_t> fd)
    {
        link_.send(std::move(data), size, std::move(fd));
    }

private:
    void on_sent() override {}
    void on_message(const char* data, std::size_t size, boost::optional<zx::util::scoped_fd_t>&) override
    {
        delegate_->on_message(data, size);
    }
    void on_error(std::exception_ptr error) override { delegate_->on_error(std::move(error)); }

    delegate_t* delegate_;
    ks::util::local_ipc_link_t link_;
};

}  // namespace ks::antispam
