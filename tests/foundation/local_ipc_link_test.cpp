/*
 * Runs local_ipc_link_t over real Unix socketpairs and checks the bytes on the wire, the calls its
 * delegate gets and the number of descriptors left open. In most tests fixture_t gives the link
 * one end and the test the other, where send_with_fds, header and frame build good or broken input
 * by hand. The test then turns the loop with run_until or run_ready, the outcome lands in
 * recorder_t, and LocalIpcLink compares descriptor counts around the test body.
 */
#include "foundation/frame_reader.hpp"
#include "foundation/local_ipc_link.hpp"

#include "io_test_support.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using local_t = asio::local::stream_protocol;
using ks::test::open_fd_count;
using ks::test::run_until;
using ks::util::local_ipc_link_t;
using zx::util::scoped_fd_t;

std::unique_ptr<char[]> bytes_of(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size()]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// The four length bytes that go in front of a payload. The string is built with an explicit count
// because a small length has zero bytes in it, at which a plain C string would end.
std::string header(std::uint32_t size)
{
    char h[4];
    ks::util::frame_reader_t::encode_length(h, size, false);
    return std::string(h, 4);
}

// The length counts the payload alone, not the header: frame("one") announces 3 and is 7 bytes
// long.
std::string frame(const std::string& payload)
{
    return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

// One sendmsg of `bytes` carrying `fds` as SCM_RIGHTS.
void send_with_fds(int socket, const std::string& bytes, const std::vector<int>& fds)
{
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_SPACE includes the padding after the data, CMSG_LEN below leaves it out. With an empty
    // fds msg_control stays null and no ancillary data is sent.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
    // test process.
    ASSERT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A descriptor passed over a socket arrives under a new number, so the tests recognise the pipe by
// its inode number.
ino_t inode_of(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

struct received_t {
    std::string payload;
    bool had_fd = false;
    int fd_number = -1;
    ino_t inode = 0;
};

// Delegate that writes down its calls. By default it leaves a received descriptor in the optional,
// so closing it is up to the link; keep_fds makes it take ownership instead.
struct recorder_t : local_ipc_link_t::delegate_t {
    std::vector<received_t> messages;
    std::vector<std::exception_ptr> errors;
    int sent = 0;
    bool keep_fds = false;
    std::vector<scoped_fd_t> kept;
    std::unique_ptr<local_ipc_link_t>* destroy_on_message = nullptr;

    void on_sent() override { ++sent; }
    void on_message(const char* data, std::size_t size, boost::optional<scoped_fd_t>& fd) override
    {
        received_t r{std::string(data, size)};
        if (fd) {
            r.had_fd = true;
            r.fd_number = fd->get();
            r.inode = inode_of(fd->get());
            if (keep_fds)
                kept.push_back(std::move(*fd));
        }
        messages.push_back(r);
        // Has to stay the last step: the link that is making this call is gone afterwards, and
        // data and fd may be gone with it.
        if (destroy_on_message)
            destroy_on_message->reset();
    }
    void on_error(std::exception_ptr e) override { errors.push_back(e); }
};

// Puts the exception's type in front of its text, so one comparison checks both. system_error
// derives from runtime_error and has to be caught first.
std::string error_text(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return std::string("system_error: ") + s.what();
    } catch (const std::runtime_error& r) {
        return std::string("runtime_error: ") + r.what();
    }
}

boost::system::error_code error_code_of(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code();
    } catch (...) {
        return {};
    }
}

// A link over one end of a socketpair, the other end raw for the test.
struct fixture_t {
    asio::io_context loop;
    local_t::socket peer{loop};
    recorder_t recorder;
    // Declared last and so destroyed first, while the recorder it reports to and the loop still
    // exist.
    std::unique_ptr<local_ipc_link_t> link;

    fixture_t()
    {
        local_t::socket ours(loop);
        asio::local::connect_pair(ours, peer);
        link = std::make_unique<local_ipc_link_t>(std::move(ours), &recorder);
    }
    bool wait_error()
    {
        return run_until(loop, [&] { return !recorder.errors.empty(); });
    }
};

// Counts descriptors before the pipe is opened and again in TearDown, once the pipe is closed and
// the locals of the test body are destroyed, so whatever the link failed to close shows as a
// difference.
class LocalIpcLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        fds_before_ = open_fd_count();
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    }
    void TearDown() override
    {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked or closed twice";
    }
    int pipe_[2] = {-1, -1};

private:
    int fds_before_ = 0;
};

TEST_F(LocalIpcLink, DescriptorTravelsWithItsFrame)
{
    asio::io_context loop;
    local_t::socket a(loop), b(loop);
    asio::local::connect_pair(a, b);
    recorder_t sender_events, receiver_events;
    receiver_events.keep_fds = true;
    local_ipc_link_t sender(std::move(a), &sender_events);
    local_ipc_link_t receiver(std::move(b), &receiver_events);

    // A duplicate, because the scoped_fd_t closes it; pipe_[0] itself stays open for the inode
    // comparison and for TearDown.
    auto fd = std::make_shared<const scoped_fd_t>(::dup(pipe_[0]));
    sender.send(bytes_of("no descriptor"), 13);
    sender.send(bytes_of("with descriptor"), 15, fd);
    sender.send(bytes_of("after"), 5);
    fd.reset();  // the link keeps its own reference until sent
    ASSERT_TRUE(run_until(loop, [&] { return receiver_events.messages.size() == 3; }));
    EXPECT_EQ(sender_events.sent, 1) << "on_sent once, when the queue ran empty";
    EXPECT_EQ(receiver_events.messages[0].payload, "no descriptor");
    EXPECT_FALSE(receiver_events.messages[0].had_fd);
    EXPECT_EQ(receiver_events.messages[1].payload, "with descriptor");
    ASSERT_TRUE(receiver_events.messages[1].had_fd);
    EXPECT_EQ(receiver_events.messages[1].inode, inode_of(pipe_[0]));
    EXPECT_EQ(receiver_events.messages[2].payload, "after");
    EXPECT_FALSE(receiver_events.messages[2].had_fd);
    ASSERT_EQ(receiver_events.kept.size(), 1u);
    EXPECT_NE(::fcntl(receiver_events.kept[0].get(), F_GETFD) & FD_CLOEXEC, 0) << "received close-on-exec";
    // The descriptor is the same pipe: what is written to it arrives here.
    ASSERT_EQ(::write(pipe_[1], "z", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(receiver_events.kept[0].get(), &c, 1), 1);
    EXPECT_EQ(c, 'z');
    EXPECT_TRUE(sender_events.errors.empty());
    EXPECT_TRUE(receiver_events.errors.empty());
}

TEST_F(LocalIpcLink, DescriptorNotTakenIsClosedAfterTheCall)
{
    fixture_t f;
    // Counted with the link already open and compared while it is still alive, so the descriptor
    // must have been closed by the link after the callback and not by its destructor.
    const int before = open_fd_count();
    // The header goes in a send of its own, since a descriptor belongs with the payload; one that
    // arrives with the header fails the read.
    send_with_fds(f.peer.native_handle(), header(3), {});
    send_with_fds(f.peer.native_handle(), "abc", {pipe_[0]});
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorder.messages.size() == 1; }));
    EXPECT_TRUE(f.recorder.messages[0].had_fd);
    EXPECT_EQ(open_fd_count(), before);
}

// Descriptor 0 is a descriptor like any other: with stdin closed, a received
// descriptor gets number 0 and must be delivered and closed as such.
TEST_F(LocalIpcLink, DescriptorZeroIsValid)
{
    fixture_t f;  // its own descriptors first, so that 0 is the lowest free one
    // Frees number 0 by keeping stdin at 10 or higher. If stdin was already closed this is -1 and
    // nothing is restored below.
    const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ::close(0);
    {
        send_with_fds(f.peer.native_handle(), header(4), {});
        send_with_fds(f.peer.native_handle(), "zero", {pipe_[0]});
        ASSERT_TRUE(run_until(f.loop, [&] { return f.recorder.messages.size() == 1; }));
        EXPECT_TRUE(f.recorder.messages[0].had_fd);
        EXPECT_EQ(f.recorder.messages[0].fd_number, 0);
        EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 was not closed";
    }
    if (saved_stdin >= 0) {
        ::dup2(saved_stdin, 0);
        ::close(saved_stdin);
    }
}

TEST_F(LocalIpcLink, DescriptorsWhereNoneMayComeFailTheReadAndAreClosed)
{
    struct row_t {
        const char* name;
        int descriptors;
        bool with_header;  // header and payload in one send, the descriptors with the header
    };
    const std::vector<row_t> rows = {
        {"descriptor with the header", 1, true},
        {"two descriptors with one payload", 2, false},
        {"three descriptors with the header", 3, true},
    };
    for (const auto& row : rows) {
        const int before = open_fd_count();
        {
            fixture_t f;
            // The same descriptor several times over: the kernel can install a separate one in the
            // receiver for each entry, so each could leak on its own.
            std::vector<int> fds(static_cast<std::size_t>(row.descriptors), pipe_[0]);
            if (row.with_header) {
                send_with_fds(f.peer.native_handle(), frame("payload"), fds);
            } else {
                send_with_fds(f.peer.native_handle(), header(7), {});
                send_with_fds(f.peer.native_handle(), "payload", fds);
            }
            ASSERT_TRUE(f.wait_error()) << row.name;
            EXPECT_TRUE(f.recorder.messages.empty()) << row.name;
            ASSERT_EQ(f.recorder.errors.size(), 1u) << row.name;
            EXPECT_EQ(error_code_of(f.recorder.errors[0]), boost::system::errc::message_size) << row.name;
            EXPECT_EQ(error_text(f.recorder.errors[0]).rfind("system_error: read failed", 0), 0u)
                << row.name << ": got " << error_text(f.recorder.errors[0]);
        }
        EXPECT_EQ(open_fd_count(), before) << row.name << ": a received descriptor leaked";
    }
}

TEST_F(LocalIpcLink, BrokenFramingEndsTheLink)
{
    struct row_t {
        const char* name;
        std::string bytes;  // then the peer closes, unless the link fails first
        std::string want_text;
        boost::system::error_code want_code;
    };
    // 67108865 is one more than 64 MiB (64 * 1024 * 1024 = 67108864).
    const std::vector<row_t> rows = {
        {"length 0", header(0) + "x", "runtime_error: invalid message size received", {}},
        {"length 67108865", header(67108865), "runtime_error: invalid message size received", {}},
        {"peer closes between frames", frame("one"), "system_error: read failed: End of file", asio::error::eof},
        {"truncated header", header(9).substr(0, 3), "system_error: read failed: End of file", asio::error::eof},
        {"truncated payload", header(9) + "abcd", "system_error: read failed: End of file", asio::error::eof},
    };
    for (const auto& row : rows) {
        fixture_t f;
        send_with_fds(f.peer.native_handle(), row.bytes, {});
        // In the length rows the peer stays open, so the error must come from the header's value
        // and not from an end of file.
        if (row.want_code)
            f.peer.close();
        ASSERT_TRUE(f.wait_error()) << row.name;
        ks::test::run_ready(f.loop);
        ASSERT_EQ(f.recorder.errors.size(), 1u) << row.name;
        const std::string text = error_text(f.recorder.errors[0]);
        EXPECT_EQ(text.rfind(row.want_text, 0), 0u) << row.name << ": got " << text;
        if (row.want_code) {
            EXPECT_EQ(error_code_of(f.recorder.errors[0]), row.want_code) << row.name;
        }
        // The one row with a complete frame: it has to be delivered before the end of file is
        // reported.
        const std::size_t want_messages = row.bytes == frame("one") ? 1 : 0;
        EXPECT_EQ(f.recorder.messages.size(), want_messages) << row.name;
    }
}

TEST_F(LocalIpcLink, FramesBackToBackAndLargeOnes)
{
    fixture_t f;
    const std::string large(200000, 'L');
    f.link->send(bytes_of("one"), 3);
    f.link->send(bytes_of(large), large.size());
    f.link->send(bytes_of("three"), 5);
    std::string got;
    std::thread reader([&] {
        // Three headers plus the payloads: 12 + 3 + 200000 + 5 = 200020 bytes. The read blocks
        // until all have come, hence the thread beside the loop.
        got.resize(3 * 4 + 3 + large.size() + 5);
        asio::read(f.peer, asio::buffer(got));
    });
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorder.sent == 1; }));
    reader.join();
    EXPECT_TRUE(got == frame("one") + frame(large) + frame("three"));
    // And the other way: a frame larger than the first buffer.
    std::thread writer([&] { send_with_fds(f.peer.native_handle(), frame(large), {}); });
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorder.messages.size() == 1; }));
    writer.join();
    EXPECT_TRUE(f.recorder.messages[0].payload == large);
    EXPECT_EQ(f.recorder.sent, 1);
    // More frames than one write gathers: all of them, in order.
    std::string want;
    // 150 frames of 11 to 13 bytes, 1840 in all. They count as one run of the queue, so sent goes
    // from 1 to 2.
    for (int i = 0; i < 150; ++i) {
        const std::string p = "frame " + std::to_string(i);
        f.link->send(bytes_of(p), p.size());
        want += frame(p);
    }
    std::string many(want.size(), '\0');
    std::thread many_reader([&] { asio::read(f.peer, asio::buffer(many)); });
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorder.sent == 2; }));
    many_reader.join();
    EXPECT_EQ(many, want);
}

TEST_F(LocalIpcLink, DestroyedInOnMessageReadsNoMore)
{
    fixture_t f;
    f.recorder.destroy_on_message = &f.link;
    // Both frames in one send, so the second is already waiting when the callback destroys the
    // link.
    send_with_fds(f.peer.native_handle(), frame("first") + frame("second"), {});
    ASSERT_TRUE(run_until(f.loop, [&] { return !f.link; }));
    // Handlers of the destroyed link that are still pending run now; they must neither deliver
    // "second" nor report an error.
    ks::test::run_ready(f.loop);
    ASSERT_EQ(f.recorder.messages.size(), 1u);
    EXPECT_EQ(f.recorder.messages[0].payload, "first");
    EXPECT_TRUE(f.recorder.errors.empty());
}

TEST_F(LocalIpcLink, QueuedDescriptorsAreReleasedWhenTheLinkFails)
{
    const int before = open_fd_count();
    {
        fixture_t f;
        f.peer.close();
        auto fd = std::make_shared<const scoped_fd_t>(::dup(pipe_[0]));
        std::weak_ptr<const scoped_fd_t> watch = fd;
        // Moving the pointer in leaves the link with the sole strong reference, so watch expires
        // as soon as the link lets go, here while the link object still exists.
        f.link->send(bytes_of("x"), 1, std::move(fd));
        ASSERT_TRUE(f.wait_error());
        EXPECT_TRUE(watch.expired()) << "the failed link still holds a descriptor";
        ks::test::run_ready(f.loop);
        EXPECT_EQ(f.recorder.errors.size(), 1u);
        f.link->send(bytes_of("y"), 1);  // dropped
    }
    EXPECT_EQ(open_fd_count(), before);
}

// The peer stops reading but keeps its end open: the link's read side sees
// nothing, and the send fails in sendmsg with EPIPE.
TEST_F(LocalIpcLink, RefusedSendNamesSendmsg)
{
    fixture_t f;
    ASSERT_EQ(::shutdown(f.peer.native_handle(), SHUT_RD), 0);
    f.link->send(bytes_of("hello"), 5);
    ASSERT_TRUE(f.wait_error());
    ks::test::run_ready(f.loop);
    ASSERT_EQ(f.recorder.errors.size(), 1u);
    const std::string text = error_text(f.recorder.errors[0]);
    EXPECT_EQ(text.rfind("system_error: sendmsg: ", 0), 0u) << "got " << text;
    EXPECT_EQ(error_code_of(f.recorder.errors[0]), boost::system::error_code(EPIPE, boost::system::system_category()));
    EXPECT_EQ(f.recorder.sent, 0);
}

// The sizes are the two that the receiving side calls invalid in BrokenFramingEndsTheLink, but
// here the caller gets the exception at once. The null buffer shows that the size is refused
// before the bytes are read.
TEST_F(LocalIpcLink, SendRefusesSizesThePeerWouldRefuse)
{
    fixture_t f;
    EXPECT_THROW(f.link->send(bytes_of(""), 0), std::length_error);
    EXPECT_THROW(f.link->send(nullptr, 67108865), std::length_error);
}

}  // namespace
