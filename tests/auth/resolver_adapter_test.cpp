// SPF checks and DKIM key look-ups through the adapter, the DNS front end
// and a scripted name server on 127.0.0.1.
#include "auth/dkim/key_record.hpp"
#include "auth/spf/checker.hpp"
#include "auth/spf/resolver_adapter.hpp"
#include "dns/resolver/resolver.hpp"
#include "tests/dns/dns_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace zx::dns;
using namespace std::chrono_literals;

std::shared_ptr<txt_rrdata_t> txt(std::vector<std::string> s)
{
    auto d = std::make_shared<txt_rrdata_t>();
    d->strings = std::move(s);
    return d;
}

// A small zone: TXT and A records by name; other names do not exist.
message_t serve(const message_t& r)
{
    const std::string n = r.questions.front().name;
    auto is = [&](const char* x) { return dname_equal(n, x); };
    const auto type = r.questions.front().type;
    if (is("example.test") && type == rtype::txt)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::txt, txt({"v=spf1 a:mail.example.test ", "include:inc.example.test -all"})),
                                          dns_test::record(n, rtype::txt, txt({"unrelated"}))});
    if (is("inc.example.test") && type == rtype::txt)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::txt, txt({"v=spf1 ip4:198.51.100.0/24 ~all"}))});
    if (is("mail.example.test") && type == rtype::a)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::a, dns_test::a("192.0.2.1"))});
    if (is("mail.example.test") || is("example.test") || is("inc.example.test"))
        return dns_test::answer_to(r, 0);
    if (is("broken.test"))
        return dns_test::answer_to(r, 2);
    if (is("sel._domainkey.example.test") && type == rtype::txt)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::txt, txt({"v=DKIM1; k=ed25519; ",
                                                                               "p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}))});
    return dns_test::answer_to(r, 3);
}

class adapter_test : public ::testing::Test {
protected:
    adapter_test()
    {
        // The server takes a free UDP port and the same TCP port, which
        // another process may hold: try a few ports.
        for (int attempt = 0; !server && attempt < 20; ++attempt) {
            try {
                server = std::make_unique<dns_test::fake_server_t>(
                    io, [](const message_t& r) { return dns_test::fake_server_t::reply_t{dns_test::wire(serve(r))}; });
            } catch (const boost::system::system_error&) {
            }
        }
        if (!server)
            throw std::runtime_error("no port for the name server");
        ks::dns::resolver_config_t config;
        config.nameservers.push_back(server->endpoint().address());
        config.timeout = 1;
        config.attempts = 0;
        resolver.set_port(server->port());
        resolver.set_config(config);
    }
    boost::asio::io_context io;
    std::unique_ptr<dns_test::fake_server_t> server;
    ks::dns::resolver_t resolver{io};
    ks::spf::resolver_adapter_t adapter{resolver};
};

TEST_F(adapter_test, spf_checks_over_the_resolver)
{
    struct row_t {
        const char* name;
        std::string client, sender;
        ks::spf::status_t want;
    };
    const std::vector<row_t> rows{
        {"a matches", "192.0.2.1", "joe@example.test", ks::spf::pass},
        {"include softfails, then -all", "203.0.113.7", "joe@example.test", ks::spf::fail},
        {"include passes", "198.51.100.7", "joe@example.test", ks::spf::pass},
        {"no such domain", "192.0.2.1", "joe@nowhere.test", ks::spf::none},
        {"server failure", "192.0.2.1", "joe@broken.test", ks::spf::temperror},
    };
    ks::spf::checker_t checker(io, adapter);
    for (const auto& r : rows) {
        bool done = false;
        ks::spf::status_t got = ks::spf::none;
        checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address(r.client), "helo.test", r.sender,
                      [&](ks::spf::status_t s, std::string) {
                          got = s;
                          done = true;
                      });
        ASSERT_TRUE(dns_test::run_until(io, done, 5s)) << r.name;
        EXPECT_EQ(got, r.want) << r.name << ": got " << ks::spf::status_name(got);
    }
}

TEST_F(adapter_test, codes_and_key_records)
{
    bool done = false;
    boost::system::error_code code;
    std::vector<std::string> strings;
    adapter.resolve_txt("sel._domainkey.example.test", [&](const boost::system::error_code& ec, const std::vector<std::string>& s) {
        code = ec;
        strings = s;
        done = true;
    });
    ASSERT_TRUE(dns_test::run_until(io, done, 5s));
    EXPECT_FALSE(code);
    ASSERT_EQ(strings.size(), 1u);
    const auto key = ks::dkim::parse_key_record(strings[0].data(), strings[0].size());
    EXPECT_TRUE(key.has_key_type(ks::dkim::ed25519));
    EXPECT_EQ(key.public_key().size(), 32u);

    done = false;
    adapter.resolve_a("nowhere.test", [&](const boost::system::error_code& ec, const auto&) {
        code = ec;
        done = true;
    });
    ASSERT_TRUE(dns_test::run_until(io, done, 5s));
    EXPECT_TRUE(ks::spf::is_rcode(code, ks::spf::rcode_nxdomain)) << code.message();

    EXPECT_TRUE(ks::spf::is_rcode(ks::spf::resolver_adapter_t::translate(zx::dns::make_error_code(3)), 3));
    EXPECT_TRUE(ks::spf::is_rcode(
        ks::spf::resolver_adapter_t::translate(make_error_code(boost::system::errc::timed_out)), ks::spf::rcode_servfail));
    EXPECT_FALSE(ks::spf::resolver_adapter_t::translate({}));
}

} // namespace
