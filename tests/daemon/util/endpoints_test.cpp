// Listener endpoint settings: configured lists to endpoint sets, their texts,
// and the "Listening at" lines.
#include "daemon/util/endpoints.hpp"

#include "foundation/stream_acceptor.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "list.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

// Turns short text entries into the configured socket list and checks what the endpoint helpers
// make of it. The lists go through make_endpoints, whose sorted set is compared as text, logged
// line by line, or handed to a real acceptor. Bad input is expected to surface as an exception: a
// system_error for addresses and paths, a configuration error for ports. The log test changes
// process-wide log settings and restores them.
zx::AnySocketList list_of(std::initializer_list<std::string> entries)
{
    // "ip:port" for TCP ("[v6]:port" for IPv6), anything starting with "/" a path, "-" an empty entry.
    zx::AnySocketList list;
    for (const auto& e : entries) {
        auto* s = list.add_socket();
        // The socket was already added above, so the list holds an entry with neither an IP nor a
        // path.
        if (e == "-")
            continue;
        if (e[0] == '/') {
            s->set_local(e);
            continue;
        }
        // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:25"
        // splits into "[::1]" and "25".
        const auto colon = e.rfind(':');
        std::string address = e.substr(0, colon);
        // The brackets belong to the notation, not to the address: "[::1]" has five characters,
        // and the three from index 1 are "::1".
        if (address.front() == '[')
            address = address.substr(1, address.size() - 2);
        s->mutable_ip()->set_address(address);
        s->mutable_ip()->set_port(std::stoul(e.substr(colon + 1)));
    }
    return list;
}

TEST(Endpoints, ListsBecomeSets)
{
    // On Linux a socket address has room for 108 bytes of path including the closing zero. 107
    // characters therefore fit, and 108 do not.
    const std::string path107 = "/" + std::string(106, 'p');
    const std::string path108 = "/" + std::string(107, 'p');
    struct row_t {
        const char* name;
        zx::AnySocketList list;
        std::vector<std::string> want;  // endpoint texts in set order; empty with fail set: throws
        bool fail;
    };
    const row_t rows[] = {
        {"duplicates collapse", list_of({"127.0.0.1:25", "127.0.0.1:25"}), {"TCP 127.0.0.1:25"}, false},
        {"TCP before UNIX, IPv4 before IPv6",
         list_of({"/run/a.sock", "[::1]:25", "127.0.0.1:2525"}),
         {"TCP 127.0.0.1:2525", "TCP [::1]:25", "local socket"},
         false},
        {"empty list listens nowhere", list_of({}), {}, false},
        {"entry with neither is skipped", list_of({"-", "10.0.0.1:1"}), {"TCP 10.0.0.1:1"}, false},
        {"longest path that fits", list_of({path107}), {"local socket"}, false},
        {"path one byte too long", list_of({path108}), {}, true},
        {"host names are not resolved", list_of({"localhost:25"}), {}, true},
    };
    for (const auto& row : rows) {
        if (row.fail) {
            EXPECT_THROW(ks::service::util::make_endpoints(row.list), boost::system::system_error) << row.name;
            continue;
        }
        // The texts come out in set order, not in the order of the list. A UNIX endpoint reads
        // "local socket" here, so these rows check its place but not its path.
        std::vector<std::string> got;
        for (const auto& e : ks::service::util::make_endpoints(row.list))
            got.push_back(ks::service::util::endpoint_text(e));
        EXPECT_EQ(got, row.want) << row.name;
    }
    try {
        // EXPECT_THROW above already demands the exception but cannot look into it, so the call is
        // repeated to check the code.
        ks::service::util::make_endpoints(list_of({path108}));
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::filename_too_long);
    }
    // An administrator learns which field and which value.
    zx::AnySocketList named;
    named.add_socket()->mutable_ip()->set_address("localhost");
    try {
        ks::service::util::make_endpoints(named, "milter_socket");
        // Without this line a call that throws nothing would skip the catch block and pass
        // unnoticed.
        ADD_FAILURE() << "localhost was taken";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(cf_exception_text(e)),
                  "milter_socket: address \"localhost\" is not an IP address: Invalid argument");
    }
}

// A port is 16 bits: a larger configured number is refused, never cut to
// another port (70000 would listen on 4464).
TEST(Endpoints, PortsOutOfRangeAreConfigurationErrors)
{
    struct row_t {
        const char* name;
        std::uint32_t port;
        std::string want;  // the error text, or the endpoint text when it is taken
    };
    const row_t rows[] = {
        {"highest port", 65535, "TCP 127.0.0.1:65535"},
        {"any port", 0, "TCP 127.0.0.1:0"},
        {"one above", 65536, "smtp_socket: port 65536 is out of range"},
        {"70000", 70000, "smtp_socket: port 70000 is out of range"},
        {"largest number", 4294967295u, "smtp_socket: port 4294967295 is out of range"},
    };
    // Each port is tried on two ways in, through a whole list and through checked_port alone,
    // which must agree on what they accept and differ just in the field name.
    for (const auto& row : rows) {
        zx::AnySocketList list;
        auto* ip = list.add_socket()->mutable_ip();
        ip->set_address("127.0.0.1");
        ip->set_port(row.port);
        std::string got;
        try {
            for (const auto& e : ks::service::util::make_endpoints(list, "smtp_socket"))
                got = ks::service::util::endpoint_text(e);
        } catch (const cf_exception_t& e) {
            got = e.what();
            EXPECT_EQ(e.code, cf_make_error_code(zx::EC_BAD_CONFIG)) << row.name;
        }
        EXPECT_EQ(got, row.want) << row.name;
        got.clear();
        try {
            got = std::to_string(ks::service::util::checked_port(row.port, "smtp_sender_relay"));
        } catch (const cf_exception_t& e) {
            got = e.what();
        }
        // The second expectation is derived from the first. "smtp_socket" has 11 characters, so
        // substr(11) keeps ": port 65536 is out of range" and the other field name goes in front.
        // For an accepted port the result is the bare number, such as "65535".
        const std::string want =
            row.want.rfind("TCP", 0) == 0 ? std::to_string(row.port) : "smtp_sender_relay" + row.want.substr(11);
        EXPECT_EQ(got, want) << row.name;
    }
}

TEST(Endpoints, ListeningLinesNameEachEndpoint)
{
    // Static storage lets the log function below use these without capturing anything.
    static std::mutex m;
    static std::vector<std::string> lines;
    auto previous = zx::util::exchange_log_function([](zx::util::log_level_t, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(text);
    });
    // The level is saved because it applies to the whole process and has to be put back
    // afterwards.
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(0);
    ks::service::util::log_endpoints(zx::util::log_level_t::notice, "SMTP: Listening at ",
                                     ks::service::util::make_endpoints(list_of({"/tmp/x.sock", "[::1]:25"})));
    zx::util::set_log_level(3);  // warning: notice lines are not written
    ks::service::util::log_endpoints(zx::util::log_level_t::notice, "Milter: Listening at ",
                                     ks::service::util::make_endpoints(list_of({"127.0.0.1:1"})));
    zx::util::set_log_level(level);
    zx::util::exchange_log_function(std::move(previous));
    // TCP comes first although the path was listed first, and the Milter line is absent because of
    // the raised level. Unlike endpoint_text, the log line shows the path of a UNIX socket.
    EXPECT_EQ(lines, (std::vector<std::string>{"SMTP: Listening at [::1]:25", "SMTP: Listening at /tmp/x.sock"}));
}

// The acceptor set brought in line with successive lists: kept sockets keep
// their socket file (same inode), removed ones close, added ones open.
TEST(Endpoints, ApplyKeepsUnchangedListeners)
{
    struct delegate_t : ks::util::stream_acceptor_t::delegate_t {
        void on_accept(ks::util::stream_acceptor_t::socket_t&&, const ks::util::stream_endpoint_t&) override {}
    } delegate;
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/ks-endpoints-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string a = dir + "/a.sock", b = dir + "/b.sock", c = dir + "/c.sock";
    // Gives 0 for a path that does not exist, which lets the checks below tell "absent" from
    // "there" without a separate call.
    auto inode = [](const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    boost::asio::io_context io;
    ks::util::stream_acceptor_t acceptor(io, &delegate, ks::service::util::make_endpoints(list_of({a, b})));
    // Taken before the change: a listener that was closed and bound again would have a new socket
    // file, and comparing inodes is meant to reveal that.
    const auto inode_b = inode(b);
    ASSERT_NE(inode_b, 0u);
    ::unlink(a.c_str());  // listeners never remove their files; the test does
    // Compared with {a, b}, this drops a, keeps b and adds c.
    acceptor.set_endpoints(ks::service::util::make_endpoints(list_of({b, c})));
    EXPECT_EQ(inode(b), inode_b) << "a kept listener keeps its socket";
    EXPECT_NE(inode(c), 0u);
    EXPECT_EQ(acceptor.endpoints().size(), 2u);
    // A path that exists as a file cannot be bound: the apply fails.
    const std::string file = dir + "/file";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // The endpoints b and c are already open, so the regular file is the one new endpoint and the
    // cause of the failure.
    EXPECT_THROW(acceptor.set_endpoints(ks::service::util::make_endpoints(list_of({b, c, file}))),
                 boost::system::system_error);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
