#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/socket_file.hpp"
#include "foundation/stream_connector.hpp"

#include "io_test_support.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using local_t = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
using ks::test::open_fd_count;
using ks::test::run_until;

struct temp_dir_t {
    std::string path;
    temp_dir_t()
    {
        char tmpl[] = "/tmp/ks-io-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir_t() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

class StreamSocket : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = open_fd_count(); }
    void TearDown() override { EXPECT_EQ(open_fd_count(), fds_before_) << "descriptor leaked"; }

private:
    int fds_before_ = 0;
};

TEST_F(StreamSocket, WriteTakesAtMost64BuffersIntoOneSend)
{
    asio::io_context loop;
    local_t::socket a(loop), b(loop);
    asio::local::connect_pair(a, b);
    ks::util::local_stream_socket_t stream(std::move(a));
    const std::string bytes(70, 'b');
    ks::util::buffer_sequence_t<asio::const_buffer> buffers;
    for (std::size_t i = 0; i < 70; ++i)
        buffers.emplace_back(bytes.data() + i, 1);
    bool called = false;
    std::size_t written = 0;
    boost::system::error_code result;
    stream.async_write_some(std::move(buffers), [&](const boost::system::error_code& ec, std::size_t n) {
        called = true;
        result = ec;
        written = n;
    });
    EXPECT_FALSE(called) << "completion ran inside the starting call";
    ASSERT_TRUE(run_until(loop, [&] { return called; }));
    EXPECT_FALSE(result);
    EXPECT_EQ(written, 64u);
}

// Asio's composed operations run on the abstract stream, move-only handlers
// included.
TEST_F(StreamSocket, ComposedReadAndWriteRunOnTheAbstractStream)
{
    asio::io_context loop;
    local_t::socket a(loop), b(loop);
    asio::local::connect_pair(a, b);
    std::unique_ptr<ks::util::stream_socket_t> reader = std::make_unique<ks::util::local_stream_socket_t>(std::move(a));
    std::unique_ptr<ks::util::stream_socket_t> writer = std::make_unique<ks::util::local_stream_socket_t>(std::move(b));

    const std::string sent(300000, 'c');
    std::string got(sent.size(), '\0');
    bool read_done = false, write_done = false;
    auto token = std::make_unique<int>(7);  // makes the handler move-only
    asio::async_read(*reader, asio::buffer(got),
                     [&, token = std::move(token)](const boost::system::error_code& ec, std::size_t n) {
                         EXPECT_FALSE(ec);
                         EXPECT_EQ(n, sent.size());
                         EXPECT_EQ(*token, 7);
                         read_done = true;
                     });
    std::vector<asio::const_buffer> pieces{asio::buffer(sent.data(), 1000), asio::buffer(sent.data() + 1000, 299000)};
    asio::async_write(*writer, pieces, [&](const boost::system::error_code& ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, sent.size());
        write_done = true;
    });
    ASSERT_TRUE(run_until(loop, [&] { return read_done && write_done; }));
    EXPECT_TRUE(got == sent);
}

TEST_F(StreamSocket, CloseOfAVanishedDescriptorThrows)
{
    asio::io_context loop;
    local_t::socket a(loop), b(loop);
    asio::local::connect_pair(a, b);
    ks::util::local_stream_socket_t stream(std::move(a));
    ::close(stream.socket().native_handle());
    try {
        stream.close();
        FAIL() << "close did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("close: ", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), boost::system::errc::bad_file_descriptor);
    }
}

// Outcome of one connect.
struct connect_result_t {
    bool called = false;
    std::exception_ptr error;
    std::unique_ptr<ks::util::stream_socket_t> socket;
};

boost::system::error_code code_of(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code();
    } catch (...) {
        return {};
    }
}

TEST_F(StreamSocket, ConnectFailuresReachTheCompletion)
{
    temp_dir_t dir;
    asio::io_context loop;
    // A socket file nobody listens on.
    {
        local_t::socket bound(loop);
        bound.open();
        bound.bind(local_t::endpoint(dir / "dead.sock"));
    }
    // A closed TCP port: bound, never listening.
    tcp::socket holder(loop);
    holder.open(tcp::v4());
    holder.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto closed_port = holder.local_endpoint();

    struct row_t {
        const char* name;
        ks::util::stream_endpoint_t endpoint;
        boost::system::error_code want;
    };
    const std::vector<row_t> rows = {
        {"no such path", local_t::endpoint(dir / "missing.sock"),
         boost::system::error_code(ENOENT, boost::system::system_category())},
        {"socket file without listener", local_t::endpoint(dir / "dead.sock"), asio::error::connection_refused},
        {"closed TCP port", closed_port, asio::error::connection_refused},
    };
    ks::util::stream_connector_t connector(loop);
    for (const auto& row : rows) {
        connect_result_t r;
        connector.async_connect(row.endpoint, [&](std::exception_ptr e, std::unique_ptr<ks::util::stream_socket_t> s) {
            r.called = true;
            r.error = e;
            r.socket = std::move(s);
        });
        EXPECT_FALSE(r.called) << row.name << ": completion ran inside async_connect";
        ASSERT_TRUE(run_until(loop, [&] { return r.called; })) << row.name;
        EXPECT_EQ(code_of(r.error), row.want) << row.name << ": got " << code_of(r.error).message();
        EXPECT_FALSE(r.socket) << row.name;
    }
}

TEST_F(StreamSocket, ConnectedTcpSocketsHaveNoDelay)
{
    asio::io_context loop;
    tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket accepted(loop);
    acceptor.async_accept(accepted, [](const boost::system::error_code&) {});
    ks::util::stream_connector_t connector(loop);
    connect_result_t r;
    connector.async_connect(acceptor.local_endpoint(),
                            [&](std::exception_ptr e, std::unique_ptr<ks::util::stream_socket_t> s) {
                                r.called = true;
                                r.error = e;
                                r.socket = std::move(s);
                            });
    ASSERT_TRUE(run_until(loop, [&] { return r.called; }));
    ASSERT_FALSE(r.error);
    auto* tcp_stream = dynamic_cast<ks::util::tcp_stream_socket_t*>(r.socket.get());
    ASSERT_NE(tcp_stream, nullptr);
    tcp::no_delay nodelay;
    tcp_stream->socket().get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
}

TEST_F(StreamSocket, ConnectLocalHandsBackThePlainSocket)
{
    temp_dir_t dir;
    asio::io_context loop;
    local_t::acceptor acceptor(loop, local_t::endpoint(dir / "live.sock"));
    local_t::socket accepted(loop);
    acceptor.async_accept(accepted, [](const boost::system::error_code&) {});
    ks::util::stream_connector_t connector(loop);
    bool called = false;
    std::exception_ptr error;
    local_t::socket connected(loop);
    connector.async_connect_local(local_t::endpoint(dir / "live.sock"), [&](std::exception_ptr e, local_t::socket s) {
        called = true;
        error = e;
        connected = std::move(s);
    });
    ASSERT_TRUE(run_until(loop, [&] { return called; }));
    EXPECT_FALSE(error);
    EXPECT_TRUE(connected.is_open());
}

// A listener whose backlog is full drops further SYNs, so the connect hangs
// until the time limit ends it.
TEST_F(StreamSocket, ConnectGivesUpAfterTheTimeLimit)
{
    asio::io_context loop;
    tcp::acceptor acceptor(loop);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(0);
    // Raw non-blocking connects: Asio's own connect would wait for them.
    std::vector<int> fillers;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acceptor.local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    ks::util::stream_connector_t connector(loop, std::chrono::milliseconds(300));
    connect_result_t r;
    const auto start = std::chrono::steady_clock::now();
    connector.async_connect(acceptor.local_endpoint(),
                            [&](std::exception_ptr e, std::unique_ptr<ks::util::stream_socket_t> s) {
                                r.called = true;
                                r.error = e;
                                r.socket = std::move(s);
                            });
    ASSERT_TRUE(run_until(loop, [&] { return r.called; }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code_of(r.error), asio::error::timed_out) << code_of(r.error).message();
    EXPECT_FALSE(r.socket);
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
    for (int fd : fillers)
        ::close(fd);
}

// A UNIX listener with a full backlog refuses connects with EAGAIN at once;
// that must neither pass for a connection nor wait for ever.
TEST_F(StreamSocket, LocalConnectToAFullBacklogRetriesUntilTheTimeLimit)
{
    temp_dir_t dir;
    asio::io_context loop;
    local_t::acceptor acceptor(loop);
    acceptor.open();
    acceptor.bind(local_t::endpoint(dir / "full.sock"));
    acceptor.listen(0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const local_t::endpoint target(dir / "full.sock");
        ::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
        fillers.push_back(fd);
    }
    ks::util::stream_connector_t connector(loop, std::chrono::milliseconds(200));
    connect_result_t r;
    connector.async_connect(local_t::endpoint(dir / "full.sock"),
                            [&](std::exception_ptr e, std::unique_ptr<ks::util::stream_socket_t> s) {
                                r.called = true;
                                r.error = e;
                                r.socket = std::move(s);
                            });
    ASSERT_TRUE(run_until(loop, [&] { return r.called; }));
    EXPECT_EQ(code_of(r.error), asio::error::timed_out) << code_of(r.error).message();
    EXPECT_FALSE(r.socket);

    // Room in the backlog again: the next attempt gets through.
    for (int fd : fillers)
        ::close(fd);
    boost::system::error_code ec;
    acceptor.non_blocking(true);
    for (;;) {
        local_t::socket drained(loop);
        acceptor.accept(drained, ec);
        if (ec)
            break;
    }
    connect_result_t again;
    connector.async_connect(local_t::endpoint(dir / "full.sock"),
                            [&](std::exception_ptr e, std::unique_ptr<ks::util::stream_socket_t> s) {
                                again.called = true;
                                again.error = e;
                                again.socket = std::move(s);
                            });
    ASSERT_TRUE(run_until(loop, [&] { return again.called; }));
    EXPECT_FALSE(again.error);
    EXPECT_TRUE(again.socket);
}

TEST_F(StreamSocket, OnlySocketFilesAreRemoved)
{
    temp_dir_t dir;
    asio::io_context loop;
    {
        local_t::socket bound(loop);
        bound.open();
        bound.bind(local_t::endpoint(dir / "stale.sock"));
    }
    std::ofstream(dir / "regular") << "keep me";
    std::filesystem::create_directory(dir / "directory");
    std::filesystem::create_symlink(dir / "stale.sock", dir / "link-to-socket");

    struct row_t {
        const char* name;
        std::string path;
        bool want_removed;
        bool want_exists_after;
    };
    const std::vector<row_t> rows = {
        {"symbolic link to a socket", dir / "link-to-socket", false, true},
        {"regular file", dir / "regular", false, true},
        {"directory", dir / "directory", false, true},
        {"missing", dir / "missing", false, false},
        {"socket", dir / "stale.sock", true, false},
    };
    for (const auto& row : rows) {
        boost::system::error_code ec;
        const bool removed = ks::util::remove_socket_file(row.path, ec);
        EXPECT_FALSE(ec) << row.name << ": " << ec.message();
        EXPECT_EQ(removed, row.want_removed) << row.name;
        EXPECT_EQ(std::filesystem::symlink_status(row.path).type() != std::filesystem::file_type::not_found,
                  row.want_exists_after)
            << row.name;
    }
    std::ifstream kept(dir / "regular");
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

}  // namespace
