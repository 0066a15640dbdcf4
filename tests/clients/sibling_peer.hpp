// Test fixture for the sibling clients: a link provider that hands out one
// end of a socket pair when the test says so, and the daemon's end of it,
// read and written synchronously by the test between turns of the loop.
#pragma once

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "tests/foundation/io_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks::test {

using local = boost::asio::local::stream_protocol;

// The sibling's end of one link.
class peer_t {
public:
    // Takes over the descriptor. Non-blocking mode lets drain() stop when nothing is waiting;
    // otherwise the test would hang there, as client and peer share one thread.
    explicit peer_t(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~peer_t() { close(); }
    // A copy would close the same descriptor a second time, perhaps after its number had been
    // reused.
    peer_t(const peer_t&) = delete;
    peer_t& operator=(const peer_t&) = delete;

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the end as closed, so a second call, or the destructor after an explicit close(),
        // does nothing.
        fd_ = -1;
    }

    void write_raw(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a link that the client has closed into an error, and
            // so into the exception below, instead of a SIGPIPE that would kill the test program.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n <= 0)
                throw std::runtime_error("peer write failed");
            // send() may take only part of the bytes; the next turn continues after those already
            // taken.
            done += static_cast<std::size_t>(n);
        }
    }
    // A frame is a 4-byte length in the machine's own byte order, then the payload. The length
    // leaves out its own four bytes: a payload of 5 makes 9 bytes on the wire.
    void write_frame(const std::string& payload)
    {
        const auto size = static_cast<std::uint32_t>(payload.size());
        std::string frame(4, '\0');
        std::memcpy(frame.data(), &size, 4);
        write_raw(frame + payload);
    }
    // Partial serialization lets tests send messages with required fields missing.
    void write(const google::protobuf::MessageLite& m) { write_frame(m.SerializePartialAsString()); }

    // Frames that have arrived so far; descriptors that came along are kept in fds.
    std::deque<std::string>& frames()
    {
        drain();
        return frames_;
    }
    // Parses and removes the frames that have arrived, while frames() leaves them queued. A frame
    // that does not parse marks the test as failed but still adds an entry, so the count matches
    // the frames.
    template <typename Message>
    std::vector<Message> messages()
    {
        std::vector<Message> out;
        for (auto& f : frames()) {
            Message m;
            EXPECT_TRUE(m.ParseFromString(f)) << "frame does not parse";
            out.push_back(m);
        }
        frames_.clear();
        return out;
    }
    bool closed()
    {
        // The end of the stream is noticed only by reading, so pending data has to be taken in
        // first.
        drain();
        return eof_;
    }
    // close() and the destructor touch only the link itself; descriptors collected here are left
    // to the test.
    std::vector<int> fds;

private:
    void drain()
    {
        while (fd_ >= 0 && !eof_) {
            char data[65536];
            iovec iov{data, sizeof data};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
            // Built anew for each read, because recvmsg() overwrites the control length with what
            // it received.
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
            // Usually means that nothing more is waiting. Any other error also just ends the
            // reading, without setting eof_.
            if (n < 0)
                break;
            if (n == 0) {
                eof_ = true;
                break;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    int fd;
                    // Copied bytewise, since the control data need not be aligned for an int.
                    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                    fds.push_back(fd);
                }
            buffer_.append(data, static_cast<std::size_t>(n));
        }
        while (buffer_.size() >= 4) {
            std::uint32_t size;
            std::memcpy(&size, buffer_.data(), 4);
            // The frame is not complete: with a length of 5 and only 6 bytes buffered, 9 are
            // needed, so the bytes stay for the next call.
            if (buffer_.size() < 4 + size)
                break;
            frames_.push_back(buffer_.substr(4, size));
            buffer_.erase(0, 4 + size);
        }
    }

    int fd_;
    std::string buffer_;
    std::deque<std::string> frames_;
    bool eof_ = false;
};

// Link requests of a client, answered by the test.
template <typename Socket>
class provider_t {
public:
    using callback_t = std::function<void(std::exception_ptr, std::unique_ptr<Socket>)>;

    explicit provider_t(boost::asio::io_context& io) : io_(io) {}

    void request(callback_t callback) { requests.push_back(std::move(callback)); }

    // Answers the oldest request with a new link and returns its far end.
    std::unique_ptr<peer_t> connect()
    {
        // At least one request must be queued. fds[0] goes to the client and fds[1] stays with the
        // test.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        local::socket socket(io_);
        socket.assign(local(), fds[0]);
        // Taken off the queue before it is called, so a callback that asks for another link finds
        // this request already gone.
        auto callback = std::move(requests.front());
        requests.pop_front();
        // Clients that want the plain local socket get it as it is; the others get it inside the
        // stream wrapper.
        if constexpr (std::is_same_v<Socket, local::socket>)
            callback(nullptr, std::make_unique<local::socket>(std::move(socket)));
        else
            callback(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(socket)));
        // Whatever the client wrote during the callback is not lost: it waits in the socket pair
        // until the peer reads.
        return std::make_unique<peer_t>(fds[1]);
    }
    void fail(const std::string& text)
    {
        auto callback = std::move(requests.front());
        requests.pop_front();
        callback(std::make_exception_ptr(std::runtime_error(text)), nullptr);
    }

    std::deque<callback_t> requests;

private:
    boost::asio::io_context& io_;
};

inline void settle(boost::asio::io_context& io)
{
    // A loop that ran out of work counts as stopped, and run_for() would then return at once
    // without running any handler.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
}

// An empty string stands for no error. Anything thrown that is not a std::exception passes through
// to the caller.
inline std::string text_of(const std::exception_ptr& e)
{
    if (!e)
        return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

}  // namespace ks::test
