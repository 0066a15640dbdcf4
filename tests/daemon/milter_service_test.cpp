// The milter service: listeners on every apply, identifiers and pool signals
// per connection, the packet-log switches, statistics of the milter front
// end, and a message through the driver that stands in for the hook.
#include "clients/cantod/cantod.hpp"
#include "daemon/appstat_reporter.hpp"
#include "daemon/client_counter.hpp"
#include "daemon/milter.hpp"
#include "daemon/quorad/tie.hpp"
#include "filters/milter/ipc.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"

#include "../filters/milter_support.hpp"
#include "../lua/message_env.hpp"
#include "lua/names.hpp"
#include "lua/zx/state.hpp"

#include "cantod_kestrad_ipc.pb.h"
#include "kestrad_appstat.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace ks::test::milter;
using tcp = boost::asio::ip::tcp;

// Errors from the link are dropped because the fixture needs the tie only to build the service and
// the reporter.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// The statistics daemon is never reached in these tests.
struct no_cantod_t : ks::cantod::cantod_t::link_provider_t {
    void get_cantod_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override
    {
        // The callback is dropped without being called, so a request for a link stays open and
        // events handed to the client remain queued. The count lets a test see that a link was
        // asked for.
        ++asked;
    }
    int asked = 0;
};

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// releases the number so that the service can bind it.
std::uint16_t free_port()
{
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

class MilterService : public ::testing::Test {
protected:
    // The loop is the one inside env, so the service, the sockets and the Lua state run on the
    // same io_context, and a test drives them all by running io.
    MilterService() : io(env.io), ours(io), theirs(io)
    {
        // The pair has to be connected before ours is moved into the tie. The other end stays open
        // in theirs for the life of the fixture, so the tie sees no end of file.
        boost::asio::local::connect_pair(ours, theirs);
        tie = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), tie_delegate);
        // The tests read the counters straight from current(), so none of them waits for the hour
        // given here.
        reporter = std::make_unique<ks::service::appstat_reporter_t>(io, *tie, std::chrono::hours(1));
        cantod = std::make_unique<ks::cantod::cantod_t>(io, &no_cantod);
        // Each percent sign becomes a random hex digit, which keeps test processes running side by
        // side out of each other's directories.
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ks-milter-%%%%%%");
        boost::filesystem::create_directories(dir);
        port = free_port();
        config.set_spool_dir(dir.string());
        auto* ip = config.mutable_milter_socket()->add_socket()->mutable_ip();
        ip->set_address("127.0.0.1");
        ip->set_port(port);
        // Tests go on editing config after this point and then call apply(), so they depend on the
        // service seeing the fixture's own object and not a snapshot taken here.
        service = std::make_unique<ks::service::milter_t>(io, config, env.L, *tie, *reporter, *cantod);
        service->client_connected.connect([this] { ++connected; });
        service->client_disconnected.connect([this] { ++disconnected; });
        service->state_signal.connect([this](std::exception_ptr e) { states.push_back(e); });
    }
    ~MilterService() override
    {
        // The service goes first because its slots write to connected, disconnected and states.
        // Those are declared after it and would otherwise be destroyed before it. In a test that
        // has already reset it, this does nothing.
        service.reset();
        // Both switches are static and outlive the fixture, so a value set by one test would leak
        // into the next one in the same process.
        ks::milter::ipc_t::debug_ipc = ks::milter::ipc_t::trace_content = false;
        boost::filesystem::remove_all(dir);
    }

    // The connect blocks, yet it returns without the loop running, because the kernel completes
    // the handshake for a listening socket. The service learns of the client only once io runs, so
    // callers follow this with run_until.
    tcp::socket connect()
    {
        tcp::socket s(io);
        s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        return s;
    }

    // A Lua state prepared as the daemon's, with its event loop.
    ks::lua::test::message_env_t env;
    // This refers to a member of env, so env must stay declared above it.
    boost::asio::io_context& io;
    boost::asio::local::stream_protocol::socket ours, theirs;
    null_delegate_t tie_delegate;
    std::unique_ptr<ks::quorad::tie_t> tie;
    std::unique_ptr<ks::service::appstat_reporter_t> reporter;
    no_cantod_t no_cantod;
    std::unique_ptr<ks::cantod::cantod_t> cantod;
    boost::filesystem::path dir;
    std::uint16_t port = 0;
    zx::KestradConfig config;
    log_capture_t log;
    std::unique_ptr<ks::service::milter_t> service;
    int connected = 0, disconnected = 0;
    std::vector<std::exception_ptr> states;
};

TEST_F(MilterService, ListensLogsAndSetsTheSwitchesOnEveryApply)
{
    const auto local_path = (dir / "milter.sock").string();
    config.mutable_milter_socket()->add_socket()->set_local(local_path);
    config.set_milter_trace_content(true);
    for (int pass = 0; pass < 2; ++pass) {
        service->apply();
        int lines = 0;
        // The log is not cleared between passes, so the count is cumulative: two listeners give 2
        // lines after the first apply and 4 after the second. A second apply that skipped
        // listeners already open would leave it at 2.
        for (const auto& l : log.lines)
            if (l.rfind("2 Milter: Listening at ", 0) == 0)
                ++lines;
        EXPECT_EQ(lines, 2 * (pass + 1));
    }
    // One state signal is expected for each apply, and a null exception_ptr stands for success.
    EXPECT_EQ(states.size(), 2u);
    EXPECT_FALSE(states.back());
    EXPECT_TRUE(ks::milter::ipc_t::trace_content);
    EXPECT_FALSE(ks::milter::ipc_t::debug_ipc);
    EXPECT_TRUE(boost::filesystem::exists(local_path));

    // An empty list closes every listener.
    config.clear_milter_socket();
    service->apply();
    // With an error_code the refused connection is returned as a value; the overload without one
    // would throw and end the test.
    boost::system::error_code ec;
    tcp::socket probe(io);
    probe.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << "still listening";
}

TEST_F(MilterService, EachConnectionIsOneSessionInThePool)
{
    service->apply();
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(connect());
    // The three sockets are connected already, but the accepts are handled only while the loop
    // runs.
    ASSERT_TRUE(ks::test::run_until(io, [&] { return connected == 3; }));
    EXPECT_EQ(service->client_count(), 3u);
    std::set<std::string> ids;
    const std::regex accepted(
        "1 Milter client ([0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}): Accepted \\(TCP 127\\.0\\.0\\.1:\\d+\\)");
    // Identifiers are gathered in a set, so two clients sharing one would leave fewer than three
    // entries. A line in a different format does not match and lowers the count in the same way.
    for (const auto& l : log.lines) {
        std::smatch m;
        if (std::regex_match(l, m, accepted))
            ids.insert(m[1]);
    }
    EXPECT_EQ(ids.size(), 3u);

    clients[1].close();
    ASSERT_TRUE(ks::test::run_until(io, [&] { return disconnected == 1; }));
    EXPECT_EQ(service->client_count(), 2u);
    // Running whatever is still ready gives a second report for the same client the chance to show
    // up; the count would then be 2.
    ks::test::run_ready(io);
    EXPECT_EQ(disconnected, 1);

    // Sessions destroyed with the service report nothing.
    service.reset();
    // Two sessions were still open at the reset. Had they reported, the count would be 3.
    EXPECT_EQ(disconnected, 1);
}

TEST_F(MilterService, ClientCounterCountsMilterConnections)
{
    ks::service::client_counter_t counter(*reporter);
    // The counter is attached before the listeners open, so it misses no connection and its count
    // starts from zero.
    counter.watch(*service);
    service->apply();
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(ks::test::run_until(io, [&] { return counter.count() == 2; }));
    EXPECT_EQ(reporter->current().clients(), 2u);
    a.close();
    ASSERT_TRUE(ks::test::run_until(io, [&] { return counter.count() == 1; }));
    EXPECT_EQ(reporter->current().clients(), 1u);
}

// Sends a message's stages over TCP until the first answer that is not
// continue; returns the answers.
std::vector<std::string> walk_message(tcp::socket& mta, boost::asio::io_context& io)
{
    // An answer is a four-byte big-endian length followed by that many bytes. Only the lowest
    // length byte is examined, which is enough for answers of up to 255 bytes. Continue arrives as
    // 0, 0, 0, 1, 'c': five bytes satisfy 4 + 1, and "c" is returned.
    auto reply = [&]() {
        std::string got;
        // The service runs on the same thread, so a blocking read here would keep it from ever
        // answering. Reads that find nothing just let run_until turn the loop again.
        mta.non_blocking(true);
        ks::test::run_until(io, [&] {
            char buf[256];
            boost::system::error_code ec;
            const std::size_t n = mta.read_some(boost::asio::buffer(buf), ec);
            if (!ec)
                got.append(buf, n);
            return got.size() >= 4 && got.size() >= 4u + static_cast<unsigned char>(got[3]);
        });
        // Blocking mode is restored for the write of the next stage.
        mta.non_blocking(false);
        return got.size() > 4 ? got.substr(4) : got;
    };
    std::vector<std::string> answers;
    // "T" and "N" are the milter commands for the start of data and the end of headers. They carry
    // no payload, so the bare letter is the whole packet.
    for (const auto& p :
         {optneg(6, 0x1FF, 0), connect4("client.test", 25, "192.0.2.1"), helo("client.test"), mail("<a@test>"),
          rcpt("<b@test>"), std::string("T"), header("Subject", "s"), std::string("N"), body("body\r\n"), eob()}) {
        boost::asio::write(mta, boost::asio::buffer(frame(p)));
        answers.push_back(reply());
        // The answer to option negotiation starts with 'O' and does not end the walk. An empty
        // reply, left when run_until gives up, does end it, since indexing an empty string at 0
        // yields a null character.
        if (answers.back() != "c" && answers.back()[0] != 'O')
            break;
    }
    return answers;
}

TEST_F(MilterService, EachMessageIsDecidedByTheHook)
{
    struct row_t {
        const char* name;
        const char* hook;  // body of milter_hook, ctx is "..."; null: no hook configured
        std::string last_answer;
        std::uint32_t rejected, errors;
    };
    // Without a hook the message is answered with 't', a temporary failure, and counted as an
    // error, so a missing hook neither accepts nor rejects mail.
    const row_t rows[] = {
        {"reject", "return {action = 'reject'}", "r", 1, 0},
        {"accept", "return {action = 'accept'}", "a", 0, 0},
        {"no hook", nullptr, "t", 0, 1},
    };
    service->apply();
    for (const auto& row : rows) {
        // Nil removes the hook left by the previous row; without it the last row would still run
        // the accept hook.
        lua_pushnil(env.L);
        zx::lua::registry_set(env.L, ks::lua::names::milter_hook_function);
        if (row.hook != nullptr) {
            // The prefix names the chunk's first argument, so a row's hook text can use ctx. For
            // the first row the chunk is "local ctx = ..." followed by "return {action =
            // 'reject'}".
            ASSERT_EQ(zx::lua::load_chunk(env.L, "=milter_hook", std::string("local ctx = ...\n") + row.hook), LUA_OK)
                << row.name;
            zx::lua::registry_set(env.L, ks::lua::names::milter_hook_function);
        }
        // This must be a copy, because the counters keep growing across rows and only differences
        // are checked. The rejected count goes from 0 to 1 in the first row and stays at 1 in the
        // second, a difference of 0.
        const auto before = reporter->current().milter();
        tcp::socket mta = connect();
        const auto answers = walk_message(mta, io);
        ASSERT_FALSE(answers.empty()) << row.name;
        EXPECT_EQ(answers.back(), row.last_answer) << row.name;
        // Log lines start with their level digit. Level 3 and above is accepted only in a row that
        // expects an error.
        for (const auto& l : log.lines)
            if (l[0] >= '3' && row.errors == 0)
                ADD_FAILURE() << row.name << ": " << l;
        // Clearing here keeps one row's lines from being blamed on the next.
        log.lines.clear();
        const auto& after = reporter->current().milter();
        EXPECT_EQ(after.in() - before.in(), 1u) << row.name;
        EXPECT_EQ(after.out().rejected().other() - before.out().rejected().other(), row.rejected) << row.name;
        EXPECT_EQ(after.out().errors() - before.out().errors(), row.errors) << row.name;
    }
}

TEST_F(MilterService, MailEventsFollowTheStatisticsClient)
{
    EXPECT_FALSE(service->mail_events_enabled());
    cantod->set_enabled(true);
    EXPECT_TRUE(service->mail_events_enabled());
    service->send_mail_event(ca::MailEvent());
    // The link never arrives, so the event is still waiting, and a single link was requested for
    // it.
    EXPECT_EQ(cantod->waiting(), 1u);
    EXPECT_EQ(no_cantod.asked, 1);
}

TEST_F(MilterService, StatisticsOfTheMilterFrontEnd)
{
    auto& s = service->stat_collector();
    s.count_request();
    s.count_request();
    s.count_passed();
    s.count_rejected("threat");
    s.count_rejected("url");
    s.count_rejected("spam");
    // An empty reason falls under other, the same counter the hook's plain reject uses.
    s.count_rejected("");
    s.count_repacked("threat");
    s.count_error();
    const auto& m = reporter->current().milter();
    EXPECT_EQ(m.in(), 2u);
    EXPECT_EQ(m.out().passed(), 1u);
    EXPECT_EQ(m.out().rejected().threat(), 1u);
    EXPECT_EQ(m.out().rejected().url(), 1u);
    EXPECT_EQ(m.out().rejected().spam(), 1u);
    EXPECT_EQ(m.out().rejected().other(), 1u);
    EXPECT_EQ(m.out().repacked().threat(), 1u);
    EXPECT_EQ(m.out().errors(), 1u);
    // The collector belongs to the milter front end, so the neighbouring spamd counters must not
    // move.
    EXPECT_EQ(reporter->current().spamd().in(), 0u);
}

}  // namespace
