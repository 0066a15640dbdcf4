// The statistics daemon's service: sending follows quorad's state
// notifications, every link asks quorad for the path, and a link request that
// quorad or the daemon leaves unanswered fails within its time limit.
#include "daemon/cantod.hpp"
#include "daemon/quorad/tie.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/log.hpp"

#include "application.pb.h"
#include "cantod_kestrad_ipc.pb.h"
#include "event.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

namespace {

using local = boost::asio::local::stream_protocol;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Errors the tie reports here are dropped, so the tests judge by service state, by bytes on the
// sockets and by what link callbacks receive.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// Builds one entry for an app notification. `installed` is read when `root` is true; otherwise no
// extension is attached and the list is ignored.
zx::AppInfo record(zx::Application app, std::initializer_list<zx::Application> installed, bool root)
{
    zx::AppInfo info;
    info.set_app(app);
    info.set_pid(1);
    if (root) {
        // MutableExtension creates the extension even when the loop adds nothing, so
        // record(zx::APP_ROOT, {}, true) carries a root record that is present but lists no apps.
        // That differs from having no root record at all, and the state test depends on the
        // difference.
        auto* ext = info.MutableExtension(zx::root_info);
        for (auto a : installed)
            ext->add_installed_app()->set_app(a);
    }
    return info;
}

class CantodServiceTest : public ::testing::Test {
protected:
    CantodServiceTest() : dir(fs::temp_directory_path() / fs::unique_path("ks-cantod-svc-%%%%%%")), ours(io), quorad(io)
    {
        fs::create_directories(dir);
        // Gives two ends of one connection without a path on disk. One end is moved into the tie
        // on the next line; the test plays quorad on the other.
        boost::asio::local::connect_pair(ours, quorad);
        tie = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
        service = std::make_unique<ks::service::cantod_t>(io, *tie);
        // The handler captures this fixture and writes to `log`, so the destructor has to put the
        // previous handler back before the members go away.
        previous_log = zx::util::exchange_log_function(
            [this](zx::util::log_level_t, const std::string& text) { log.push_back(text); });
    }
    ~CantodServiceTest() override
    {
        // The service was built on *tie, so it goes first. Both are destroyed while the log
        // handler and its vector still exist, so anything logged during teardown has somewhere to
        // go.
        service.reset();
        tie.reset();
        zx::util::exchange_log_function(previous_log);
        fs::remove_all(dir);
    }

    // Frames a message as a four-byte length in host byte order followed by the serialized bytes:
    // a 20-byte message puts 24 bytes on the socket. The write is synchronous, and the daemon side
    // sees the data once the event loop runs again.
    void send_to_daemon(const zx::Quorad2KestradMessage& m)
    {
        const std::string bytes = m.SerializeAsString();
        const std::uint32_t n = bytes.size();
        boost::asio::write(quorad, boost::asio::buffer(&n, 4));
        boost::asio::write(quorad, boost::asio::buffer(bytes));
    }
    void answer_path(const std::string& path)
    {
        zx::Quorad2KestradMessage m;
        m.set_tag(zx::Quorad2KestradMessage::GET_CANTOD_KESTRAD_RESPONSE);
        m.set_socket_path(path);
        send_to_daemon(m);
    }
    // The next request quorad received from the daemon.
    zx::Kestrad2QuoradMessage next_request()
    {
        // These reads block the thread that also runs the event loop. Call run_for first so the
        // daemon has written its request, or the read waits for bytes that nothing can send.
        std::uint32_t n = 0;
        boost::asio::read(quorad, boost::asio::buffer(&n, 4));
        std::string bytes(n, '\0');
        boost::asio::read(quorad, boost::asio::buffer(bytes));
        zx::Kestrad2QuoradMessage m;
        EXPECT_TRUE(m.ParseFromString(bytes));
        return m;
    }
    // Runs the loop in 5 ms slices and tests the condition between them. The final call to done()
    // counts a condition met during the last slice, even if the limit has just passed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            run_for(5ms);
        return done();
    }
    void run_for(std::chrono::milliseconds d)
    {
        // An io_context that ran out of work stays stopped, and a later run would return at once
        // without handling anything. Restarting makes repeated calls work.
        io.restart();
        io.run_for(d);
    }

    // Members are initialized in this order, whatever the constructor's list says, so the loop
    // must stay above the sockets that are built on it.
    boost::asio::io_context io;
    fs::path dir;
    local::socket ours, quorad;
    null_delegate_t delegate;
    std::unique_ptr<ks::quorad::tie_t> tie;
    std::unique_ptr<ks::service::cantod_t> service;
    std::vector<std::string> log;
    zx::util::log_function_t previous_log;
};

TEST_F(CantodServiceTest, SendingFollowsTheLatestRootState)
{
    struct row_t {
        const char* name;
        std::vector<zx::AppInfo> records;
        bool want;
    };
    // The rows share one service and their order matters, since each starts from the state the one
    // before left. The third row expects true because the second switched sending on and a
    // notification without a root record changes nothing.
    const row_t rows[] = {
        {"no root record leaves it off", {record(zx::APP_OSTRAV, {}, false)}, false},
        {"root lists the statistics daemon",
         {record(zx::APP_OSTRAV, {}, false), record(zx::APP_ROOT, {zx::APP_KESTRAD, zx::APP_CANTOD}, true)},
         true},
        {"no root record leaves it on", {record(zx::APP_OSTRAV, {}, false)}, true},
        {"root no longer lists it", {record(zx::APP_ROOT, {zx::APP_KESTRAD}, true)}, false},
        {"only the first root record counts",
         {record(zx::APP_ROOT, {}, true), record(zx::APP_ROOT, {zx::APP_CANTOD}, true)},
         false},
    };
    EXPECT_FALSE(service->client().is_enabled()) << "off until quorad says otherwise";
    for (const auto& row : rows) {
        zx::Quorad2KestradMessage m;
        m.set_tag(zx::Quorad2KestradMessage::APPINFO_NOTIFICATION);
        for (const auto& r : row.records)
            *m.add_appinfo() = r;
        send_to_daemon(m);
        // A fixed wait, because some rows expect no change and so offer no condition to wait for.
        run_for(30ms);
        EXPECT_EQ(service->client().is_enabled(), row.want) << row.name;
        EXPECT_EQ(static_cast<ks::lua::kestrad::mail_event_sender_t&>(*service).mail_events_enabled(), row.want)
            << row.name << ": the entrances see the same switch";
    }
}

// From an entrance through the service's client to a statistics daemon at the path quorad gives.
TEST_F(CantodServiceTest, EventsReachTheDaemonAtQuoradsPath)
{
    const std::string path = (dir / "cantod.sock").string();
    // Listening starts before quorad's answer names the path, so the daemon's connect finds a
    // listener.
    local::acceptor acceptor(io, local::endpoint(path));
    local::socket peer(io);
    bool accepted = false;
    acceptor.async_accept(peer, [&](boost::system::error_code ec) { accepted = !ec; });

    ca::MailEvent event;
    event.set_interface(ca::MailEvent::SMTP);
    event.set_scan_start(1);
    event.set_message_id("<m1@example.org>");
    // As the entrances hand it over.
    static_cast<ks::lua::kestrad::mail_event_sender_t&>(*service).send_mail_event(event);
    // The event was handed over before any link existed. Running the loop lets the resulting path
    // request reach the quorad end, where the blocking read below picks it up.
    run_for(20ms);
    const auto request = next_request();
    EXPECT_EQ(request.tag(), zx::Kestrad2QuoradMessage::GET_CANTOD_KESTRAD_REQUEST);
    answer_path(path);
    ASSERT_TRUE(run_until([&] { return accepted; }));

    std::uint32_t n = 0;
    boost::asio::read(peer, boost::asio::buffer(&n, 4));
    std::string bytes(n, '\0');
    boost::asio::read(peer, boost::asio::buffer(bytes));
    ca::Kestrad2CantoDMessage got;
    ASSERT_TRUE(got.ParseFromString(bytes));
    EXPECT_EQ(got.tag(), ca::Kestrad2CantoDMessage::EVENT_NOTIFICATION);
    EXPECT_EQ(got.event().message_id(), "<m1@example.org>");
}

TEST_F(CantodServiceTest, LinkRequestFailures)
{
    struct row_t {
        const char* name;
        std::function<void()> quorad_does;
        std::string want;  // start of the error the client gets
    };
    // Nothing creates this file in the fixture's fresh directory, so connecting to it fails.
    const std::string missing = (dir / "missing.sock").string();
    const row_t rows[] = {
        {"quorad answers with an error",
         [&] {
             zx::Quorad2KestradMessage m;
             m.set_tag(zx::Quorad2KestradMessage::GET_CANTOD_KESTRAD_RESPONSE);
             m.mutable_error()->set_code(zx::EC_NOT_INSTALLED);
             m.mutable_error()->set_what("cantod is not installed");
             send_to_daemon(m);
         },
         "cantod is not installed"},
        {"nobody listens at the path", [&] { answer_path(missing); }, "Cannot connect to " + missing + ": "},
        {"quorad never answers", [] {}, "No link to CantoD within the time limit"},
    };
    // Keeps the unanswered row short: 300 ms is well inside the 2000 ms that run_until allows for
    // the callback.
    service->set_link_timeout(300ms);
    for (const auto& row : rows) {
        bool called = false;
        std::string error;
        bool socket = false;
        // The callback writes to locals of this iteration by reference. The ASSERT on `called`
        // ends the test if it has not run, so the loop never moves on to the next row with a
        // callback outstanding.
        service->get_cantod_link([&](std::exception_ptr e, std::unique_ptr<ks::util::stream_socket_t> s) {
            called = true;
            socket = s != nullptr;
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    error = x.what();
                }
            }
        });
        run_for(10ms);
        // Shows that each row asks quorad afresh, and takes the request off the socket so the next
        // row reads its own.
        EXPECT_EQ(next_request().tag(), zx::Kestrad2QuoradMessage::GET_CANTOD_KESTRAD_REQUEST) << row.name;
        row.quorad_does();
        ASSERT_TRUE(run_until([&] { return called; }, 2000ms)) << row.name;
        EXPECT_FALSE(socket) << row.name;
        // rfind with position 0 matches at the start or not at all, making this a prefix test. The
        // connect error ends in a system reason after the colon, which the row leaves open.
        EXPECT_EQ(error.rfind(row.want, 0), 0u) << row.name << ": got " << error;
        if (std::string(row.name) == "quorad never answers") {
            // A late answer goes to this request, which has already failed.
            answer_path(missing);
            // Lets the daemon handle the late answer while the locals captured by the callback are
            // still in scope.
            run_for(30ms);
        }
    }
}

// A service destroyed with a link request in flight leaves nothing behind
// that keeps the event loop busy (its time limit goes with it).
TEST_F(CantodServiceTest, DestroyedWithARequestInFlight)
{
    bool called = false;
    service->get_cantod_link([&](std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>) { called = true; });
    run_for(10ms);
    service.reset();
    tie.reset();
    io.restart();
    const auto start = std::chrono::steady_clock::now();
    // run_for returns early once no work is left. A timer still pending from the request would
    // hold it for up to 3 s and break the 1 s bound below.
    io.run_for(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the loop ran out of work at once";
    // The request is dropped silently: its callback runs neither during destruction nor in the
    // loop run afterwards.
    EXPECT_FALSE(called);
}

}  // namespace
