/*
 * Turns a local stream socket into a two-way link of length-prefixed frames that can carry a
 * descriptor. Reading is a cycle: read_next waits for a header, on_readable fills first the header
 * and then the payload through receive_some, and deliver hands over the frame and starts the cycle
 * again. Sending queues a header and a payload entry per frame, which on_writable drains, going
 * back to write_next when the socket is full. Handlers go through wrap, so that
 * invalidate_callbacks can cut them off, and errors after construction end in fail, which shuts
 * the link down before telling the delegate.
 */
#include "foundation/local_ipc_link.hpp"

#include "foundation/frame_reader.hpp"
#include "foundation/io_limits.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ks::util {

namespace {

boost::system::error_code errno_code(int e)
{
    return boost::system::error_code(e, boost::system::system_category());
}

std::exception_ptr read_failed(const boost::system::error_code& ec)
{
    return std::make_exception_ptr(boost::system::system_error(ec, "read failed"));
}

// The two ways a write ends: the wait for room, and sendmsg itself.
std::exception_ptr wait_failed(const boost::system::error_code& ec)
{
    return std::make_exception_ptr(boost::system::system_error(ec, "wait failed"));
}

std::exception_ptr sendmsg_failed(int e)
{
    return std::make_exception_ptr(boost::system::system_error(errno_code(e), "sendmsg"));
}

}  // namespace

local_ipc_link_t::local_ipc_link_t(socket_t&& socket, delegate_t* delegate)
    : socket_(std::move(socket)),
      delegate_(delegate),
      buffer_(new char[limits::initial_read_buffer]),
      capacity_(limits::initial_read_buffer)
{
    // Reads and writes are done with recvmsg/sendmsg on the descriptor;
    // Asio only tells when it is ready.
    boost::system::error_code ec;
    // Without this, the recvmsg that finds nothing left to read would block the event loop instead
    // of returning EAGAIN.
    socket_.non_blocking(true, ec);
    if (ec)
        throw boost::system::system_error(ec, "non_blocking");
    read_next();
}

local_ipc_link_t::~local_ipc_link_t()
{
    // Destroying the socket completes its pending waits with an error, and their handlers hold
    // this pointer, so they are cut off first.
    invalidate_callbacks();
    if (received_fd_ >= 0)
        ::close(received_fd_);
}

// A frame becomes two entries, and the descriptor belongs to the payload entry, because the
// receiver refuses one that arrives with header bytes.
void local_ipc_link_t::send(std::unique_ptr<char[]> payload, std::size_t size,
                            std::shared_ptr<const zx::util::scoped_fd_t> fd)
{
    if (size == 0 || size > limits::max_frame_size)
        throw std::length_error("IPC message size out of range");
    if (!socket_.is_open())
        return;
    std::unique_ptr<char[]> header(new char[limits::frame_header_size]);
    frame_reader_t::encode_length(header.get(), static_cast<std::uint32_t>(size), false);
    // Taken before the entries go in: a queue that already holds something has a write posted or
    // waiting, and a second one would run on_writable twice over the same queue.
    const bool idle = queue_.empty();
    queue_.push_back({std::move(header), limits::frame_header_size, nullptr});
    queue_.push_back({std::move(payload), size, std::move(fd)});
    if (idle) {
        sent_ = 0;
        // Written from the loop, not from inside the caller: on_sent must not
        // reach the delegate while it is still queueing. The socket is
        // usually writable, so the write is tried before waiting for it.
        boost::asio::post(socket_.get_executor(), wrap([this] { on_writable({}); }));
    }
}

// Receiving ------------------------------------------------------------------

void local_ipc_link_t::read_next()
{
    phase_ = phase_t::header;
    wanted_ = limits::frame_header_size;
    got_ = 0;
    socket_.async_wait(socket_t::wait_read, wrap([this](const boost::system::error_code& ec) { on_readable(ec); }));
}

void local_ipc_link_t::on_readable(const boost::system::error_code& ec)
{
    if (ec) {
        fail(read_failed(ec));
        return;
    }
    // One wakeup can take a header and its payload, but at most one frame: deliver ends the loop,
    // and the next frame waits for readiness again.
    for (;;) {
        const auto rc = receive_some();
        if (rc == boost::asio::error::would_block) {
            socket_.async_wait(socket_t::wait_read,
                               wrap([this](const boost::system::error_code& ec) { on_readable(ec); }));
            return;
        }
        if (rc) {
            fail(read_failed(rc));
            return;
        }
        // A short read is normal on a stream. With 100 bytes wanted and 60 received, the next
        // recvmsg asks for the remaining 40.
        if (got_ < wanted_)
            continue;
        if (phase_ == phase_t::payload) {
            deliver();
            return;
        }
        const std::uint32_t size = frame_reader_t::decode_length(buffer_.get(), false);
        // The length comes from the peer, so it is checked before it decides an allocation.
        if (!frame_reader_t::valid_length(size)) {
            fail(std::make_exception_ptr(std::runtime_error("invalid message size received")));
            return;
        }
        if (size > capacity_) {
            buffer_.reset(new char[size]);  // the header is no longer needed
            capacity_ = size;
        }
        phase_ = phase_t::payload;
        wanted_ = size;
        got_ = 0;
    }
}

// One recvmsg into the rest of the frame part under way. A descriptor may
// come only with payload bytes, and only one per frame; any other descriptor
// is closed at once and fails the read with EMSGSIZE, so none leaks.
boost::system::error_code local_ipc_link_t::receive_some()
{
    // Asks for no more than the current part lacks, so bytes of the next frame stay in the socket
    // and a descriptor can be matched to its own frame.
    iovec iov{buffer_.get() + got_, wanted_ - got_};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // In the header phase there is no control buffer, so a descriptor sent with header bytes shows
    // up only as MSG_CTRUNC, which is refused below.
    if (phase_ == phase_t::payload) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ssize_t n;
    do
        n = ::recvmsg(socket_.native_handle(), &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return boost::asio::error::would_block;
        return errno_code(errno);
    }

    bool refused = (msg.msg_flags & MSG_CTRUNC) != 0;
    bool received = false;
    if (msg.msg_controllen != 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // Padding can leave room for a second descriptor. On 64-bit Linux the buffer has 24
            // bytes, 16 of them header, so cmsg_len can be 24 and count (24 - 16) / 4 = 2; then
            // fits is false and both are closed.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const unsigned char* data = CMSG_DATA(c);
            const bool fits = count == 1 && received_fd_ < 0 && phase_ == phase_t::payload;
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
                if (fits)
                    received_fd_ = fd;
                else
                    ::close(fd);
            }
            received = received || count != 0;
            refused = refused || !fits;
        }
    }
    // A descriptor already stored in received_fd_ is not lost here: the caller goes on to fail,
    // which closes it.
    if (refused)
        return errno_code(EMSGSIZE);
    // End of stream counts as an error even between frames; a frame cut short is never delivered.
    if (n == 0 && !received)
        return boost::asio::error::eof;
    got_ += static_cast<std::size_t>(n);
    return {};
}

void local_ipc_link_t::deliver()
{
    boost::optional<zx::util::scoped_fd_t> fd;
    // Ownership moves to the local optional and the member returns to -1; otherwise the destructor
    // or fail could close the same number again, and the next frame's descriptor would be refused.
    if (received_fd_ >= 0)
        fd.emplace(std::exchange(received_fd_, -1));
    bool alive = false;
    auto probe = wrap([&alive] { alive = true; });
    delegate_->on_message(buffer_.get(), wanted_, fd);
    fd.reset();
    probe();  // does nothing once the delegate has destroyed or failed the link
    // Only now may the buffer be reused, since the payload pointer was promised to the delegate
    // until its call returned.
    if (alive)
        read_next();
}

// Sending --------------------------------------------------------------------

void local_ipc_link_t::write_next()
{
    socket_.async_wait(socket_t::wait_write, wrap([this](const boost::system::error_code& ec) { on_writable(ec); }));
}

void local_ipc_link_t::on_writable(const boost::system::error_code& ec)
{
    if (ec) {
        fail(wait_failed(ec));
        return;
    }
    // Example: of three frames only the second carries a descriptor. If each sendmsg takes all it
    // is given, the first sends header, payload and the second header, the next the second payload
    // alone with its descriptor, the last the third frame.
    while (!queue_.empty()) {
        // Pieces without a descriptor go out together, up to the next one
        // that carries a descriptor: that piece starts a send of its own, so
        // the descriptor rides with the first bytes of its payload only.
        std::array<iovec, max_gather> iov;
        std::size_t count = 0;
        // After a partial send sent_ is above 0, so the rest of the payload goes out without
        // attaching the descriptor again.
        const bool with_fd = sent_ == 0 && queue_.front().fd && queue_.front().fd->valid();
        for (auto it = queue_.begin(); it != queue_.end() && count < iov.size(); ++it) {
            const bool carries_fd = it->fd && it->fd->valid();
            if (count > 0 && (with_fd || carries_fd))
                break;
            const std::size_t skip = count == 0 ? sent_ : 0;
            iov[count++] = iovec{it->data.get() + skip, it->size - skip};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (with_fd) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            const int fd = queue_.front().fd->get();
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ssize_t n;
        do
            n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                write_next();
                return;
            }
            fail(sendmsg_failed(errno));
            return;
        }
        // A send may end inside any piece. With entries of 4 and 10 bytes and 9 written, the first
        // is popped and sent_ becomes 5 for the second. Popping also drops the entry's share in
        // its descriptor.
        auto written = static_cast<std::size_t>(n);
        while (written > 0) {
            entry_t& front = queue_.front();
            const std::size_t take = std::min(written, front.size - sent_);
            sent_ += take;
            written -= take;
            if (sent_ == front.size) {
                queue_.pop_front();
                sent_ = 0;
            }
        }
    }
    // Reached only with an empty queue, so it reports a whole drained batch, not each frame.
    delegate_->on_sent();
}

// Callers must return at once: the buffer is gone, and the delegate is told last, when the closed
// socket already makes send drop frames.
void local_ipc_link_t::fail(std::exception_ptr error)
{
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    queue_.clear();
    buffer_.reset();
    capacity_ = 0;
    if (received_fd_ >= 0)
        ::close(std::exchange(received_fd_, -1));
    invalidate_callbacks();
    delegate_->on_error(error);
}

}  // namespace ks::util
