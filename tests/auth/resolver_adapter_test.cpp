// SPF checks and DKIM key look-ups through the adapter, the DNS front end
// and a scripted name server on 127.0.0.1.
#include "auth/dkim/key_lookup.hpp"
#include "auth/dkim/key_record.hpp"
#include "auth/dkim/signature.hpp"
#include "auth/spf/checker.hpp"
#include "auth/spf/resolver_adapter.hpp"
#include "dns/resolver/resolver.hpp"
#include "foundation/zx/log.hpp"
#include "tests/dns/dns_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace zx::dns;
using namespace std::chrono_literals;

// Each string becomes one character-string of a single TXT record. A reader joins the strings with
// nothing between them, so a space that separates two terms has to be inside one of the strings.
std::shared_ptr<txt_rrdata_t> txt(std::vector<std::string> s)
{
    auto d = std::make_shared<txt_rrdata_t>();
    d->strings = std::move(s);
    return d;
}

// A small zone: TXT and A records by name; other names do not exist.
message_t serve(const message_t& r)
{
    // Only the first question is read, so a request must carry at least one; front() on an empty
    // list is undefined.
    const std::string n = r.questions.front().name;
    auto is = [&](const char* x) { return dname_equal(n, x); };
    const auto type = r.questions.front().type;
    // Two TXT records come back, and only the one that starts with v=spf1 is a policy. That policy
    // is cut into two strings, and the space at the end of the first keeps a:mail.example.test and
    // include:inc.example.test apart once they are joined.
    if (is("example.test") && type == rtype::txt)
        return dns_test::answer_to(
            r, 0,
            {dns_test::record(n, rtype::txt, txt({"v=spf1 a:mail.example.test ", "include:inc.example.test -all"})),
             dns_test::record(n, rtype::txt, txt({"unrelated"}))});
    if (is("inc.example.test") && type == rtype::txt)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::txt, txt({"v=spf1 ip4:198.51.100.0/24 ~all"}))});
    if (is("mail.example.test") && type == rtype::a)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::a, dns_test::a("192.0.2.1"))});
    // This has to follow the typed branches above. The names exist, so a type they lack gets code
    // 0 without records, not the code 3 at the end of the function.
    if (is("mail.example.test") || is("example.test") || is("inc.example.test"))
        return dns_test::answer_to(r, 0);
    // Code 2 is a server failure. The branches below give 1 (format error), 5 (refused) and 4 (not
    // implemented). Several list the bare domain for the SPF rows and the sel._domainkey name for
    // the DKIM rows.
    if (is("broken.test"))
        return dns_test::answer_to(r, 2);
    if (is("formerr.test") || is("sel._domainkey.formerr.test"))
        return dns_test::answer_to(r, 1);
    if (is("sel._domainkey.broken.test"))
        return dns_test::answer_to(r, 2);
    if (is("refused.test") || is("sel._domainkey.refused.test"))
        return dns_test::answer_to(r, 5);
    if (is("notimp.test"))
        return dns_test::answer_to(r, 4);
    // CNAMEs to hosts of one address family, in unbound's form: the chain
    // that ends at a name without the type, and the SOA of its zone.
    auto chain = [&](const char* target, rtype_t has, std::shared_ptr<rrdata_t> data) {
        auto m =
            dns_test::answer_to(r, 0, {dns_test::record(n, rtype::cname, dns_test::named<cname_rrdata_t>(target))});
        if (type == has)
            m.answers.push_back(dns_test::record(target, has, std::move(data)));
        else
            m.authorities.push_back(dns_test::record("cn.test.", rtype::soa, std::make_shared<soa_rrdata_t>()));
        return m;
    };
    if (is("alias.cn.test"))
        return chain("v4host.cn.test.", rtype::a, dns_test::a("192.0.2.4"));
    if (is("alias6.cn.test")) {
        auto v6 = std::make_shared<aaaa_rrdata_t>();
        v6->address = boost::asio::ip::make_address_v6("2001:db8::6");
        return chain("v6host.cn.test.", rtype::aaaa, v6);
    }
    // Unpatched, the exchange has the client's address.
    if (is("dotsx.example.test") && type == rtype::a)
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::a, dns_test::a("192.0.2.1"))});
    if (is("dotted.test") && type == rtype::mx) {
        auto mx = std::make_shared<mx_rrdata_t>();
        mx->preference = 10;
        // The exchange is spelt with an ordinary label here because the text form has no way to
        // show a dot inside a label; dot_in_label changes it once the message is in wire form.
        mx->exchange = "dotsx.example.test.";
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::mx, mx)});
    }
    if (is("mxhost.cn.test") && type == rtype::mx) {
        auto mx = std::make_shared<mx_rrdata_t>();
        mx->preference = 10;
        mx->exchange = "alias.cn.test.";
        return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::mx, mx)});
    }
    // The s names lead to the CNAME hosts above, and the e names hold targets with an empty label,
    // one of them (e7) by way of its exchange. They answer TXT only; another type asked of them
    // falls through to code 3.
    const std::map<std::string, std::string> spf{{"s1.cn.test", "v=spf1 a:alias.cn.test -all"},
                                                 {"s2.cn.test", "v=spf1 a:alias6.cn.test ip4:127.0.0.1 -all"},
                                                 {"s3.cn.test", "v=spf1 mx:mxhost.cn.test -all"},
                                                 {"e1.test", "v=spf1 a:foo..example.test -all"},
                                                 {"e2.test", "v=spf1 mx:.example.test -all"},
                                                 {"e3.test", "v=spf1 exists:%{l}.example.test -all"},
                                                 {"e4.test", "v=spf1 include:a..example.test -all"},
                                                 {"e5.test", "v=spf1 redirect=a..example.test"},
                                                 {"e6.test", "v=spf1 a:example.test.. ?all"},
                                                 {"e7.test", "v=spf1 mx:dotted.test -all"}};
    for (const auto& [owner, text] : spf)
        if (is(owner.c_str()) && type == rtype::txt)
            return dns_test::answer_to(r, 0, {dns_test::record(n, rtype::txt, txt({text}))});
    // The key record is cut between two tags, so a caller sees a usable record only if the strings
    // are joined. codes_and_key_records expects exactly one string back.
    if (is("sel._domainkey.example.test") && type == rtype::txt)
        return dns_test::answer_to(
            r, 0,
            {dns_test::record(n, rtype::txt,
                              txt({"v=DKIM1; k=ed25519; ", "p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}))});
    // Two records with different TTLs, 300 and 120, let txt_answers_with_their_ttl tell the least
    // from the first: it expects 120. The first record is also split, to show that strings are
    // joined within a record but records stay separate.
    if (is("ttl._domainkey.example.test") && type == rtype::txt)
        return dns_test::answer_to(r, 0,
                                   {dns_test::record(n, rtype::txt, txt({"v=DKIM1; ", "p=AAAA"}), 300),
                                    dns_test::record(n, rtype::txt, txt({"second"}), 120)});
    if (is("ttl._domainkey.example.test"))
        return dns_test::answer_to(r, 0);
    // Code 3, no such name, for whatever matched nothing above, such as nowhere.test and
    // none._domainkey.example.test.
    return dns_test::answer_to(r, 3);
}

// A label may hold any octet, a dot too: the label "dots." on the wire reads
// as a name with an empty label, which cannot be asked in turn.
zx::dns::bytes_t dot_in_label(zx::dns::bytes_t bytes)
{
    // \x05 is the length octet in front of a five-octet label. The literals are split because a
    // hex escape takes in every hex digit that follows, and the d of "dots" is one.
    const std::string from = "\x05" "dotsx", to = "\x05" "dots.";
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    // Both patterns have the same length, so the copy overwrites in place and the lengths and
    // compression offsets elsewhere in the message stay right. Only the first occurrence is
    // changed, and a message without the label is returned as it came.
    if (at != bytes.end())
        std::copy(to.begin(), to.end(), at);
    return bytes;
}

// Gives each test its own name server, resolver and adapter on one io_context. Nothing moves until
// the test drives that context with run_until, so a look-up is started first and then waited for.
class adapter_test : public ::testing::Test {
protected:
    adapter_test()
    {
        // The server takes a free UDP port and the same TCP port, which
        // another process may hold: try a few ports.
        for (int attempt = 0; !server && attempt < 20; ++attempt) {
            // When the constructor throws, server stays null and the loop goes round again. After
            // 20 failures the throw below ends the set-up before server is dereferenced for its
            // address and port.
            try {
                server = std::make_unique<dns_test::fake_server_t>(io, [](const message_t& r) {
                    return dns_test::fake_server_t::reply_t{dot_in_label(dns_test::wire(serve(r)))};
                });
            } catch (const boost::system::system_error&) {
            }
        }
        if (!server)
            throw std::runtime_error("no port for the name server");
        ks::dns::resolver_config_t config;
        config.nameservers.push_back(server->endpoint().address());
        // Short settings, so that a look-up which gets no answer ends well within the 5 s that the
        // tests wait.
        config.timeout = 1;
        config.attempts = 0;
        resolver.set_port(server->port());
        resolver.set_config(config);
    }
    // The order of these members matters. io comes first because the others are built on it, and
    // it is destroyed last; adapter comes after the resolver it refers to. The constructor body
    // runs once resolver exists, so it can still set the port and the name server.
    boost::asio::io_context io;
    std::unique_ptr<dns_test::fake_server_t> server;
    ks::dns::resolver_t resolver{io};
    ks::spf::resolver_adapter_t adapter{resolver};
};

TEST_F(adapter_test, spf_checks_over_the_resolver)
{
    // One check: the client address, the envelope sender whose domain holds the policy, and the
    // status wanted. name only labels a failure.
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
        // RFC 7208 section 4.4: every code but 0 and 3 is temperror.
        {"format error", "192.0.2.1", "joe@formerr.test", ks::spf::temperror},
        {"refused by every server", "192.0.2.1", "joe@refused.test", ks::spf::temperror},
        {"not implemented by every server", "192.0.2.1", "joe@notimp.test", ks::spf::temperror},
        // Section 4.3: a malformed domain has no record; "a.." has an empty label.
        {"two final dots", "192.0.2.1", "joe@example.test..", ks::spf::none},
        // CNAMEs to names without the asked type, as pyspf reads them.
        {"a: CNAME to an A-only host, IPv6 client", "2001:db8::99", "joe@s1.cn.test", ks::spf::fail},
        {"a: CNAME to an AAAA-only host, then ip4", "127.0.0.1", "joe@s2.cn.test", ks::spf::pass},
        {"mx: the exchange is a CNAME, IPv6 client", "2001:db8::99", "joe@s3.cn.test", ks::spf::fail},
        {"TXT asked of a CNAME", "127.0.0.1", "joe@alias.cn.test", ks::spf::none},
        // A target with an empty label can never be asked: no records, as
        // pyspf reads it (no match; include and redirect find no record;
        // a target with two final dots is no domain at all).
        {"a: two dots inside", "192.0.2.1", "joe@e1.test", ks::spf::fail},
        {"mx: a leading dot", "192.0.2.1", "joe@e2.test", ks::spf::fail},
        {"exists: a local part ending in a dot", "192.0.2.1", "joe.@e3.test", ks::spf::fail},
        {"include: two dots inside", "192.0.2.1", "joe@e4.test", ks::spf::permerror},
        {"redirect: two dots inside", "192.0.2.1", "joe@e5.test", ks::spf::permerror},
        {"a: two final dots", "192.0.2.1", "joe@e6.test", ks::spf::permerror},
        // The exchange's label "dots." reads as dots..example.test: no such
        // host, as pyspf finds it (NXDOMAIN for the escaped name).
        {"mx: an exchange with a dot inside a label", "192.0.2.1", "joe@e7.test", ks::spf::fail},
    };
    // One checker serves the rows in turn, each check finishing before the next one starts, so the
    // rows also show that a finished check leaves nothing behind that changes the next result.
    ks::spf::checker_t checker(io, adapter);
    for (const auto& r : rows) {
        bool done = false;
        // none is also the wanted result of some rows, so got alone cannot show that the callback
        // ran. The assertion on done does that.
        ks::spf::status_t got = ks::spf::none;
        checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address(r.client), "helo.test", r.sender,
                      [&](ks::spf::status_t s, std::string) {
                          got = s;
                          done = true;
                      });
        // This must be an ASSERT: the callback holds references to got and done, which end with
        // this turn of the loop, so a check still pending must not be carried into the next row.
        ASSERT_TRUE(dns_test::run_until(io, done, 5s)) << r.name;
        EXPECT_EQ(got, r.want) << r.name << ": got " << ks::spf::status_name(got);
    }
}

TEST_F(adapter_test, codes_and_key_records)
{
    bool done = false;
    boost::system::error_code code;
    std::vector<std::string> strings;
    adapter.resolve_txt("sel._domainkey.example.test",
                        [&](const boost::system::error_code& ec, const std::vector<std::string>& s) {
                            code = ec;
                            strings = s;
                            done = true;
                        });
    ASSERT_TRUE(dns_test::run_until(io, done, 5s));
    EXPECT_FALSE(code);
    // Stops the test here if the count is wrong, since strings[0] is read next. One record of two
    // strings has to arrive as one string.
    ASSERT_EQ(strings.size(), 1u);
    const auto key = ks::dkim::parse_key_record(strings[0].data(), strings[0].size());
    EXPECT_TRUE(key.has_key_type(ks::dkim::ed25519));
    // An Ed25519 public key is 32 octets long, so a lost or doubled piece of the record would show
    // up here.
    EXPECT_EQ(key.public_key().size(), 32u);

    // done is shared by both look-ups. Left true, it would satisfy the second wait before the
    // answer came, and code would still be the one from the TXT look-up.
    done = false;
    adapter.resolve_a("nowhere.test", [&](const boost::system::error_code& ec, const auto&) {
        code = ec;
        done = true;
    });
    ASSERT_TRUE(dns_test::run_until(io, done, 5s));
    EXPECT_TRUE(ks::spf::is_rcode(code, ks::spf::rcode_nxdomain)) << code.message();

    // translate is tried directly on three kinds of input: a DNS response code keeps its number (3
    // stays 3), a transport time-out becomes SERVFAIL, and a code that means success stays
    // success.
    EXPECT_TRUE(ks::spf::is_rcode(ks::spf::resolver_adapter_t::translate(zx::dns::make_error_code(3)), 3));
    EXPECT_TRUE(
        ks::spf::is_rcode(ks::spf::resolver_adapter_t::translate(make_error_code(boost::system::errc::timed_out)),
                          ks::spf::rcode_servfail));
    EXPECT_FALSE(ks::spf::resolver_adapter_t::translate({}));
}

// A key name with an empty or overlong label can never be asked: the
// signature has no key, a permanent result; a temperror would defer its mail
// until the sender gives up. A server's failure for a name is still temporary.
TEST_F(adapter_test, dkim_key_names_that_cannot_be_asked)
{
    // d and s are the domain and selector tags of the signature; the name looked up is
    // s._domainkey.d. Both the status and its comment are compared, because the comment tells a
    // missing key from one that could not be fetched.
    struct row_t {
        const char* name;
        std::string d, s;
        ks::dkim::status_t want;
        const char* comment;
    };
    // The long names sit just past the limits. A label of 64 octets is one over 63. Four labels of
    // 60 with three dots and ".test" make 248, still within 253; the 15 octets of
    // "sel._domainkey." bring the name to 263.
    const std::vector<row_t> rows{
        {"two final dots", "example.test..", "sel", ks::dkim::permerror, "no key for signature"},
        {"two dots inside", "example..test", "sel", ks::dkim::permerror, "no key for signature"},
        {"a leading dot", ".example.test", "sel", ks::dkim::permerror, "no key for signature"},
        {"a label over 63 octets", std::string(64, 'x') + ".test", "sel", ks::dkim::permerror, "no key for signature"},
        {"selector with two dots", "example.test", "a..b", ks::dkim::permerror, "no key for signature"},
        {"name over 253 octets",
         std::string(60, 'x') + "." + std::string(60, 'x') + "." + std::string(60, 'x') + "." + std::string(60, 'x') +
             ".test",
         "sel", ks::dkim::permerror, "no key for signature"},
        {"server failure", "broken.test", "sel", ks::dkim::temperror, "key unavailable: Server Failure"},
        {"format error from the server", "formerr.test", "sel", ks::dkim::temperror, "key unavailable: Format Error"},
        {"refused by every server", "refused.test", "sel", ks::dkim::temperror, "key unavailable: Query Refused"},
    };
    for (const auto& r : rows) {
        // A header with just enough tags to be read as a signature. No row obtains a key, so the
        // bh and b values are never checked against a message; the outcome rests on the d and s
        // tags.
        const std::string header = "DKIM-Signature: v=1; a=ed25519-sha256; d=" + r.d + "; s=" + r.s +
                                   "; h=from; bh=AAAA; b=AAAA\r\nFrom: a@example.test\r\n\r\n";
        auto found = ks::dkim::find_signatures(header.data(), header.size());
        // front() below needs an element, and a malformed d or s must not make the parser drop the
        // signature: the permerror has to come from the key look-up.
        ASSERT_EQ(found.size(), 1u) << r.name;
        auto sig = std::make_shared<const ks::dkim::signature_t>(std::move(found.front()));
        // Empty until the callback delivers a verdict. The ASSERT on done comes before the first
        // dereference.
        std::optional<ks::dkim::key_verdict_t> got;
        bool done = false;
        ks::dkim::verify_with_lookup(io, adapter, sig, [&](ks::dkim::key_verdict_t v) {
            got = v;
            done = true;
        });
        ASSERT_TRUE(dns_test::run_until(io, done, 5s)) << r.name;
        EXPECT_EQ(got->result.status, r.want)
            << r.name << ": got " << ks::dkim::status_name(got->result.status) << " " << got->result.comment;
        EXPECT_EQ(got->result.comment, r.comment) << r.name;
    }
}

// A look-up that no server answered is still Server Failure (temperror),
// and the log line says why.
TEST(adapter_timeout, a_time_out_is_server_failure_that_says_so)
{
    boost::asio::io_context io;
    // An empty reply_t means that the server sends nothing back, so the look-up can end only by
    // its time-out.
    dns_test::fake_server_t silent(io, [](const message_t&) { return dns_test::fake_server_t::reply_t{}; });
    ks::dns::resolver_t resolver(io);
    ks::dns::resolver_config_t config;
    config.nameservers.push_back(silent.endpoint().address());
    config.timeout = 1;
    config.attempts = 0;
    resolver.set_port(silent.port());
    resolver.set_config(config);
    ks::spf::resolver_adapter_t adapter(resolver);

    bool done = false;
    boost::system::error_code code;
    adapter.resolve_txt("sel._domainkey.quiet.test", [&](const boost::system::error_code& ec, const auto&) {
        code = ec;
        done = true;
    });
    ASSERT_TRUE(dns_test::run_until(io, done, 5s));
    EXPECT_TRUE(ks::spf::is_rcode(code, ks::spf::rcode_servfail)) << code.message();
    // The code equals the plain SERVFAIL code although its text is longer. Code that compares
    // values treats a time-out like any other server failure, and only the message carries the
    // reason.
    EXPECT_EQ(code, ks::spf::make_rcode(ks::spf::rcode_servfail));
    EXPECT_EQ(code.message(), "Server Failure (timed out)") << "the text of a DKIM key's temperror";

    std::vector<std::string> lines;
    // The log function and the level are process-wide. The function installed here writes to the
    // local vector lines, so the previous one has to be back in place before this test returns.
    auto previous =
        zx::util::exchange_log_function([&](zx::util::log_level_t, const std::string& text) { lines.push_back(text); });
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::warning));
    ks::spf::checker_t checker(io, adapter);
    done = false;
    ks::spf::status_t got = ks::spf::none;
    checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address("192.0.2.1"), "helo.test",
                  "joe@quiet.test", [&](ks::spf::status_t s, std::string) {
                      got = s;
                      done = true;
                  });
    // The outcome is stored first and asserted only after the logger is restored. An ASSERT placed
    // here would return at once on failure and leave the logger with a reference to a dead vector.
    const bool finished = dns_test::run_until(io, done, 5s);
    zx::util::set_log_level(level);
    zx::util::exchange_log_function(previous);
    ASSERT_TRUE(finished);
    EXPECT_EQ(got, ks::spf::temperror) << ks::spf::status_name(got);
    // The whole vector is compared, so a second line at warning level or above would fail the test
    // as surely as a different text.
    EXPECT_EQ(lines, std::vector<std::string>{"SPF check: cannot resolve domain name \"quiet.test\": Server Failure "
                                              "(timed out)"});
}

// Key answers with the time they may be kept: the least TTL of the records,
// and nothing for an answer without records or a failure.
TEST_F(adapter_test, txt_answers_with_their_ttl)
{
    // rcode is compared with the value of the resolver's own error code, as this test calls the
    // resolver without the adapter. A row without records wants a ttl of 0.
    struct row_t {
        const char* name;
        std::string qname;
        int rcode;
        std::vector<std::string> records;
        std::uint32_t ttl;
    };
    const std::vector<row_t> rows{
        {"least ttl of the records", "ttl._domainkey.example.test", 0, {"v=DKIM1; p=AAAA", "second"}, 120},
        {"nxdomain", "none._domainkey.example.test", 3, {}, 0},
        {"server failure", "broken.test", 2, {}, 0},
    };
    for (const auto& r : rows) {
        bool done = false;
        boost::system::error_code code;
        std::vector<std::string> records;
        // Starts at a value that no row expects, so the rows that want 0 pass only if the callback
        // really hands over 0.
        std::uint32_t ttl = 99999;
        resolver.resolve_txt_ttl(
            r.qname, [&](const boost::system::error_code& ec, std::vector<std::string> got, std::uint32_t t) {
                code = ec;
                records = std::move(got);
                ttl = t;
                done = true;
            });
        ASSERT_TRUE(dns_test::run_until(io, done, 5s)) << r.name;
        EXPECT_EQ(code.value(), r.rcode) << r.name << ": " << code.message();
        EXPECT_EQ(records, r.records) << r.name;
        EXPECT_EQ(ttl, r.ttl) << r.name;
    }
}

}  // namespace

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

// One scenario's zone of the RFC 7208 suite as a name server: TXT, A, AAAA,
// MX, PTR and CNAME records; TIMEOUT is silence; a name without records of
// the asked type is NODATA, an unknown name NXDOMAIN.
message_t serve_zone(const nlohmann::json& zone, const message_t& r, int depth = 0)
{
    // The zone is searched by exact key, so the asked name first loses its final dots and is put
    // in lower case: "Mail.Example.COM." becomes "mail.example.com".
    std::string name = r.questions.front().name;
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    // The cast to unsigned char is needed because tolower is undefined for negative values, and a
    // name may hold octets above 127 where char is signed.
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto type = r.questions.front().type;
    auto it = zone.find(name);
    if (it == zone.end())
        return dns_test::answer_to(r, 3);
    std::vector<rrecord_t> answers;
    std::string cname;
    // typed records that an entry of the asked type was added; timeout records that the zone wants
    // silence. They are weighed together after the loop, since the entries may come in any order.
    bool typed = false, timeout = false;
    // Answers carry the name as it was asked, not the normalised copy, so that their owner matches
    // the question.
    const auto& qn = r.questions.front().name;
    for (const auto& rec : *it) {
        const std::string t = rec["type"];
        const auto& v = rec["value"];
        // A "*" entry asks for silence on types that have no record of their own. A typed entry
        // later in the list still overrides it, because the test after the loop looks at typed
        // again.
        if (t == "*") {
            timeout = timeout || !typed;
            continue;
        }
        // is_string comes first because MX and TXT values can be arrays, on which
        // get<std::string>() would throw. The mark counts only for the type it is written under: a
        // TIMEOUT for TXT leaves an A query unaffected.
        if (v.is_string() && v.get<std::string>() == "TIMEOUT") {
            if ((t == "A" && type == rtype::a) || (t == "TXT" && type == rtype::txt) ||
                (t == "MX" && type == rtype::mx))
                timeout = true;
            continue;
        }
        if (t == "A" && type == rtype::a) {
            answers.push_back(dns_test::record(qn, rtype::a, dns_test::a(v.get<std::string>().c_str())));
            typed = true;
        } else if (t == "AAAA" && type == rtype::aaaa) {
            auto d = std::make_shared<aaaa_rrdata_t>();
            d->address = boost::asio::ip::make_address_v6(v.get<std::string>());
            answers.push_back(dns_test::record(qn, rtype::aaaa, d));
            typed = true;
        } else if (t == "MX" && type == rtype::mx) {
            auto d = std::make_shared<mx_rrdata_t>();
            // An MX value is a pair, [preference, exchange].
            d->preference = v[0].get<std::uint16_t>();
            d->exchange = v[1].get<std::string>();
            answers.push_back(dns_test::record(qn, rtype::mx, d));
            typed = true;
        } else if (t == "PTR" && type == rtype::ptr) {
            answers.push_back(
                dns_test::record(qn, rtype::ptr, dns_test::named<ptr_rrdata_t>(v.get<std::string>().c_str())));
            typed = true;
        } else if (t == "TXT" && type == rtype::txt) {
            answers.push_back(dns_test::record(qn, rtype::txt, txt(v.get<std::vector<std::string>>())));
            typed = true;
        } else if (t == "CNAME") {
            // Kept aside until every entry has been read, since the CNAME is used only when no
            // record of the asked type turned up.
            cname = v.get<std::string>();
        }
    }
    // One level of CNAME target in the answer, as the suite's drivers do.
    if (!cname.empty() && answers.empty()) {
        answers.push_back(dns_test::record(qn, rtype::cname, dns_test::named<cname_rrdata_t>(cname.c_str())));
        // The copy asks the same type of the target, so the records added below are owned by the
        // target's name. Only the inner answers are used: if the target is unknown, its code 3 is
        // dropped and the reply is code 0 with the CNAME alone.
        message_t inner = r;
        inner.questions.front().name = cname;
        // The depth test ends the recursion, even for CNAMEs that point at each other. A target
        // that is itself a CNAME adds its own CNAME record but is not followed.
        if (depth == 0)
            for (auto& a : serve_zone(zone, inner, 1).answers)
                answers.push_back(std::move(a));
    }
    // The exception is the signal for silence and is caught in zone_server. It also passes up
    // through the inner call, so a target that times out silences the whole reply.
    if (timeout && !typed)
        throw std::out_of_range("timeout");
    return dns_test::answer_to(r, 0, std::move(answers));
}

// A name server on loopback serving one scenario's zone.
std::unique_ptr<dns_test::fake_server_t> zone_server(boost::asio::io_context& io, const nlohmann::json& zone)
{
    // zone is held by reference, so it must outlive the server. The callers pass a part of suite,
    // which is declared before the server and therefore destroyed after it.
    auto script = [&zone](const message_t& r) {
        try {
            return dns_test::fake_server_t::reply_t{dns_test::wire(serve_zone(zone, r))};
        } catch (const std::out_of_range&) {
            return dns_test::fake_server_t::reply_t{};
        }
    };
    std::unique_ptr<dns_test::fake_server_t> server;
    for (int attempt = 0; !server && attempt < 20; ++attempt) {
        try {
            server = std::make_unique<dns_test::fake_server_t>(io, script, script);
        } catch (const boost::system::system_error&) {
        }
    }
    // Null if no port was found in 20 tries; the callers assert on it before using it.
    return server;
}

nlohmann::json load_suite()
{
    std::ifstream in(KS_BINARY_DIR "/tests/auth/rfc7208.json");
    // A file that cannot be opened gives a null value, which the callers assert against; malformed
    // JSON makes parse throw instead.
    return in ? nlohmann::json::parse(in) : nlohmann::json();
}

// exp-dns-error as the daemon runs it by default: the check's 20 s and the
// resolver's 4 tries 10 s apart. The explanation's name server never
// answers, so its look-up outlasts the check; the fail settled before it
// stands, with the default explanation.
TEST(adapter_rfc7208, exp_dns_error_with_the_default_resolver_settings)
{
    const auto suite = load_suite();
    ASSERT_FALSE(suite.is_null());
    for (const auto& scenario : suite) {
        if (!scenario["tests"].contains("exp-dns-error"))
            continue;
        const auto& t = scenario["tests"]["exp-dns-error"];
        boost::asio::io_context io;
        const auto server = zone_server(io, scenario["zone"]);
        ASSERT_TRUE(server);
        ks::dns::resolver_t resolver(io);
        ks::dns::resolver_config_t config;
        // The time-out and the attempts are left alone on purpose: the default values are what
        // this test is about.
        config.nameservers.push_back(server->endpoint().address());
        resolver.set_port(server->port());
        resolver.set_config(config);
        ks::spf::resolver_adapter_t adapter(resolver);
        ks::spf::checker_t checker(io, adapter);
        ASSERT_EQ(checker.timeout(), ks::spf::default_check_timeout_s);
        bool done = false;
        std::pair<ks::spf::status_t, std::string> got;
        checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address(t["host"].get<std::string>()),
                      t["helo"], t["mailfrom"], [&](ks::spf::status_t s, std::string e) {
                          got = {s, std::move(e)};
                          done = true;
                      });
        // Runs in real time. Four tries 10 s apart span at least 30 s, so the check's own limit of
        // 20 s has to end it; the 120 s is only a bound for a check that hangs.
        ASSERT_TRUE(dns_test::run_until(io, done, 120s));
        EXPECT_EQ(ks::spf::status_name(got.first), t["result"][0].get<std::string>());
        EXPECT_EQ(t["explanation"], "DEFAULT");
        EXPECT_EQ(got.second, "") << "the default explanation";
        // The first scenario that holds the test settles it. The FAIL after the loop is reached
        // only if none does, so a renamed or missing test cannot pass unnoticed.
        return;
    }
    FAIL() << "exp-dns-error is not in the suite";
}

TEST(adapter_rfc7208, every_scenario_through_the_resolver_on_loopback)
{
    const auto suite = load_suite();
    ASSERT_FALSE(suite.is_null());
    std::set<std::string> known;
    std::ifstream dev(KS_SOURCE_DIR "/tests/auth/rfc7208_deviations.txt");
    // The id runs up to the first space and the rest of the line is free text. Without a space
    // find gives npos and the whole line is the id. If the file cannot be opened the set stays
    // empty, and every deviation then counts as a failure.
    for (std::string line; std::getline(dev, line);)
        if (!line.empty() && line[0] != '#')
            known.insert(line.substr(0, line.find(' ')));
    int ran = 0;
    for (const auto& scenario : suite) {
        // A new context, server and resolver for each scenario, so that no answer from one zone
        // can reach the checks of another.
        boost::asio::io_context io;
        const auto server = zone_server(io, scenario["zone"]);
        ASSERT_TRUE(server);
        ks::dns::resolver_t resolver(io);
        ks::dns::resolver_config_t config;
        config.nameservers.push_back(server->endpoint().address());
        config.timeout = 1;
        config.attempts = 0;
        resolver.set_port(server->port());
        resolver.set_config(config);
        ks::spf::resolver_adapter_t adapter(resolver);
        ks::spf::checker_t checker(io, adapter);
        for (const auto& [id, t] : scenario["tests"].items()) {
            bool done = false;
            std::pair<ks::spf::status_t, std::string> got;
            checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address(t["host"].get<std::string>()),
                          t["helo"], t["mailfrom"], [&](ks::spf::status_t s, std::string e) {
                              got = {s, std::move(e)};
                              done = true;
                          });
            // Longer than the 5 s used elsewhere, as one check may wait out several silent
            // look-ups; it also exceeds the check's default limit of 20 s.
            ASSERT_TRUE(dns_test::run_until(io, done, 30s)) << id;
            ++ran;
            // A known deviation is still run, has to finish and is counted; only its result is not
            // compared.
            if (known.count(id))
                continue;
            // The suite may allow more than one result, and any one of them is enough. Iterating
            // over a plain JSON string yields that string once, so a single result needs no
            // separate case.
            std::set<std::string> want;
            for (const auto& w : t["result"])
                want.insert(w.get<std::string>());
            EXPECT_TRUE(want.count(ks::spf::status_name(got.first)))
                << id << ": got " << ks::spf::status_name(got.first) << ", want " << t["result"].dump();
        }
    }
    // Guards against an empty or cut-down suite, for which the loops would pass without checking
    // much.
    EXPECT_GT(ran, 200);
}

}  // namespace
