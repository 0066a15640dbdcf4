/*
 * Drives a stream_acceptor_t over loopback TCP ports and UNIX sockets in a temporary directory.
 * Clients connect with blocking calls that the kernel completes into a listener's backlog, so the
 * delegate hears nothing until a test turns loop_. That delegate keeps the sockets it is handed,
 * which holds the connections open and lets the tests count them. The fixture compares the open
 * descriptors before and after each test, so whatever a test opens must be closed by then. The
 * tests that lower the descriptor limit change the whole process and restore it before checking
 * results.
 */
#include "foundation/stream_acceptor.hpp"

#include "io_test_support.hpp"

#include "foundation/io_limits.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using local_t = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
using ks::test::open_fd_count;
using ks::test::run_until;
using ks::util::stream_acceptor_t;
using endpoint_t = stream_acceptor_t::endpoint_t;

// Stores what the acceptor reports. Refused sockets are kept open too, so a test can count them,
// and a test that runs several cases must clear the lists itself.
struct recorder_t : stream_acceptor_t::delegate_t {
    std::vector<stream_acceptor_t::socket_t> accepted;
    std::vector<stream_acceptor_t::socket_t> refused;
    int caps_reached = 0;
    // Points at the test's owning pointer, not at the acceptor, so that resetting it destroys the
    // object in the middle of its own callback. Null turns this off.
    std::unique_ptr<stream_acceptor_t>* destroy_on_accept = nullptr;

    void on_refuse(stream_acceptor_t::socket_t&& socket, const endpoint_t&) override
    {
        refused.push_back(std::move(socket));
    }
    void on_cap_reached() override { ++caps_reached; }

    void on_accept(stream_acceptor_t::socket_t&& socket, const endpoint_t&) override
    {
        // The socket is stored before the acceptor may be destroyed; the recorder belongs to the
        // fixture and outlives it.
        accepted.push_back(std::move(socket));
        if (destroy_on_accept)
            destroy_on_accept->reset();
    }
};

// A port that was free a moment ago.
unsigned short free_port()
{
    // Port 0 lets the kernel choose. The listener closes on return, which frees the number for the
    // acceptor under test.
    asio::io_context loop;
    tcp::acceptor a(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

tcp::endpoint loopback(unsigned short port)
{
    // Port 0 is allowed here as well and leaves the choice to the kernel at bind time.
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Connects, blocking; true when the connect succeeded.
bool can_connect(const endpoint_t& endpoint)
{
    // A private loop keeps this socket apart from the one under test. Success needs only a
    // listening socket, not a call to accept, and the short connection stays in the backlog, where
    // the acceptor will still take it later.
    asio::io_context loop;
    boost::system::error_code ec;
    // The pointer form of boost::get yields null for the other alternative, while the reference
    // form below would throw.
    if (const auto* t = boost::get<tcp::endpoint>(&endpoint)) {
        tcp::socket s(loop);
        s.connect(*t, ec);
    } else {
        local_t::socket s(loop);
        s.connect(boost::get<local_t::endpoint>(endpoint), ec);
    }
    return !ec;
}

class StreamAcceptor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loop opens its reactor with the first socket; count after that.
        tcp::socket(loop_).open(tcp::v4());
        fds_before_ = open_fd_count();
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/ks-acceptor-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override
    {
        // Accepted sockets are descriptors as well and must close before the count below.
        // Acceptors and clients local to the test body are already gone when this runs.
        recorder_.accepted.clear();
        recorder_.refused.clear();
        std::filesystem::remove_all(dir_);
        EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked";
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Declared before the recorder so that it is destroyed after it: the stored sockets need their
    // io_context while they close.
    asio::io_context loop_;
    recorder_t recorder_;

private:
    int fds_before_ = 0;
    std::string dir_;
};

// Every log line at every level, for the test's scope.
struct log_capture_t {
    // Must stay the first member: the log function installed by the next initializer appends to
    // it, and members are built in declaration order.
    std::vector<std::string> lines;
    // The function captures this object's address, so a capture must not be copied or moved.
    zx::util::log_function_t saved = zx::util::exchange_log_function(
        [this](zx::util::log_level_t, const std::string& text) { lines.push_back(text); });
    int saved_level = zx::util::get_log_level();
    log_capture_t() { zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::debug)); }
    ~log_capture_t()
    {
        // Both the level and the function are global, so they are put back even when a failed
        // assertion leaves the test early.
        zx::util::set_log_level(saved_level);
        zx::util::exchange_log_function(std::move(saved));
    }
};

// Each connection is made by a client that stays open until the test ends.
struct clients_t {
    // Declared first so that the sockets below are destroyed before the loop they belong to.
    asio::io_context loop;
    std::vector<std::unique_ptr<local_t::socket>> local;
    std::vector<std::unique_ptr<tcp::socket>> tcp_sockets;
    void connect(const endpoint_t& endpoint)
    {
        if (const auto* t = boost::get<tcp::endpoint>(&endpoint)) {
            tcp_sockets.push_back(std::make_unique<tcp::socket>(loop));
            // This overload throws on failure, so a client that cannot connect ends the test
            // instead of going unnoticed.
            tcp_sockets.back()->connect(*t);
        } else {
            local.push_back(std::make_unique<local_t::socket>(loop));
            local.back()->connect(boost::get<local_t::endpoint>(endpoint));
        }
    }
};

TEST_F(StreamAcceptor, ReapplyingTheSameSetKeepsSocketsAndPendingConnections)
{
    const endpoint_t a = loopback(free_port());
    const endpoint_t b = local_t::endpoint(path("a.sock"));
    stream_acceptor_t acceptor(loop_, &recorder_, {a, b});
    clients_t clients;
    clients.connect(a);
    clients.connect(b);
    // Counted after both clients are connected, so that only the repeated set_endpoints call can
    // change the number.
    const int fds = open_fd_count();
    acceptor.set_endpoints({a, b});
    EXPECT_EQ(open_fd_count(), fds) << "a listener was closed or opened";
    // Connections waiting in the backlog survive the second call.
    ASSERT_TRUE(run_until(loop_, [&] { return recorder_.accepted.size() == 2; }));
    // The variant index is 0 for TCP and 1 for UNIX. The sum is 1 only for one of each, in
    // whichever order they were accepted.
    EXPECT_EQ(recorder_.accepted[0].which() + recorder_.accepted[1].which(), 1) << "one TCP, one UNIX";
}

TEST_F(StreamAcceptor, ChangingTheSetClosesAndOpensOnlyTheDifference)
{
    const endpoint_t a = loopback(free_port());
    const endpoint_t b = local_t::endpoint(path("b.sock"));
    const endpoint_t c = local_t::endpoint(path("c.sock"));
    stream_acceptor_t acceptor(loop_, &recorder_, {a, b});
    clients_t clients;
    clients.connect(b);  // pending on B while the set changes
    acceptor.set_endpoints({b, c});
    EXPECT_EQ(acceptor.endpoints(), (std::set<endpoint_t>{b, c}));
    EXPECT_FALSE(can_connect(a));
    EXPECT_TRUE(can_connect(c));
    // The two are the client that waited on B across the change and the short connection
    // can_connect made to C; the attempt on A failed and adds none.
    ASSERT_TRUE(run_until(loop_, [&] { return recorder_.accepted.size() == 2; }));
    acceptor.set_endpoints({});
    EXPECT_TRUE(acceptor.endpoints().empty());
    EXPECT_FALSE(can_connect(b));
    EXPECT_FALSE(can_connect(c));
    // Socket files stay behind; a later bind replaces them as stale.
    EXPECT_TRUE(std::filesystem::exists(path("b.sock")));
    acceptor.set_endpoints({b});
    EXPECT_TRUE(can_connect(b));
}

TEST_F(StreamAcceptor, OpenFailuresThrowAndKeepWhatWasOpened)
{
    std::ofstream(path("file")) << "not a socket";
    std::filesystem::create_directory(path("dir"));
    asio::io_context other;
    // The loop named other is never run. A listening socket alone is enough to occupy a port or a
    // path.
    tcp::acceptor taken(other, loopback(0));
    const auto taken_port = taken.local_endpoint().port();
    local_t::acceptor live(other, local_t::endpoint(path("live.sock")));
    {
        // Bound but never listening, this socket closes at the end of the block and leaves its
        // file behind with nobody serving it.
        local_t::socket bound(other);
        bound.open();
        bound.bind(local_t::endpoint(path("real.sock")));
    }
    // The target is a stale socket, which would be replaced if it were named directly. Through a
    // link it must be refused, so the path itself has to be examined without following the link.
    std::filesystem::create_symlink(path("real.sock"), path("link.sock"));

    struct row_t {
        const char* name;
        endpoint_t endpoint;
        std::string want_prefix;
        boost::system::error_code want_code;
    };
    const std::vector<row_t> rows = {
        {"regular file at the path", local_t::endpoint(path("file")), "Cannot bind to " + path("file") + ": ",
         asio::error::address_in_use},
        {"live listener at the path", local_t::endpoint(path("live.sock")),
         "Cannot bind to " + path("live.sock") + ": ", asio::error::address_in_use},
        {"symbolic link to a socket", local_t::endpoint(path("link.sock")),
         "Cannot bind to " + path("link.sock") + ": ", asio::error::address_in_use},
        {"TCP port taken", loopback(taken_port), "Cannot bind to 127.0.0.1:" + std::to_string(taken_port) + ": ",
         asio::error::address_in_use},
    };
    for (const auto& row : rows) {
        // An endpoint ordered before the failing one is opened and stays so.
        const endpoint_t first = loopback(free_port());
        // Starting with an empty set separates a failure in set_endpoints from one in the
        // constructor: this acceptor survives the exception and can be inspected afterwards.
        stream_acceptor_t acceptor(loop_, &recorder_, {});
        try {
            acceptor.set_endpoints({first, row.endpoint});
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.want_prefix, 0), 0u) << row.name << ": got " << e.what();
            EXPECT_EQ(e.code(), row.want_code) << row.name;
        }
        // A TCP endpoint sorts before a UNIX one, so this holds for the path rows. In the TCP row
        // the addresses are equal and the port numbers decide; if the taken port is the lower one,
        // nothing was opened before the failure.
        if (first < row.endpoint) {
            EXPECT_EQ(acceptor.endpoints(), std::set<endpoint_t>{first}) << row.name;
            EXPECT_TRUE(can_connect(first)) << row.name;
        }
    }
    std::ifstream kept(path("file"));
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "not a socket") << "the file was touched";
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.sock")));
    EXPECT_TRUE(can_connect(local_t::endpoint(path("live.sock")))) << "a live listener lost its path";
}

TEST_F(StreamAcceptor, ConstructorFailureClosesWhatItOpened)
{
    std::ofstream(path("file")) << "x";
    const endpoint_t first = loopback(free_port());
    // The TCP endpoint sorts first and is already listening when the bind to the file fails. The
    // destructor does not run for an object whose constructor threw, so the listener has to be
    // closed by other means.
    EXPECT_THROW(stream_acceptor_t(loop_, &recorder_, {first, local_t::endpoint(path("file"))}),
                 boost::system::system_error);
    EXPECT_FALSE(can_connect(first));
}

TEST_F(StreamAcceptor, AcceptedSocketsAreReadyForTheDaemon)
{
    const endpoint_t t = loopback(free_port());
    const endpoint_t u = local_t::endpoint(path("mode.sock"));
    stream_acceptor_t acceptor(loop_, &recorder_, {t, u});
    struct stat st {};
    ASSERT_EQ(::lstat(path("mode.sock").c_str(), &st), 0);
    // The mask leaves the permission bits: read and write for owner and group, nothing for others.
    // On Linux a client needs write permission on the socket file to connect.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    clients_t clients;
    clients.connect(t);
    clients.connect(u);
    ASSERT_TRUE(run_until(loop_, [&] { return recorder_.accepted.size() == 2; }));
    for (auto& socket : recorder_.accepted) {
        if (auto* s = boost::get<tcp::socket>(&socket)) {
            // Without this flag a program started by the process would inherit the connection and
            // keep it open.
            EXPECT_NE(::fcntl(s->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
            tcp::no_delay nodelay;
            s->get_option(nodelay);
            EXPECT_TRUE(nodelay.value()) << "TCP_NODELAY";
        } else {
            auto& l = boost::get<local_t::socket>(socket);
            EXPECT_NE(::fcntl(l.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
}

TEST_F(StreamAcceptor, BothAddressFamiliesOnOnePort)
{
    asio::io_context probe;
    boost::system::error_code ec;
    tcp::acceptor v6(probe);
    // Only opening is tried, since a system without IPv6 support already fails there.
    v6.open(tcp::v6(), ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 here";
    v6.close();
    const auto port = free_port();
    const endpoint_t any4 = tcp::endpoint(tcp::v4(), port);
    const endpoint_t any6 = tcp::endpoint(tcp::v6(), port);
    // An IPv6 wildcard listener that also took IPv4 traffic would clash with the IPv4 one on the
    // same port, so having both open requires the IPv6 socket to be limited to its own family.
    stream_acceptor_t acceptor(loop_, &recorder_, {any4, any6});
    EXPECT_EQ(acceptor.endpoints().size(), 2u);
}

TEST_F(StreamAcceptor, NoDelegateCallAfterDestruction)
{
    const endpoint_t t = loopback(free_port());
    auto acceptor = std::make_unique<stream_acceptor_t>(loop_, &recorder_, std::set<endpoint_t>{t});
    clients_t clients;
    clients.connect(t);  // waiting in the backlog
    acceptor.reset();
    // Closing a listener cancels its pending wait, but the cancelled handler still runs from the
    // loop. These turns give it the chance to reach the destroyed acceptor or the delegate, which
    // it must not do.
    for (int i = 0; i < 5; ++i)
        ks::test::run_ready(loop_);
    EXPECT_TRUE(recorder_.accepted.empty());
}

TEST_F(StreamAcceptor, DelegateMayDestroyTheAcceptorInOnAccept)
{
    const endpoint_t t = loopback(free_port());
    auto acceptor = std::make_unique<stream_acceptor_t>(loop_, &recorder_, std::set<endpoint_t>{t});
    recorder_.destroy_on_accept = &acceptor;
    clients_t clients;
    clients.connect(t);
    // The second client makes the test meaningful: it is already waiting when the first callback
    // destroys the acceptor, so an accept loop that carried on afterwards would deliver it.
    clients.connect(t);
    ASSERT_TRUE(run_until(loop_, [&] { return !acceptor; }));
    for (int i = 0; i < 5; ++i)
        ks::test::run_ready(loop_);
    EXPECT_EQ(recorder_.accepted.size(), 1u);
}

// With the descriptor limit reached, accept fails: that listener logs once
// for the whole burst and keeps trying, the others keep accepting, and the
// waiting connection is taken once a descriptor is free again.
TEST_F(StreamAcceptor, AcceptErrorPausesAndResumes)
{
    log_capture_t log;
    std::vector<std::string>& lines = log.lines;
    const endpoint_t a = loopback(free_port());
    const endpoint_t b = local_t::endpoint(path("still.sock"));
    stream_acceptor_t acceptor(loop_, &recorder_, {a, b});
    clients_t clients;
    clients.connect(a);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The kernel hands out the lowest free number; a limit at that number
    // leaves no room for one more descriptor.
    const int lowest_free = ::dup(1);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    rlimit low = saved;
    // The limit is one above the highest number allowed: if 12 is the lowest free number, a limit
    // of 12 permits 0 to 11 and the next accept fails.
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto failed_lines = [&] {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("Cannot accept at ", 0) == 0; });
    };
    // Several pauses pass while the table stays full.
    const bool failed = run_until(
        loop_, [&] { return failed_lines() > 0; }, std::chrono::seconds(5));
    // The condition is never true, so the loop runs for the whole time, long enough for several
    // retries that must not add log lines.
    run_until(
        loop_, [] { return false; }, 3 * ks::util::limits::accept_retry_pause);
    // The limit is restored before the result is asserted, because an early return would leave the
    // rest of the process without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed_lines(), 1) << "one line per burst";
    EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
    EXPECT_TRUE(recorder_.accepted.empty());
    // The connection that waited in the backlog is taken after the pause.
    ASSERT_TRUE(run_until(
        loop_, [&] { return recorder_.accepted.size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(recorder_.accepted[0].which(), 0);
    // One line for the failure and one for the recovery; retries in between are silent at debug
    // level too.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Accepting at 127.0.0.1:", 0), 0u) << lines[1];
    clients.connect(b);
    clients.connect(a);
    ASSERT_TRUE(run_until(loop_, [&] { return recorder_.accepted.size() == 3; }));
    EXPECT_EQ(failed_lines(), 1);
}

// At the descriptor limit every closed connection lets one accept through,
// so failures and successes alternate: one line per interval, and the
// failures that followed are counted in the next.
TEST_F(StreamAcceptor, FlappingAcceptFailuresAreSaidOncePerInterval)
{
    log_capture_t log;
    std::vector<std::string>& lines = log.lines;
    const endpoint_t a = loopback(free_port());
    const auto interval = std::chrono::seconds(5);
    stream_acceptor_t acceptor(loop_, &recorder_, {a}, interval);
    clients_t clients;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto count = [&](const std::string& start) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    // Each round: the table is full while a client waits, then one
    // descriptor is free again and the client is taken.
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        // Both counts are taken before the client connects, so each round waits for its own events
        // and not for those of an earlier one.
        const std::uint64_t failed = acceptor.failed_accepts();
        const std::size_t taken = recorder_.accepted.size();
        clients.connect(a);
        // The kernel hands out the lowest free number; a limit at that
        // number leaves no room for one more descriptor.
        const int lowest_free = ::dup(1);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Either outcome ends the wait, so a round in which the client gets in despite the limit
        // does not run into the timeout. The check on the total after the loop makes sure that
        // failures did occur.
        const bool failed_now = run_until(
            loop_, [&] { return acceptor.failed_accepts() > failed || recorder_.accepted.size() > taken; },
            std::chrono::seconds(5));
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(failed_now);
        // The client must be taken before the next round starts; this is what makes failures and
        // successes alternate.
        ASSERT_TRUE(run_until(
            loop_, [&] { return recorder_.accepted.size() == taken + 1; }, std::chrono::seconds(5)));
    }
    // Read while descriptors are free and no client is waiting, so the number stays fixed until
    // the summary is written.
    const std::uint64_t failures = acceptor.failed_accepts();
    ASSERT_GE(failures, 2u) << "the table was never full at an accept";
    EXPECT_EQ(count("Cannot accept at "), 1) << "flapping within the interval";
    EXPECT_EQ(count("Accepting at "), 1);
    // The failures after the first line are counted once the interval ends.
    ASSERT_TRUE(run_until(
        loop_, [&] { return count("Cannot accept at ") == 2; }, interval + std::chrono::seconds(10)));
    // Searching from the end finds the later of the two failure lines, which is the summary; the
    // count above guarantees that there is one.
    const std::string& summary = *std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.rfind("Cannot accept at ", 0) == 0;
    });
    // The first failure had its own line and is left out of the summary: with 5 failures in total
    // it reports 4.
    EXPECT_NE(summary.find(": " + std::to_string(failures - 1) + " failed attempts in the last 5 s; accepting again"),
              std::string::npos)
        << summary;
}

// Past the cap a waiting entrance leaves connections in the backlog until
// one closes; a refusing one hands them to on_refuse, uncounted.
TEST_F(StreamAcceptor, ConnectionCap)
{
    struct row_t {
        const char* name;
        stream_acceptor_t::over_cap_t past;
        std::size_t want_accepted_at_cap;
        std::size_t want_refused;
    };
    const row_t rows[] = {
        {"wait", stream_acceptor_t::over_cap_t::wait, 2, 0},
        {"refuse", stream_acceptor_t::over_cap_t::refuse, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_.accepted.clear();
        recorder_.refused.clear();
        recorder_.caps_reached = 0;
        const endpoint_t a = local_t::endpoint(path(std::string(row.name) + ".sock"));
        stream_acceptor_t acceptor(loop_, &recorder_, {a});
        acceptor.set_connection_cap(2, row.past, "Test");
        clients_t clients;
        for (int i = 0; i < 4; ++i)
            clients.connect(a);
        // Waiting mode stops at 2 accepted, with the other two clients still in the backlog;
        // refusing mode has to deal with all 4.
        ASSERT_TRUE(run_until(loop_, [&] {
            return recorder_.accepted.size() + recorder_.refused.size() == 2 + row.want_refused;
        }));
        // The condition above is met as soon as the numbers fit, so the extra turns are there to
        // catch a connection taken beyond the cap.
        for (int i = 0; i < 5; ++i)
            ks::test::run_ready(loop_);
        EXPECT_EQ(recorder_.accepted.size(), row.want_accepted_at_cap);
        EXPECT_EQ(recorder_.refused.size(), row.want_refused);
        // Two in both modes: the refused sockets are still open in the recorder but do not count.
        EXPECT_EQ(acceptor.open_connections(), 2u);
        // One closes: in wait mode the next waiting one is taken, and only one.
        recorder_.accepted.erase(recorder_.accepted.begin());
        // The socket belongs to the delegate, so the acceptor learns of the free place only
        // through this call.
        acceptor.connection_closed();
        // In waiting mode the one that remains is joined by one from the backlog. In refusing mode
        // nobody is left waiting, since the other two were already turned away.
        const std::size_t want_after = row.past == stream_acceptor_t::over_cap_t::wait ? 2u : 1u;
        ASSERT_TRUE(run_until(loop_, [&] { return recorder_.accepted.size() == want_after; }));
        for (int i = 0; i < 5; ++i)
            ks::test::run_ready(loop_);
        EXPECT_EQ(recorder_.accepted.size(), want_after);
        if (row.past == stream_acceptor_t::over_cap_t::wait) {
            // The cap is reached once by the first two connections and again when the freed place
            // is filled.
            EXPECT_EQ(recorder_.caps_reached, 2);
        }
        // Lifting the cap takes the last waiting connection.
        acceptor.set_connection_cap(0, row.past, "Test");
        if (row.past == stream_acceptor_t::over_cap_t::wait) {
            // A cap of 0 means no limit. Of the 4 clients one was closed, so 3 remain once the
            // last has been taken.
            ASSERT_TRUE(run_until(loop_, [&] { return recorder_.accepted.size() == 3; }));
        }
        recorder_.accepted.clear();
        recorder_.refused.clear();
    }
}

}  // namespace
