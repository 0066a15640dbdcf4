// Sibling links: the socket path is asked from quorad for every link, the
// connect has a time limit, and failures reach the client, never the loop.
#include "daemon/util/sibling_link.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"

#include "application.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using local = boost::asio::local::stream_protocol;
namespace fs = boost::filesystem;

// Exercises connecting to a sibling daemon's local socket, first directly by path and then by way
// of a path obtained from quorad. Each call reports once through a callback that fills a result_t,
// and the fixture runs the io_context until that happens. For the quorad case the test holds the
// other end of a socket pair and writes the answers itself. The last test covers a separate helper
// that reads a list of application records.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override { ++errors; }
    int errors = 0;
};

// What a link callback reported. done is set on failure too, so a test can tell "failed" from "not
// called yet".
struct result_t {
    bool done = false;
    std::string error;
    bool connected = false;
};

// The callback keeps a reference to r, so the result must outlive the link attempt. An
// exception_ptr cannot be read directly; it is rethrown here to get its text.
ks::service::util::sibling_callback_t record(result_t& r)
{
    return [&r](std::exception_ptr e, std::optional<local::socket> s) {
        r.done = true;
        // A socket that is present but closed does not count as connected.
        r.connected = s.has_value() && s->is_open();
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                r.error = x.what();
            }
        }
    };
}

class SiblingLinkTest : public ::testing::Test {
protected:
    SiblingLinkTest() : dir(fs::temp_directory_path() / fs::unique_path("ks-sib-%%%%%%"))
    {
        fs::create_directories(dir);
    }
    ~SiblingLinkTest() override { fs::remove_all(dir); }

    // Makes up to 400 rounds of at most 5 ms, about two seconds. It gives up silently, so callers
    // have to check done themselves.
    void run_until(const result_t& r)
    {
        for (int i = 0; i < 400 && !r.done; ++i) {
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once without handling anything.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }

    boost::asio::io_context io;
    fs::path dir;
};

TEST_F(SiblingLinkTest, ConnectOutcomes)
{
    const std::string listening = (dir / "up.sock").string();
    // Nothing ever accepts here; a local connect succeeds as soon as it is placed in the
    // listener's queue.
    local::acceptor acceptor(io, local::endpoint(listening));
    struct row_t {
        const char* name;
        std::string path;
        bool want_connected;
        std::string want_error;  // prefix of what()
    };
    const std::string missing = (dir / "missing.sock").string();
    const std::string too_long = "/" + std::string(120, 'x');
    const row_t rows[] = {
        {"listening socket", listening, true, ""},
        {"no socket at the path", missing, false, "Cannot connect to " + missing + ": No such file or directory"},
        {"path too long for the address", too_long, false, "Cannot connect to " + too_long + ": File name too long"},
        {"empty path", "", false, "Cannot connect to : "},
    };
    for (const auto& row : rows) {
        result_t r;
        ks::service::util::connect_local(io, row.path, record(r));
        // The result must come from the loop, so a caller can finish its own setup before the
        // callback runs.
        EXPECT_FALSE(r.done) << row.name << ": the callback never runs inside the call";
        run_until(r);
        ASSERT_TRUE(r.done) << row.name;
        EXPECT_EQ(r.connected, row.want_connected) << row.name;
        // Only the prefix is compared, which leaves the reason open for the empty path.
        EXPECT_EQ(r.error.substr(0, row.want_error.size()), row.want_error) << row.name << ": got " << r.error;
    }
}

// A sibling whose accept queue is full refuses the connect at once: the
// client gets a failure, not a socket that is not connected.
TEST_F(SiblingLinkTest, FullAcceptQueueIsAFailure)
{
    const std::string path = (dir / "full.sock").string();
    local::acceptor acceptor(io);
    acceptor.open();
    acceptor.bind(local::endpoint(path));
    acceptor.listen(0);
    // Kept alive until the end of the test, so that their pending connections go on filling the
    // queue.
    std::vector<local::socket> fillers;
    for (int i = 0; i < 8; ++i) {
        fillers.emplace_back(io);
        fillers.back().open();
        // On a full queue a blocking connect would wait for room that does not come; a
        // non-blocking one returns an error, which ends the loop.
        fillers.back().non_blocking(true);
        boost::system::error_code ec;
        fillers.back().connect(local::endpoint(path), ec);
        if (ec)
            break;
    }
    result_t r;
    const auto start = std::chrono::steady_clock::now();
    ks::service::util::connect_local(io, path, record(r), std::chrono::milliseconds(100));
    run_until(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.done);
    EXPECT_FALSE(r.connected);
    // The text is that of the refused connect itself. Together with the time check below it shows
    // that the failure did not come from the 100 ms limit.
    EXPECT_EQ(r.error.rfind("Cannot connect to " + path + ": Resource temporarily unavailable", 0), 0u) << r.error;
    EXPECT_LT(took, std::chrono::milliseconds(100)) << "no wait for the time limit";
}

// Each link request asks quorad again and connects to the path of that answer.
TEST_F(SiblingLinkTest, EveryLinkAsksQuoradAgain)
{
    // A connected pair replaces the real daemon: the tie owns one end, and the test plays quorad
    // on the other.
    local::socket ours(io), theirs(io);
    boost::asio::local::connect_pair(ours, theirs);
    null_delegate_t delegate;
    ks::quorad::tie_t tie(io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
    const std::string first = (dir / "one.sock").string(), second = (dir / "two.sock").string();
    local::acceptor a1(io, local::endpoint(first)), a2(io, local::endpoint(second));

    result_t r1, r2, r3;
    // All three requests are made before any answer is written, so answers must be matched to
    // requests in order: the two paths go to r1 and r2, the error to r3.
    ks::service::util::connect_sibling(io, tie, ks::quorad::sibling_t::selvad, record(r1));
    ks::service::util::connect_sibling(io, tie, ks::quorad::sibling_t::selvad, record(r2));
    ks::service::util::connect_sibling(io, tie, ks::quorad::sibling_t::selvad, record(r3));
    // The null pointer marks the answer that carries an error instead of a path.
    for (const char* path : std::initializer_list<const char*>{first.c_str(), second.c_str(), nullptr}) {
        zx::Quorad2KestradMessage m;
        m.set_tag(zx::Quorad2KestradMessage::GET_SELVAD_RESPONSE);
        if (path)
            m.set_socket_path(path);
        else
            m.mutable_error()->set_code(zx::EC_NOT_INSTALLED);
        const std::string bytes = m.SerializeAsString();
        // A frame is a four-byte length in the machine's own byte order followed by the serialized
        // message.
        const std::uint32_t n = bytes.size();
        boost::asio::write(theirs, boost::asio::buffer(&n, 4));
        boost::asio::write(theirs, boost::asio::buffer(bytes));
    }
    run_until(r3);
    run_until(r1);
    run_until(r2);
    // Three requests went to quorad.
    theirs.non_blocking(true);
    char buf[256];
    boost::system::error_code ec;
    // The read is non-blocking, so missing requests make the count wrong instead of hanging the
    // test. Three frames of 4 length bytes and 2 message bytes make 18.
    const auto got = theirs.read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(got, 3u * (4 + 2)) << "three GET_SELVAD_REQUEST frames";
    EXPECT_TRUE(r1.connected);
    EXPECT_TRUE(r2.connected);
    EXPECT_FALSE(r3.connected);
    EXPECT_FALSE(r3.error.empty());
    // An error in an answer belongs to that one request and must not be reported as a failure of
    // the tie.
    EXPECT_EQ(delegate.errors, 0);
}

TEST(StatisticsDaemonListed, FromTheRootRecord)
{
    auto record = [](zx::Application app, std::initializer_list<zx::Application> installed) {
        zx::AppInfo info;
        info.set_app(app);
        info.set_pid(1);
        // A root record gets its extension even with nothing installed, so "root with an empty
        // list" differs from "no root record".
        if (installed.size() || app == zx::APP_ROOT) {
            auto* root = info.MutableExtension(zx::root_info);
            for (auto a : installed)
                root->add_installed_app()->set_app(a);
        }
        return info;
    };
    struct row_t {
        const char* name;
        std::vector<zx::AppInfo> records;
        // Three outcomes: true or false when a root record says so, and no value when there is
        // none to ask.
        std::optional<bool> want;
    };
    const row_t rows[] = {
        {"no root record", {record(zx::APP_OSTRAV, {})}, std::nullopt},
        {"root lists cantod",
         {record(zx::APP_OSTRAV, {}), record(zx::APP_ROOT, {zx::APP_KESTRAD, zx::APP_CANTOD})},
         true},
        {"root without cantod", {record(zx::APP_ROOT, {zx::APP_KESTRAD})}, false},
        {"first root record wins", {record(zx::APP_ROOT, {}), record(zx::APP_ROOT, {zx::APP_CANTOD})}, false},
    };
    // In the last row the first root record lists nothing and the second lists cantod. The answer
    // is false, so the records are not merged.
    for (const auto& row : rows) {
        ks::quorad::tie_t::appinfo_list_t list;
        for (const auto& r : row.records)
            *list.Add() = r;
        EXPECT_EQ(ks::service::util::statistics_daemon_listed(list), row.want) << row.name;
    }
}

}  // namespace
