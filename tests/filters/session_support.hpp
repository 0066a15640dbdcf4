// Helpers of the spamd and rspamd session tests: the client's end of a socket
// pair whose other end a session serves, and an owner that records the end.
#pragma once

#include "foundation/asio_stream_socket_wrapper.hpp"

#include "../foundation/io_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <string>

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
        run_until(loop_, [&] {
            pump();
            return eof_;
        }, limit);
        return in_;
    }
    // Runs the loop until n bytes have come.
    std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        run_until(loop_, [&] {
            pump();
            return in_.size() >= n || eof_;
        }, limit);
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

} // namespace ks::test::sessions
