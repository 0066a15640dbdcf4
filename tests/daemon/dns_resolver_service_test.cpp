// The DNS resolver service: the resolver file on every configuration, its
// errors, the scripts' two DNS interfaces, and the host-name connector.
#include "auth/spf/dns_resolver.hpp"
#include "daemon/dns_resolver.hpp"

#include <lua.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "dns/client/query_manager.hpp"
#include "kestrad_config.pb.h"
#include "lua/zx/state.hpp"
#include "tests/dns/dns_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using dns_test::answer_to;
using dns_test::fake_server_t;
using dns_test::wire;

// Each test writes a resolver file, applies the service and reads the result. The members are
// built in the order they are declared, so io and config exist before the service is made from
// them. The config may change afterwards: the tests set a new path on it and the next apply()
// follows it.
class DnsResolverServiceTest : public ::testing::Test {
protected:
    void SetUp() override { config.set_dns_resolver_conf_path(path); }
    // A test that wrote no file is fine too: std::remove() then fails and its result is dropped.
    void TearDown() override { std::remove(path.c_str()); }
    // Opening truncates, so the text replaces the file's old content. The temporary stream closes
    // at the end of the statement, before the next apply() reads the file.
    void write(const std::string& text) { std::ofstream(path) << text; }
    // Gives "" when apply() returns and the message when it throws std::runtime_error. An
    // exception of another type is not caught here and fails the test.
    std::string apply_error()
    {
        try {
            service.apply();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    boost::asio::io_context io;
    zx::KestradConfig config;
    // The process id keeps test programs that run at the same time off each other's file.
    std::string path = "/tmp/ks_dns_service_" + std::to_string(::getpid()) + ".conf";
    ks::service::dns_resolver_t service{io, config};
};

TEST_F(DnsResolverServiceTest, LoadsTheFileOnEveryConfiguration)
{
    write("nameserver 192.0.2.1\noptions timeout:2\n");
    EXPECT_EQ(apply_error(), "");
    ASSERT_TRUE(service.resolver().config());
    // Fetched once and used again after the second apply: new settings must reach a manager that a
    // caller already holds.
    auto manager = service.resolver().query_manager();
    EXPECT_EQ(manager->get_settings().udp_timeout, 2);

    write("nameserver 192.0.2.2\nnameserver 192.0.2.3\n");
    EXPECT_EQ(apply_error(), "");
    EXPECT_EQ(service.resolver().config()->nameservers.size(), 2u) << "the edited file is read again";
    // The second file has no options line, so the 2 of the first file must give way to the default
    // of 10 instead of staying.
    EXPECT_EQ(manager->get_settings().udp_timeout, 10);

    struct row_t {
        const char* name;
        std::string path;
        const char* text;  // file content, or null for none
        std::string want;
    } rows[] = {
        {"no name server", path, "# empty\n",
         "Cannot load DNS configuration (dns_resolver_conf_path): " + path + ": No nameservers configured"},
        {"missing file", "/nonexistent/resolv.conf", nullptr,
         "Cannot load DNS configuration (dns_resolver_conf_path): Cannot open /nonexistent/resolv.conf: No such file "
         "or directory"},
        {"empty path", "", nullptr,
         "Cannot load DNS configuration (dns_resolver_conf_path): Cannot open : No such file or directory"},
    };
    for (const auto& row : rows) {
        config.set_dns_resolver_conf_path(row.path);
        // The text goes to the fixture's own path, not to row.path; the one row that has text uses
        // that same path.
        if (row.text)
            write(row.text);
        // Compares the beginning of the message only, as long as the wanted text, so more may
        // follow it.
        EXPECT_EQ(apply_error().substr(0, row.want.size()), row.want) << row.name;
        // The two name servers of the last good file must survive each of the failures in turn.
        EXPECT_EQ(service.resolver().config()->nameservers.size(), 2u) << row.name << ": the old settings stay";
    }
}

class DnsScriptInterfaceTest : public DnsResolverServiceTest {
protected:
    // The order matters: the base class sets the path, then the file is written and applied, and
    // then the port is set, because a nameserver line names none.
    void SetUp() override
    {
        DnsResolverServiceTest::SetUp();
        // A one-second timeout with attempts at 0 lets the look-up of silent.example fail well
        // inside the 3 s that each test waits.
        write("nameserver 127.0.0.1\noptions timeout:1\noptions attempts:0\n");
        service.apply();
        service.resolver().set_port(server.port());
    }

    // Answers by name first and by type second. An empty reply_t means no answer is sent, 3 is
    // NXDOMAIN and 5 is REFUSED. A TXT question for another name gets the two strings, and every
    // other question gets the A record 127.0.0.2.
    fake_server_t server{io, [](const zx::dns::message_t& r) {
                             const auto& name = r.questions.front().name;
                             if (zx::dns::dname_equal(name, "silent.example"))
                                 return fake_server_t::reply_t{};
                             if (zx::dns::dname_equal(name, "missing.example"))
                                 return fake_server_t::reply_t{wire(answer_to(r, 3))};
                             if (zx::dns::dname_equal(name, "refused.example"))
                                 return fake_server_t::reply_t{wire(answer_to(r, 5))};
                             if (r.questions.front().type == zx::dns::rtype::txt) {
                                 auto txt = std::make_shared<zx::dns::txt_rrdata_t>();
                                 // One record of two strings: the reader must join them with
                                 // nothing between, so "v=DKIM1; " and "p=abc" come out as the
                                 // single entry "v=DKIM1; p=abc".
                                 txt->strings = {"v=DKIM1; ", "p=abc"};
                                 return fake_server_t::reply_t{
                                     wire(answer_to(r, 0, {dns_test::record(name, zx::dns::rtype::txt, txt)}))};
                             }
                             return fake_server_t::reply_t{wire(answer_to(
                                 r, 0, {dns_test::record(name, zx::dns::rtype::a, dns_test::a("127.0.0.2"))}))};
                         }};
};

TEST_F(DnsScriptInterfaceTest, BlockListLookUps)
{
    zx::lua::state_ptr_t state = zx::lua::new_state();
    service.lend_to_scripts(state.get());
    auto* dnsxl = zx::lua::dnsxl::get_resolver(state.get());
    // The service implements both script interfaces. The cast gives the address of this base
    // within it, which need not be the address of the service itself.
    ASSERT_EQ(dnsxl, static_cast<zx::lua::dnsxl::resolver_t*>(&service));
    // NXDOMAIN means "not listed": no error and an empty list. Silence and REFUSED leave the
    // question open, so they must be errors and not look like a clean result.
    struct row_t {
        const char* name;
        bool error;
        std::vector<std::string> want;
    } rows[] = {
        {"2.0.0.127.listed.example", false, {"127.0.0.2"}},
        {"missing.example", false, {}},
        {"silent.example", true, {}},
        {"refused.example", true, {}},
    };
    for (const auto& row : rows) {
        bool done = false;
        std::exception_ptr error;
        std::vector<std::string> got;
        dnsxl->resolve(row.name, [&](std::exception_ptr e, std::vector<boost::asio::ip::address_v4> list) {
            done = true;
            error = e;
            for (const auto& a : list)
                got.push_back(a.to_string());
        });
        EXPECT_FALSE(done) << row.name << ": never inside the call";
        // The fake server and the resolver share io, so running this one loop serves both sides.
        ASSERT_TRUE(dns_test::run_until(io, done, 3s)) << row.name;
        EXPECT_EQ(bool(error), row.error) << row.name;
        EXPECT_EQ(got, row.want) << row.name;
    }
}

TEST_F(DnsScriptInterfaceTest, TxtLookUps)
{
    zx::lua::state_ptr_t state = zx::lua::new_state();
    service.lend_to_scripts(state.get());
    auto* txt = ks::lua::kestrad::get_dns_resolver(state.get());
    ASSERT_EQ(txt, static_cast<ks::lua::kestrad::dns_resolver_t*>(&service));
    // The code is 0 for success. A server that stays silent is expected as 2, SERVFAIL, and so
    // differs from a name that does not exist, which is 3.
    struct row_t {
        const char* name;
        int code;
        std::vector<std::string> want;
    } rows[] = {
        {"sel._domainkey.example", 0, {"v=DKIM1; p=abc"}}, {"missing.example", 3, {}}, {"silent.example", 2, {}}};
    for (const auto& row : rows) {
        bool done = false;
        boost::system::error_code ec;
        std::vector<std::string> got;
        txt->resolve_txt(row.name, [&](const boost::system::error_code& e, std::vector<std::string> list) {
            done = true;
            ec = e;
            got = std::move(list);
        });
        ASSERT_TRUE(dns_test::run_until(io, done, 3s)) << row.name;
        // Response codes of the SPF and DKIM look-up interface: NXDOMAIN stays NXDOMAIN.
        if (row.code == 0)
            EXPECT_FALSE(ec) << row.name << ": got " << ec.message();
        else
            EXPECT_TRUE(ks::spf::is_rcode(ec, row.code)) << row.name << ": got " << ec.message();
        EXPECT_EQ(got, row.want) << row.name;
    }
}

TEST_F(DnsScriptInterfaceTest, ConnectorResolvesAndConnects)
{
    // Listens on the address that the fake server gives for smtp.example. Port 0 lets the system
    // pick a free port, which the first row then reads back.
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.2"), 0});
    // One accept is enough, since just the first row reaches this listener.
    listener.async_accept([](boost::system::error_code, boost::asio::ip::tcp::socket) {});
    struct row_t {
        const char* host;
        std::uint16_t port;
        const char* want;  // empty: connected
    } rows[] = {
        {"smtp.example", listener.local_endpoint().port(), ""},
        {"missing.example", 25,
         "Cannot resolve missing.example: A non-recoverable error occurred during database lookup"},
        {"smtp.example", 1, "Cannot connect to smtp.example port 1: Connection refused"},
    };
    for (const auto& row : rows) {
        bool done = false;
        std::string error;
        boost::asio::ip::tcp::endpoint peer;
        service.connector().connect(row.host, row.port, [&](std::exception_ptr e, boost::asio::ip::tcp::socket s) {
            done = true;
            if (e) {
                // An exception_ptr gives no access to its text, so it is thrown again to read
                // what().
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    error = x.what();
                }
            } else {
                peer = s.remote_endpoint();
            }
        });
        ASSERT_TRUE(dns_test::run_until(io, done, 3s)) << row.host;
        EXPECT_EQ(error, row.want) << row.host;
        // An empty want is the row that connects. Its peer address shows that the name went
        // through the fake server's answer.
        if (!*row.want) {
            EXPECT_EQ(peer.address().to_string(), "127.0.0.2");
        }
    }
}

}  // namespace
