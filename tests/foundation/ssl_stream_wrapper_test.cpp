// TLS over a stream_socket_t: what the wrapper's reads and writes deliver and
// how it ends, against Asio's own TLS stream on the other end.
#include "foundation/ssl_stream_wrapper.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ks::util {
namespace {

using local = boost::asio::local::stream_protocol;
namespace ssl = boost::asio::ssl;

// Connects a TLS wrapper, as the server, to Asio's own TLS stream, as the client, over a pair of
// local sockets. SetUp completes the handshake, so a test body starts with an open session. Both
// ends share one io_context on the test's thread, and nothing moves until run_until() drives it.
// Tests start operations on either side, run the loop until a flag set by a handler is seen, and
// then check bytes and error codes. The raw peer socket stays reachable, so a test can end the
// connection underneath TLS.
class SslWrapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_context.use_certificate_chain_file(KS_SOURCE_DIR "/tests/smtp/certs/server.crt");
        server_context.use_private_key_file(KS_SOURCE_DIR "/tests/smtp/certs/server.key", ssl::context::pem);
        local::socket a(loop);
        boost::asio::local::connect_pair(a, peer_socket);
        plain = std::make_unique<local_stream_socket_t>(std::move(a));
        // Read before the socket is moved into the wrapper, which leaves plain null; the first
        // test compares it with the wrapper's executor.
        plain_executor = plain->get_executor();
        wrapper = make_ssl_stream_socket(std::move(plain), server_context);
        // The peer stream refers to peer_socket and does not own it, which lets a test shut the
        // socket down without the TLS closing exchange.
        peer = std::make_unique<ssl::stream<local::socket&>>(peer_socket, client_context);

        int done = 0;
        boost::system::error_code server_ec, client_ec;
        // Both handshakes are started before the loop runs, since each side waits for messages
        // from the other. Waiting for one first would run into the timeout.
        wrapper->stream.async_handshake(ssl::stream_base::server, [&](const boost::system::error_code& ec) {
            server_ec = ec;
            ++done;
        });
        peer->async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& ec) {
            client_ec = ec;
            ++done;
        });
        ASSERT_TRUE(run_until([&] { return done == 2; }));
        ASSERT_FALSE(server_ec) << server_ec.message();
        ASSERT_FALSE(client_ec) << client_ec.message();
    }

    // Runs the loop in slices of 5 ms until the condition holds, and gives up after about 3
    // seconds, so a lost handler fails the test instead of hanging it. The condition is evaluated
    // between slices and may itself start operations.
    bool run_until(const std::function<bool()>& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // A run that ends for lack of work leaves the context stopped, and a later run would
            // return at once without this restart.
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // One read of the wrapper through the socket interface.
    struct read_t {
        bool done = false;
        boost::system::error_code ec;
        std::string bytes;
        char buffer[1024];
    };
    // The handler and the buffer list point into r, so r must outlive the read; callers wait for
    // done before they leave.
    void start_read(read_t& r)
    {
        buffer_sequence_t<boost::asio::mutable_buffer> list{boost::asio::buffer(r.buffer)};
        // Going through the base class tests the interface that callers of a plain socket use as
        // well.
        stream_socket_t& socket = *wrapper;
        socket.async_read_some(std::move(list), [&r](const boost::system::error_code& ec, std::size_t n) {
            r.ec = ec;
            r.bytes.assign(r.buffer, n);
            r.done = true;
        });
    }

    // Declared first and so destroyed last, after the sockets and streams that use it.
    boost::asio::io_context loop;
    ssl::context server_context{ssl::context::tls_server};
    ssl::context client_context{ssl::context::tls_client};
    local::socket peer_socket{loop};
    std::unique_ptr<stream_socket_t> plain;
    stream_socket_t::executor_type plain_executor;
    std::unique_ptr<ssl_stream_socket_t> wrapper;
    std::unique_ptr<ssl::stream<local::socket&>> peer;
};

TEST_F(SslWrapperTest, ReadsAndWritesArePlainBytes)
{
    EXPECT_TRUE(wrapper->get_executor() == plain_executor);
    boost::asio::async_write(*peer, boost::asio::buffer(std::string("EHLO x\r\n")),
                             [](const boost::system::error_code&, std::size_t) {});
    read_t r;
    start_read(r);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.bytes, "EHLO x\r\n");

    // A reply of several ranges arrives whole.
    const std::string a = "250-mx\r\n", b = "250 PIPELINING\r\n";
    buffer_sequence_t<boost::asio::const_buffer> list{boost::asio::buffer(a), boost::asio::buffer(b)};
    std::size_t written = 0;
    stream_socket_t& socket = *wrapper;
    // One call must take both ranges, 8 + 16 = 24 bytes; a wrapper that passed on just the first
    // would report 8.
    socket.async_write_some(std::move(list), [&](const boost::system::error_code&, std::size_t n) { written = n; });
    std::string got;
    char buf[256];
    // Allows one outstanding read at a time, because the reads share buf.
    bool reading = false;
    ASSERT_TRUE(run_until([&] {
        // The condition starts the peer's next read itself, since the 24 bytes may arrive in
        // several pieces.
        if (!reading && got.size() < a.size() + b.size()) {
            reading = true;
            peer->async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
                reading = false;
                if (!ec)
                    got.append(buf, n);
            });
        }
        return got.size() >= a.size() + b.size();
    }));
    EXPECT_EQ(written, a.size() + b.size());
    EXPECT_EQ(got, a + b);
}

TEST_F(SslWrapperTest, PeerThatDropsWithoutCloseAlertIsTruncation)
{
    read_t r;
    start_read(r);
    // The end of the stream without a close alert (a close with unread
    // bytes would be a reset instead).
    peer_socket.shutdown(local::socket::shutdown_send);
    ASSERT_TRUE(run_until([&] { return r.done; }));
    // Asio reports an end of stream without a close alert as stream_truncated and not as a plain
    // eof, so a cut-off message can be told from a finished one.
    EXPECT_EQ(r.ec, ssl::error::stream_truncated) << r.ec.message();
}

TEST_F(SslWrapperTest, CloseEndsThePendingReadAndSendsNoAlert)
{
    read_t r;
    start_read(r);
    wrapper->close();
    // Closing must still complete the pending read: its handler has to run, and with an error, or
    // the owner of the read would wait forever.
    ASSERT_TRUE(run_until([&] { return r.done; }));
    EXPECT_TRUE(r.ec);
    // The peer sees the connection end without a close alert.
    bool done = false;
    boost::system::error_code peer_ec;
    char buf[16];
    peer->async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t) {
        peer_ec = ec;
        done = true;
    });
    ASSERT_TRUE(run_until([&] { return done; }));
    // The client's view confirms it: a close alert sent by the wrapper would have given eof here.
    EXPECT_EQ(peer_ec, ssl::error::stream_truncated) << peer_ec.message();
}

}  // namespace
}  // namespace ks::util
