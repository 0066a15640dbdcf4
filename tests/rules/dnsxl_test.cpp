// The DNS block-list engine and its two conditions against nsd on loopback,
// serving zones with the RFC 5782 test points (127.0.0.2 listed, 127.0.0.1
// not): engine states, zone tests, look-ups, reports and match records.
#include "rules/conditions/limits.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/dnsxl/engine.hpp"
#include "rules/inventory.hpp"
#include "rules/mime/message.hpp"
#include "rules/zxs/zxs_checker.hpp"

#include "tests/rules/helpers.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/selvad/selvad.hpp"
#include "dns/codec/wire.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "application.pb.h"
#include "error.pb.h"
#include "kestrad_config.pb.h"
#include "list.pb.h"
#include "rules.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace ks::legacy;
using namespace ks::legacy::rules;
using namespace ks::legacy::rules::conditions;
using namespace std::chrono_literals;

// Its own loopback address per process (ctest runs each case in a process
// of its own, in parallel), apart from the other DNS tests' 127.0.53.x.
const std::string nsd_address = [] {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127.55." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
}();

using ks::legacy::test::log_capture_t;
using ks::legacy::test::text_of;

// One nsd child process with its own directory for zones, configuration and logs. The constructor
// returns only once the server accepts connections, so a test may query as soon as the object
// exists.
class nsd_t {
public:
    nsd_t()
    {
        dir_ = fs::temp_directory_path() / ("ks_dnsxl_nsd_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        write("bl.test.zone", "$ORIGIN bl.test.\n$TTL 300\n"
                              "@ SOA ns.bl.test. admin.bl.test. 1 3600 600 86400 300\n@ NS ns\nns A 127.0.0.53\n"
                              "2.0.0.127 A 127.0.0.2\n2.0.0.127 TXT \"test point\"\n"
                              "example.com A 127.0.0.4\n1.2.0.192 A 127.0.0.3\n1.2.0.192 A 127.0.0.2\n"
                              "alias CNAME example.com.bl.test.\n");
        write("nolist.test.zone", "$ORIGIN nolist.test.\n$TTL 300\n"
                                  "@ SOA ns.nolist.test. admin.nolist.test. 1 3600 600 86400 300\n@ NS ns\n"
                                  "ns A 127.0.0.53\n");
        // The explicit 0 overrides the $TTL of 300 for the test point alone, so its answer may not
        // be kept for later use.
        write("ttl0.test.zone", "$ORIGIN ttl0.test.\n$TTL 300\n"
                                "@ SOA ns.ttl0.test. admin.ttl0.test. 1 3600 600 86400 300\n@ NS ns\n"
                                "ns A 127.0.0.53\n2.0.0.127 0 A 127.0.0.2\n");
        const auto d = dir_.string();
        std::string conf = "server:\n    ip-address: " + nsd_address +
                           "\n    port: 53\n    server-count: 1\n    username: \"\"\n    zonesdir: \"" + d +
                           "\"\n    database: \"\"\n    zonelistfile: \"" + d + "/zone.list\"\n    xfrdfile: \"" + d +
                           "/xfrd.state\"\n    xfrdir: \"" + d + "\"\n    pidfile: \"" + d +
                           "/nsd.pid\"\n    logfile: \"" + d +
                           "/nsd.log\"\n    verbosity: 1\n"
                           "remote-control:\n    control-enable: no\n";
        // The zone file name is built from the zone name, so it must equal the name given to
        // write() above: bl.test is read from bl.test.zone in zonesdir.
        for (const char* zone : {"bl.test", "nolist.test", "ttl0.test"})
            conf += "zone:\n    name: " + std::string(zone) + "\n    zonefile: " + zone + ".zone\n";
        write("nsd.conf", conf);
        // One attempt of one second keeps a lost query well inside the five seconds the tests
        // wait, so it shows up as an error and not as silence.
        write("resolv.conf", "nameserver " + nsd_address + "\noptions timeout:1 attempts:1\n");
        // With -d nsd stays in the foreground, so the forked pid is the server itself and is the
        // right one to stop later.
        std::vector<std::string> args = {"/usr/sbin/nsd", "-d", "-c", (dir_ / "nsd.conf").string()};
        // execv wants mutable pointers ending in a null. They point into the strings of args,
        // which must not be changed or resized from here on.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Built before the fork, like argv, so that the child has only system calls left to make.
        const std::string out = (dir_ / "nsd.out").string();
        // nsd ends with the test, also when the test crashes.
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot start nsd");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Whatever nsd prints before it opens its own log goes to nsd.out. If execv fails, the
            // child leaves with 127 through _exit, which runs none of the parent's exit handlers
            // or static destructors. The parent notices only because the connect loop below runs
            // out.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        boost::asio::io_context io;
        // Waits about ten seconds at most: 500 tries with 20 ms between them. A TCP connection
        // proves that the server listens, which sending a UDP packet would not. Each try takes a
        // new socket, as one whose connect failed is not reused.
        for (int i = 0; i < 500; ++i) {
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address(nsd_address), 53}, ec);
            if (!ec)
                return;
            ::usleep(20000);
        }
        throw std::runtime_error("nsd does not answer");
    }
    ~nsd_t() { ks::legacy::test::stop_process(pid_, dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before nsd or the resolver reads it.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
    pid_t pid_ = -1;
};
// Shared by the tests of the suite and set only between SetUpTestSuite and TearDownTestSuite. The
// fixture's tests use it for paths in the server's directory.
nsd_t* nsd = nullptr;


// Each test gets a new inventory, and with it an engine that has no configuration yet, while the
// name server is shared. Nothing moves until a test runs io, which lets the tests look at the
// state between a request and its answer.
class dnsxl_engine : public ::testing::Test, protected ks::legacy::test::offline_siblings_t {
protected:
    static void SetUpTestSuite() { nsd = new nsd_t; }
    static void TearDownTestSuite()
    {
        delete nsd;
        nsd = nullptr;
    }

    // The siblings and io come from the base class, so they are built before the inventory that
    // refers to them and outlive it.
    inventory_t inventory{{io, blobs, antispam, checker, selvad, &strings, nullptr}};

    // May be called more than once on the same inventory: engine_states first loads a missing file
    // and then a good one, and the engine recovers.
    void configure(const std::string& resolv)
    {
        zx::KestradConfig config;
        config.set_dns_resolver_conf_path(resolv);
        inventory.set_config(config);
    }
    // Returns silently after five seconds when done() stays false, so the caller has to check the
    // result itself.
    void run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for would return at once
            // without this restart. The short slices let done() be looked at between handlers.
            io.restart();
            io.run_for(5ms);
        }
    }

    // Zone test then one look-up: "error" or the answer addresses.
    std::string lookup(const std::string& zone, const std::string& name)
    {
        // Empty means not answered yet. Both callbacks write a non-empty text, which ends the
        // wait, and after a timeout the empty string equals no expected value.
        std::string got;
        inventory.dnsxl().get_scanner(
            zone, [&](const boost::system::error_code& ec, const ks::legacy::dnsxl::scanner_fn_t& fn) {
                if (ec) {
                    // The prefix tells a failed zone test from a failed look-up in a good zone,
                    // which reads "error: ". Both can carry the same NXDOMAIN text.
                    got = "zone: " + ec.message();
                    return;
                }
                fn(name, [&](const boost::system::error_code& e, const ks::legacy::dnsxl::addresses_t& addresses) {
                    got = e ? "error: " + e.message() : "ok";
                    for (const auto& a : addresses)
                        got += " " + a.to_string();
                });
            });
        run_until([&] { return !got.empty(); });
        return got;
    }

    using outcome_t = ks::legacy::test::outcome_t;
    outcome_t run(const condition_result_t& r) { return ks::legacy::test::run_condition(io, r, 5s); }
};

// Entries are zone, mask and value, and are asked in the order given. A mask and value of 0 accept
// whatever address the zone returns, while a full mask demands exactly the value.
zx::RuleCondition list_condition(bool url_host,
                                 std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> entries,
                                 bool negative = false)
{
    zx::RuleCondition c;
    c.set_negative(negative);
    // Taking the mutable list sets the field even when entries is empty, so the "empty list" rows
    // test a list that is present but has no items.
    auto* list = url_host ? c.mutable_url_host_dnsxl_in_list() : c.mutable_src_ip_dnsxl_in_list();
    for (const auto& [zone, mask, value] : entries) {
        auto* e = list->add_item();
        e->set_zone(zone);
        e->set_mask(mask);
        e->set_value(value);
    }
    return c;
}

constexpr std::uint32_t listed = 0x7F000002;  // 127.0.0.2
constexpr std::uint32_t all = 0xFFFFFFFF;

// Follows one engine from no configuration through a failed load to a working one. Each state
// decides how get_scanner answers, and only the last one hands out a function.
TEST_F(dnsxl_engine, engine_states)
{
    std::string got;
    inventory.dnsxl().get_scanner("bl.test",
                                  [&](const boost::system::error_code& ec, const ks::legacy::dnsxl::scanner_fn_t& fn) {
                                      got = ec.message() + (fn ? " with function" : "");
                                  });
    // io has not run since the call, so text here would mean that the callback was run from within
    // get_scanner, where a caller may not be ready for it.
    EXPECT_TRUE(got.empty()) << "never answered inside the request";
    run_until([&] { return !got.empty(); });
    EXPECT_EQ(got, "Subsystem state is unknown");
    EXPECT_EQ(inventory.dnsxl().state(), zx::EC_UNKNOWN_STATE);
    {
        log_capture_t log;
        // No file of this name is written, so the load fails. configure() still returns normally,
        // and the failure shows only in the log and in the state.
        configure(nsd->path("missing.conf"));
        EXPECT_TRUE(log.has("DNSXL: ")) << "the load error is logged";
    }
    EXPECT_EQ(inventory.dnsxl().state(), zx::EC_BAD_CONFIG);
    EXPECT_EQ(lookup("bl.test", "2.0.0.127"), "zone: Invalid configuration");
    configure(nsd->path("resolv.conf"));
    EXPECT_EQ(inventory.dnsxl().state(), zx::EC_OK);
    EXPECT_EQ(lookup("bl.test", "2.0.0.127"), "ok 127.0.0.2");
}

TEST_F(dnsxl_engine, zone_tests_and_lookups)
{
    configure(nsd->path("resolv.conf"));
    // DNS response code 3 is NXDOMAIN. Taking the text from the error code keeps the expectations
    // independent of its wording.
    const std::string nxdomain = zx::dns::make_error_code(3).message();
    log_capture_t log;
    // A name that is not listed comes back as an NXDOMAIN error, not as an empty success. The
    // alias row yields only the final address: the CNAME record is passed over and logged. For
    // nolist.test the error comes from the zone test, so the name itself is never looked up.
    struct row_t {
        const char* zone;
        const char* name;
        std::string want;
    } rows[] = {
        {"bl.test", "2.0.0.127", "ok 127.0.0.2"},           {"bl.test", "1.0.0.127", "error: " + nxdomain},
        {"bl.test", "1.2.0.192", "ok 127.0.0.3 127.0.0.2"}, {"bl.test", "alias", "ok 127.0.0.4"},
        {"nolist.test", "2.0.0.127", "zone: " + nxdomain},  {"ttl0.test", "2.0.0.127", "ok 127.0.0.2"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(lookup(r.zone, r.name), r.want) << r.zone << " " << r.name;
    EXPECT_TRUE(log.has("DNSXL: Scanner (nolist.test) validation error: " + nxdomain));
    EXPECT_TRUE(log.has("DNSXL: Wrong record in response:\n")) << "the CNAME ahead of the A record";

    // Two requests during one zone test: both answered, in order.
    std::vector<int> order;
    // io does not run between the two calls, so the second request arrives before any answer to
    // the first can be handled. The index is captured by value because the callbacks run after the
    // loop has ended.
    for (int i = 0; i < 2; ++i)
        inventory.dnsxl().get_scanner(
            "ttl0.test", [&, i](const boost::system::error_code& ec, const ks::legacy::dnsxl::scanner_fn_t&) {
                EXPECT_FALSE(ec);
                order.push_back(i);
            });
    run_until([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST_F(dnsxl_engine, src_ip_condition)
{
    configure(nsd->path("resolv.conf"));
    const std::string nxdomain = zx::dns::make_error_code(3).message();
    struct row_t {
        const char* name;
        zx::RuleCondition condition;
        std::string client;
        std::string want;  // value, recorded address, reports "zone/resource:records"
    } rows[] = {
        {"listed", list_condition(false, {{"bl.test", all, listed}}), "127.0.0.2",
         "1 127.0.0.2 bl.test/127.0.0.2:2130706434"},
        {"not listed", list_condition(false, {{"bl.test", all, listed}}), "127.0.0.1", "0 - bl.test/127.0.0.1:"},
        {"not listed, inverted", list_condition(false, {{"bl.test", all, listed}}, true), "127.0.0.1",
         "0 127.0.0.1 bl.test/127.0.0.1:"},
        {"first entry hits, second not asked",
         list_condition(false, {{"bl.test", all, listed}, {"ttl0.test", all, listed}}), "127.0.0.2",
         "1 127.0.0.2 bl.test/127.0.0.2:2130706434"},
        {"mask misses, next entry asked", list_condition(false, {{"bl.test", all, 0x7F000003}, {"ttl0.test", 0, 0}}),
         "127.0.0.2", "1 127.0.0.2 bl.test/127.0.0.2:2130706434 ttl0.test/127.0.0.2:2130706434"},
        {"empty list", list_condition(false, {}), "127.0.0.2", "0 - "},
        {"IPv6 client", list_condition(false, {{"bl.test", all, listed}}), "2001:db8::1", "0 - "},
        {"zone without test point", list_condition(false, {{"nolist.test", all, listed}}), "127.0.0.2",
         "DNSXL: " + nxdomain},
    };
    for (const auto& r : rows) {
        // The evaluation fills both while io runs, so they must outlive run(). They are new for
        // each row, as leftovers would show up in the next text.
        match_set_t matches;
        dnsxl_reports_t reports;
        const auto out = run(evaluate_src_ip_dnsxl_in_list(r.condition, inventory,
                                                           boost::asio::ip::make_address(r.client), matches, reports));
        ASSERT_TRUE(out.called) << r.name;
        std::string got = out.error;
        // A failed evaluation is compared by its error text alone. Value, match and reports are
        // left out of the row then.
        if (got.empty()) {
            got = std::string(out.value ? "1 " : "0 ") +
                  (matches.whole && matches.whole->src_ip ? *matches.whole->src_ip : "-");
            // Records are decimal and follow the colon directly. A zone that was asked but did not
            // list the address still gives a report, with nothing after its colon.
            for (const auto& rep : reports) {
                got += " " + rep.zone() + "/" + rep.resource() + ":";
                for (const auto rec : rep.record())
                    got += std::to_string(rec);
            }
            // Keeps a trailing space when nothing was asked, so such a row reads "0 - ".
            if (reports.empty())
                got += " ";
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
    zx::RuleSet rules;
    // Both functions append to the same list: two source reports take indexes 0 and 1, and the
    // host report follows at 2. The reports are blank, as only their number and kind matter here.
    add_src_ip_dnsxl_reports({zx::DNSxLReport(), zx::DNSxLReport()}, rules.mutable_variable());
    add_url_host_dnsxl_reports({zx::DNSxLReport()}, rules.mutable_variable());
    ASSERT_EQ(rules.variable_size(), 3);
    EXPECT_TRUE(rules.variable(1).has_src_ip_dnsxl_report());
    EXPECT_TRUE(rules.variable(2).has_url_host_dnsxl_report());
}

const std::string host_mail = "From: a@example.org\r\n"
                              "MIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                              "\r\n"
                              "--b\r\n"
                              "Content-Type: text/plain\r\n"
                              "\r\n"
                              "see http://127.0.0.2/x and http://mail.example.com/ and http://127.0.0.2/y\r\n"
                              "--b\r\n"
                              "Content-Type: TEXT/html\r\n"
                              "\r\n"
                              "<a href=\"http://www.example.com/\">x</a>\r\n"
                              "--b\r\n"
                              "Content-Type: image/png\r\n"
                              "\r\n"
                              "http://127.0.0.1/\r\n"
                              "--b--\r\n";

TEST_F(dnsxl_engine, url_host_condition)
{
    configure(nsd->path("resolv.conf"));
    const auto message = mime::make_message(std::string(host_mail));
    struct row_t {
        const char* name;
        zx::RuleCondition condition;
        std::string want;  // value, part records, reports
    } rows[] = {
        {"literal listed", list_condition(true, {{"bl.test", all, listed}}),
         "1 1.1:1 | 127.0.0.2:2130706434 mail.example.com:2130706436 www.example.com:2130706436"},
        {"registrable domains hit with mask 0", list_condition(true, {{"bl.test", 0, 0}}),
         "1 1.1:2 1.2:1 | 127.0.0.2:2130706434 mail.example.com:2130706436 www.example.com:2130706436"},
        {"inverted: empty records for misses", list_condition(true, {{"bl.test", all, listed}}, true),
         "1 1.1:0 1.2:0 | 127.0.0.2:2130706434 mail.example.com:2130706436 www.example.com:2130706436"},
        {"empty list", list_condition(true, {}), "0 |"},
    };
    for (const auto& r : rows) {
        match_set_t matches;
        dnsxl_reports_t reports;
        const auto out = run(evaluate_url_host_dnsxl_in_list(r.condition, inventory, *message, reports, matches, 8));
        ASSERT_TRUE(out.called && out.error.empty()) << r.name << ": " << out.error;
        std::string got = out.value ? "1" : "0";
        // The key is the part's number in the message and the figure is how many list hits were
        // recorded for it. A part may be present with 0, which is how an inverted match looks.
        for (const auto& [key, m] : matches.parts)
            got += " " + key + ":" + std::to_string(m.dnsxl ? m.dnsxl->size() : 0);
        got += " |";
        std::vector<std::string> reps;
        for (const auto& rep : reports) {
            std::string s = rep.resource() + ":";
            for (const auto rec : rep.record())
                s += std::to_string(rec);
            reps.push_back(s);
        }
        std::sort(reps.begin(), reps.end());  // answers arrive in any order
        for (const auto& s : reps)
            got += " " + s;
        EXPECT_EQ(got, r.want) << r.name;
    }
    // Without a host there is nothing to wait for, so the result already carries its value and is
    // read directly, without running io.
    const auto plain = mime::make_message(std::string("Subject: x\r\n\r\nno links\r\n"));
    match_set_t matches;
    dnsxl_reports_t reports;
    const auto r = evaluate_url_host_dnsxl_in_list(list_condition(true, {{"bl.test", all, listed}}), inventory, *plain,
                                                   reports, matches, 8);
    EXPECT_TRUE(r.evaluated && !r.value) << "no URL: false at once";
    EXPECT_TRUE(reports.empty());
}

// A host no query can carry (a 64-octet label) is not listed and asked of
// no server; the other hosts of the message are still asked.
TEST_F(dnsxl_engine, url_host_condition_passes_over_names_no_query_carries)
{
    configure(nsd->path("resolv.conf"));
    // DNS allows at most 63 octets in a label, so this name cannot be put into a query at all.
    const std::string unaskable = "http://" + std::string(64, 'a') + ".example/";
    // The message has a single part, so its key in the match records is "1".
    const auto mail = [](const std::string& text) {
        return mime::make_message("From: a@example.org\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n");
    };
    // The host that cannot be asked must leave no report and no error, wherever it stands in the
    // text. Inverted, it counts as not listed, so part 1 is recorded while the value remains 0.
    struct row_t {
        const char* name;
        std::string text;
        bool negative;
        std::string want;  // value, the hosts asked | the parts matched
    } rows[] = {
        {"with a listed host", unaskable + " http://127.0.0.2/", false, "1 127.0.0.2 | 1"},
        {"listed host first", "http://127.0.0.2/ " + unaskable, false, "1 127.0.0.2 | 1"},
        {"alone", unaskable, false, "0 |"},
        // Inverted, a part whose host is not listed matches.
        {"alone, inverted", unaskable, true, "0 | 1"},
        {"with a host not listed, inverted", unaskable + " http://127.0.0.1/", true, "0 127.0.0.1 | 1"},
    };
    for (const auto& r : rows) {
        const auto message = mail(r.text);
        match_set_t matches;
        dnsxl_reports_t reports;
        const auto out = run(evaluate_url_host_dnsxl_in_list(list_condition(true, {{"bl.test", all, listed}}, r.negative),
                                                             inventory, *message, reports, matches, 8));
        ASSERT_TRUE(out.called && out.error.empty()) << r.name << ": " << out.error;
        std::string got = out.value ? "1" : "0";
        for (const auto& rep : reports)
            got += " " + rep.resource();
        got += " |";
        for (const auto& [key, m] : matches.parts)
            got += " " + key;
        EXPECT_EQ(got, r.want) << r.name;
    }
}

// A charset no converter knows, or bytes that are no text in the one named,
// never hide a part's hosts from the look-up.
TEST_F(dnsxl_engine, url_host_condition_reads_every_charset)
{
    configure(nsd->path("resolv.conf"));
    // The list mixes names without a converter, an empty name and real charsets. The bytes \xff
    // and \xc3 below are invalid in UTF-8 and US-ASCII but are letters in ISO-8859-1, so both
    // failing and succeeding conversions are covered.
    for (const std::string charset :
         {"x-unknown", "unknown-8bit", "x-user-defined", "default", "", "utf-8", "us-ascii", "iso-8859-1"}) {
        // The odd bytes stand on both sides of the URL, so a conversion that stopped at the first
        // bad one would lose the host.
        const auto message = mime::make_message("Subject: x\r\nContent-Type: text/plain; charset=\"" + charset +
                                                "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xff see "
                                                "http://127.0.0.2/x \xc3\r\n");
        match_set_t matches;
        dnsxl_reports_t reports;
        const auto out = run(evaluate_url_host_dnsxl_in_list(list_condition(true, {{"bl.test", all, listed}}),
                                                             inventory, *message, reports, matches, 8));
        ASSERT_TRUE(out.called && out.error.empty()) << "charset '" << charset << "': " << out.error;
        EXPECT_TRUE(out.value) << "charset '" << charset << "'";
    }
}

TEST_F(dnsxl_engine, cancel_while_looking_up)
{
    configure(nsd->path("resolv.conf"));
    const auto message = mime::make_message(std::string(host_mail));
    match_set_t matches;
    dnsxl_reports_t reports;
    // Mask 0 would make each answered host a hit, so an answer that slipped through after the
    // cancel would leave a visible trace in the matches.
    auto r = evaluate_url_host_dnsxl_in_list(list_condition(true, {{"bl.test", 0, 0}}), inventory, *message, reports,
                                             matches, 8);
    int calls = 0;
    r.evaluation->start([&](const std::exception_ptr&, bool) { ++calls; });
    // Called before io has run again, so no answer can have been handled yet. Cancelling must drop
    // the callback altogether, not call it with an error.
    r.evaluation->cancel();
    io.restart();
    // Gives late answers from the server time to arrive. They must not reach the callback, the
    // reports or the matches, which the caller may have given up by then.
    io.run_for(300ms);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(matches.empty());
}

// Up to the limit every distinct host is asked once; past it the condition
// fails before asking anything, so that no host goes unchecked.
TEST_F(dnsxl_engine, hosts_per_message_are_bounded)
{
    configure(nsd->path("resolv.conf"));
    // The two rows sit on either side of the limit: exactly the maximum succeeds with one report
    // per host, and one host more gives the error and no report.
    struct row_t {
        const char* name;
        std::size_t hosts;
        std::size_t want_reports;
        std::string want_error;
    } rows[] = {
        {"at the limit", max_dnsxl_hosts_per_message, max_dnsxl_hosts_per_message, ""},
        {"past the limit", max_dnsxl_hosts_per_message + 1, 0,
         "DNSXL: hosts per message limit reached (" + std::to_string(max_dnsxl_hosts_per_message) +
             "): Scan limit reached [zx.Error:45]"},
    };
    for (const auto& r : rows) {
        std::string body;
        // Each host appears twice with different paths, so counting URLs instead of distinct hosts
        // would already exceed the limit in the first row. All hosts share the domain example.com,
        // yet each one still gets its own report.
        for (std::size_t i = 0; i < r.hosts; ++i)
            body +=
                "http://h" + std::to_string(i) + ".example.com/ http://h" + std::to_string(i) + ".example.com/x\r\n";
        const auto message = mime::make_message("Subject: many\r\n\r\n" + body);
        match_set_t matches;
        dnsxl_reports_t reports;
        log_capture_t log;
        std::string error;
        // The limit error may be thrown by the call or delivered as the outcome. Both ways end up
        // in error, so the checks after the block hold for either.
        try {
            const auto out = run(evaluate_url_host_dnsxl_in_list(list_condition(true, {{"bl.test", all, 0x7F000004}}),
                                                                 inventory, *message, reports, matches, 8));
            ASSERT_TRUE(out.called) << r.name;
            error = out.error;
            EXPECT_EQ(out.value, error.empty()) << r.name;
        } catch (const boost::system::system_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, r.want_error) << r.name;
        EXPECT_EQ(reports.size(), r.want_reports) << r.name << ": one look-up per distinct host";
        // The message must be in the log for the row past the limit and absent from the one at it.
        EXPECT_EQ(log.has("hosts per message limit reached (" + std::to_string(max_dnsxl_hosts_per_message) + ")"),
                  !r.want_error.empty())
            << r.name;
    }
}

// Checks the name sent in front of the zone. It is a plain string function, so this test needs
// neither the fixture nor the server.
TEST(dnsxl_query_name, literals_and_registrable_domains)
{
    struct row_t {
        const char* host;
        const char* want;
    } rows[] = {
        {"192.0.2.1", "1.2.0.192"},
        {"999.1.2.3", "3.2.1.999"},
        {"010.0.0.1", "1.0.0.010"},
        {"1.2.3", "2.3"},
        {"mail.example.co.uk", "example.co.uk"},
        {"Host.Example.com", "Example.com"},
        {"example.com.", "example.com"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(dnsxl_query_name(r.host), r.want) << r.host;
}

}  // namespace
