// The SMTP sender service: client settings rebuilt only when their sources
// change, deliveries to TCP and UNIX-domain next hops (and the configured
// relay), kept connections, the bound on connections, connect failures, and
// a service destroyed with a delivery running.
#include "daemon/smtp_sender.hpp"

#include "tests/smtp/client/client_support.hpp"

#include "foundation/memory/buffer.hpp"
#include "foundation/zx/log.hpp"
#include "smtp/client/client_session.hpp"

#include "kestrad_config.pb.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ks::service {
namespace {

using ks::smtp::client::test::script_conn_t;
using ks::smtp::client::test::script_server_t;

// The sender, the default recipient and the body are the ones transaction expects, so a change
// here needs the same change there.
ks::smtp::session_context_t make_message(const std::string& recipient = "r@y.test")
{
    auto buffer = std::make_shared<ks::memory::buffer_t>();
    buffer->append(std::string_view("Subject: x\r\n\r\nbody\r\n"));
    auto envelope = std::make_shared<ks::smtp::envelope_t>();
    envelope->mail.sender = "s@x.test";
    envelope->recipients = {{recipient, {}}};
    return {std::make_shared<const std::string>("msg-1"), nullptr, envelope, buffer};
}

// A next hop whose listener takes connections and never greets. It counts
// them and how many were open at once; a connection is over when the client
// closes it.
class greetless_hop_t {
public:
    // The address is zeroed first, so the port is 0 and the kernel picks one; getsockname then
    // reads it back. The thread starts last, once the listener and port it depends on are set.
    greetless_hop_t()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: run polls the listener until it sees the flag, so the descriptor may be
    // closed only after the join. The 20 ms poll limit keeps that wait short.
    ~greetless_hop_t()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    boost::asio::ip::tcp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address("127.0.0.1"), port_};
    }

    // These counters are written by the hop's thread and read by the test's, hence atomic.
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    std::atomic<int> most_open{0};

private:
    // Entry 0 is the listener for the whole life of the loop; the entries from 1 on are the open
    // connections.
    void run()
    {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        while (!stop_) {
            // The time limit is there for the stop flag: without it an idle hop would sleep in
            // poll and the destructor would hang in join.
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            // Goes from the last entry down to 1, so an erase moves only entries already looked
            // at, and the listener is left out. With four entries, i takes the values 3, 2 and 1.
            for (std::size_t i = fds.size(); i-- > 1;) {
                char byte;
                // A return of 0 is an orderly close and a negative one a broken connection. A byte
                // that does arrive is thrown away and the connection stays.
                if (fds[i].revents != 0 && ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    // Closings are counted before the accept below. A connection that replaces one
                    // closed in the same pass is thus not counted as open beside it.
                    --open;
                }
            }
            if (fds[0].revents & POLLIN) {
                // Takes one connection a pass. Others stay in the listen queue, which makes the
                // next poll return at once.
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    ++accepted;
                    // Only this thread writes the two counters, so reading the maximum and storing
                    // it back in separate steps loses nothing.
                    most_open = std::max(most_open.load(), ++open);
                }
            }
        }
        // Starts at 1 because the destructor closes the listener.
        for (std::size_t i = 1; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Plays the server's side up to the EHLO reply. PIPELINING is offered because transaction relies
// on it, and STARTTLS is not, so these conversations stay in plain text.
void greet(script_conn_t& c, const std::string& name = "kestrad.test")
{
    c.send("220 mx.test\r\n");
    c.expect("EHLO " + name);
    c.send("250-mx.test\r\n250 PIPELINING\r\n");
}

// Waits for all three commands before answering any of them. A client that did not pipeline would
// wait for the reply to MAIL while the script waits for RCPT, and neither would go on.
void transaction(script_conn_t& c, const std::string& recipient = "r@y.test")
{
    c.expect("MAIL FROM:<s@x.test>");
    c.expect("RCPT TO:<" + recipient + ">");
    c.expect("DATA");
    c.send("250 ok\r\n250 ok\r\n354 go\r\n");
    // Checked before the final 250, so a delivery reported as a success also had an unchanged
    // body.
    if (c.data_lines() != "Subject: x\r\n\r\nbody\r\n")
        throw ks::smtp::client::test::script_error_t("body changed");
    c.send("250 queued\r\n");
}

// Answers and then waits, leaving it to the client to close first.
void quit(script_conn_t& c)
{
    c.expect("QUIT");
    c.send("221 bye\r\n");
    c.wait_close();
}

// One whole connection with one message. The greeting's default name has to equal the host name
// the fixture configures.
void accept_one(script_conn_t& c)
{
    greet(c);
    transaction(c);
    quit(c);
}

// Holds the loop and the configuration that the senders are built on. Senders are locals of the
// tests or are reset there, so they go before both.
class SmtpSenderTest : public ::testing::Test {
protected:
    SmtpSenderTest()
    {
        config.set_hostname("kestrad.test");
        // The scripts offer no TLS, so a setting that demanded it would fail their deliveries.
        config.set_smtp_require_tls(zx::KestradConfig::NEVER);
    }

    // Sends one message and waits for its outcome.
    std::string deliver(smtp_sender_t& sender, unsigned short port)
    {
        // Stays empty until the completion runs, which tells a missing outcome from any text it
        // could deliver.
        std::optional<std::string> result;
        sender.send(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), make_message(),
                    boost::none, [&](std::exception_ptr e) { result = zx::util::exception_text(e); });
        EXPECT_TRUE(ks::smtp::client::test::run_until(io, [&] { return result.has_value(); }));
        return result.value_or("no outcome");
    }

    boost::asio::io_context io;
    zx::KestradConfig config;
    // How long a connection is kept after its message. It is short so that tests waiting for the
    // last session to end finish soon.
    const std::chrono::milliseconds short_idle{100};
};

TEST_F(SmtpSenderTest, SettingsRebuiltOnlyWhenTheirSourcesChange)
{
    smtp_sender_t sender(io, config);
    sender.apply();
    // Keeps hold of the first settings, so the comparison below is between two live objects and an
    // equal pointer means the very same one.
    const auto first = sender.client_config();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hostname, "kestrad.test");
    EXPECT_EQ(first->require_tls, zx::KestradConfig::NEVER);
    EXPECT_TRUE(first->ssl_context);
    sender.apply();
    EXPECT_EQ(sender.client_config(), first) << "unchanged: no new TLS context";

    struct row_t {
        const char* name;
        std::function<void(zx::KestradConfig&)> change;
    };
    // The changes add up: each row alters the same configuration and none is undone. That is why
    // the checks after the loop find the values of several rows together.
    const std::vector<row_t> rows{
        {"require tls", [](zx::KestradConfig& c) { c.set_smtp_require_tls(zx::KestradConfig::ALWAYS); }},
        {"host name", [](zx::KestradConfig& c) { c.set_hostname("other.test"); }},
        {"debug", [](zx::KestradConfig& c) { c.set_smtp_debug_ipc(true); }},
        {"trace content", [](zx::KestradConfig& c) { c.set_smtp_trace_content(true); }},
        {"ca path", [](zx::KestradConfig& c) { c.set_ca_path(ks::smtp::client::test::test_certs().ca); }},
    };
    for (const auto& row : rows) {
        // One is the settings object itself, the other a copy of its values. The pointer shows
        // that apply made a new object, the copy that the old one was not edited in place.
        const auto before = sender.client_config();
        const auto kept = *before;
        row.change(config);
        sender.apply();
        EXPECT_NE(sender.client_config(), before) << row.name;
        // A running session keeps the settings it was given.
        EXPECT_EQ(before->require_tls, kept.require_tls) << row.name;
        EXPECT_EQ(before->hostname, kept.hostname) << row.name;
    }
    EXPECT_EQ(sender.client_config()->require_tls, zx::KestradConfig::ALWAYS);
    EXPECT_TRUE(sender.client_config()->debug_ipc);
    EXPECT_TRUE(sender.client_config()->trace_content);
}

// A failed apply must throw and also leave the last good settings in use, which the pointer
// comparison shows.
TEST_F(SmtpSenderTest, BadCaPathFailsTheConfiguration)
{
    smtp_sender_t sender(io, config);
    sender.apply();
    const auto good = sender.client_config();
    config.set_ca_path("/nonexistent/ca.pem");
    EXPECT_THROW(sender.apply(), std::exception);
    EXPECT_EQ(sender.client_config(), good);
}

// The outcome arrives before the connection ends, so the test sees three states: delivered, kept
// idle, and gone after the idle time.
TEST_F(SmtpSenderTest, DeliversToTcp)
{
    smtp_sender_t sender(io, config, short_idle);
    script_server_t server(accept_one);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port());
    sender.apply();
    std::optional<std::string> result;
    auto done = [&](std::exception_ptr e) { result = zx::util::exception_text(e); };
    sender.send(endpoint, make_message(), boost::none, done);
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, "Success");
    // Kept open for a while, then ended with QUIT.
    EXPECT_EQ(sender.idle_count(), 1u);
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return sender.session_count() == 0; }));
    // Read only after the session has gone, because the script still has QUIT to check after the
    // message succeeded.
    EXPECT_EQ(server.failure(), "");
}

TEST_F(SmtpSenderTest, MessagesToOneNextHopShareAConnection)
{
    // Longer than the gap between two deliveries in a row, so the connection is still there for
    // the next one, yet short enough to wait out at the end.
    smtp_sender_t sender(io, config, std::chrono::milliseconds(300));
    sender.apply();
    // Counted in the script, which runs outside the test's thread.
    std::atomic<int> connection{0};
    script_server_t server(
        [&](script_conn_t& c) {
            // The first connection is greeted once and carries three messages; the second must
            // introduce itself with the new host name, which shows it was opened under the new
            // settings.
            if (connection++ == 0) {
                greet(c);
                for (int i = 0; i < 3; ++i)
                    transaction(c);
            } else {
                greet(c, "other.test");
                transaction(c);
            }
            quit(c);
        },
        std::chrono::seconds(5), 2);
    // Each call waits for its outcome, so the connection is idle again when the next message asks
    // for it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(deliver(sender, server.port()), "Success") << i;
    EXPECT_EQ(sender.session_count(), 1u);
    EXPECT_EQ(connection, 1);
    // New client settings retire the kept connection (with QUIT).
    config.set_hostname("other.test");
    sender.apply();
    EXPECT_EQ(deliver(sender, server.port()), "Success");
    EXPECT_EQ(connection, 2);
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return sender.session_count() == 0; }));
    EXPECT_EQ(server.failure(), "");
}

// A kept connection the next hop has given up costs the message nothing: it
// goes out on a new connection at once.
TEST_F(SmtpSenderTest, AKeptConnectionGivenUpIsReplaced)
{
    // Each give_up runs on the first connection after its first message was accepted, and the
    // script then closes.
    struct row_t {
        const char* name;
        std::function<void(script_conn_t&)> give_up;
    };
    const std::vector<row_t> rows{
        {"closed", [](script_conn_t&) {}},
        {"421 then closed",
         [](script_conn_t& c) {
             // Sent after the message is done but within the 50 ms the test runs the loop below,
             // so it reaches a connection that is idle.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an idle time-out, later
             c.send("421 4.4.2 idle too long\r\n");
         }},
        {"refuses the sender",
         [](script_conn_t& c) {
             // Here the connection looks usable until the second message tries it. The refusal
             // comes before any content was asked for, so sending the message again cannot deliver
             // it twice.
             c.expect("MAIL FROM:<s@x.test>");
             c.expect("RCPT TO:<r@y.test>");
             c.expect("DATA");
             c.send("421 too many messages\r\n");
         }},
    };
    for (const auto& row : rows) {
        // Kept long enough that a loaded machine does not end it before the
        // second message: that message is to find it given up, not expired.
        smtp_sender_t sender(io, config, std::chrono::seconds(2));
        sender.apply();
        std::atomic<int> connection{0};
        script_server_t server(
            [&](script_conn_t& c) {
                // Counted as it opens: the client may hear the last reply
                // before this thread goes on.
                const int opened = connection++;
                greet(c);
                transaction(c);
                if (opened == 0) {
                    row.give_up(c);
                    return;  // closes
                }
                quit(c);
            },
            std::chrono::seconds(5), 2);
        EXPECT_EQ(deliver(sender, server.port()), "Success") << row.name;
        // A context that has stopped returns from run_for at once, so it has to be restarted
        // before the 50 ms can pass.
        io.restart();
        io.run_for(std::chrono::milliseconds(50));  // the next hop closes in the meantime
        EXPECT_EQ(sender.idle_count(), 1u) << row.name << ": the kept connection is tried first";
        EXPECT_EQ(deliver(sender, server.port()), "Success") << row.name;
        // Exactly two: the one given up and its replacement, with no further attempts.
        EXPECT_EQ(connection, 2) << row.name;
        ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return sender.session_count() == 0; })) << row.name;
        EXPECT_EQ(server.failure(), "") << row.name;
    }
}

// Connections held by a next hop that never greets are bounded; the
// messages beyond the bound wait, in the order they came, and each gets a
// connection once a time limit has ended one before it.
TEST_F(SmtpSenderTest, ConnectionsAreBoundedAndMessagesWaitInOrder)
{
    ks::smtp::client::time_limits_t limits;
    // The hop never greets, so the greeting limit is the one that ends these connections; at 300
    // ms a test of several rounds stays short.
    limits.greeting = limits.command = limits.data_end = limits.write = std::chrono::milliseconds(300);
    smtp_sender_t sender(io, config, short_idle, 3, limits);
    sender.apply();
    greetless_hop_t hop;
    std::vector<int> order;
    std::vector<std::string> results;
    // The loop is not run between the sends, so nothing can finish yet and the counts below are
    // exact: with a bound of 3, seven messages give 3 connections and 4 waiting.
    for (int i = 0; i < 7; ++i)
        sender.send(hop.endpoint(), make_message(), boost::none, [&, i](std::exception_ptr e) {
            // The index is captured by value, as it has moved on by the time the outcome arrives.
            order.push_back(i);
            results.push_back(zx::util::exception_text(e));
        });
    EXPECT_EQ(sender.connection_count(), 3u);
    EXPECT_EQ(sender.waiting_count(), 4u);
    // The messages go in rounds of 3, 3 and 1, each ended by a 300 ms limit. That is about 0.9 s,
    // far below the 30 s allowed.
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return order.size() == 7; }, std::chrono::seconds(30)))
        << order.size() << " outcomes";
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    for (const auto& r : results)
        EXPECT_EQ(r, "no answer from the next hop: Connection timed out");
    EXPECT_EQ(sender.connection_count(), 0u);
    EXPECT_EQ(sender.waiting_count(), 0u);
    // The hop's thread notices a close a little after the client makes it, so its count has to be
    // waited for.
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return hop.open == 0; }));
    // No connection was ever greeted, so none could be reused and each message took its own.
    EXPECT_EQ(hop.accepted, 7);
    EXPECT_LE(hop.most_open, 3);
}

// A connection that comes free goes to the first waiting message: a kept one
// to the same next hop carries it, one kept for another next hop is ended to
// make room.
TEST_F(SmtpSenderTest, AFreedConnectionGoesToTheFirstWaitingMessage)
{
    // Kept connections outlive the test: only making room ends one.
    const auto idle_limit = std::chrono::seconds(60);
    // Held by pointer so the test can destroy it before it reads the servers' failures. The bound
    // of 1 makes every message compete for one connection.
    auto sender = std::make_unique<smtp_sender_t>(io, config, idle_limit, 1);
    sender->apply();
    script_server_t same(
        [](script_conn_t& c) {
            greet(c);
            // One greeting and three recipients in sending order: the waiting messages must come
            // over this same connection.
            for (const char* r : {"r0@y.test", "r1@y.test", "r2@y.test"})
                transaction(c, r);
            quit(c);  // ended to make room for the other next hop
        },
        std::chrono::seconds(10));
    script_server_t other(
        [](script_conn_t& c) {
            greet(c);
            transaction(c);
            // No QUIT is expected here, since this connection is still kept when the sender is
            // destroyed.
            c.wait_close();
        },
        std::chrono::seconds(10));
    const auto to = [](const script_server_t& s) {
        return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.port());
    };
    std::vector<std::string> order;
    for (const char* r : {"r0@y.test", "r1@y.test", "r2@y.test"})
        sender->send(to(same), make_message(r), boost::none, [&, r](std::exception_ptr e) {
            order.push_back(std::string(r) + " " + zx::util::exception_text(e));
        });
    sender->send(to(other), make_message(), boost::none,
                 [&](std::exception_ptr e) { order.push_back("other " + zx::util::exception_text(e)); });
    // The first message holds the only connection; r1, r2 and the one for the other hop wait.
    EXPECT_EQ(sender->waiting_count(), 3u);
    // Gives up after 30 s, half the idle limit, so the last message cannot succeed merely because
    // the kept connection expired.
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return order.size() == 4; }, idle_limit / 2));
    EXPECT_EQ(order, (std::vector<std::string>{"r0@y.test Success", "r1@y.test Success", "r2@y.test Success",
                                               "other Success"}));
    EXPECT_EQ(sender->connection_count(), 1u);
    // Closes the connection the other script is waiting on, so that script can end and its failure
    // text can be read.
    sender.reset();
    EXPECT_EQ(same.failure(), "");
    EXPECT_EQ(other.failure(), "");
}

TEST_F(SmtpSenderTest, ConnectFailureReachesDone)
{
    smtp_sender_t sender(io, config);
    sender.apply();
    std::optional<std::string> result;
    // Nobody listens on this path, so the connect itself fails and no SMTP conversation starts.
    sender.send(boost::asio::local::stream_protocol::endpoint("/tmp/ks-smtpc-nobody-listens"), make_message(),
                boost::none, [&](std::exception_ptr e) { result = zx::util::exception_text(e); });
    ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return result.has_value(); }));
    EXPECT_NE(*result, "Success");
    EXPECT_EQ(sender.session_count(), 0u);

    // A completion that throws stays inside the service.
    bool called = false;
    sender.send(boost::asio::local::stream_protocol::endpoint("/tmp/ks-smtpc-nobody-listens"), make_message(),
                boost::none, [&](std::exception_ptr) {
                    // Set before the throw; otherwise the wait below would never see that the
                    // completion ran.
                    called = true;
                    throw std::runtime_error("caller broke");
                });
    // An exception that left the service would come out of the loop here.
    EXPECT_NO_THROW(ks::smtp::client::test::run_until(io, [&] { return called; }));
    EXPECT_TRUE(called);
}

// The service goes while its client waits for the EHLO reply, and the completion must not be
// called then or later.
TEST_F(SmtpSenderTest, DestroyedWhileDelivering)
{
    bool called = false;
    script_server_t server([](script_conn_t& c) {
        c.send("220 mx.test\r\n");
        c.expect("EHLO kestrad.test");
        c.wait_close();  // never answers; the client closes when the service goes
    });
    {
        smtp_sender_t sender(io, config);
        sender.apply();
        sender.send(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()),
                    make_message(), boost::none, [&](std::exception_ptr) { called = true; });
        ASSERT_TRUE(ks::smtp::client::test::run_until(io, [&] { return sender.session_count() == 1; }));
        io.restart();
        // Gives the session time to get past the greeting and send EHLO, so it is destroyed in the
        // middle of a conversation.
        io.run_for(std::chrono::milliseconds(100));
    }
    io.restart();
    // Lets handlers cancelled by the destruction run. One that still touched the service or called
    // the completion would do so here.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
    EXPECT_EQ(server.failure(), "");
}

}  // namespace
}  // namespace ks::service
