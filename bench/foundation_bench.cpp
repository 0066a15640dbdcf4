// Frames per second through the framed IPC link over a socketpair, and how
// many write calls each frame costs when frames queue up, beside a plain
// one-write-per-frame loop over the same kind of socketpair as the anchor.
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/ipc_link.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using local_t = asio::local::stream_protocol;

constexpr std::size_t payload_size = 200;
// Frames in flight between producer and consumer: keeps the write queue
// busy without letting it grow without bound.
constexpr std::size_t window = 4096;

// Counts the writes handed to the socket below it.
struct counting_socket_t : ks::util::stream_socket_t {
    std::unique_ptr<ks::util::stream_socket_t> inner;
    std::size_t writes = 0;
    explicit counting_socket_t(std::unique_ptr<ks::util::stream_socket_t> s) : inner(std::move(s)) {}
    void close() override { inner->close(); }
    executor_type get_executor() override { return inner->get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<asio::mutable_buffer> b, io_completion_t done) override
    {
        inner->async_read_some(std::move(b), std::move(done));
    }
    void async_write_some(ks::util::buffer_sequence_t<asio::const_buffer> b, io_completion_t done) override
    {
        ++writes;
        inner->async_write_some(std::move(b), std::move(done));
    }
};

struct events_t : ks::util::ipc_link_t::delegate_t {
    std::size_t received = 0;
    bool failed = false;
    std::function<void()> on_frame;
    void on_message(const char*, std::size_t) override
    {
        ++received;
        if (on_frame)
            on_frame();
    }
    void on_error(std::exception_ptr) override { failed = true; }
};

// range(0): frames; range(1): frames the producer queues per turn.
void BM_FramedLinkSocketpair(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::size_t>(state.range(1));
    std::size_t writes = 0;
    for (auto _ : state) {
        asio::io_context loop;
        local_t::socket a(loop), b(loop);
        asio::local::connect_pair(a, b);
        auto counting =
            std::make_unique<counting_socket_t>(std::make_unique<ks::util::local_stream_socket_t>(std::move(a)));
        counting_socket_t* counter = counting.get();
        events_t sender_events, receiver_events;
        ks::util::ipc_link_t sender(&sender_events, std::move(counting));
        ks::util::ipc_link_t receiver(&receiver_events,
                                      std::make_unique<ks::util::local_stream_socket_t>(std::move(b)));

        std::size_t sent = 0;
        bool scheduled = false;
        std::function<void()> produce = [&] {
            scheduled = false;
            for (std::size_t i = 0; i < batch && sent < frames && sent - receiver_events.received < window;
                 ++i, ++sent) {
                std::unique_ptr<char[]> p(new char[payload_size]);
                std::memset(p.get(), static_cast<int>(sent & 0x7f), payload_size);
                sender.send(std::move(p), payload_size);
            }
            if (sent < frames && sent - receiver_events.received < window) {
                scheduled = true;
                asio::post(loop, produce);
            }
        };
        receiver_events.on_frame = [&] {
            if (!scheduled && sent < frames && sent - receiver_events.received < window) {
                scheduled = true;
                asio::post(loop, produce);
            }
        };
        scheduled = true;
        asio::post(loop, produce);
        while (receiver_events.received < frames && !receiver_events.failed && !sender_events.failed)
            loop.run_one();
        if (receiver_events.failed || sender_events.failed)
            state.SkipWithError("link failed");
        writes += counter->writes;
    }
    const double total = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["writes_per_frame"] = static_cast<double>(writes) / total;
    state.SetBytesProcessed(static_cast<int64_t>(total * (payload_size + 4)));
}

// The anchor: the same frames over a socketpair with one write(2) per frame
// and a plain reader draining 64 KiB at a time, no event loop.
void BM_PlainWritePerFrameSocketpair(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        std::vector<char> frame(payload_size + 4, 'p');
        const std::uint32_t n = payload_size;
        std::memcpy(frame.data(), &n, 4);
        std::vector<char> in(65536);
        std::size_t sent = 0, received_bytes = 0;
        const std::size_t want = frames * frame.size();
        std::size_t partial = 0;  // bytes of a frame cut by the socket buffer
        while (received_bytes < want) {
            while (sent < frames) {
                const ssize_t w = ::write(fds[0], frame.data() + partial, frame.size() - partial);
                if (w < 0)
                    break;
                partial += static_cast<std::size_t>(w);
                if (partial == frame.size()) {
                    partial = 0;
                    ++sent;
                }
            }
            const ssize_t r = ::read(fds[1], in.data(), in.size());
            if (r > 0)
                received_bytes += static_cast<std::size_t>(r);
            benchmark::DoNotOptimize(in.data());
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    const double total = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["writes_per_frame"] = 1.0;
    state.SetBytesProcessed(static_cast<int64_t>(total * (payload_size + 4)));
}

BENCHMARK(BM_PlainWritePerFrameSocketpair)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
// 64 frames queued per turn: the load case; 1 per turn: frames trickle in.
BENCHMARK(BM_FramedLinkSocketpair)
    ->Args({1000000, 64})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
