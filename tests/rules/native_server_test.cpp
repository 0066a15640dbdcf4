// The native check server: the socket follows the configured path, each
// connection gets a session counted by the two signals, and stop closes the
// listener and every session.
#include "rules/native/server.hpp"

#include "tests/foundation/io_test_support.hpp"

#include "kestrad_client_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <string>

namespace {

using ks::legacy::client::server_t;
using ks::legacy::rules::done_t;
using ks::legacy::rules::processing_task_data_t;
using local = boost::asio::local::stream_protocol;

class server_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ks-native-%%%%%%");
        boost::filesystem::create_directories(dir_);
        server_.connected.connect([this] { ++connected_; });
        server_.disconnected.connect([this] { ++disconnected_; });
    }
    void TearDown() override
    {
        server_.stop();
        ks::test::run_ready(io_);
        // Every session reported its end.
        EXPECT_EQ(connected_, disconnected_);
        boost::filesystem::remove_all(dir_);
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    bool can_connect(const std::string& at)
    {
        local::socket s(io_);
        boost::system::error_code ec;
        s.connect(local::endpoint(at), ec);
        return !ec;
    }

    // A connected client, once the server has taken it.
    local::socket connect(const std::string& at)
    {
        local::socket s(io_);
        s.connect(local::endpoint(at));
        const int before = connected_;
        EXPECT_TRUE(ks::test::run_until(io_, [&] { return connected_ > before; }));
        return s;
    }

    boost::asio::io_context io_;
    int processors_ = 0;
    server_t server_{io_, [this] {
                         ++processors_;
                         return [](processing_task_data_t*, const done_t&) {};
                     }};
    boost::filesystem::path dir_;
    int connected_ = 0;
    int disconnected_ = 0;
};

TEST_F(server_fixture, SocketFollowsThePath)
{
    const std::string a = path("a.sock"), b = path("b.sock");
    EXPECT_FALSE(can_connect(a));
    server_.set_path(a);
    EXPECT_TRUE(can_connect(a));
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // The same path again: the listener stays, a session stays open.
    auto open = connect(a);
    server_.set_path(a);
    EXPECT_TRUE(can_connect(a));
    // Another path: the old socket file goes, sessions on it go on.
    server_.set_path(b);
    EXPECT_FALSE(boost::filesystem::exists(a));
    EXPECT_TRUE(can_connect(b));
    EXPECT_EQ(server_.client_count(), 1u);
    // No path: listening nowhere.
    server_.set_path("");
    EXPECT_FALSE(boost::filesystem::exists(b));
    EXPECT_EQ(server_.client_count(), 1u);
}

TEST_F(server_fixture, StaleSocketFileIsReplaced)
{
    const std::string a = path("stale.sock");
    {
        local::acceptor old(io_, local::endpoint(a));
    }  // closed, its file left behind
    ASSERT_TRUE(boost::filesystem::exists(a));
    server_.set_path(a);
    EXPECT_TRUE(can_connect(a));
}

TEST_F(server_fixture, RefusedPaths)
{
    // Too long for sun_path: refused before anything changes.
    const std::string first = path("ok.sock");
    server_.set_path(first);
    EXPECT_THROW(server_.set_path(std::string(200, 'x')), boost::system::system_error);
    // A regular file there is not a stale socket: it stays, the bind fails.
    const std::string file = path("file");
    {
        std::ofstream(file) << "keep";
    }
    EXPECT_THROW(server_.set_path(file), boost::system::system_error);
    EXPECT_TRUE(boost::filesystem::exists(file));
    // A later good path still works.
    server_.set_path(path("again.sock"));
    EXPECT_TRUE(can_connect(path("again.sock")));
}

TEST_F(server_fixture, SessionsAreCountedAndStopped)
{
    const std::string a = path("n.sock");
    server_.set_path(a);
    auto one = connect(a);
    auto two = connect(a);
    auto three = connect(a);
    EXPECT_EQ(connected_, 3);
    EXPECT_EQ(processors_, 3);
    EXPECT_EQ(server_.client_count(), 3u);
    // A peer that leaves ends its session.
    one.close();
    ASSERT_TRUE(ks::test::run_until(io_, [&] { return disconnected_ == 1; }));
    EXPECT_EQ(server_.client_count(), 2u);
    // stop: the listener and both other sessions.
    server_.stop();
    EXPECT_EQ(disconnected_, 3);
    EXPECT_EQ(server_.client_count(), 0u);
    EXPECT_FALSE(can_connect(a));
    char byte;
    boost::system::error_code ec;
    two.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
}

// The connection that brings the entrance to its cap makes the one idle
// longest go; one that holds part of a frame is not idle and stays. With
// none idle, new connections wait in the backlog until one closes.
TEST_F(server_fixture, IdleConnectionsMakeRoomAtTheCap)
{
    const std::string a = path("cap.sock");
    server_.set_path(a);
    server_.set_connection_cap(3);
    auto idle = connect(a);
    auto busy = connect(a);
    // Half a frame header: that session is in the middle of a frame.
    boost::asio::write(busy, boost::asio::buffer("\x10\x00", 2));
    ks::test::run_ready(io_);
    auto third = connect(a);
    char byte;
    boost::system::error_code ec;
    idle.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << "the idle one goes";
    ASSERT_TRUE(ks::test::run_until(io_, [&] { return disconnected_ == 1; }));
    EXPECT_EQ(server_.client_count(), 2u);
    boost::asio::write(third, boost::asio::buffer("\x10\x00", 2));
    ks::test::run_ready(io_);
    // The next reaches the cap again with none idle before it: the one
    // after waits until a connection closes.
    auto fourth = connect(a);
    boost::asio::write(fourth, boost::asio::buffer("\x10\x00", 2));
    local::socket waiting(io_);
    waiting.connect(local::endpoint(a));
    EXPECT_FALSE(ks::test::run_until(
        io_, [&] { return connected_ == 5; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(server_.client_count(), 3u);
    busy.close();
    ASSERT_TRUE(ks::test::run_until(io_, [&] { return connected_ == 5; }));
    EXPECT_EQ(server_.client_count(), 3u);
}

}  // namespace
