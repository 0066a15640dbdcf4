// The framed link of every protobuf connection of the daemon (quorad and the
// sibling daemons) and of the milter server: whole payloads, each sent as a
// 4-byte length followed by the bytes, over one stream_socket_t.
#pragma once

#include "foundation/callback_wrapper.hpp"
#include "foundation/frame_reader.hpp"
#include "foundation/held_bytes.hpp"
#include "foundation/stream_socket.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>

namespace ks::util {

// Byte order of the frame length.
enum class endianness_t : int {
    host = 0,  // quorad and sibling-daemon links
    big = 1,   // milter, network byte order
};

// What a link takes from its peer. The sibling links trust their daemons and
// keep the defaults; the milter link faces whatever connects to it.
struct ipc_link_limits_t {
    std::uint32_t max_frame_size = limits::max_frame_size;
    // Zero: no limit. frame_time_limit runs from the start of the link until
    // the first frame and from the first byte of every later frame until its
    // last; idle_time_limit runs between frames. Either ends the link with
    // "read failed" (timed out).
    std::chrono::milliseconds frame_time_limit{0};
    std::chrono::milliseconds idle_time_limit{0};
    // The wait for the first frame counts as idle, not as a frame begun: a
    // client that opens its connection ahead of its first request.
    bool idle_before_first_frame = false;
    // Zero: no bound. While more bytes than this wait unsent (answers the
    // peer has not read), the link takes no further frame; it reads on once
    // the queue is back at or below it. A peer that never reads makes the
    // link wait, not grow. The time limits do not run meanwhile. A frame
    // that holds a share of held_bytes is read to its end first.
    std::size_t max_queued_bytes = 0;
    // Null: frames are read without asking. Otherwise a frame not whole in
    // the buffer once its length is read first takes its share (header and
    // payload) of this pool, and the link reads nothing while it waits (the
    // rest stays in the kernel's buffers); an admitted frame is read to its
    // end and its share goes back once it is handed out. The frame time
    // limit starts again when the share is taken.
    held_bytes_t* held_bytes = nullptr;
    // Zero: no limit. How long a frame may wait for its share; past it the
    // link ends with "read failed" (timed out).
    std::chrono::milliseconds share_wait_limit{0};
    // Zero: the frame limit alone. How long a frame may hold its share, from
    // when it took it (at most the frame limit): a silent peer must not keep
    // a share of the total that others wait for. Past it the link ends with
    // "read failed" (timed out).
    std::chrono::milliseconds share_hold_limit{0};
};

template <endianness_t E>
class basic_ipc_link_t : public callback_wrapper_t {
public:
    class delegate_t {
    public:
        // One whole payload; the bytes stay valid until the call returns.
        // The delegate may destroy the link inside the call.
        virtual void on_message(const char* data, std::size_t size) = 0;
        // The link has failed and shut itself down: "read failed" or "write
        // failed" (boost::system::system_error, end of stream included) or
        // "invalid message size received" (std::runtime_error). Called once.
        virtual void on_error(std::exception_ptr error) = 0;
        // Everything queued has been written. The native check session paces
        // its large answers on it; the delegate may destroy the link inside.
        virtual void on_sent() {}

    protected:
        ~delegate_t() = default;
    };

    // Starts reading at once; the first on_message comes from the event loop.
    basic_ipc_link_t(delegate_t* delegate, std::unique_ptr<stream_socket_t> socket,
                     const ipc_link_limits_t& peer_limits = {});
    basic_ipc_link_t(const basic_ipc_link_t&) = delete;
    basic_ipc_link_t& operator=(const basic_ipc_link_t&) = delete;
    // Closes the socket; frames not yet written are dropped; no delegate call.
    ~basic_ipc_link_t();

    // Queues one frame and writes it from the caller's array, without a
    // copy; frames queued while a write is under way leave together in the
    // next one. A size of 0 or above limits::max_frame_size throws
    // std::length_error (the peer would drop the link for it). On a failed
    // link the payload is dropped.
    void send(std::unique_ptr<char[]> payload, std::size_t size);

    // Bytes queued and not yet written, frame headers included.
    std::size_t queued_bytes() const noexcept { return queued_; }
    // Size of the read buffer (it grows with the frame under way).
    std::size_t read_buffer_bytes() const noexcept { return reader_.capacity(); }
    // No frame is partly read and nothing waits to be written.
    bool idle() const noexcept { return !reader_.partial() && queued_ == 0; }

private:
    // One piece of output: a payload, owned, or a frame header, held inline
    // so that a frame costs no allocation beyond its payload.
    struct chunk_t {
        std::unique_ptr<char[]> data;  // null for a header
        std::size_t size;
        std::size_t offset;
        char header[limits::frame_header_size];
        const char* bytes() const noexcept { return data ? data.get() : header; }
    };

    void read_next();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void write_next();
    void on_write(const boost::system::error_code& ec, std::size_t n);
    void fail(std::exception_ptr error);
    void arm_read_timer();
    bool over_queue_bound() const noexcept;
    // The frame under way holds its share, or needs none; false: it waits.
    bool admitted();

    enum class waiting_t { nothing, frame, idle, share, holding };

    ipc_link_limits_t limits_;
    waiting_t waiting_ = waiting_t::nothing;  // what the read timer is armed for
    bool had_frame_ = false;
    bool read_paused_ = false;  // over max_queued_bytes, no read under way
    std::size_t queued_ = 0;
    boost::asio::steady_timer read_timer_;
    delegate_t* delegate_;
    std::unique_ptr<stream_socket_t> socket_;  // null once failed
    std::list<chunk_t> in_flight_;             // handed to the write under way
    std::list<chunk_t> pending_;               // queued since
    frame_reader_t reader_;
    held_bytes_t::share_t share_;    // of the frame under way
    bool frame_handed_out_ = false;  // its share goes back in the next step
};

extern template class basic_ipc_link_t<endianness_t::host>;
extern template class basic_ipc_link_t<endianness_t::big>;

using ipc_link_t = basic_ipc_link_t<endianness_t::host>;

}  // namespace ks::util
