// Helpers shared by the socket and IPC link tests and by the sessions' fault
// counts: descriptor counting, running the loop until a condition holds, a
// socket that fails its Nth operation.
#pragma once

#include "foundation/stream_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <dirent.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace ks::test {

// Open descriptors of this process, as /proc/self/fd lists them.
inline int open_fd_count()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the directory stream itself
}

// Whether a local stream socket is listening at `path`, as /proc/net/unix
// shows it: the file appears at bind, before the listen a client needs.
inline bool unix_socket_listening(const std::string& path)
{
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        if (line.size() <= path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0 ||
            line[line.size() - path.size() - 1] != ' ')
            continue;
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags;
        fields >> slot >> refs >> protocol >> flags;
        if (flags == "00010000")  // accepting connections
            return true;
    }
    return false;
}

// Waits until process `pid` listens at `path`; false when it ended first or
// took longer than `limit`, which only a stand-in that never starts reaches.
inline bool wait_listening(pid_t pid, const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!unix_socket_listening(path)) {
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline)
            return false;
        ::usleep(10000);
    }
    return true;
}

// Runs handlers until `done` holds or the time is up; true when it holds.
inline bool run_until(boost::asio::io_context& loop, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    loop.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop.run_one_for(std::chrono::milliseconds(20));
        loop.restart();
    }
    return true;
}

// Runs every handler that is ready now, without waiting for more.
inline void run_ready(boost::asio::io_context& loop)
{
    loop.restart();
    loop.poll();
}

// Wraps a socket and fails its Nth read or write (counted together, from 1)
// with a reset, posted as a real socket would; the failed operation never
// reaches the wrapped socket. *count holds the operations so far; 0 never fails.
class failing_socket_t final : public ks::util::stream_socket_t {
public:
    failing_socket_t(std::unique_ptr<ks::util::stream_socket_t> inner, int fail_at, int* count)
        : inner_(std::move(inner)), fail_at_(fail_at), count_(count)
    {}
    void close() override { inner_->close(); }
    executor_type get_executor() override { return inner_->get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer> b, io_completion_t c) override
    {
        if (++*count_ == fail_at_)
            return fail(std::move(c));
        inner_->async_read_some(std::move(b), std::move(c));
    }
    void async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer> b, io_completion_t c) override
    {
        if (++*count_ == fail_at_)
            return fail(std::move(c));
        inner_->async_write_some(std::move(b), std::move(c));
    }
    using stream_socket_t::async_read_some;
    using stream_socket_t::async_write_some;

private:
    void fail(io_completion_t c)
    {
        boost::asio::post(inner_->get_executor(), [c = std::move(c)] { c(boost::asio::error::connection_reset, 0); });
    }
    std::unique_ptr<ks::util::stream_socket_t> inner_;
    int fail_at_;
    int* count_;
};

}  // namespace ks::test
