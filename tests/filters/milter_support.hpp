// Helpers of the milter tests: packet and frame builders, a captured log,
// and the MTA's end of a socket pair whose other end a session reads.
#pragma once

#include "foundation/zx/log.hpp"

#include "../foundation/io_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ks::test::milter {

inline std::string u16(std::uint16_t v)
{
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string u32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string cstr(const std::string& s)
{
    return s + std::string(1, '\0');
}
inline std::string frame(const std::string& packet)
{
    return u32(static_cast<std::uint32_t>(packet.size())) + packet;
}

// Packets as an MTA sends them.
inline std::string optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol)
{
    return "O" + u32(version) + u32(actions) + u32(protocol);
}
inline std::string connect4(const std::string& host, std::uint16_t port, const std::string& address)
{
    return "C" + cstr(host) + "4" + u16(port) + cstr(address);
}
inline std::string macro(char code, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string p = "D" + std::string(1, code);
    for (const auto& [n, v] : pairs)
        p += cstr(n) + cstr(v);
    return p;
}
inline std::string helo(const std::string& name)
{
    return "H" + cstr(name);
}
inline std::string mail(const std::string& sender, const std::vector<std::string>& args = {})
{
    std::string p = "M" + cstr(sender);
    for (const auto& a : args)
        p += cstr(a);
    return p;
}
inline std::string rcpt(const std::string& r)
{
    return "R" + cstr(r);
}
inline std::string header(const std::string& n, const std::string& v)
{
    return "L" + cstr(n) + cstr(v);
}
inline std::string body(const std::string& b)
{
    return "B" + b;
}
inline std::string eob(const std::string& b = {})
{
    return "E" + b;
}

// Collects log lines while it lives, with the threshold at debug.
class log_capture_t {
public:
    log_capture_t()
    {
        level_ = zx::util::get_log_level();
        zx::util::set_log_level(0);
        previous_ = zx::util::exchange_log_function([this](zx::util::log_level_t level, const std::string& text) {
            lines.push_back(std::to_string(static_cast<int>(level)) + " " + text);
        });
    }
    ~log_capture_t()
    {
        zx::util::exchange_log_function(previous_);
        zx::util::set_log_level(level_);
    }
    bool has(const std::string& line) const
    {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    int level_;
    zx::util::log_function_t previous_;
};

// The MTA's end: writes frames, reads reply packets back.
class mta_end_t {
public:
    using local_t = boost::asio::local::stream_protocol;

    explicit mta_end_t(boost::asio::io_context& loop) : loop_(loop), socket_(loop) {}

    // The session's end, to be wrapped by the caller.
    local_t::socket make_pair()
    {
        local_t::socket theirs(loop_);
        boost::asio::local::connect_pair(socket_, theirs);
        socket_.non_blocking(true);
        return theirs;
    }

    void send(const std::string& packet) { write_raw(frame(packet)); }
    // Writes without blocking, running the loop and taking replies in
    // between, so that a peer flooding faster than the session answers
    // cannot stall the single thread.
    void write_raw(const std::string& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            boost::system::error_code ec;
            at += socket_.write_some(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
            if (ec == boost::asio::error::would_block) {
                run_ready(loop_);
                pump();
            } else if (ec) {
                return;  // the session closed its end
            }
        }
    }
    void close() { socket_.close(); }

    // Runs the loop until n more reply packets have come (or the time is up)
    // and returns all taken so far since the last call.
    std::vector<std::string> replies(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        run_until(
            loop_, [&] { return pump() >= n; }, limit);
        std::vector<std::string> out;
        out.swap(packets_);
        return out;
    }
    // Lets ready handlers run a few rounds; returns what came meanwhile.
    std::vector<std::string> settle()
    {
        for (int i = 0; i < 20; ++i) {
            run_ready(loop_);
            pump();
        }
        std::vector<std::string> out;
        out.swap(packets_);
        return out;
    }
    bool eof() const { return eof_; }
    // Runs the loop until the session closed its end.
    bool wait_closed()
    {
        return run_until(loop_, [&] {
            pump();
            return eof_;
        });
    }

private:
    std::size_t pump()
    {
        char buf[65536];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
            if (ec) {
                if (ec != boost::asio::error::would_block)
                    eof_ = true;
                break;
            }
            in_.append(buf, n);
        }
        while (in_.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
            const std::size_t len = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            if (in_.size() < 4 + len)
                break;
            packets_.push_back(in_.substr(4, len));
            in_.erase(0, 4 + len);
        }
        return packets_.size();
    }

    boost::asio::io_context& loop_;
    local_t::socket socket_;
    std::string in_;
    std::vector<std::string> packets_;
    bool eof_ = false;
};

}  // namespace ks::test::milter
