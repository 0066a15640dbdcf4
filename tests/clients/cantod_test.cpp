// The statistics client against a fake statistics daemon on a UNIX socket:
// events framed and sent, queued while the link is made, the link dropped by
// the peer or refused by an absent daemon, idle close, and the switch.
#include "clients/cantod/cantod.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/log.hpp"

#include "cantod_kestrad_ipc.pb.h"
#include "event.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace {

using local = boost::asio::local::stream_protocol;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

ca::MailEvent event(const std::string& id)
{
    ca::MailEvent e;
    e.set_interface(ca::MailEvent::SMTP);
    e.set_scan_start(1700000000);
    e.set_message_id(id);
    e.set_smtp_status(ca::MailEvent::SMTP_ACCEPT);
    e.add_rcpt_to("rcpt@example.org");
    return e;
}

// The statistics daemon: accepts links, reads frames, keeps what it parsed.
class fake_cantod_t {
public:
    fake_cantod_t(boost::asio::io_context& io, std::string path) : io_(io), path_(std::move(path)) {}
    ~fake_cantod_t() { stop(); }

    void start()
    {
        acceptor_ = std::make_unique<local::acceptor>(io_, local::endpoint(path_));
        do_accept();
    }
    // Gone: no listener, no socket file.
    void stop()
    {
        acceptor_.reset();
        drop_links();
        boost::system::error_code ec;
        fs::remove(path_, ec);
    }
    // The peer closes every open link.
    void drop_links()
    {
        // Pending reads hold the links too: close, do not just forget.
        for (auto& l : links_) {
            boost::system::error_code ec;
            l->socket->close(ec);
            l->open = false;
        }
        links_.clear();
    }
    // The peer writes a frame on the newest link, which the client must not accept.
    void answer(const std::string& payload)
    {
        auto& link = links_.back();
        auto frame = std::make_shared<std::string>(4, '\0');
        const std::uint32_t size = payload.size();
        std::memcpy(frame->data(), &size, 4);
        frame->append(payload);
        boost::asio::async_write(*link->socket, boost::asio::buffer(*frame), [frame](auto, auto) {});
    }

    std::vector<std::string> ids;       // message ids of the events received, in order
    std::vector<std::string> refusals;  // frames that were no event notification
    int accepted = 0;
    std::size_t open_links() const
    {
        std::size_t n = 0;
        for (const auto& l : links_)
            n += l->open ? 1 : 0;
        return n;
    }

private:
    struct link_t {
        explicit link_t(boost::asio::io_context& io) : socket(std::make_unique<local::socket>(io)) {}
        std::unique_ptr<local::socket> socket;
        std::uint32_t header = 0;
        std::string payload;
        bool open = true;
    };

    void do_accept()
    {
        auto link = std::make_shared<link_t>(io_);
        acceptor_->async_accept(*link->socket, [this, link](boost::system::error_code ec) {
            if (ec)
                return;
            ++accepted;
            links_.push_back(link);
            do_read(link);
            do_accept();
        });
    }
    void do_read(std::shared_ptr<link_t> link)
    {
        boost::asio::async_read(*link->socket, boost::asio::buffer(&link->header, 4), [this, link](auto ec, auto) {
            if (ec) {
                link->open = false;
                return;
            }
            link->payload.resize(link->header);
            boost::asio::async_read(*link->socket, boost::asio::buffer(link->payload), [this, link](auto ec, auto) {
                if (ec) {
                    link->open = false;
                    return;
                }
                ca::Kestrad2CantoDMessage m;
                if (m.ParseFromString(link->payload) && m.tag() == ca::Kestrad2CantoDMessage::EVENT_NOTIFICATION &&
                    m.has_event())
                    ids.push_back(m.event().message_id());
                else
                    refusals.push_back(link->payload);
                do_read(link);
            });
        });
    }

    boost::asio::io_context& io_;
    std::string path_;
    std::unique_ptr<local::acceptor> acceptor_;
    std::vector<std::shared_ptr<link_t>> links_;
};

// The client's link provider: connects to the fake daemon's path, or fails,
// or holds the request until the test lets it go.
class provider_t : public ks::cantod::cantod_t::link_provider_t {
public:
    using callback_t = std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)>;

    provider_t(boost::asio::io_context& io, std::string path) : io_(io), path_(std::move(path)) {}

    void get_cantod_link(callback_t callback) override
    {
        ++requests;
        if (hold) {
            held.push_back(std::move(callback));
            return;
        }
        connect(std::move(callback));
    }
    void release()
    {
        auto all = std::move(held);
        held.clear();
        for (auto& c : all)
            connect(std::move(c));
    }

    int requests = 0;
    bool hold = false;
    std::vector<callback_t> held;

private:
    void connect(callback_t callback)
    {
        auto socket = std::make_shared<local::socket>(io_);
        socket->async_connect(local::endpoint(path_), [socket, callback, path = path_](boost::system::error_code ec) {
            if (ec)
                return callback(std::make_exception_ptr(boost::system::system_error(ec, "Cannot connect to " + path)),
                                nullptr);
            callback(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(*socket)));
        });
    }

    boost::asio::io_context& io_;
    std::string path_;
};

class CantodClientTest : public ::testing::Test {
protected:
    CantodClientTest()
        : dir(fs::temp_directory_path() / fs::unique_path("ks-cantod-%%%%%%")),
          path((fs::create_directories(dir), dir / "cantod.sock").string()),
          daemon(io, path),
          provider(io, path),
          client(std::make_unique<ks::cantod::cantod_t>(io, &provider))
    {
        previous_level = zx::util::get_log_level();
        zx::util::set_log_level(0);
        previous_log = zx::util::exchange_log_function([this](zx::util::log_level_t level, const std::string& text) {
            std::lock_guard lock(log_mutex);
            if (level == zx::util::log_level_t::error)
                errors.push_back(text);
        });
    }
    ~CantodClientTest() override
    {
        client.reset();
        zx::util::exchange_log_function(previous_log);
        zx::util::set_log_level(previous_level);
        fs::remove_all(dir);
    }

    // Runs the loop until the condition holds or the time is up.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(5ms);
        }
        return done();
    }
    void run_for(std::chrono::milliseconds d)
    {
        io.restart();
        io.run_for(d);
    }

    boost::asio::io_context io;
    fs::path dir;
    std::string path;
    fake_cantod_t daemon;
    provider_t provider;
    std::unique_ptr<ks::cantod::cantod_t> client;
    std::mutex log_mutex;
    std::vector<std::string> errors;
    zx::util::log_function_t previous_log;
    int previous_level = 0;
};

using strings = std::vector<std::string>;

TEST_F(CantodClientTest, EventsQueuedBeforeTheLinkLeaveInOrderOverOneLink)
{
    daemon.start();
    client->send_event(event("a"));
    client->send_event(event("b"));
    client->send_event(event("c"));
    EXPECT_EQ(provider.requests, 1) << "one link request for three events";
    EXPECT_EQ(client->waiting(), 3u);
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 3; })) << "got " << daemon.ids.size() << " events";
    EXPECT_EQ(daemon.ids, (strings{"a", "b", "c"}));
    EXPECT_EQ(daemon.accepted, 1);
    EXPECT_TRUE(daemon.refusals.empty()) << "every frame is one Kestrad2CantoDMessage with its event";

    // Linked now: the next event goes straight out, without a new request.
    client->send_event(event("d"));
    EXPECT_EQ(client->waiting(), 0u);
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 4; }));
    EXPECT_EQ(provider.requests, 1);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// The switch is for the callers only: it never stops the client itself.
TEST_F(CantodClientTest, SwitchIsOffAtStartAndLeavesSendingAlone)
{
    daemon.start();
    EXPECT_FALSE(client->is_enabled());
    client->send_event(event("sent while off"));
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 1; }));

    client->set_enabled(true);
    EXPECT_TRUE(client->is_enabled());

    // Switched off while connecting: the queued events still go out.
    daemon.drop_links();
    ASSERT_TRUE(run_until([&] { return !client->linked(); }));
    provider.hold = true;
    client->send_event(event("x"));
    client->send_event(event("y"));
    client->set_enabled(false);
    EXPECT_FALSE(client->is_enabled());
    provider.release();
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 3; }));
    EXPECT_EQ(daemon.ids, (strings{"sent while off", "x", "y"}));
}

TEST_F(CantodClientTest, AbsentDaemonCostsTheQueuedEventsOnly)
{
    // Nobody listens: the request fails, one error line, both events dropped.
    client->send_event(event("lost 1"));
    client->send_event(event("lost 2"));
    ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
    run_for(20ms);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("CantoD: Cannot connect to " + path, 0), 0u) << "got " << errors[0];
    EXPECT_EQ(client->waiting(), 0u);
    EXPECT_FALSE(client->linked());
    EXPECT_EQ(provider.requests, 1);

    // The daemon comes up: the next event makes a new request and arrives.
    daemon.start();
    client->send_event(event("after"));
    EXPECT_EQ(provider.requests, 2);
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 1; }));
    EXPECT_EQ(daemon.ids, (strings{"after"}));
}

TEST_F(CantodClientTest, LinkEndsAndTheNextEventReconnects)
{
    struct row_t {
        const char* name;
        std::function<void(fake_cantod_t&)> fault;
        std::string want_error;  // start of the logged line
    };
    ca::Kestrad2CantoDMessage wellformed;
    wellformed.set_tag(ca::Kestrad2CantoDMessage::EVENT_NOTIFICATION);
    const row_t rows[] = {
        {"peer closes the link", [](fake_cantod_t& d) { d.drop_links(); }, "CantoD: read failed"},
        {"peer answers garbage", [](fake_cantod_t& d) { d.answer("\x01\x02"); }, "CantoD: Unknown message from CantoD"},
        {"peer answers a well-formed message", [s = wellformed.SerializeAsString()](fake_cantod_t& d) { d.answer(s); },
         "CantoD: Unknown message from CantoD"},
    };
    daemon.start();
    std::size_t received = 0;
    int requests = 0;
    for (const auto& row : rows) {
        errors.clear();
        client->send_event(event(std::string(row.name) + " before"));
        ++requests;
        ASSERT_TRUE(run_until([&] { return daemon.ids.size() == received + 1; })) << row.name;
        row.fault(daemon);
        ASSERT_TRUE(run_until([&] { return !client->linked(); })) << row.name << ": the link stays up";
        ASSERT_EQ(errors.size(), 1u) << row.name;
        EXPECT_EQ(errors[0].rfind(row.want_error, 0), 0u) << row.name << ": got " << errors[0];
        ASSERT_TRUE(run_until([&] { return daemon.open_links() == 0; })) << row.name << ": the client closes its end";

        client->send_event(event(std::string(row.name) + " after"));
        ++requests;
        ASSERT_TRUE(run_until([&] { return daemon.ids.size() == received + 2; })) << row.name;
        EXPECT_EQ(daemon.ids.back(), std::string(row.name) + " after") << row.name;
        EXPECT_EQ(provider.requests, requests) << row.name << ": one new link request";
        received += 2;
        // Back to a state where the next row starts without a link.
        daemon.drop_links();
        ASSERT_TRUE(run_until([&] { return !client->linked(); }));
    }
}

// 180 s in the daemon; scaled down here. Each event sent re-arms the timer.
TEST_F(CantodClientTest, LinkClosesAQuietSpellAfterTheLastEvent)
{
    client->set_idle_timeout(600ms);
    daemon.start();
    client->send_event(event("first"));
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 1; }));
    run_for(300ms);
    const auto second_at = std::chrono::steady_clock::now();
    client->send_event(event("second"));  // open until 600 ms from now
    run_for(300ms);                       // past the first event's 600 ms
    EXPECT_TRUE(client->linked()) << "the second event kept the link open";
    ASSERT_TRUE(run_until([&] { return !client->linked(); }, 2000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - second_at, 590ms);
    ASSERT_TRUE(run_until([&] { return daemon.open_links() == 0; }));
    EXPECT_TRUE(errors.empty()) << "an idle close is no error: " << errors.front();
    EXPECT_EQ(daemon.ids, (strings{"first", "second"}));

    client->send_event(event("third"));
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 3; }));
    EXPECT_EQ(provider.requests, 2);
}

// While a link request hangs, the queue keeps the newest events only, and
// says so once.
TEST_F(CantodClientTest, WaitingQueueIsBounded)
{
    daemon.start();
    provider.hold = true;
    const std::size_t sent = ks::cantod::max_waiting_events + 2;
    for (std::size_t i = 0; i < sent; ++i)
        client->send_event(event(std::to_string(i)));
    EXPECT_EQ(client->waiting(), ks::cantod::max_waiting_events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "CantoD: too many events waiting for the link; the oldest are dropped");
    provider.release();
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == ks::cantod::max_waiting_events; }, 10000ms))
        << "got " << daemon.ids.size();
    EXPECT_EQ(daemon.ids.front(), "2");
    EXPECT_EQ(daemon.ids.back(), std::to_string(sent - 1));
}

// An event the peer would refuse (required fields missing) is dropped with
// a log line; the link and the events after it are unharmed.
TEST_F(CantodClientTest, UnsendableEventIsDroppedAlone)
{
    daemon.start();
    client->send_event(event("a"));
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 1; }));
    ca::MailEvent incomplete;
    incomplete.set_message_id("incomplete");
    client->send_event(incomplete);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("CantoD: event lacks", 0), 0u) << "got " << errors[0];
    client->send_event(event("b"));
    ASSERT_TRUE(run_until([&] { return daemon.ids.size() == 2; }));
    EXPECT_EQ(daemon.ids, (strings{"a", "b"}));
    EXPECT_TRUE(client->linked());
}

// A link request answered after the client is gone reaches nothing.
TEST_F(CantodClientTest, DestroyedWhileConnecting)
{
    daemon.start();
    provider.hold = true;
    client->send_event(event("never"));
    client.reset();
    provider.release();
    run_for(50ms);
    EXPECT_TRUE(daemon.ids.empty());
    EXPECT_TRUE(errors.empty());
}

}  // namespace
