// Helpers shared by the DNS tests: hex notation for wire bytes, a runner for
// dnspython snippets, and a scripted in-process name server.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dns/codec/message.hpp"

namespace dns_test {

// Turns hex text into wire bytes and back, runs dnspython scripts, builds and encodes messages,
// and plays a name server whose replies come from the test. hex() skips characters that are not
// hex digits, so callers may space the text freely, and it ignores an unpaired last digit. The
// server shares the test's io_context: its handlers and scripts run only while the test runs that
// loop, for instance through run_until. A script gets the decoded request and returns finished
// wire bytes, typically made with answer_to and wire.
inline zx::dns::bytes_t hex(const std::string& text)
{
    zx::dns::bytes_t out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const zx::dns::bytes_t& bytes)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char b[3];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// Runs a Python snippet with Debian's interpreter (dnspython); returns stdout.
inline std::string run_python(const std::string& script)
{
    // The process id keeps test programs running side by side from overwriting each other's
    // script.
    const std::string path = "/tmp/ks_dns_test_" + std::to_string(::getpid()) + ".py";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    // Run outside the source tree so that the dns/ folder cannot shadow dnspython.
    FILE* p = ::popen(("cd /tmp && /usr/bin/python3 " + path).c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run python");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    // pclose waits for the interpreter and returns its status, so the script file is removed only
    // after Python is done with it.
    const int status = ::pclose(p);
    std::remove(path.c_str());
    if (status != 0)
        throw std::runtime_error("python failed: " + out);
    // Drops the line end that print adds, so tests can compare the text exactly.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The limit becomes the size of the buffer, which is what makes the message truncate itself; the
// result is then cut to the bytes written.
inline zx::dns::bytes_t encode(const zx::dns::message_t& m, std::size_t limit = 65535, bool compress = false)
{
    zx::dns::bytes_t buffer(limit);
    zx::dns::encoder_t e(buffer);
    // Made anew for each message, because its offsets are valid only within one buffer.
    zx::dns::dname_cache_t cache;
    m.encode(e, compress ? &cache : nullptr);
    buffer.resize(e.position());
    return buffer;
}

inline zx::dns::message_t decode(const zx::dns::bytes_t& bytes)
{
    zx::dns::message_t m;
    zx::dns::decoder_t d(bytes);
    m.decode(d);
    return m;
}

// The type number is not derived from T, so the caller has to pass a pair that belongs together.
template <typename T>
zx::dns::rrecord_t record(std::string name, zx::dns::rtype_t type, std::shared_ptr<T> data, std::int32_t ttl = 300)
{
    zx::dns::rrecord_t r;
    r.name = std::move(name);
    r.type = type;
    r.rclass = zx::dns::rclass::in;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

inline std::shared_ptr<zx::dns::a_rrdata_t> a(const char* text)
{
    auto d = std::make_shared<zx::dns::a_rrdata_t>();
    d->address = boost::asio::ip::make_address_v4(text);
    return d;
}

// Fits record data classes with a name member, such as NS, CNAME and DNAME.
template <typename T>
std::shared_ptr<T> named(const char* name)
{
    auto d = std::make_shared<T>();
    d->name = name;
    return d;
}

// A name server on 127.0.0.1 inside the test's event loop. The script sees
// each request and returns the datagrams to send back (none: silence).
class fake_server_t {
public:
    using reply_t = std::vector<zx::dns::bytes_t>;
    using script_t = std::function<reply_t(const zx::dns::message_t& request)>;

    // Without a TCP script the server still accepts connections and counts requests, but sends no
    // reply. Handlers keep a pointer to this object, so it must stay in place for as long as the
    // loop can run them.
    fake_server_t(boost::asio::io_context& io, script_t udp_script, script_t tcp_script = nullptr,
                  const char* address = "127.0.0.1", unsigned short port = 0)
        : io_(io), udp_(io), acceptor_(io), udp_script_(std::move(udp_script)), tcp_script_(std::move(tcp_script))
    {
        // UDP and TCP on the same port; a port free for UDP may be taken for
        // TCP by another test's connection, so try again.
        const auto ip = boost::asio::ip::make_address(address);
        // With port 0 each round gets a new port from the system and up to 51 rounds are made. A
        // fixed port is tried once, since a retry would ask for the same one.
        for (int attempt = 0;; ++attempt) {
            boost::system::error_code ec;
            udp_.open(ip.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6());
            udp_.bind({ip, port}, ec);
            if (!ec) {
                acceptor_.open(ip.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
                // Lets the bind succeed while old connections on that port are still in TIME_WAIT.
                acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
                // Takes the port the UDP socket was just given, as a resolver uses one number for
                // both transports.
                acceptor_.bind({ip, udp_.local_endpoint().port()}, ec);
                if (!ec)
                    acceptor_.listen(16, ec);
                if (!ec)
                    break;
                // Both sockets are closed before the next round, because open() fails on a socket
                // that is already open.
                acceptor_.close();
            }
            udp_.close();
            if (attempt == 50 || port != 0)
                throw boost::system::system_error(ec, "fake name server bind");
        }
        receive();
        accept();
    }

    boost::asio::ip::udp::endpoint endpoint() const { return udp_.local_endpoint(); }
    unsigned short port() const { return udp_.local_endpoint().port(); }
    int udp_requests = 0;
    int tcp_requests = 0;
    int tcp_connections = 0;
    // Connections the client closed (end of stream seen here).
    int tcp_closed_by_client = 0;
    // TCP replies go out as they are, without the 2-byte length.
    bool tcp_unframed = false;
    // Holds the ids of UDP requests that could be decoded, while sources gets an entry for every
    // datagram, so their indexes can drift apart after a malformed one.
    std::vector<std::uint16_t> ids;
    std::vector<boost::asio::ip::udp::endpoint> sources;

    // Sends a datagram from another socket (another port, or another
    // address when one is given) to the last client.
    void send_from_other(const zx::dns::bytes_t& bytes, const char* address = nullptr)
    {
        // Port 0 gives the new socket a port of its own, so the datagram differs from a real reply
        // in its source even at the same address. A UDP request must have come in before, to set
        // client_.
        const auto from = address ? boost::asio::ip::make_address(address) : udp_.local_endpoint().address();
        boost::asio::ip::udp::socket other(io_, boost::asio::ip::udp::endpoint(from, 0));
        other.send_to(boost::asio::buffer(bytes), client_);
    }

private:
    void receive()
    {
        // The previous round shrank the buffer to the size of its datagram, so it is restored
        // before the next receive.
        buffer_.resize(65535);
        udp_.async_receive_from(boost::asio::buffer(buffer_), client_,
                                [this](boost::system::error_code ec, std::size_t n) {
                                    if (ec)
                                        return;
                                    buffer_.resize(n);
                                    ++udp_requests;
                                    sources.push_back(client_);
                                    // A malformed request, a throwing script or a failed send ends
                                    // here: the client sees silence and the server goes on
                                    // listening.
                                    try {
                                        auto request = decode(buffer_);
                                        ids.push_back(request.id);
                                        for (auto& reply : udp_script_(request))
                                            udp_.send_to(boost::asio::buffer(reply), client_);
                                    } catch (...) {
                                    }
                                    // Started again only after the replies are out, because
                                    // buffer_ and client_ are shared by all rounds and the next
                                    // datagram overwrites them.
                                    receive();
                                });
    }

    void accept()
    {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec)
                return;
            ++tcp_connections;
            // The pending handlers own the socket together; when the last one ends without
            // starting another read, the connection closes.
            auto s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
            read_frame(s);
            accept();
        });
    }

    void read_frame(std::shared_ptr<boost::asio::ip::tcp::socket> s)
    {
        // Kept alive by the handler's capture, since the read finishes after this function has
        // returned.
        auto length = std::make_shared<std::array<std::uint8_t, 2>>();
        boost::asio::async_read(
            *s, boost::asio::buffer(*length), [this, s, length](boost::system::error_code ec, std::size_t) {
                // Counted only while waiting for a length; a connection that ends inside a message
                // body is not counted.
                if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
                    ++tcp_closed_by_client;
                if (ec)
                    return;
                // The length is big-endian: bytes 01 and 02 mean 258.
                auto body = std::make_shared<zx::dns::bytes_t>(((*length)[0] << 8) | (*length)[1]);
                boost::asio::async_read(*s, boost::asio::buffer(*body),
                                        [this, s, body](boost::system::error_code ec, std::size_t) {
                                            if (ec)
                                                return;
                                            // Counted before the script is consulted, so requests
                                            // left without an answer count too.
                                            ++tcp_requests;
                                            if (tcp_script_) {
                                                auto request = decode(*body);
                                                for (auto& reply : tcp_script_(request)) {
                                                    if (reply.empty()) {  // an empty reply closes the connection
                                                        boost::system::error_code ignored;
                                                        s->close(ignored);
                                                        // Leaves without calling read_frame, as the socket
                                                        // is closed; later replies in the list are dropped.
                                                        return;
                                                    }
                                                    zx::dns::bytes_t framed;
                                                    // A framed reply of 300 bytes starts with 01 2c.
                                                    if (!tcp_unframed)
                                                        framed = {static_cast<std::uint8_t>(reply.size() >> 8),
                                                                  static_cast<std::uint8_t>(reply.size())};
                                                    framed.insert(framed.end(), reply.begin(), reply.end());
                                                    // A blocking write, so replies leave in script order
                                                    // and before the next request is read.
                                                    boost::asio::write(*s, boost::asio::buffer(framed));
                                                }
                                            }
                                            read_frame(s);
                                        });
            });
    }

    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket udp_;
    boost::asio::ip::tcp::acceptor acceptor_;
    script_t udp_script_;
    script_t tcp_script_;
    zx::dns::bytes_t buffer_;
    boost::asio::ip::udp::endpoint client_;
};

// The response to a request, with the question copied and the given records.
inline zx::dns::message_t answer_to(const zx::dns::message_t& request, zx::dns::rcode_t rcode = 0,
                                    std::vector<zx::dns::rrecord_t> answers = {})
{
    zx::dns::message_t m;
    // Copied so that the client can match the response to its request; a test of mismatched ids
    // changes it afterwards.
    m.id = request.id;
    m.type = zx::dns::response;
    m.flags = zx::dns::flag::rd | zx::dns::flag::ra;
    m.rcode = rcode;
    m.questions = request.questions;
    m.answers = std::move(answers);
    return m;
}

// Runs the loop until done is set or the limit passes; false on time-out.
inline bool run_until(boost::asio::io_context& io, const bool& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // Clears the stopped state left by an earlier run; without it the loop would return at once
    // and no handler would run.
    io.restart();
    // Waits in slices of 20 ms so that the time limit is noticed even when no handler runs. done
    // is a reference, so a handler run by this loop can end the wait.
    while (!done && std::chrono::steady_clock::now() < end)
        io.run_one_for(std::chrono::milliseconds(20));
    return done;
}

// Encodes without compression and with the full 65535-byte limit, so a script that wants a
// truncated reply has to call encode itself.
inline zx::dns::bytes_t wire(const zx::dns::message_t& m)
{
    return encode(m);
}

}  // namespace dns_test
