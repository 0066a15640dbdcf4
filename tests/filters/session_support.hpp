// Helpers of the spamd and rspamd session tests: the client's end of a socket
// pair whose other end a session serves, an owner that records the end, and
// the fault count over one transcript.
#pragma once

#include "foundation/asio_stream_socket_wrapper.hpp"

#include "../foundation/io_test_support.hpp"
#include "milter_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ks::test::sessions {

using local_t = boost::asio::local::stream_protocol;

// The peer's end; reads without blocking while the loop runs.
class peer_t {
public:
    explicit peer_t(boost::asio::io_context& loop) : loop_(loop), socket_(loop) {}

    std::unique_ptr<ks::util::stream_socket_t> make_pair()
    {
        local_t::socket theirs(loop_);
        boost::asio::local::connect_pair(socket_, theirs);
        socket_.non_blocking(true);
        return std::make_unique<ks::util::local_stream_socket_t>(std::move(theirs));
    }

    void send(const std::string& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            boost::system::error_code ec;
            at += socket_.write_some(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
            if (ec == boost::asio::error::would_block) {
                run_ready(loop_);
                pump();
            } else if (ec) {
                return;
            }
        }
    }
    void shutdown_send() { socket_.shutdown(local_t::socket::shutdown_send); }
    void close() { socket_.close(); }

    // Runs the loop until the session closed its end; all bytes it wrote.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        run_until(
            loop_,
            [&] {
                pump();
                return eof_;
            },
            limit);
        return in_;
    }
    // Runs the loop until n bytes have come.
    std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        run_until(
            loop_,
            [&] {
                pump();
                return in_.size() >= n || eof_;
            },
            limit);
        std::string out = in_.substr(0, std::min(n, in_.size()));
        in_.erase(0, out.size());
        return out;
    }
    bool eof() const { return eof_; }
    const std::string& received() const { return in_; }

private:
    void pump()
    {
        char buf[65536];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
            if (ec) {
                if (ec != boost::asio::error::would_block)
                    eof_ = true;
                return;
            }
            in_.append(buf, n);
        }
    }

    boost::asio::io_context& loop_;
    local_t::socket socket_;
    std::string in_;
    bool eof_ = false;
};

// Owns one session the way the client pool does: destroys it in on_finished.
template <class Session>
class owner_t : public Session::delegate_t {
public:
    template <class... Args>
    void start(std::unique_ptr<ks::util::stream_socket_t> socket, Args&&... args)
    {
        session_ = std::make_unique<Session>(*this, std::move(socket), std::forward<Args>(args)...);
    }
    void on_finished() override
    {
        ++finished;
        session_.reset();
    }
    bool alive() const { return session_ != nullptr; }
    void destroy() { session_.reset(); }

    int finished = 0;

private:
    std::unique_ptr<Session> session_;
};

// One run of a transcript (head, then tail in a read of its own) whose Nth
// socket operation fails.
struct fault_run_t {
    std::string got;  // what the client received
    int finished = 0;
    bool alive = false;
    int ops = 0;  // socket operations the session started
};

template <class Session, class Factory>
fault_run_t run_with_fault(int n, const std::function<void(Factory&)>& setup, const std::string& head,
                           const std::string& tail)
{
    boost::asio::io_context loop;
    peer_t peer(loop);
    Factory factory(loop);
    setup(factory);
    owner_t<Session> owner;
    fault_run_t run;
    owner.start(std::make_unique<failing_socket_t>(peer.make_pair(), n, &run.ops), factory,
                boost::filesystem::path("/nonexistent-spool"), "ID");
    peer.send(head);
    run_ready(loop);
    peer.send(tail);
    run.got = peer.read_until_closed();
    run_until(
        loop, [&] { return owner.finished != 0; }, std::chrono::seconds(2));
    run.finished = owner.finished;
    run.alive = owner.alive();
    return run;
}

// A session that reads request and has time_limit to do it, where the limit
// passes before the loop runs again: its expiry and the read are then ready
// in the same turn, the read first. Returns what the client received.
template <class Session, class Factory>
std::string answer_when_the_limit_passes_with_the_read(const std::function<void(Factory&)>& setup,
                                                        std::chrono::milliseconds time_limit,
                                                        const std::string& request)
{
    boost::asio::io_context loop;
    peer_t peer(loop);
    Factory factory(loop);
    setup(factory);
    owner_t<Session> owner;
    owner.start(peer.make_pair(), factory, boost::filesystem::path("/nonexistent-spool"), "ID");
    const auto expired = std::chrono::steady_clock::now() + time_limit + std::chrono::milliseconds(5);
    peer.send(request);
    while (std::chrono::steady_clock::now() < expired)
        std::this_thread::sleep_until(expired);
    return peer.read_until_closed();
}

// One request through a session whose driver holds it (held says when it
// has it), the body file's directory a fresh one or one that cannot be
// used: what the session logged up to then, the modes of the files it holds
// open there unlinked, and what stands in the directory meanwhile.
struct body_file_run_t {
    std::string spool;
    std::vector<std::string> lines;
    std::vector<unsigned> open_unlinked_modes;
    std::size_t entries = 0;
};

template <class Session, class Factory>
body_file_run_t run_to_the_driver(bool usable_spool, const std::function<void(Factory&)>& hold,
                                  const std::function<bool(const Factory&)>& held, const std::string& request)
{
    body_file_run_t run;
    run.spool = "/nonexistent-spool";
    if (usable_spool) {
        char name[] = "/tmp/ks-spool-XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        run.spool = name;
    }
    const boost::filesystem::path spool_dir(run.spool);
    ks::test::milter::log_capture_t log;
    boost::asio::io_context loop;
    peer_t peer(loop);
    Factory factory(loop);
    hold(factory);
    owner_t<Session> owner;
    owner.start(peer.make_pair(), factory, spool_dir, "ID");
    peer.send(request);
    EXPECT_TRUE(run_until(loop, [&] { return held(factory); }, std::chrono::seconds(30)));
    run.lines = log.lines;
    const std::string prefix = spool_dir.string() + "/";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        struct stat st {};
        if (!ec && target.rfind(prefix, 0) == 0 && target.ends_with(" (deleted)") &&
            ::stat(fd.path().c_str(), &st) == 0)
            run.open_unlinked_modes.push_back(st.st_mode & 07777);
    }
    if (std::filesystem::is_directory(spool_dir.string()))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(spool_dir.string()))
            ++run.entries;
    owner.destroy();
    if (usable_spool)
        std::filesystem::remove_all(run.spool);
    return run;
}

// The log lines of one whole request and answer with the session's debug
// switch set to debug; the level at debug either way.
template <class Session, class Factory>
std::vector<std::string> lines_of_one_request(bool debug, const std::function<void(Factory&)>& setup,
                                              const std::string& request)
{
    ks::test::milter::log_capture_t log;
    const bool saved = Session::debug;
    Session::debug = debug;
    {
        boost::asio::io_context loop;
        peer_t peer(loop);
        Factory factory(loop);
        setup(factory);
        owner_t<Session> owner;
        owner.start(peer.make_pair(), factory, boost::filesystem::path("/nonexistent-spool"), "ID");
        peer.send(request);
        EXPECT_NE(peer.read_until_closed(std::chrono::seconds(30)), "");
    }
    Session::debug = saved;
    return log.lines;
}

// Whether a line starts with head and ends with tail.
inline bool has_line(const std::vector<std::string>& lines, const std::string& head, const std::string& tail = {})
{
    for (const auto& l : lines)
        if (l.size() >= head.size() + tail.size() && l.starts_with(head) && l.ends_with(tail))
            return true;
    return false;
}

// Fails the Nth read or write for N = 1, 2, ... until a run needs fewer
// operations than N: every faulty run ends its session at once, once, with
// its driver, and got is checked by faulty; the clean run's by clean.
inline void expect_clean_end_at_every_fault(const std::function<fault_run_t(int n)>& run,
                                            const std::function<void(const std::string&)>& clean,
                                            const std::function<void(const std::string&)>& faulty)
{
    for (int n = 1; n < 20; ++n) {
        SCOPED_TRACE("fault at operation " + std::to_string(n));
        const fault_run_t r = run(n);
        EXPECT_EQ(r.finished, 1);
        EXPECT_FALSE(r.alive);
        if (r.ops < n) {
            clean(r.got);
            EXPECT_GE(n, 3) << "two reads and a write at least";
            return;
        }
        faulty(r.got);
    }
    ADD_FAILURE() << "the transcript never ran to its end";
}

}  // namespace ks::test::sessions
