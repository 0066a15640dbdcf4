#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/ipc_link.hpp"

#include "io_test_support.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using local_t = asio::local::stream_protocol;
using ks::test::open_fd_count;
using ks::test::run_until;
using ks::util::endianness_t;

std::unique_ptr<char[]> bytes_of(const std::string& s)
{
    std::unique_ptr<char[]> p(new char[s.size()]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

std::string header(std::uint32_t size, endianness_t e)
{
    char h[4];
    ks::util::frame_reader_t::encode_length(h, size, e == endianness_t::big);
    return std::string(h, 4);
}

std::string frame(const std::string& payload, endianness_t e)
{
    return header(static_cast<std::uint32_t>(payload.size()), e) + payload;
}

// Records what the link reports; can destroy the link from on_message.
template <endianness_t E>
struct recorder_t : ks::util::basic_ipc_link_t<E>::delegate_t {
    std::vector<std::string> messages;
    std::vector<std::exception_ptr> errors;
    std::unique_ptr<ks::util::basic_ipc_link_t<E>>* destroy_on_message = nullptr;

    void on_message(const char* data, std::size_t size) override
    {
        messages.emplace_back(data, size);
        if (destroy_on_message)
            destroy_on_message->reset();
    }
    void on_error(std::exception_ptr e) override { errors.push_back(e); }
};

std::string error_text(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return std::string("system_error: ") + s.what() + " [" + s.code().to_string() + "]";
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

// A link over one end of a socketpair; the test drives the other end.
template <endianness_t E>
struct pair_fixture_t {
    asio::io_context loop;
    local_t::socket peer{loop};
    recorder_t<E> recorder;
    std::unique_ptr<ks::util::basic_ipc_link_t<E>> link;

    explicit pair_fixture_t(const ks::util::ipc_link_limits_t& limits = {})
    {
        local_t::socket ours(loop);
        asio::local::connect_pair(ours, peer);
        link = std::make_unique<ks::util::basic_ipc_link_t<E>>(
            &recorder, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), limits);
    }

    void peer_write(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
    std::string peer_read(std::size_t n)
    {
        std::string s(n, '\0');
        asio::read(peer, asio::buffer(s));
        return s;
    }
};

class IpcLink : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = open_fd_count(); }
    void TearDown() override { EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked or closed twice"; }

private:
    int fds_before_ = 0;
};

template <endianness_t E>
void check_round_trip(const char* name)
{
    pair_fixture_t<E> f;
    const std::string p258(258, 'q');
    f.link->send(bytes_of(p258), p258.size());
    const std::string wire = f.peer_read(4 + 258);
    f.peer_write(frame("hello", E) + frame(p258, E));
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorder.messages.size() == 2; })) << name;
    EXPECT_EQ(wire, header(258, E) + p258) << name;
    EXPECT_EQ(f.recorder.messages, (std::vector<std::string>{"hello", p258})) << name;
    EXPECT_TRUE(f.recorder.errors.empty()) << name;
}

TEST_F(IpcLink, WholeFramesInBothByteOrders)
{
    check_round_trip<endianness_t::host>("host order");
    check_round_trip<endianness_t::big>("network order");
    // The wire form of the length, byte by byte.
    EXPECT_EQ(header(258, endianness_t::big), std::string("\x00\x00\x01\x02", 4));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    EXPECT_EQ(header(258, endianness_t::host), std::string("\x02\x01\x00\x00", 4));
#endif
}

template <endianness_t E>
void check_refused_length(const char* name, std::uint32_t length)
{
    pair_fixture_t<E> f;
    f.peer_write(frame("before", E) + header(length, E) + "tail");
    ASSERT_TRUE(run_until(f.loop, [&] { return !f.recorder.errors.empty(); })) << name;
    EXPECT_EQ(f.recorder.messages, std::vector<std::string>{"before"}) << name;
    ASSERT_EQ(f.recorder.errors.size(), 1u) << name;
    EXPECT_EQ(error_text(f.recorder.errors[0]), "runtime_error: invalid message size received") << name;
    // The link has closed its end.
    boost::system::error_code ec;
    char c;
    f.peer.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << name;
}

TEST_F(IpcLink, LengthsOutsideTheLimitEndTheLink)
{
    struct row_t {
        const char* name;
        std::uint32_t length;
    };
    for (const row_t& row : {row_t{"zero", 0}, row_t{"67108865", 67108865}, row_t{"all ones", 0xffffffffu}}) {
        check_refused_length<endianness_t::host>(row.name, row.length);
        check_refused_length<endianness_t::big>(row.name, row.length);
    }
}

TEST_F(IpcLink, LargestFrameIsDelivered)
{
    pair_fixture_t<endianness_t::big> f;
    const std::string big(67108864, 'M');
    std::thread writer([&] { f.peer_write(frame(big, endianness_t::big) + frame("next", endianness_t::big)); });
    const bool done = run_until(
        f.loop, [&] { return f.recorder.messages.size() == 2; }, std::chrono::seconds(30));
    writer.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(f.recorder.messages[0] == big);
    EXPECT_EQ(f.recorder.messages[1], "next");
    EXPECT_TRUE(f.recorder.errors.empty());
}

TEST_F(IpcLink, PeerClosingEndsTheLinkOnce)
{
    struct row_t {
        const char* name;
        std::string bytes;  // written before the peer closes
        std::vector<std::string> want;
    };
    const std::vector<row_t> rows = {
        {"between frames", frame("one", endianness_t::host), {"one"}},
        {"inside a header", frame("one", endianness_t::host) + header(10, endianness_t::host).substr(0, 2), {"one"}},
        {"inside a payload", header(100, endianness_t::host) + std::string(50, 'p'), {}},
    };
    for (const auto& row : rows) {
        pair_fixture_t<endianness_t::host> f;
        f.peer_write(row.bytes);
        f.peer.close();
        ASSERT_TRUE(run_until(f.loop, [&] { return !f.recorder.errors.empty(); })) << row.name;
        ks::test::run_ready(f.loop);
        EXPECT_EQ(f.recorder.messages, row.want) << row.name;
        ASSERT_EQ(f.recorder.errors.size(), 1u) << row.name;
        EXPECT_EQ(error_code_of(f.recorder.errors[0]), asio::error::eof) << row.name;
        EXPECT_EQ(error_text(f.recorder.errors[0]).rfind("system_error: read failed", 0), 0u)
            << row.name << ": got " << error_text(f.recorder.errors[0]);
    }
}

TEST_F(IpcLink, ReadAndWriteFailingTogetherReportOnce)
{
    pair_fixture_t<endianness_t::host> f;
    f.peer.close();
    const std::string p(1000, 'w');
    for (int i = 0; i < 5; ++i)
        f.link->send(bytes_of(p), p.size());
    ASSERT_TRUE(run_until(f.loop, [&] { return !f.recorder.errors.empty(); }));
    for (int i = 0; i < 20; ++i)
        ks::test::run_ready(f.loop);
    EXPECT_EQ(f.recorder.errors.size(), 1u);
    // A failed link drops what is sent to it.
    f.link->send(bytes_of(p), p.size());
    ks::test::run_ready(f.loop);
    EXPECT_EQ(f.recorder.errors.size(), 1u);
}

TEST_F(IpcLink, DelegateMayDestroyTheLinkInOnMessage)
{
    pair_fixture_t<endianness_t::host> f;
    f.recorder.destroy_on_message = &f.link;
    f.peer_write(frame("first", endianness_t::host) + frame("second", endianness_t::host));
    ASSERT_TRUE(run_until(f.loop, [&] { return !f.link; }));
    for (int i = 0; i < 5; ++i)
        ks::test::run_ready(f.loop);
    EXPECT_EQ(f.recorder.messages, std::vector<std::string>{"first"});
    EXPECT_TRUE(f.recorder.errors.empty());
}

TEST_F(IpcLink, SendRefusesSizesThePeerWouldRefuse)
{
    pair_fixture_t<endianness_t::host> f;
    EXPECT_THROW(f.link->send(bytes_of(""), 0), std::length_error);
    EXPECT_THROW(f.link->send(std::unique_ptr<char[]>(), 67108865), std::length_error);
    // Nothing was queued: the next frame is the first on the wire.
    f.link->send(bytes_of("ok"), 2);
    EXPECT_EQ(f.peer_read(6), frame("ok", endianness_t::host));
}

// A stream whose writes the test completes by hand, to see what the link
// hands to each write.
struct manual_socket_t : ks::util::stream_socket_t {
    struct state_t {
        std::vector<std::vector<std::string>> writes;  // buffers of each write
        io_completion_t pending_write;
        bool closed = false;
    };
    asio::io_context& loop;
    std::shared_ptr<state_t> state;

    manual_socket_t(asio::io_context& l, std::shared_ptr<state_t> s) : loop(l), state(std::move(s)) {}
    ~manual_socket_t() override { state->closed = true; }
    void close() override {}
    executor_type get_executor() override { return loop.get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<asio::mutable_buffer>, io_completion_t) override {}
    void async_write_some(ks::util::buffer_sequence_t<asio::const_buffer> buffers, io_completion_t done) override
    {
        EXPECT_FALSE(state->pending_write) << "two writes in flight";
        std::vector<std::string> copy;
        for (const auto& b : buffers)
            copy.emplace_back(static_cast<const char*>(b.data()), b.size());
        state->writes.push_back(std::move(copy));
        state->pending_write = std::move(done);
    }
};

struct manual_fixture_t {
    asio::io_context loop;
    std::shared_ptr<manual_socket_t::state_t> state = std::make_shared<manual_socket_t::state_t>();
    recorder_t<endianness_t::big> recorder;
    ks::util::basic_ipc_link_t<endianness_t::big> link{&recorder, std::make_unique<manual_socket_t>(loop, state)};

    // Completes the write under way with n bytes, from the event loop.
    void complete(std::size_t n, boost::system::error_code ec = {})
    {
        auto done = std::move(state->pending_write);
        state->pending_write = nullptr;
        asio::post(loop, [done, n, ec] { done(ec, n); });
        ks::test::run_ready(loop);
    }
    static std::string joined(const std::vector<std::string>& buffers)
    {
        std::string s;
        for (const auto& b : buffers)
            s += b;
        return s;
    }
};

// A link facing an untrusted peer: its largest frame, the time to the first
// frame and to the end of a frame begun (bytes now and then do not renew
// it), and the time between frames. Limits of 150 ms and 400 ms.
TEST_F(IpcLink, PeerLimitsEndTheLink)
{
    using namespace std::chrono_literals;
    const auto big = endianness_t::big;
    struct row_t {
        const char* name;
        std::vector<std::string> writes;  // one every 50 ms
        std::size_t want_messages;
        bool want_timed_out;  // else: ended for its size
        std::chrono::milliseconds within;
    };
    const std::vector<row_t> rows{
        {"silent", {}, 0, true, 300ms},
        {"frame over the largest", {header(1025, big)}, 0, false, 100ms},
        {"frame dribbled", {header(10, big), "a", "b", "c", "d", "e", "f"}, 0, true, 300ms},
        {"idle after a frame", {frame("one", big)}, 1, true, 700ms},
    };
    ks::util::ipc_link_limits_t limits;
    limits.max_frame_size = 1024;
    limits.frame_time_limit = 150ms;
    limits.idle_time_limit = 400ms;
    for (const auto& row : rows) {
        pair_fixture_t<endianness_t::big> f(limits);
        const auto started = std::chrono::steady_clock::now();
        for (const auto& w : row.writes) {
            if (!f.recorder.errors.empty())
                break;  // the link is gone; writing would raise SIGPIPE
            f.peer_write(w);
            run_until(
                f.loop, [&] { return !f.recorder.errors.empty(); }, 50ms);
        }
        ASSERT_TRUE(run_until(
            f.loop, [&] { return !f.recorder.errors.empty(); }, 2s))
            << row.name;
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(f.recorder.messages.size(), row.want_messages) << row.name;
        ASSERT_EQ(f.recorder.errors.size(), 1u) << row.name;
        const std::string got = error_text(f.recorder.errors[0]);
        if (row.want_timed_out)
            EXPECT_EQ(error_code_of(f.recorder.errors[0]), asio::error::timed_out) << row.name << ": got " << got;
        else
            EXPECT_EQ(got, "runtime_error: invalid message size received") << row.name;
        EXPECT_LT(took, row.within) << row.name;
    }
}

// A client that opens its link ahead of its first request: the wait for the
// first frame is idle time, not a frame begun; a frame begun has the frame
// limit as ever.
TEST_F(IpcLink, WaitBeforeTheFirstFrameCanCountAsIdle)
{
    using namespace std::chrono_literals;
    const auto big = endianness_t::big;
    struct row_t {
        const char* name;
        std::string write;
        std::chrono::milliseconds idle_limit;
        std::chrono::milliseconds at_least;  // timers never fire early
    };
    const row_t rows[] = {
        {"silent from the start", "", 600ms, 600ms},
        {"half a frame, then silence", header(10, big) + "abc", 5s, 150ms},
    };
    for (const auto& row : rows) {
        ks::util::ipc_link_limits_t limits;
        limits.frame_time_limit = 150ms;
        limits.idle_time_limit = row.idle_limit;
        limits.idle_before_first_frame = true;
        pair_fixture_t<endianness_t::big> f(limits);
        const auto started = std::chrono::steady_clock::now();
        if (!row.write.empty())
            f.peer_write(row.write);
        ASSERT_TRUE(run_until(
            f.loop, [&] { return !f.recorder.errors.empty(); }, 20s))
            << row.name;
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(f.recorder.errors.size(), 1u) << row.name;
        EXPECT_EQ(error_code_of(f.recorder.errors[0]), asio::error::timed_out) << row.name;
        EXPECT_GE(took, row.at_least) << row.name;
        if (!row.write.empty()) {
            EXPECT_LT(took, limits.idle_time_limit) << row.name << ": ended by the frame limit";
        }
    }
}

// Frames that keep coming keep the link open, however long it lives.
TEST_F(IpcLink, FramesInTimeKeepTheLinkOpen)
{
    using namespace std::chrono_literals;
    ks::util::ipc_link_limits_t limits;
    limits.frame_time_limit = 150ms;
    limits.idle_time_limit = 150ms;
    pair_fixture_t<endianness_t::big> f(limits);
    for (int i = 0; i < 8; ++i) {
        f.peer_write(frame("tick", endianness_t::big));
        run_until(
            f.loop, [] { return false; }, 80ms);
    }
    EXPECT_EQ(f.recorder.messages.size(), 8u);
    EXPECT_TRUE(f.recorder.errors.empty());
}

// Answers every frame with a large payload, as a check session does.
template <endianness_t E>
struct answering_t : recorder_t<E> {
    std::unique_ptr<ks::util::basic_ipc_link_t<E>>* link = nullptr;
    std::size_t answer_size = 65536;
    void on_message(const char* data, std::size_t size) override
    {
        recorder_t<E>::on_message(data, size);
        (*link)->send(bytes_of(std::string(answer_size, 'a')), answer_size);
    }
};

// A peer that sends requests and never reads the answers: the link stops
// taking frames once its queue is above the bound, and goes on once the
// peer has read.
TEST_F(IpcLink, PeerThatNeverReadsMakesTheLinkWaitNotGrow)
{
    const auto e = endianness_t::host;
    const std::size_t requests = 400;
    const std::size_t bound = 256 * 1024;
    asio::io_context loop;
    local_t::socket peer(loop);
    local_t::socket ours(loop);
    asio::local::connect_pair(ours, peer);
    answering_t<e> answering;
    std::unique_ptr<ks::util::ipc_link_t> link;
    answering.link = &link;
    ks::util::ipc_link_limits_t limits;
    limits.max_queued_bytes = bound;
    link = std::make_unique<ks::util::ipc_link_t>(
        &answering, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), limits);
    std::string all;
    for (std::size_t i = 0; i < requests; ++i)
        all += frame("check " + std::to_string(i), e);
    asio::write(peer, asio::buffer(all));
    // Nothing reads: once the socket's buffer is full the loop runs dry.
    while (loop.poll() != 0) {
    }
    const std::size_t taken = answering.messages.size();
    EXPECT_LT(taken, requests);
    EXPECT_GT(link->queued_bytes(), bound);
    EXPECT_LE(link->queued_bytes(), bound + 4 + answering.answer_size);
    // The peer reads everything: every request is taken and answered.
    const std::size_t answer_bytes = requests * (4 + answering.answer_size);
    std::size_t read = 0;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        boost::system::error_code ec;
        while (read < answer_bytes && !ec)
            read += peer.read_some(asio::buffer(buffer), ec);
    });
    EXPECT_TRUE(run_until(
        loop, [&] { return answering.messages.size() == requests && link->queued_bytes() == 0; },
        std::chrono::seconds(60)));
    if (answering.messages.size() < requests)
        peer.shutdown(local_t::socket::shutdown_both);  // or the reader waits for ever
    reader.join();
    EXPECT_EQ(read, answer_bytes);
    EXPECT_EQ(answering.messages.front(), "check 0");
    EXPECT_EQ(answering.messages.back(), "check " + std::to_string(requests - 1));
    EXPECT_TRUE(answering.errors.empty());
}

TEST(IpcLinkWrites, FramesQueuedDuringAWriteLeaveInOneGatheredWrite)
{
    manual_fixture_t f;
    std::string want_rest;
    for (int i = 0; i < 10; ++i) {
        const std::string p = "frame" + std::to_string(i);
        f.link.send(bytes_of(p), p.size());
        if (i > 0)
            want_rest += frame(p, endianness_t::big);
    }
    ASSERT_EQ(f.state->writes.size(), 1u);
    EXPECT_EQ(f.state->writes[0], (std::vector<std::string>{header(6, endianness_t::big), "frame0"}));
    f.complete(10);
    ASSERT_EQ(f.state->writes.size(), 2u);
    EXPECT_EQ(f.state->writes[1].size(), 18u) << "header and payload of nine frames";
    EXPECT_EQ(manual_fixture_t::joined(f.state->writes[1]), want_rest);
    f.complete(want_rest.size());
    EXPECT_EQ(f.state->writes.size(), 2u) << "idle once everything is written";
    EXPECT_FALSE(f.state->pending_write);
}

TEST(IpcLinkWrites, ShortWriteIsContinuedBeforeLaterFrames)
{
    manual_fixture_t f;
    f.link.send(bytes_of("abcdef"), 6);
    f.link.send(bytes_of("gh"), 2);  // queued behind the first write
    ASSERT_EQ(f.state->writes.size(), 1u);
    f.complete(7);  // the header and three payload bytes
    ASSERT_EQ(f.state->writes.size(), 2u);
    EXPECT_EQ(f.state->writes[1], (std::vector<std::string>{"def", header(2, endianness_t::big), "gh"}));
    f.link.send(bytes_of("ij"), 2);
    f.complete(2);  // "de"
    ASSERT_EQ(f.state->writes.size(), 3u);
    EXPECT_EQ(manual_fixture_t::joined(f.state->writes[2]),
              "f" + frame("gh", endianness_t::big) + frame("ij", endianness_t::big));
    f.complete(13);
    EXPECT_FALSE(f.state->pending_write);
}

TEST(IpcLinkWrites, WriteErrorShutsTheLinkDown)
{
    manual_fixture_t f;
    f.link.send(bytes_of("abc"), 3);
    f.complete(0, asio::error::broken_pipe);
    ASSERT_EQ(f.recorder.errors.size(), 1u);
    EXPECT_EQ(error_code_of(f.recorder.errors[0]), asio::error::broken_pipe);
    EXPECT_EQ(error_text(f.recorder.errors[0]).rfind("system_error: write failed", 0), 0u);
    EXPECT_TRUE(f.state->closed) << "the socket is destroyed on failure";
    f.link.send(bytes_of("abc"), 3);
    EXPECT_EQ(f.state->writes.size(), 1u);
}

// Counts the writes handed to the real socket below it.
struct counting_socket_t : ks::util::stream_socket_t {
    std::unique_ptr<ks::util::stream_socket_t> inner;
    std::size_t* writes;
    counting_socket_t(std::unique_ptr<ks::util::stream_socket_t> s, std::size_t* w) : inner(std::move(s)), writes(w) {}
    void close() override { inner->close(); }
    executor_type get_executor() override { return inner->get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<asio::mutable_buffer> b, io_completion_t done) override
    {
        inner->async_read_some(std::move(b), std::move(done));
    }
    void async_write_some(ks::util::buffer_sequence_t<asio::const_buffer> b, io_completion_t done) override
    {
        ++*writes;
        inner->async_write_some(std::move(b), std::move(done));
    }
};

TEST_F(IpcLink, BurstOverASocketpairArrivesWholeAndInOrderWithFewWrites)
{
    asio::io_context loop;
    local_t::socket a(loop), b(loop);
    asio::local::connect_pair(a, b);
    std::size_t writes = 0;
    recorder_t<endianness_t::host> sender_events, receiver_events;
    ks::util::ipc_link_t sender(
        &sender_events,
        std::make_unique<counting_socket_t>(std::make_unique<ks::util::local_stream_socket_t>(std::move(a)), &writes));
    ks::util::ipc_link_t receiver(&receiver_events, std::make_unique<ks::util::local_stream_socket_t>(std::move(b)));
    const int frames = 20000;
    for (int i = 0; i < frames; ++i) {
        const std::string p = std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x');
        sender.send(bytes_of(p), p.size());
    }
    ASSERT_TRUE(run_until(loop, [&] { return receiver_events.messages.size() == frames; }));
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(receiver_events.messages[i], std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x'));
    EXPECT_LT(writes, static_cast<std::size_t>(frames) / 10) << "queued frames must share writes";
    EXPECT_TRUE(sender_events.errors.empty());
    EXPECT_TRUE(receiver_events.errors.empty());
}

}  // namespace

namespace {

// Links on one loop that share one pool, each with a peer the test drives.
struct pooled_links_t {
    asio::io_context loop;
    ks::util::held_bytes_t pool;
    ks::util::ipc_link_limits_t limits;
    std::vector<std::unique_ptr<local_t::socket>> peers;
    std::vector<std::unique_ptr<recorder_t<endianness_t::host>>> recorders;
    std::vector<std::unique_ptr<ks::util::ipc_link_t>> links;

    explicit pooled_links_t(std::size_t total, std::chrono::milliseconds wait_limit = {}) : pool(total)
    {
        limits.held_bytes = &pool;
        limits.share_wait_limit = wait_limit;
    }
    std::size_t add()
    {
        local_t::socket ours(loop);
        auto& peer = peers.emplace_back(std::make_unique<local_t::socket>(loop));
        asio::local::connect_pair(ours, *peer);
        auto& recorder = recorders.emplace_back(std::make_unique<recorder_t<endianness_t::host>>());
        links.push_back(std::make_unique<ks::util::ipc_link_t>(
            recorder.get(), std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), limits));
        return links.size() - 1;
    }
    void write(std::size_t i, const std::string& bytes) { asio::write(*peers[i], asio::buffer(bytes)); }
    void settle()
    {
        using namespace std::chrono_literals;
        run_until(
            loop, [] { return false; }, 100ms);
    }
};

}  // namespace

// Half frames from many peers hold at most the pool's total: a frame takes
// its share once its length is read and waits unread while it does not fit;
// an admitted frame is read to its end, and its share goes to the next
// waiter once it is handed out. A frame whole in one read needs no share.
TEST_F(IpcLink, FramesWaitUnreadForTheirShareOfTheTotal)
{
    const auto e = endianness_t::host;
    const std::string payload(600, 'p');
    pooled_links_t f(1000);
    const std::size_t a = f.add(), b = f.add(), c = f.add();
    f.write(a, header(600, e) + payload.substr(0, 100));
    f.settle();
    EXPECT_EQ(f.pool.held(), 604u);
    f.write(b, header(600, e) + payload.substr(0, 100));
    f.settle();
    EXPECT_EQ(f.pool.held(), 604u) << "the second half frame does not fit";
    EXPECT_EQ(f.pool.waiting(), 1u);
    f.write(b, payload.substr(100));
    f.write(c, frame("small", e));
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorders[c]->messages.size() == 1; }))
        << "a frame whole in one read goes past the waiters";
    f.settle();
    EXPECT_TRUE(f.recorders[b]->messages.empty()) << "a waiting frame is not read";
    f.write(a, payload.substr(100));
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorders[b]->messages.size() == 1; }))
        << "the first frame's share goes to the waiter once it is handed out";
    EXPECT_EQ(f.recorders[a]->messages, std::vector<std::string>{payload});
    EXPECT_EQ(f.recorders[b]->messages, std::vector<std::string>{payload});
    f.settle();
    EXPECT_EQ(f.pool.held(), 0u);
    EXPECT_EQ(f.pool.waiting(), 0u);
    for (const auto& r : f.recorders)
        EXPECT_TRUE(r->errors.empty());
}

// A frame waiting for its share ends its link once the wait limit passes,
// whatever the admitted ones take; a link that goes while it waits leaves
// the queue, and the waiter behind it is admitted.
TEST_F(IpcLink, WaitForAShareHasATimeLimit)
{
    using namespace std::chrono_literals;
    const auto e = endianness_t::host;
    pooled_links_t f(1000, 300ms);
    const std::size_t holder = f.add(), gone = f.add(), waiter = f.add(), timed = f.add();
    f.write(holder, header(900, e) + "x");
    f.settle();
    f.write(gone, header(900, e) + "x");
    f.write(waiter, header(50, e) + "x");
    f.settle();
    ASSERT_EQ(f.pool.waiting(), 2u);
    f.links[gone].reset();
    ASSERT_TRUE(run_until(f.loop, [&] { return f.pool.waiting() == 0; })) << "the waiter behind is admitted";
    EXPECT_EQ(f.pool.held(), 904u + 54u);
    f.write(timed, header(500, e) + "x");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(
        f.loop, [&] { return !f.recorders[timed]->errors.empty(); }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(error_code_of(f.recorders[timed]->errors[0]), asio::error::timed_out);
    EXPECT_EQ(f.pool.waiting(), 0u);
    EXPECT_EQ(f.pool.held(), 904u + 54u) << "the admitted frames keep their shares";
    EXPECT_TRUE(f.recorders[holder]->errors.empty());
    f.links.clear();
    EXPECT_EQ(f.pool.held(), 0u);
}

// A frame holding its share ends its link once the hold limit passes from
// when it took the share, well inside its frame limit, whether it took the
// share at once or after waiting; its share goes to the next waiter.
TEST_F(IpcLink, HoldingAShareHasATimeLimit)
{
    using namespace std::chrono_literals;
    const auto e = endianness_t::host;
    pooled_links_t f(1000);
    f.limits.frame_time_limit = 60s;
    f.limits.share_hold_limit = 300ms;
    const std::size_t first = f.add(), second = f.add(), third = f.add();
    f.write(first, header(900, e) + "x");
    ASSERT_TRUE(run_until(f.loop, [&] { return f.pool.held() == 904u; }));
    f.write(second, header(900, e) + "x");
    ASSERT_TRUE(run_until(f.loop, [&] { return f.pool.waiting() == 1u; }));
    // Each silent holder in turn: the first took its share at once, the
    // second once the first had gone.
    for (const std::size_t holder : {first, second}) {
        SCOPED_TRACE(holder == first ? "taken at once" : "taken after waiting");
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_until(
            f.loop, [&] { return !f.recorders[holder]->errors.empty(); }, 30s));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        EXPECT_EQ(error_code_of(f.recorders[holder]->errors[0]), asio::error::timed_out);
    }
    EXPECT_EQ(f.pool.held(), 0u);
    EXPECT_EQ(f.pool.waiting(), 0u);
    // A frame that comes in time is read as ever.
    const std::string payload(900, 'p');
    f.write(third, header(900, e) + payload);
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorders[third]->messages.size() == 1; }));
    EXPECT_EQ(f.recorders[third]->messages[0], payload);
    EXPECT_TRUE(f.recorders[third]->errors.empty());
}

// A frame that holds its share is read to its end even while the peer does
// not read its answers: its share would otherwise be held for as long as
// the peer pleases, with others waiting behind it. The next frame waits.
TEST_F(IpcLink, AnAdmittedFrameIsReadToItsEndPastTheQueueBound)
{
    const auto e = endianness_t::host;
    pooled_links_t f(1 << 20);
    f.limits.max_queued_bytes = 1024;
    const std::size_t a = f.add();
    const std::string payload(600, 'p');
    f.write(a, header(600, e) + payload.substr(0, 100));
    f.settle();
    ASSERT_EQ(f.pool.held(), 604u);
    // More than a socket's buffer, so that it stays queued: the peer never reads.
    const std::size_t answer = 8 << 20;
    f.links[a]->send(bytes_of(std::string(answer, 'a')), answer);
    f.settle();
    ASSERT_GT(f.links[a]->queued_bytes(), f.limits.max_queued_bytes);
    f.write(a, payload.substr(100) + frame("next", e));
    ASSERT_TRUE(run_until(f.loop, [&] { return f.recorders[a]->messages.size() == 1; }));
    EXPECT_EQ(f.recorders[a]->messages[0], payload);
    f.settle();
    EXPECT_EQ(f.recorders[a]->messages.size(), 1u) << "past the bound the next frame waits";
    EXPECT_EQ(f.pool.held(), 0u);
}
