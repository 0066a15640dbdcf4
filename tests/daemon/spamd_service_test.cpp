// The spamd and rspamd services: listeners on every apply, identifiers and
// pool signals per connection, the debug switches, and requests decided by
// their hooks, counted under their front ends.
#include "clients/cantod/cantod.hpp"
#include "daemon/appstat_reporter.hpp"
#include "daemon/client_counter.hpp"
#include "daemon/quorad/tie.hpp"
#include "daemon/rspamd.hpp"
#include "daemon/spamd.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"

#include "../filters/milter_support.hpp"
#include "../lua/message_env.hpp"
#include "lua/names.hpp"
#include "lua/zx/state.hpp"

#include "kestrad_appstat.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace {

using ks::test::milter::log_capture_t;
using tcp = boost::asio::ip::tcp;

struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// Never answers a request for a link, neither with a stream nor with an error. The hooks in these
// tests decide without one.
struct no_cantod_t : ks::cantod::cantod_t::link_provider_t {
    void get_cantod_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)>) override
    {}
};

// Binding to port 0 makes the kernel choose, and the acceptor is closed on return. The number has
// to be known beforehand, because the tests put it in the configuration and connect to it.
std::uint16_t free_port()
{
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

void add_ip(zx::AnySocketList* list, std::uint16_t port)
{
    auto* ip = list->add_socket()->mutable_ip();
    ip->set_address("127.0.0.1");
    ip->set_port(port);
}

// Gives both services the surroundings they need on one thread: the Lua state, the tie, the
// reporter and the captured log. The test drives the loop itself, as server and client.
class FilterServices : public ::testing::Test {
protected:
    // The loop is the one of the Lua environment, so hooks and connections advance together.
    FilterServices() : io(env.io), ours(io), theirs(io)
    {
        boost::asio::local::connect_pair(ours, theirs);
        tie = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), tie_delegate);
        // With an hour between reports, none comes due during a test.
        reporter = std::make_unique<ks::service::appstat_reporter_t>(io, *tie, std::chrono::hours(1));
        cantod = std::make_unique<ks::cantod::cantod_t>(io, &no_cantod);
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ks-spamd-%%%%%%");
        boost::filesystem::create_directories(dir);
        config.set_spool_dir(dir.string());
    }
    ~FilterServices() override
    {
        // The services refer to the tie, the reporter and cantod, so they are ended before any of
        // those members.
        spamd.reset();
        rspamd.reset();
        // The switches are static and outlive the fixture; left on, they would reach the next
        // test.
        ks::spamd::client_t::debug = ks::rspamd::client_t::debug = ks::rspamd::legacy_client_t::debug = false;
        boost::filesystem::remove_all(dir);
    }

    // Compiles the code and stores it under the key the service looks up. A null pointer stores
    // nil, which removes the hook of an earlier row.
    void set_hook(const char* key, const char* code)
    {
        if (code == nullptr) {
            lua_pushnil(env.L);
        } else {
            // The added first line names the chunk's argument ctx. A hook that does not compile
            // fails the test here, not later as a wrong reply.
            ASSERT_EQ(zx::lua::load_chunk(env.L, "=hook", std::string("local ctx = ...\n") + code), LUA_OK);
        }
        zx::lua::registry_set(env.L, key);
    }

    // Sends the request and returns everything until the service closes.
    std::string exchange(std::uint16_t port, const std::string& request)
    {
        tcp::socket s(io);
        // Works although the loop is not running: the kernel completes the connection in the
        // listen queue and buffers the request until the service reads it.
        s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        boost::asio::write(s, boost::asio::buffer(request));
        // The service runs on this same thread, so a blocking read would keep it from ever
        // answering.
        s.non_blocking(true);
        std::string got;
        bool closed = false;
        ks::test::run_until(io, [&] {
            char buf[4096];
            boost::system::error_code ec;
            const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
            // Having nothing to read yet is no end. Any other error, end of stream included,
            // counts as the close.
            if (!ec)
                got.append(buf, n);
            else if (ec != boost::asio::error::would_block)
                closed = true;
            return closed;
        });
        // After a time-out this is whatever had arrived, which then fails the caller's comparison.
        return got;
    }

    int count_lines(const std::string& prefix) const
    {
        int n = 0;
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        for (const auto& l : log.lines)
            if (l.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    // Declared first because io refers into it; it is therefore also destroyed last.
    ks::lua::test::message_env_t env;
    boost::asio::io_context& io;
    boost::asio::local::stream_protocol::socket ours, theirs;
    null_delegate_t tie_delegate;
    std::unique_ptr<ks::quorad::tie_t> tie;
    std::unique_ptr<ks::service::appstat_reporter_t> reporter;
    no_cantod_t no_cantod;
    std::unique_ptr<ks::cantod::cantod_t> cantod;
    boost::filesystem::path dir;
    zx::KestradConfig config;
    log_capture_t log;
    std::unique_ptr<ks::service::spamd_t> spamd;
    std::unique_ptr<ks::service::rspamd_t> rspamd;
};

TEST_F(FilterServices, ListenersOnEveryApply)
{
    add_ip(config.mutable_spamd_socket(), free_port());
    add_ip(config.mutable_spamd_socket(), free_port());
    config.set_spamd_debug_ipc(true);
    add_ip(config.mutable_rspamd_socket(), free_port());
    spamd = std::make_unique<ks::service::spamd_t>(io, config, env.L, *tie, *reporter, *cantod);
    rspamd = std::make_unique<ks::service::rspamd_t>(io, config, env.L, *tie, *reporter, *cantod);
    int states = 0;
    // An error adds 100 and a success 1, so a total of 2 after two passes means two successes and
    // no failure.
    spamd->state_signal.connect([&](const std::exception_ptr& e) { states += e ? 100 : 1; });
    for (int pass = 1; pass <= 2; ++pass) {
        spamd->apply();
        rspamd->apply();
        // The log is not cleared between passes, so the totals grow: two spamd lines, then four;
        // one legacy line, then two. Listeners are thus announced again on every apply.
        EXPECT_EQ(count_lines("2 Spamd: Listening at 127.0.0.1:"), 2 * pass);
        EXPECT_EQ(count_lines("2 Rspamd legacy: Listening at 127.0.0.1:"), pass);
        EXPECT_EQ(count_lines("2 Rspamd: Listening at "), 0);
    }
    EXPECT_EQ(states, 2);
    EXPECT_TRUE(ks::spamd::client_t::debug);
    EXPECT_FALSE(ks::rspamd::legacy_client_t::debug);

    // Both lists: the HTTP lines first, then the text protocol's.
    add_ip(config.mutable_rspamd_http_socket(), free_port());
    // One setting drives the switches of both rspamd protocols, as checked at the end.
    config.set_rspamd_debug_ipc(true);
    // Only the lines of the next apply are left, so they can be checked by position.
    log.lines.clear();
    rspamd->apply();
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("2 Rspamd: Listening at ", 0), 0u);
    EXPECT_EQ(log.lines[1].rfind("2 Rspamd legacy: Listening at ", 0), 0u);
    EXPECT_TRUE(ks::rspamd::client_t::debug && ks::rspamd::legacy_client_t::debug);
}

TEST_F(FilterServices, SpamdRequestsDecidedByTheHook)
{
    const std::uint16_t port = free_port();
    add_ip(config.mutable_spamd_socket(), port);
    spamd = std::make_unique<ks::service::spamd_t>(io, config, env.L, *tie, *reporter, *cantod);
    ks::service::client_counter_t counter(*reporter);
    // The counter and the signals are connected before apply opens the listener, so no client can
    // be missed.
    counter.watch(*spamd);
    int connected = 0, disconnected = 0;
    spamd->client_connected.connect([&] { ++connected; });
    spamd->client_disconnected.connect([&] { ++disconnected; });
    spamd->apply();
    // The last four numbers are how much each counter grows during the row, not totals.
    struct row_t {
        const char* name;
        const char* hook;
        std::string request;
        std::string reply;
        std::uint32_t in, passed, rejected, errors;
    };
    // The length covers the header line and the blank line: 10 characters of text and two line
    // ends of 2 make 14.
    const std::string check = "CHECK SPAMC/1.5\r\nContent-length: 14\r\n\r\nSubject: x\r\n\r\n";
    // A score of 9 against 5 is a refusal and 1 against 5 a pass. A missing hook counts as an
    // error, while PROCESS returns the message and moves no counter.
    const row_t rows[] = {
        {"spam", "return { score = 9, threshold = 5, report = '' }", check,
         "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 9 / 5\r\n\r\n", 1, 0, 1, 0},
        {"ham", "return { score = 1, threshold = 5, report = '' }", check,
         "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1 / 5\r\n\r\n", 1, 1, 0, 0},
        {"no hook", nullptr, check, "SPAMD/1.1 70 EX_SOFTWARE\r\n", 1, 0, 0, 1},
        {"process runs no hook", nullptr, "PROCESS SPAMC/1.1\r\nContent-length: 1\r\n\r\nm", "SPAMD/1.0 0 EX_OK\r\nm",
         0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        set_hook(ks::lua::names::spamd_report_hook_function, row.hook);
        // A copy on purpose: a reference would follow the live counters and every difference would
        // be 0.
        const auto before = reporter->current().spamd();
        EXPECT_EQ(exchange(port, row.request), row.reply) << row.name;
        const auto& after = reporter->current().spamd();
        EXPECT_EQ(after.in() - before.in(), row.in) << row.name;
        EXPECT_EQ(after.out().passed() - before.out().passed(), row.passed) << row.name;
        // A spamd verdict gives no reason: every refusal is "other", never another category.
        const auto& was = before.out().rejected();
        const auto& now = after.out().rejected();
        EXPECT_EQ(std::vector<std::uint32_t>({now.threat() - was.threat(), now.url() - was.url(),
                                              now.spam() - was.spam(), now.other() - was.other()}),
                  std::vector<std::uint32_t>({0, 0, 0, row.rejected}))
            << row.name;
        EXPECT_EQ(after.out().errors() - before.out().errors(), row.errors) << row.name;
    }
    // The client may see the close before the service has signalled it, so the count is waited
    // for. The four are one connection per row.
    ASSERT_TRUE(ks::test::run_until(io, [&] { return disconnected == 4; }));
    EXPECT_EQ(connected, 4);
    EXPECT_EQ(counter.count(), 0);
    // A set drops repeats, so a size of 4 proves that each of the four connections had its own
    // identifier.
    std::set<std::string> ids;
    const std::regex accepted(
        "1 Spamd client ([0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}): Accepted \\(TCP 127\\.0\\.0\\.1:\\d+\\)");
    for (const auto& l : log.lines) {
        std::smatch m;
        if (std::regex_match(l, m, accepted))
            ids.insert(m[1]);
    }
    EXPECT_EQ(ids.size(), 4u);
}

TEST_F(FilterServices, RspamdRequestsOfBothProtocols)
{
    const std::uint16_t http = free_port(), legacy = free_port();
    add_ip(config.mutable_rspamd_http_socket(), http);
    add_ip(config.mutable_rspamd_socket(), legacy);
    rspamd = std::make_unique<ks::service::rspamd_t>(io, config, env.L, *tie, *reporter, *cantod);
    ks::service::client_counter_t counter(*reporter);
    counter.watch(*rspamd);
    rspamd->apply();
    // The hook returns the sender as a symbol name, so the replies show that the From header of
    // each protocol reached it.
    set_hook(ks::lua::names::rspamd_hook_function,
             "return { score = 20, threshold = 10, action = 'reject', symbols = { { name = ctx.from, score = 1 } } }");

    // One open connection of each protocol counts two clients.
    tcp::socket a(io), b(io);
    a.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), http));
    b.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), legacy));
    // The connects finish in the kernel; the count reaches 2 only once the loop has accepted both.
    ASSERT_TRUE(ks::test::run_until(io, [&] { return counter.count() == 2; }));
    a.close();
    b.close();
    ASSERT_TRUE(ks::test::run_until(io, [&] { return counter.count() == 0; }));

    // Taken after the two connections without a request are gone, so the differences below come
    // from the two requests alone.
    const auto before = reporter->current().rspamd();
    // The sender is given in angle brackets and appears in the symbol without them.
    const std::string legacy_reply =
        exchange(legacy, "CHECK RSPAMC/1.3\r\nContent-Length: 14\r\nFrom: <f@x>\r\n\r\nSubject: x\r\n\r\n");
    EXPECT_EQ(legacy_reply, "RSPAMD/1.3 0 EX_OK\r\nMetric: default; True; 20.00 / 10.00 / 0.00\r\nAction: reject\r\n"
                            "Symbol: f@x(1.00)\r\n");
    // The request asks for the connection to be closed, because exchange returns as soon as the
    // service closes.
    const std::string http_reply = exchange(http, "POST /checkv2 HTTP/1.1\r\nConnection: close\r\nFrom: g@x\r\n"
                                                  "Content-Length: 14\r\n\r\nSubject: x\r\n\r\n");
    EXPECT_NE(http_reply.find("\"symbols\":{\"g@x\":{\"name\":\"g@x\",\"score\":1.0}}"), std::string::npos)
        << http_reply;
    const auto& after = reporter->current().rspamd();
    EXPECT_EQ(after.in() - before.in(), 2u);
    EXPECT_EQ(after.out().rejected().other() - before.out().rejected().other(), 2u);
    // Fourteen characters are three groups of four and two hyphens, the form of the spamd
    // identifiers.
    const std::regex legacy_accepted("1 Rspamd legacy client [0-9a-f-]{14}: Accepted \\(TCP 127\\.0\\.0\\.1:\\d+\\)");
    const std::regex http_accepted("1 Rspamd client [0-9a-f-]{14}: Accepted \\(TCP 127\\.0\\.0\\.1:\\d+\\)");
    int legacy_lines = 0, http_lines = 0;
    for (const auto& l : log.lines) {
        // The match must cover the whole line, so a legacy line cannot count for the other
        // pattern; each match adds 1.
        legacy_lines += std::regex_match(l, legacy_accepted);
        http_lines += std::regex_match(l, http_accepted);
    }
    // Two for each protocol: the connection that sent nothing and the one that carried the
    // request.
    EXPECT_EQ(legacy_lines, 2);
    EXPECT_EQ(http_lines, 2);
}

}  // namespace
