// A scripted mail queue service on the far end of a socketpair, and a link provider that hands
// out such pairs, for tests of the client, the store and the queues.
#pragma once

#include "mailq/mailq.hpp"
#include "tests/foundation/io_test_support.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::mailq::test {

using request_t = mq::Kestrad2MailQuarantineMessage;
using answer_t = mq::MailQuarantine2KestradMessage;

using ks::test::run_until;

// The service's end of one link: frames read without blocking, answers written directly.
class peer_t {
public:
    // Takes over the descriptor, which close() or the destructor gives back. It is non-blocking so
    // that a test and the client can share one thread without either waiting on the other.
    explicit peer_t(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, O_NONBLOCK); }
    ~peer_t() { close(); }
    // Can be called again: fd_ is then -1 and the queue is empty. Descriptors of frames that no
    // test took are closed too, while those of frames returned by next() belong to the caller.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        for (auto& f : frames_)
            if (f.fd >= 0)
                ::close(f.fd);
        frames_.clear();
    }
    bool open() const { return fd_ >= 0; }

    struct frame_t {
        request_t message;
        // Stays -1 when the frame brought no descriptor.
        int fd = -1;
    };

    // Everything readable now, parsed into frames.
    void pump()
    {
        for (;;) {
            char buf[65536];
            char cbuf[CMSG_SPACE(sizeof(int) * 4)];
            iovec iov{buf, sizeof buf};
            // Built anew on each pass, because recvmsg() overwrites msg_controllen with the length
            // it received.
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            // A closed peer takes the same way out as a socket with nothing to read: -1 ends the
            // loop, and only a real 0 counts as end of stream.
            ssize_t n = fd_ < 0 ? -1 : ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n <= 0) {
                if (n == 0)
                    eof_ = true;
                break;
            }
            in_.append(buf, static_cast<std::size_t>(n));
            // A read stops after the bytes that carried a descriptor: it belongs to the frame of the last byte.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_type == SCM_RIGHTS) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                    // The offset is that of the last byte just appended: if in_ now holds 10
                    // bytes, the pair is (9, fd).
                    fds_.push_back({in_.size() - 1, fd});
                }
        }
        // A frame is a 4-byte length in host byte order and then the body. An incomplete one stays
        // in in_ until a later pump() brings the rest.
        while (in_.size() >= 4) {
            std::uint32_t len;
            std::memcpy(&len, in_.data(), 4);
            if (in_.size() < 4 + len)
                break;
            frame_t f;
            EXPECT_TRUE(f.message.ParseFromArray(in_.data() + 4, static_cast<int>(len)));
            // A frame with len 10 covers offsets 0 to 13, so a descriptor at 13 is its own and one
            // at 14 is left for the next frame. If several fall inside, the last is kept and the
            // earlier ones are closed.
            while (!fds_.empty() && fds_.front().first < 4 + len) {
                if (f.fd >= 0)
                    ::close(f.fd);
                f.fd = fds_.front().second;
                fds_.pop_front();
            }
            // Offsets count from the start of in_, so they shift with the erase below: after a
            // frame of 14 bytes, 20 becomes 6.
            for (auto& p : fds_)
                p.first -= 4 + len;
            frames_.push_back(std::move(f));
            in_.erase(0, 4 + len);
        }
    }

    // Waits (running the loop) for the next frame from the client.
    std::optional<frame_t> next(boost::asio::io_context& loop,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        if (!run_until(
                loop,
                [&] {
                    pump();
                    // One pump() may parse several frames; the others wait in frames_ for later
                    // calls.
                    return !frames_.empty();
                },
                limit))
            return std::nullopt;
        frame_t f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }

    bool eof(boost::asio::io_context& loop)
    {
        return run_until(loop, [&] {
            pump();
            return eof_;
        });
    }

    void send_raw(const std::string& body, int fd = -1)
    {
        std::uint32_t len = static_cast<std::uint32_t>(body.size());
        // The length goes out in a write of its own, so the descriptor travels with the body and
        // not with the header.
        ASSERT_EQ(::write(fd_, &len, 4), 4);
        iovec iov{const_cast<char*>(body.data()), body.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        char cbuf[CMSG_SPACE(sizeof(int))] = {};
        // Without a descriptor msg_control stays null, and the message is plain data.
        if (fd >= 0) {
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ASSERT_EQ(::sendmsg(fd_, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    }
    void send(const answer_t& m, int fd = -1) { send_raw(m.SerializeAsString(), fd); }

private:
    int fd_;
    // Never cleared once set, so eof() holds on later calls too.
    bool eof_ = false;
    std::string in_;
    std::deque<std::pair<std::size_t, int>> fds_;  // (offset in in_, descriptor)
    std::deque<frame_t> frames_;
};

// Hands out socketpairs on request; a test decides when and how each request is answered.
class provider_t : public mailq_t::link_provider_t {
public:
    explicit provider_t(boost::asio::io_context& loop) : loop_(loop) {}

    using callback_t = std::function<void(std::unique_ptr<mailq_t::socket_t>, std::exception_ptr)>;
    void get_mailq_link(callback_t callback) override
    {
        ++calls;
        // Queued before connect() is called, since connect() answers the front of this queue. With
        // auto_connect the callback thus runs before this method returns.
        waiting.push_back(std::move(callback));
        if (auto_connect)
            connect();
    }

    // Answers the oldest request with a fresh socketpair; returns the service's end.
    peer_t& connect()
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto socket = std::make_unique<mailq_t::socket_t>(loop_);
        socket->assign(boost::asio::local::stream_protocol(), sv[0]);
        // Stored before the callback runs, so peer() already gives this link's end to code reached
        // from the callback.
        peers.push_back(std::make_unique<peer_t>(sv[1]));
        // A request must be waiting. It leaves the queue before it is called, so a callback that
        // asks for another link at once does not disturb it.
        callback_t cb = std::move(waiting.front());
        waiting.pop_front();
        cb(std::move(socket), nullptr);
        return *peers.back();
    }

    void fail(std::exception_ptr error)
    {
        // Like connect(), this needs a waiting request and answers the oldest one.
        callback_t cb = std::move(waiting.front());
        waiting.pop_front();
        cb(nullptr, error);
    }

    // The newest link's end; at least one must exist. References to older ends stay valid as the
    // vector grows, because each peer sits in its own allocation.
    peer_t& peer() { return *peers.back(); }

    // Counts requests, whether or not they have been answered.
    int calls = 0;
    bool auto_connect = false;
    std::deque<callback_t> waiting;
    std::vector<std::unique_ptr<peer_t>> peers;

private:
    boost::asio::io_context& loop_;
};

// Turns a null pointer into "", so a table of expected errors can write success as an empty
// string. An exception not derived from std::exception gives "?".
inline std::string what(std::exception_ptr e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "?";
    }
    return "";
}

}  // namespace ks::mailq::test
