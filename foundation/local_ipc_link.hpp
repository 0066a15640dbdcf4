// The framed link to the mail queue service: frames as on the other IPC links
// (host byte order), and one open descriptor may travel with a frame, so a
// stored message is handed over as a file instead of as bytes.
#pragma once

#include "foundation/zx/callback_wrapper.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>

namespace ks::util {

class local_ipc_link_t : public zx::util::callback_wrapper_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    class delegate_t {
    public:
        // Everything queued has been sent.
        virtual void on_sent() = 0;
        // One payload, valid until the call returns, and the descriptor that
        // came with it, if any. Move the descriptor out to keep it; what is
        // left in the optional is closed when the call returns. The delegate
        // may destroy the link inside the call.
        virtual void on_message(const char* data, std::size_t size, boost::optional<zx::util::scoped_fd_t>& fd) = 0;
        // The link has failed and shut itself down: "read failed" (end of
        // stream, or EMSGSIZE for a descriptor where none may come), "wait
        // failed" (waiting to write), "sendmsg" (with its errno), or "invalid
        // message size received". Called once.
        virtual void on_error(std::exception_ptr error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Starts reading at once; the first on_message comes from the event loop.
    local_ipc_link_t(socket_t&& socket, delegate_t* delegate);
    local_ipc_link_t(const local_ipc_link_t&) = delete;
    local_ipc_link_t& operator=(const local_ipc_link_t&) = delete;
    // Closes the socket and every descriptor it holds; no delegate call.
    ~local_ipc_link_t();

    // Queues one frame; the descriptor, if given, travels with its first
    // payload bytes and is kept open until sent. Sizes outside 1 to
    // limits::max_frame_size throw std::length_error; on a failed link the
    // frame is dropped.
    void send(std::unique_ptr<char[]> payload, std::size_t size,
              std::shared_ptr<const zx::util::scoped_fd_t> fd = nullptr);

private:
    struct entry_t {
        std::unique_ptr<char[]> data;
        std::size_t size;
        std::shared_ptr<const zx::util::scoped_fd_t> fd;
    };
    enum class phase_t { header, payload };
    static constexpr std::size_t max_gather = 64;  // pieces per sendmsg

    void read_next();
    void on_readable(const boost::system::error_code& ec);
    boost::system::error_code receive_some();
    void deliver();
    void write_next();
    void on_writable(const boost::system::error_code& ec);
    void fail(std::exception_ptr error);

    socket_t socket_;
    delegate_t* delegate_;
    std::list<entry_t> queue_;
    std::size_t sent_ = 0;  // bytes of the front entry already sent
    std::unique_ptr<char[]> buffer_;
    int received_fd_ = -1;  // descriptor that came with the payload under way
    std::size_t capacity_;
    phase_t phase_ = phase_t::header;
    std::size_t wanted_ = 0;
    std::size_t got_ = 0;
};

}  // namespace ks::util
