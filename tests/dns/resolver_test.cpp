// Resolution over name-server sets and the front end, against scripted name
// servers: CNAME and DNAME restarts, referrals, NODATA, typed results.
#include "dns/resolver/resolver.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include "dns/client/dual_stack_resolver.hpp"
#include "dns/client/resolve.hpp"
#include "foundation/zx/log.hpp"
#include "tests/dns/dns_test_support.hpp"

namespace {

using namespace zx::dns;
using namespace zx::dns::client;
using dns_test::answer_to;
using dns_test::fake_server_t;
using dns_test::wire;
using namespace std::chrono_literals;

using zone_t = std::function<message_t(const message_t& request)>;

// Turns a function from request message to reply message into a server script that encodes the
// reply for sending. The zone is copied into the script, but what a zone captures by reference is
// not, so counters and rows used by a zone must outlive the server.
fake_server_t::script_t serve(zone_t zone)
{
    return [zone](const message_t& r) { return fake_server_t::reply_t{wire(zone(r))}; };
}

std::shared_ptr<cname_rrdata_t> cname(const char* to)
{
    return dns_test::named<cname_rrdata_t>(to);
}

// The reference points into the request and is good only as long as that message. The request must
// hold at least one question, since front() of an empty list is undefined.
const std::string& qname(const message_t& r)
{
    return r.questions.front().name;
}

// The error code starts out as success and the query as null, so only done tells a look-up that
// succeeded from one whose callback never came.
struct resolved_t {
    bool done = false;
    boost::system::error_code ec;
    std::shared_ptr<query_t> query;
};

class ResolveTest : public ::testing::Test {
protected:
    // Starts one look-up with the given server as the only member of the set and runs the loop
    // until the callback has stored its result. The limit of 3 s leaves room for the 1 s time-out
    // of the fixture's settings.
    resolved_t resolve(fake_server_t& server, const std::string& name, rtype_t type = rtype::a)
    {
        resolved_t out;
        async_resolve(manager, ns_set_t::create(server.endpoint()), query_t::create(name, type, rclass::in, flag::rd),
                      [&out](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
                          out.done = true;
                          out.ec = ec;
                          out.query = q;
                      });
        EXPECT_TRUE(dns_test::run_until(io, out.done, 3s)) << name;
        return out;
    }

    boost::asio::io_context io;
    // The order of the members matters: the manager is built from io and settings, so both must be
    // declared before it. With attempts at 0 a query is still sent once.
    settings_t settings = [] {
        settings_t s;
        s.attempts = 0;
        s.udp_timeout = 1;
        return s;
    }();
    std::shared_ptr<query_manager_t> manager = query_manager_t::create(io, settings);
};

// The reply carries both the alias and its target's address, so nothing is left to ask and one
// request is enough. The asked name is in another case than the zone's other names and has no
// final dot.
TEST_F(ResolveTest, CnameInsideOneAnswer)
{
    fake_server_t server(io, serve([](const message_t& r) {
                             return answer_to(r, 0,
                                              {dns_test::record(qname(r), rtype::cname, cname("t.example.")),
                                               dns_test::record("t.example.", rtype::a, dns_test::a("192.0.2.1"))});
                         }));
    auto out = resolve(server, "N.example");
    EXPECT_FALSE(out.ec) << out.ec.message();
    // The answer must reach the caller with both records as the server sent them; picking the
    // records of the asked type is left to later layers.
    EXPECT_EQ(out.query->answer.answers.size(), 2u) << "not edited";
    EXPECT_EQ(server.udp_requests, 1);
}

TEST_F(ResolveTest, CnameRestartsWithinTheirLimit)
{
    // n.example is only a CNAME here; its target's addresses need a second query.
    fake_server_t server(
        io, serve([](const message_t& r) {
            if (dname_equal(qname(r), "n.example"))
                return answer_to(r, 0, {dns_test::record("n.example.", rtype::cname, cname("t.example."))});
            return answer_to(r, 0, {dns_test::record("t.example.", rtype::a, dns_test::a("192.0.2.1"))});
        }));
    auto refused = resolve(server, "n.example");
    EXPECT_EQ(refused.ec, boost::asio::error::no_recovery) << "the default limit of 1 refuses the chase";
    // The refusal comes after the first reply and before a query for the target is sent, hence a
    // single request.
    EXPECT_EQ(server.udp_requests, 1);

    settings.max_cname_restarts = 3;
    // The manager from the first half of the test is kept, so this also shows that new settings
    // reach look-ups started later.
    manager->set_settings(settings);
    auto out = resolve(server, "n.example");
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.query->question().name, "n.example") << "the asked name again";
    // The second reply holds just the address of t.example. The CNAME followed on the way is added
    // behind it, so the list is the A record and then the CNAME.
    ASSERT_EQ(out.query->answer.answers.size(), 2u);
    EXPECT_EQ(out.query->answer.answers.back().type, rtype::cname) << "the chased CNAME appended";
}

// A DNAME moves everything below its owner: a.b.example loses the suffix b.example and gains
// c.test, so the second query asks for a.c.test. The fixture's default settings, which refuse to
// chase a plain CNAME, let this restart through.
TEST_F(ResolveTest, DnameRestart)
{
    fake_server_t server(
        io, serve([](const message_t& r) {
            if (dname_is_subdomain(qname(r), "b.example"))
                return answer_to(
                    r, 0, {dns_test::record("b.example.", rtype::dname, dns_test::named<dname_rrdata_t>("c.test."))});
            return answer_to(r, 0, {dns_test::record(qname(r), rtype::a, dns_test::a("192.0.2.3"))});
        }));
    auto out = resolve(server, "a.b.example");
    EXPECT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.query->question().name, "a.b.example");
    // Must hold before back() is used below: if the second query was not sent, the list may lack
    // the expected record.
    ASSERT_EQ(server.udp_requests, 2);
    // The server sends only a DNAME and an A record, so this CNAME from the asked name to the
    // rewritten one was made by the resolver. The cast to a reference throws if the last record
    // holds other data.
    const auto& last = out.query->answer.answers.back();
    EXPECT_EQ(last.name, "a.b.example");
    EXPECT_EQ(dynamic_cast<const cname_rrdata_t&>(*last.data).name, "a.c.test.");
}

TEST_F(ResolveTest, NodataIsAnEmptySuccess)
{
    // RFC 2308 section 2.2: no answer and an SOA record in authority is
    // NODATA even beside NS records, which servers add without AA.
    struct row_t {
        const char* name;
        bool aa;
        bool soa;
        bool ns;
    } rows[] = {{"SOA in authority", false, true, false},
                {"empty authority", false, false, false},
                {"authoritative", true, false, false},
                {"SOA and NS records, not authoritative", false, true, true}};
    for (const auto& row : rows) {
        // Declared before the server because the zone counts through a reference to it; a new pair
        // for every row keeps the counts apart.
        int asked = 0;
        fake_server_t server(
            io, serve([&](const message_t& r) {
                ++asked;
                message_t m = answer_to(r);
                if (row.aa)
                    m.flags |= flag::aa;
                if (row.soa)
                    m.authorities.push_back(dns_test::record("example.", rtype::soa, std::make_shared<soa_rrdata_t>()));
                if (row.ns)
                    m.authorities.push_back(
                        dns_test::record("example.", rtype::ns, dns_test::named<ns_rrdata_t>("ns.example.")));
                return m;
            }));
        auto out = resolve(server, "nodata.example", rtype::aaaa);
        EXPECT_FALSE(out.ec) << row.name << ": got " << out.ec.message();
        EXPECT_TRUE(out.query->answer.answers.empty()) << row.name;
        // The count is what tells NODATA from a referral. Following the NS record of the last row
        // would cost at least one more request, even if the end result were also an empty list.
        EXPECT_EQ(asked, 1) << row.name << ": taken as a referral";
    }
}

TEST_F(ResolveTest, CnameToANameWithoutTheTypeIsNodata)
{
    // A server that followed the chain gives the SOA of the target's zone
    // (RFC 2308 section 2.2): the end of the chain has no records of the
    // type, and asking the target again would only hear the same. A bare
    // CNAME (its target outside the server's zones) is asked again, even
    // from an authoritative server.
    auto soa = [](const char* zone) { return dns_test::record(zone, rtype::soa, std::make_shared<soa_rrdata_t>()); };
    // Each row gives the reply to the first question and what must follow from it. The SOA ends
    // the look-up only if the last name of the chain lies in the zone that owns it; otherwise the
    // target gets a query of its own.
    struct row_t {
        const char* name;
        rtype_t type;
        // Everything the first reply has in its answer section, which in one row includes a record
        // that is not part of the chain.
        std::vector<rrecord_t> chain;
        bool aa;
        const char* soa;  // the owner of the SOA in authority, or none
        // 1 when the first reply settles the matter, 2 when the chain's end is asked as well.
        int asked;
        // After a second query the count is 1 even for a chain of two CNAMEs: the target's empty
        // reply takes the place of the first one, and one CNAME from the asked name is added to
        // it.
        std::size_t answers;  // the chain in the answer, or the chased CNAME
    } rows[] = {
        {"recursive server, AAAA of an A-only host",
         rtype::aaaa,
         {dns_test::record("alias.example.", rtype::cname, cname("host.example."))},
         false,
         "example.",
         1,
         1},
        {"authoritative server, TXT of a CNAME",
         rtype::txt,
         {dns_test::record("alias.example.", rtype::cname, cname("host.example."))},
         true,
         "example.",
         1,
         1},
        {"two CNAMEs, then no MX",
         rtype::mx,
         {dns_test::record("alias.example.", rtype::cname, cname("mid.example.")),
          dns_test::record("mid.example.", rtype::cname, cname("host.example."))},
         false,
         "example.",
         1,
         2},
        {"authoritative bare CNAME leaving the zone",
         rtype::aaaa,
         {dns_test::record("alias.example.", rtype::cname, cname("host.other."))},
         true,
         nullptr,
         2,
         1},
        {"bare CNAME from a server that does not follow",
         rtype::txt,
         {dns_test::record("alias.example.", rtype::cname, cname("host.other."))},
         false,
         nullptr,
         2,
         1},
        // The SOA says NODATA only of a name in its zone: one that the
        // chain's end is not in is no word on the target, which is asked.
        {"authoritative CNAME leaving the zone, with its own zone's SOA",
         rtype::a,
         {dns_test::record("alias.example.", rtype::cname, cname("host.other."))},
         true,
         "example.",
         2,
         1},
        {"recursive server, SOA of an unrelated zone",
         rtype::aaaa,
         {dns_test::record("alias.example.", rtype::cname, cname("host.example."))},
         false,
         "unrelated.",
         2,
         1},
        {"SOA of the chain's first zone, the end in another",
         rtype::txt,
         {dns_test::record("alias.example.", rtype::cname, cname("mid.example.")),
          dns_test::record("mid.example.", rtype::cname, cname("host.other."))},
         false,
         "example.",
         2,
         1},
        {"names in mixed case",
         rtype::mx,
         {dns_test::record("ALIAS.Example.", rtype::cname, cname("Host.EXAMPLE."))},
         false,
         "eXample.",
         1,
         1},
        // Records of the type for a name off the chain are no answer, and
        // are not passed on with the NODATA.
        {"an A for a name off the chain",
         rtype::a,
         {dns_test::record("alias.example.", rtype::cname, cname("host.example.")),
          dns_test::record("victim.example.", rtype::a, dns_test::a("192.0.2.66"))},
         false,
         "example.",
         1,
         1},
        {"SOA owned by the chain's end itself",
         rtype::aaaa,
         {dns_test::record("alias.example.", rtype::cname, cname("host.other."))},
         false,
         "host.other.",
         1,
         1},
    };
    // The rows that expect two requests need this, because the default limit refuses the chase and
    // would end them with an error.
    settings.max_cname_restarts = 2;
    manager->set_settings(settings);
    for (const auto& row : rows) {
        int asked = 0;
        fake_server_t server(io, serve([&](const message_t& r) {
                                 ++asked;
                                 // Any name but the alias counts as the target and gets an empty
                                 // authoritative reply, so a second query ends the look-up
                                 // whichever name the chain led to.
                                 if (!dname_equal(qname(r), "alias.example")) {
                                     message_t m = answer_to(r);  // the target: NODATA
                                     m.flags |= flag::aa;
                                     m.authorities.push_back(soa("example."));
                                     return m;
                                 }
                                 message_t m = answer_to(r, 0, row.chain);
                                 if (row.aa)
                                     m.flags |= flag::aa;
                                 // A null owner leaves the authority section empty, which makes
                                 // the reply a bare CNAME.
                                 if (row.soa)
                                     m.authorities.push_back(soa(row.soa));
                                 return m;
                             }));
        auto out = resolve(server, "alias.example", row.type);
        EXPECT_FALSE(out.ec) << row.name << ": got " << out.ec.message();
        EXPECT_EQ(asked, row.asked) << row.name;
        // The lines below go through this pointer, which stays null if the callback never ran.
        ASSERT_TRUE(out.query) << row.name;
        EXPECT_EQ(out.query->question().name, "alias.example") << row.name;
        EXPECT_EQ(out.query->answer.answers.size(), row.answers) << row.name;
        // Catches the stray A record of the row with a name off the chain: two records go in, and
        // the one that comes out must be the CNAME.
        for (const auto& r : out.query->answer.answers)
            EXPECT_EQ(r.type, rtype::cname) << row.name;
    }
}

// The referral names a server but gives no address for it, so that name has to be looked up first.
// The same server answers this look-up with the same referral, which would go on without end if
// nested look-ups had no bound.
TEST_F(ResolveTest, ReferralWithoutServersIsNoRecovery)
{
    int asked = 0;
    fake_server_t server(io, serve([&](const message_t& r) {
                             ++asked;
                             message_t m = answer_to(r);
                             m.authorities.push_back(dns_test::record(
                                 "example.", rtype::ns, dns_test::named<ns_rrdata_t>("ns.unresolvable.")));
                             return m;
                         }));
    auto out = resolve(server, "x.example");
    EXPECT_EQ(out.ec, boost::asio::error::no_recovery);
    // One request is the question itself; anything beyond it comes from the search for the
    // server's address.
    EXPECT_GE(asked, 2) << "the name-server name was looked up";
    EXPECT_LE(asked, 4) << "look-ups of look-ups are bounded";
}

// An address record has no port, so a referral by glue always leads to port 53. The fake server
// therefore listens there, on a loopback address of its own, and the test needs the right to bind
// a low port where the system restricts that.
TEST_F(ResolveTest, ReferralsFollowGlueAndEndAtTheLimit)
{
    // Glue points at port 53 of this server: it refers each name to itself
    // until it has referred it `refer` times, then answers.
    int asked = 0;
    int refer = 0;
    fake_server_t server(
        io, serve([&](const message_t& r) {
            // Counts first and compares afterwards: with refer at 2, requests 1 and 2 are referred
            // and request 3 is answered, so asked ends at 3.
            if (++asked > refer) {
                auto m = answer_to(r, 0, {dns_test::record(qname(r), rtype::a, dns_test::a("192.0.2.9"))});
                m.flags |= flag::aa;
                return m;
            }
            message_t m = answer_to(r);
            m.authorities.push_back(dns_test::record("loop.", rtype::ns, dns_test::named<ns_rrdata_t>("ns.loop.")));
            // The glue names the address this very server is bound to, so each referral leads back
            // here and is counted by the same variable.
            m.additionals.push_back(dns_test::record("ns.loop.", rtype::a, dns_test::a("127.1.53.9")));
            return m;
        }),
        nullptr, "127.1.53.9", 53);
    // A limit of 3 allows three requests. Two referrals still leave the third request to be
    // answered, while a third referral ends the look-up with no fourth request.
    settings.max_referrals = 3;
    manager->set_settings(settings);
    struct row_t {
        int refer;
        bool ok;
        int asked;
    } rows[] = {{1, true, 2}, {2, true, 3}, {10, false, 3}};
    for (const auto& row : rows) {
        // One server serves all rows, so its counters are set back before each look-up.
        asked = 0;
        refer = row.refer;
        auto out = resolve(server, "x.loop");
        EXPECT_EQ(!out.ec, row.ok) << row.refer << " referrals: got " << out.ec.message();
        if (!row.ok) {
            EXPECT_EQ(out.ec, boost::asio::error::no_recovery);
        }
        EXPECT_EQ(asked, row.asked) << row.refer << " referrals";
    }
}

// Tests of the resolver that callers use: it is given a configuration and returns lists of plain
// values, with failures reduced to DNS reply codes.
class FrontEndTest : public ::testing::Test {
protected:
    // Turns a callback-style look-up into a call that returns its result: start receives the
    // callback, begins the look-up, and the loop runs until the callback has fired. The element
    // type cannot be deduced from a lambda, so callers name it, as in run<std::string>(...).
    template <typename E>
    std::pair<boost::system::error_code, std::vector<E>>
    run(const std::function<void(ks::dns::resolver_t::callback_t<E>)>& start)
    {
        bool done = false;
        std::pair<boost::system::error_code, std::vector<E>> result;
        start([&](const boost::system::error_code& ec, std::vector<E> list) {
            done = true;
            result = {ec, std::move(list)};
        });
        // If the time runs out, the returned pair is still an empty success, so this expectation
        // is what reports the missing callback.
        EXPECT_TRUE(dns_test::run_until(io, done, 3s));
        return result;
    }

    // The configuration lists addresses only, so the port of the fake server has to be set
    // separately. It may be called again with another server, as the test with one server per row
    // does.
    void configure(const fake_server_t& server)
    {
        ks::dns::resolver_config_t config;
        config.nameservers.push_back(server.endpoint().address());
        config.timeout = 1;
        // One try with a time-out of 1 s lets a look-up on a silent server finish within the 3 s
        // that run() waits.
        config.attempts = 0;
        resolver.set_port(server.port());
        resolver.set_config(config);
    }

    boost::asio::io_context io;
    // Built from io, so it has to stay declared after it.
    ks::dns::resolver_t resolver{io};
};

TEST_F(FrontEndTest, TypedResults)
{
    fake_server_t server(
        io, serve([](const message_t& r) {
            const std::string& n = qname(r);
            // The failing names are handled before the record type is looked at, so they get their
            // reply code for every type.
            if (dname_equal(n, "missing.example"))
                return answer_to(r, 3);
            if (dname_equal(n, "refused.example"))
                return answer_to(r, 5);
            if (dname_equal(n, "broken.example"))
                return answer_to(r, 2);
            auto mx = [](std::uint16_t p, const char* x) {
                auto d = std::make_shared<mx_rrdata_t>();
                d->preference = p;
                d->exchange = x;
                return d;
            };
            auto txt = [](std::vector<std::string> s) {
                auto d = std::make_shared<txt_rrdata_t>();
                d->strings = std::move(s);
                return d;
            };
            switch (r.questions.front().type) {
            case rtype::mx:
                // Sent out of order on purpose: the preferences 10, 5, 10, 40000 must come out as
                // 5, 10, 10, 40000, with the two equal ones in the order of the reply. Read as a
                // signed 16-bit number 40000 would be -25536 and put "big." first.
                return answer_to(r, 0,
                                 {dns_test::record(n, rtype::mx, mx(10, "first.")),
                                  dns_test::record(n, rtype::mx, mx(5, "five.")),
                                  dns_test::record(n, rtype::mx, mx(10, "second.")),
                                  dns_test::record(n, rtype::mx, mx(40000, "big."))});
            case rtype::txt:
                // The strings of one record are joined with nothing between them, so the blank in
                // "v=spf1 " has to come from the record itself. A record without strings still
                // counts and yields an empty text.
                return answer_to(r, 0,
                                 {dns_test::record(n, rtype::txt, txt({"v=spf1 ", "-all"})),
                                  dns_test::record(n, rtype::txt, txt({}))});
            case rtype::ptr:
                return answer_to(r, 0,
                                 {dns_test::record(n, rtype::ptr, dns_test::named<ptr_rrdata_t>("host.example."))});
            default:
                // A chain of two CNAMEs, the target's address, an unrelated A and an MX.
                return answer_to(r, 0,
                                 {dns_test::record(n, rtype::cname, cname("t1.example.")),
                                  dns_test::record("t1.example.", rtype::cname, cname("t2.example.")),
                                  dns_test::record("t2.example.", rtype::a, dns_test::a("192.0.2.2")),
                                  dns_test::record("other.example.", rtype::a, dns_test::a("192.0.2.3")),
                                  dns_test::record("t2.example.", rtype::mx, mx(1, "x."))});
            }
        }));
    configure(server);

    auto mx = run<std::string>([&](auto cb) { resolver.resolve_mx("mx.example", cb); });
    // Success is compared with make_error_code(0), so reply codes and success can be checked in
    // the same way.
    EXPECT_EQ(mx.first, make_error_code(0));
    EXPECT_EQ(mx.second, (std::vector<std::string>{"five.", "first.", "second.", "big."}))
        << "preferences compare unsigned";

    auto txt = run<std::string>([&](auto cb) { resolver.resolve_txt("txt.example", cb); });
    EXPECT_EQ(txt.second, (std::vector<std::string>{"v=spf1 -all", ""}));

    auto ptr = run<std::string>([&](auto cb) { resolver.resolve_ptr("2.2.0.192.in-addr.arpa", cb); });
    EXPECT_EQ(ptr.second, (std::vector<std::string>{"host.example."}));

    auto a = run<boost::asio::ip::address_v4>([&](auto cb) { resolver.resolve_a("chain.example", cb); });
    EXPECT_EQ(a.first, make_error_code(0)) << a.first.message();
    std::vector<std::string> texts;
    for (const auto& x : a.second)
        texts.push_back(x.to_string());
    // Of the five records only the address owned by t2.example remains, since that name is reached
    // from the asked one through t1.example.
    EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.2"})) << "CNAMEs, other types and other owners dropped";

    struct row_t {
        const char* name;
        rcode_t want;
    } rows[] = {{"missing.example", 3}, {"refused.example", 5}, {"broken.example", 2}};
    for (const auto& row : rows) {
        auto r = run<boost::asio::ip::address_v4>([&](auto cb) { resolver.resolve_a(row.name, cb); });
        // The reply code of the server comes through unchanged, and the list is empty.
        EXPECT_EQ(r.first, make_error_code(row.want)) << row.name << ": got " << r.first.message();
        EXPECT_TRUE(r.second.empty()) << row.name;
    }
}

// Records owned by a name other than the asked one, or than a CNAME target
// on the chain from it, are not the asked name's (RFC 2181 section 5.4.1):
// "+all" for another domain must never become this domain's record.
TEST_F(FrontEndTest, RecordsOfOtherNamesAreDropped)
{
    // Builds a TXT record of one string under any owner, so that a row can mix records of the
    // asked name with those of others.
    auto txt = [](const char* name, const char* text) {
        auto d = std::make_shared<txt_rrdata_t>();
        d->strings = {text};
        return dns_test::record(name, rtype::txt, d);
    };
    // A record counts if its owner is the asked name, compared without regard to case, or is
    // reached from it by CNAMEs. In the last row the CNAME belongs to x.example, so nothing links
    // spf.example to t.example and the list stays empty.
    struct row_t {
        const char* name;
        std::vector<rrecord_t> answers;
        std::vector<std::string> want;
    } rows[] = {
        {"only another name's record", {txt("other.example.", "v=spf1 +all")}, {}},
        {"another name beside the asked one",
         {txt("other.example.", "v=spf1 +all"), txt("SPF.Example.", "v=spf1 -all")},
         {"v=spf1 -all"}},
        {"through a CNAME",
         {dns_test::record("spf.example.", rtype::cname, cname("t.example.")), txt("t.example.", "v=spf1 -all"),
          txt("other.example.", "v=spf1 +all")},
         {"v=spf1 -all"}},
        {"a CNAME owned by another name",
         {dns_test::record("x.example.", rtype::cname, cname("t.example.")), txt("t.example.", "v=spf1 +all")},
         {}},
    };
    for (const auto& row : rows) {
        // The zone refers to the row of this pass; the server is gone before the next row begins.
        fake_server_t server(io, serve([&](const message_t& r) { return answer_to(r, 0, row.answers); }));
        configure(server);
        auto got = run<std::string>([&](auto cb) { resolver.resolve_txt("spf.example", cb); });
        // Dropping every record is no failure: the caller sees success with an empty list, as for
        // a name without TXT records.
        EXPECT_EQ(got.first, make_error_code(0)) << row.name << ": got " << got.first.message();
        EXPECT_EQ(got.second, row.want) << row.name;
    }
}

TEST_F(FrontEndTest, OtherFailuresBecomeServerFailureAndAreLogged)
{
    // An empty reply_t means that nothing is sent back, so the look-up can only end by its
    // time-out.
    fake_server_t silent(io, [](const message_t&) { return fake_server_t::reply_t{}; });
    configure(silent);
    std::vector<std::string> lines;
    auto previous =
        zx::util::exchange_log_function([&](zx::util::log_level_t, const std::string& text) { lines.push_back(text); });
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(0);
    auto r = run<boost::asio::ip::address_v4>([&](auto cb) { resolver.resolve_a("quiet.example", cb); });
    // The name can come from a peer (HELO, sender): escaped as every peer value is.
    auto forged = run<boost::asio::ip::address_v4>(
        [&](auto cb) { resolver.resolve_a("x\n<date> kestrad: forged\x1b[2J.example", cb); });
    // Level and log function are restored before the checks, because a failing ASSERT_EQ leaves
    // the function at once and would skip them.
    zx::util::set_log_level(level);
    zx::util::exchange_log_function(previous);
    // A time-out has no reply code of its own, so the caller gets code 2, the same as for a server
    // that answered with it. Only the log line tells the two apart.
    EXPECT_EQ(r.first, make_error_code(2));
    EXPECT_EQ(forged.first, make_error_code(2));
    // One line for each failed look-up; the checks below index the list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Bad dns query for hostname \"quiet.example\": Connection timed out");
    // The newline becomes \x0A and the escape byte \x1B, as visible text. Written raw, the name
    // would begin a second log line and send a control sequence to a terminal.
    EXPECT_EQ(lines[1],
              "Bad dns query for hostname \"x\\x0A<date> kestrad: forged\\x1B[2J.example\": Connection timed out");

    // A name that cannot be encoded is a format error of that look-up only.
    auto bad = run<std::string>([&](auto cb) { resolver.resolve_txt(std::string(70, 'x') + ".example", cb); });
    // A DNS label holds at most 63 bytes and this one has 70, so no query can be built for it. The
    // failure arrives through the callback like any other, with code 1.
    EXPECT_EQ(bad.first, make_error_code(1));
}

// The second configuration names no time-out or attempts, so the settings must go to their
// defaults instead of keeping the 1 and 0 of the first.
TEST_F(FrontEndTest, ConfigurationUpdatesTheSameManager)
{
    fake_server_t server(io, serve([](const message_t& r) { return answer_to(r); }));
    configure(server);
    auto manager = resolver.query_manager();
    EXPECT_EQ(manager->get_settings().udp_timeout, 1);
    ks::dns::resolver_config_t plain;
    plain.nameservers.push_back(server.endpoint().address());
    resolver.set_config(plain);
    // The same object, not an equal one: the pointer taken before the change sees the new settings
    // below.
    EXPECT_EQ(resolver.query_manager(), manager);
    // Without a configured time-out UDP and TCP keep separate defaults, 10 and 30, while a
    // configured value sets both alike.
    EXPECT_EQ(manager->get_settings().udp_timeout, 10);
    EXPECT_EQ(manager->get_settings().tcp_timeout, 30);
    EXPECT_EQ(manager->get_settings().attempts, 3u);
}

// The exception must not leave the event loop, since that would stop the handling of every other
// look-up that runs on it.
TEST_F(FrontEndTest, ACallbackThatThrowsDoesNotUnwindTheLoop)
{
    fake_server_t server(io, serve([](const message_t& r) { return answer_to(r, 3); }));
    configure(server);
    bool reached = false;
    resolver.resolve_a("x.example", [&](const boost::system::error_code&, std::vector<boost::asio::ip::address_v4>) {
        // Set before the throw, so the last check can tell an exception that was held back from a
        // callback that was never called.
        reached = true;
        throw std::runtime_error("from the caller");
    });
    EXPECT_NO_THROW(dns_test::run_until(io, reached, 3s));
    EXPECT_TRUE(reached);
}

// A resolver destroyed while a query waits on a silent server takes the
// query with it: the caller's handler is dropped, never called, and nothing
// of the query keeps the query manager alive.
TEST(ResolverLifetime, AQueryInFlightEndsWithTheResolverUncalled)
{
    boost::asio::io_context io;
    // Set by the server when the request arrives, which is the sign that the query is really under
    // way.
    bool asked = false;
    fake_server_t silent(io, [&](const message_t&) {
        asked = true;
        return fake_server_t::reply_t{};
    });
    // Held by pointer so that the test can destroy it at a chosen moment while io lives on.
    auto resolver = std::make_unique<ks::dns::resolver_t>(io);
    ks::dns::resolver_config_t config;
    config.nameservers.push_back(silent.endpoint().address());
    resolver->set_port(silent.port());
    resolver->set_config(config);
    // Moved into the handler below, after which the handler is the only owner. The weak pointer
    // therefore expires exactly when the last copy of the handler is destroyed.
    auto held_by_the_handler = std::make_shared<int>(0);
    const std::weak_ptr<int> handler_state = held_by_the_handler;
    bool called = false;
    resolver->resolve_a("quiet.example", [&called, held = std::move(held_by_the_handler)](
                                             const boost::system::error_code&, std::vector<boost::asio::ip::address_v4>) {
        called = true;
    });
    // Only a weak pointer is kept, because a shared one held by the test would itself keep the
    // manager alive.
    const std::weak_ptr<zx::dns::client::query_manager_t> manager = resolver->query_manager();
    // Without this wait the resolver could be destroyed before the query was sent, and the test
    // would not cover a query in flight.
    ASSERT_TRUE(dns_test::run_until(io, asked, 3s));
    resolver.reset();
    // Checked before the loop runs again, so handler and manager must be released by the
    // destruction itself and not by some later completion.
    EXPECT_TRUE(handler_state.expired()) << "the handler outlived its resolver";
    EXPECT_TRUE(manager.expired()) << "the query manager outlived its resolver";
    io.poll();  // the closed socket's and the cancelled timer's completions
    EXPECT_FALSE(called);
}

// Each entry pairs an optional first address with the destination, and only the destinations are
// compared after sorting. The entry without a first address must go last, although its IPv6
// destination would otherwise come before IPv4.
TEST(DualStackTest, OrderingRules)
{
    using result_t = ip_prober_t::probe_result_t;
    auto addr = [](const char* t) { return boost::asio::ip::make_address(t); };
    struct row_t {
        const char* name;
        std::vector<result_t> in;
        std::vector<std::string> want;
    } rows[] = {
        {"usable first",
         {{std::nullopt, addr("2001:db8::1")}, {addr("192.0.2.100"), addr("192.0.2.1")}},
         {"192.0.2.1", "2001:db8::1"}},
        {"two IPv4 keep their order",
         {{addr("192.0.2.100"), addr("192.0.2.9")}, {addr("192.0.2.100"), addr("192.0.2.1")}},
         {"192.0.2.9", "192.0.2.1"}},
        {"global IPv6 before IPv4",
         {{addr("192.0.2.100"), addr("192.0.2.1")}, {addr("2001:db9::100"), addr("2001:db9::1")}},
         {"2001:db9::1", "192.0.2.1"}},
        {"6to4 after IPv4",
         {{addr("2002::100"), addr("2002::1")}, {addr("192.0.2.100"), addr("192.0.2.1")}},
         {"192.0.2.1", "2002::1"}},
        {"loopback first",
         {{addr("192.0.2.100"), addr("192.0.2.1")}, {addr("::1"), addr("::1")}},
         {"::1", "192.0.2.1"}},
    };
    // Not const, because sort() reorders the row's own list.
    for (auto& row : rows) {
        dual_stack_resolver_t::sort(row.in);
        std::vector<std::string> got;
        for (const auto& r : row.in)
            got.push_back(r.destination.to_string());
        EXPECT_EQ(got, row.want) << row.name;
    }
}

// The function returns nothing to hold on to, so the operation has to keep itself alive until it
// calls back; the test holds just the manager.
TEST(DualStackTest, ResolvesBothFamiliesAndKeepsItselfAlive)
{
    boost::asio::io_context io;
    fake_server_t server(io, serve([](const message_t& r) {
                             if (dname_equal(qname(r), "none.example"))
                                 return answer_to(r, 3);
                             // An empty AAAA reply must not spoil the whole look-up: host.example
                             // still succeeds with its two IPv4 addresses.
                             if (r.questions.front().type == rtype::aaaa)
                                 return answer_to(r);  // NODATA
                             return answer_to(r, 0,
                                              {dns_test::record(qname(r), rtype::a, dns_test::a("127.0.0.7")),
                                               dns_test::record(qname(r), rtype::a, dns_test::a("127.0.0.8"))});
                         }));
    auto manager = query_manager_t::create(io, settings_t{});
    // Where both families get reply code 3 no address is left, and the caller sees no_recovery
    // with an empty list.
    struct row_t {
        const char* name;
        boost::system::error_code want;
        std::vector<std::string> addresses;
    } rows[] = {{"host.example", {}, {"127.0.0.7", "127.0.0.8"}},
                {"none.example", boost::asio::error::no_recovery, {}}};
    for (const auto& row : rows) {
        bool done = false;
        boost::system::error_code ec;
        std::vector<std::string> got;
        async_dual_stack_resolve(manager, ns_set_t::create(server.endpoint()), row.name,
                                 [&](const boost::system::error_code& e, std::vector<boost::asio::ip::address> list) {
                                     done = true;
                                     ec = e;
                                     for (const auto& a : list)
                                         got.push_back(a.to_string());
                                 });
        ASSERT_TRUE(dns_test::run_until(io, done, 3s)) << row.name;
        EXPECT_EQ(ec, row.want) << row.name;
        // Sorting takes the order out of the comparison; the ordering rules have their own test
        // above.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, row.addresses) << row.name;
    }
}

}  // namespace
