// The sandbox-analysis service: validation of the sandbox lists, what every
// configuration hands to the analyzer and the client, when the TLS context is
// rebuilt, and name resolution through the daemon's resolver.
#include "daemon/tavrix.hpp"

#include "daemon/dns_resolver.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "kestrad_config.pb.h"
#include "tests/dns/dns_test_support.hpp"
#include "tests/sandbox/client_env.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using zx::tavrix::test::error_text;

// Drives the sandbox service through repeated apply() calls on one shared configuration and looks
// at the result from several sides: the settings, the analyzer's own check, the client, the
// connector's proxy and the TLS context. Tests change the fixture's config, apply, then read the
// service's parts. Where names must be resolved or a request sent, a fake DNS server on the same
// io_context answers, and the loop is run until a callback sets its flag.
void set_list(zx::StringList* list, std::vector<std::string> items)
{
    list->clear_item();
    for (auto& item : items)
        list->add_item(item);
}

// Holds the configuration, the DNS service and the sandbox service that share one io_context. The
// members depend on their order: dns is built from io and config, and service takes the resolver
// out of dns, so io and config must come first and service last.
class TavrixServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file has to exist before dns.apply(), because the configuration names it as the
        // resolver's settings. The process id in its name keeps parallel runs apart.
        std::ofstream(dns_path) << "nameserver 127.0.0.1\noptions timeout:1\noptions attempts:0\n";
        config.set_dns_resolver_conf_path(dns_path);
        dns.apply();
        // An empty list fails apply(), so both are filled here and a test sets just what it is
        // about.
        set_list(config.mutable_tavrix_platforms(), {"All"});
        set_list(config.mutable_tavrix_file_formats(), {"All"});
    }
    void TearDown() override
    {
        std::remove(dns_path.c_str());
        // Most tests do not create the directory; remove_all accepts a path that does not exist.
        fs::remove_all(dir);
    }
    // Turns a failed apply() into its text and a successful one into "", so that a test can
    // compare both with one expectation.
    std::string apply_error()
    {
        try {
            service.apply();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // A self-signed CA certificate in the test's directory.
    std::string make_ca(const std::string& name)
    {
        // The fixture merely picks a name for the directory, so it is created on first use.
        fs::create_directories(dir);
        const std::string path = (dir / name).string();
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca -keyout " +
                                    path + ".key -out " + path + " >/dev/null 2>&1";
        // A failing command is reported but does not stop the helper; the caller still gets the
        // path.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    boost::asio::io_context io;
    zx::KestradConfig config;
    std::string dns_path = "/tmp/ks_tavrix_service_" + std::to_string(::getpid()) + ".conf";
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ks-tavrix-%%%%%%%%");
    ks::service::dns_resolver_t dns{io, config};
    ks::service::tavrix_t service{io, config, dns.resolver()};
};

TEST_F(TavrixServiceTest, EmptyListsFailTheConfiguration)
{
    struct row_t {
        const char* name;
        std::vector<std::string> platforms, formats;
        bool use;
        std::string want;
    } rows[] = {
        {"no platform", {}, {"All"}, true, "TavrixPlatforms must not be empty"},
        {"an empty platform, sandbox off", {""}, {"All"}, false, "TavrixPlatforms must not be empty"},
        {"an empty platform after a good one", {"win7", ""}, {"All"}, true, "TavrixPlatforms must not be empty"},
        {"no format", {"All"}, {}, false, "TavrixFileFormats must not be empty"},
        {"both empty: platforms first", {}, {""}, true, "TavrixPlatforms must not be empty"},
        {"both set", {"win7"}, {"exe"}, true, ""},
    };
    // One service serves all rows. That works because set_list clears the old items first, so a
    // row does not inherit names from the one before. The rows with the sandbox off show that the
    // lists are checked regardless of the switch.
    for (const auto& row : rows) {
        set_list(config.mutable_tavrix_platforms(), row.platforms);
        set_list(config.mutable_tavrix_file_formats(), row.formats);
        config.set_use_tavrix(row.use);
        std::string got;
        bool bad_config = false;
        try {
            service.apply();
        } catch (const cf_exception_t& e) {
            // Both text and code are kept, since an error with the right words but another code
            // must also fail the row.
            got = e.what();
            bad_config = e.code == cf_make_error_code(zx::EC_BAD_CONFIG);
        }
        EXPECT_EQ(got, row.want) << row.name;
        if (!row.want.empty()) {
            EXPECT_TRUE(bad_config) << row.name << ": got another code, want EC_BAD_CONFIG";
        }
    }
}

TEST_F(TavrixServiceTest, SettingsFollowEveryConfiguration)
{
    set_list(config.mutable_tavrix_platforms(), {"Win7", "linux", "WIN7"});
    set_list(config.mutable_tavrix_file_formats(), {"exe", "Zip"});
    config.set_use_tavrix(true);
    config.set_tavrix_sample_run_time(90500);
    ASSERT_EQ(apply_error(), "");
    // A reference, not a copy: the checks after the second apply() read the updated settings
    // through it.
    const auto& settings = service.settings();
    EXPECT_TRUE(settings.use);
    // The fraction is dropped, not rounded: 90500 ms gives 90 here, and 999 ms gives 0 further
    // down.
    EXPECT_EQ(settings.sample_run_time, 90) << "milliseconds become whole seconds";
    EXPECT_EQ(settings.platforms.size(), 2u) << "names differing in case are one";
    // Lookups ignore case as well as insertions: "win7" finds the entry made from "Win7" and
    // "WIN7", and "ZIP" finds "Zip".
    EXPECT_EQ(settings.platforms.count("win7"), 1u);
    EXPECT_EQ(settings.file_formats.count("ZIP"), 1u);

    set_list(config.mutable_tavrix_platforms(), {"mac"});
    config.set_use_tavrix(false);
    config.set_tavrix_sample_run_time(999);
    ASSERT_EQ(apply_error(), "");
    EXPECT_FALSE(settings.use);
    EXPECT_EQ(settings.sample_run_time, 0);
    EXPECT_EQ(settings.platforms, (ks::tavrix::name_set_t{"mac"})) << "a changed list replaces the set";
    EXPECT_EQ(settings.file_formats.size(), 2u) << "an unchanged list keeps its set";
}

// What the analyzer makes of the switch and the address, applied in turn.
TEST_F(TavrixServiceTest, AnalyzerSeesTheSwitchAndTheAddress)
{
    struct row_t {
        const char* name;
        bool use;
        std::string address;
        std::string want;
    } rows[] = {
        {"off, no address", false, "", "Tavrix analyzer error: Tavrix analysis is disabled"},
        {"on, no address", true, "",
         "Tavrix analyzer error: Tavrix is used but not configured. Check Root config section"},
        {"on with an address", true, "sandbox.test", ""},
        {"the address removed", true, "",
         "Tavrix analyzer error: Tavrix is used but not configured. Check Root config section"},
        {"switched off again", false, "sandbox.test", "Tavrix analyzer error: Tavrix analysis is disabled"},
    };
    config.set_tavrix_api_key("secret");
    // The rows run in order on one service, so the fourth tests that an address set by the third
    // is really taken away. The switch is judged before the address: with both missing, the first
    // row reports "disabled".
    for (const auto& row : rows) {
        config.set_use_tavrix(row.use);
        config.set_tavrix_api_address(row.address);
        ASSERT_EQ(apply_error(), "") << row.name;
        // The client's state follows the address alone. In the last row it is configured although
        // the analyzer refuses to work.
        EXPECT_EQ(service.client().is_configured(), !row.address.empty()) << row.name;
        EXPECT_EQ(error_text(service.analyzer().check_config()), row.want) << row.name;
    }
}

TEST_F(TavrixServiceTest, TlsContextIsRebuiltOnlyWhenTheCaPathChanges)
{
    const std::string ca = make_ca("ca.pem");
    config.set_ca_path(ca);
    ASSERT_EQ(apply_error(), "");
    // With the certificate gone, another attempt to load it would fail, so a clean second apply()
    // proves that the context was kept.
    fs::remove(ca);
    EXPECT_EQ(apply_error(), "") << "the same path keeps the context built from it";
    config.set_ca_path((dir / "missing.pem").string());
    EXPECT_NE(apply_error(), "") << "a changed path that cannot be loaded fails the pass";
    // The failed pass must not leave the service stuck: a loadable path works again right after
    // it.
    config.set_ca_path(make_ca("other.pem"));
    EXPECT_EQ(apply_error(), "");
}

TEST_F(TavrixServiceTest, NamesAreResolvedThroughTheDaemonsResolver)
{
    dns_test::fake_server_t server{
        io, [](const zx::dns::message_t& r) {
            const auto& name = r.questions.front().name;
            if (zx::dns::dname_equal(name, "missing.test"))
                return dns_test::fake_server_t::reply_t{dns_test::wire(dns_test::answer_to(r, 3))};
            return dns_test::fake_server_t::reply_t{dns_test::wire(
                dns_test::answer_to(r, 0, {dns_test::record(name, zx::dns::rtype::a, dns_test::a("127.0.0.9"))}))};
        }};
    dns.resolver().set_port(server.port());
    auto resolver = ks::service::wrap_resolver(dns.resolver());
    struct row_t {
        const char* name;
        bool error;
        std::vector<std::string> want;
    } rows[] = {
        {"sandbox.test", false, {"127.0.0.9"}},
        {"missing.test", true, {}},
    };
    for (const auto& row : rows) {
        bool done = false;
        boost::system::error_code error;
        std::vector<std::string> got;
        resolver->resolve(row.name, [&](boost::system::error_code ec, std::vector<boost::asio::ip::address_v4> list) {
            done = true;
            error = ec;
            for (const auto& a : list)
                got.push_back(a.to_string());
        });
        // The callback runs from the loop, so io has to be driven until it sets done; three
        // seconds bound the wait.
        ASSERT_TRUE(dns_test::run_until(io, done, 3s)) << row.name;
        EXPECT_EQ(bool(error), row.error) << row.name << ": got " << error.message();
        EXPECT_EQ(got, row.want) << row.name;
    }
}

// The proxy URL on each apply: what reaches the connector, and the error
// line (never a failed configuration) for a URL it cannot use.
TEST_F(TavrixServiceTest, ProxyUrlBecomesTheConnectorsProxy)
{
    struct row_t {
        const char* name;
        std::string url;
        std::string want;  // "host:port", "" for no proxy
        std::string line;  // the error line, "" for none
    } rows[] = {
        {"http with a port", "http://proxy.test:3128", "proxy.test:3128", ""},
        {"scheme in capitals", "HTTP://10.0.0.1:8080/", "10.0.0.1:8080", ""},
        {"removed", "", "", ""},
        {"https", "https://proxy.test:3128", "",
         "Cannot apply Tavrix proxy config: only HTTP protocol is supported. No proxy would be used"},
        {"no port", "http://proxy.test", "",
         "Cannot apply Tavrix proxy config: port must be specified. No proxy would be used"},
        {"port out of range", "http://proxy.test:70000", "", "Cannot apply Tavrix proxy config: "},
    };
    // The service is kept between rows, so "removed" checks that the proxy set by the two rows
    // before it is dropped. A URL that is refused leaves no proxy either.
    for (const auto& row : rows) {
        std::vector<std::string> lines;
        // The log function is process-wide. It is replaced just around apply() and put back before
        // the expectations, so that later log lines do not reach the local vector.
        auto previous = zx::util::exchange_log_function([&](zx::util::log_level_t level, const std::string& text) {
            if (level == zx::util::log_level_t::error)
                lines.push_back(text);
        });
        config.set_tavrix_proxy_url(row.url);
        const std::string error = apply_error();
        zx::util::exchange_log_function(previous);
        EXPECT_EQ(error, "") << row.name << ": a bad proxy never fails the configuration";
        const auto proxy = service.connector().proxy_info();
        // The proxy is optional; its absence is written as "" to compare with the table.
        const std::string got = proxy ? proxy->host + ":" + std::to_string(proxy->port) : "";
        EXPECT_EQ(got, row.want) << row.name;
        if (proxy) {
            EXPECT_EQ(proxy->version, 11u) << row.name;
        }
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty()) << row.name << ": got " << (lines.empty() ? "" : lines.front());
        } else {
            ASSERT_EQ(lines.size(), 1u) << row.name;
            // A prefix comparison, because the out-of-range row fixes just the start of the
            // message and leaves the detail after it open.
            EXPECT_EQ(lines.front().compare(0, row.line.size(), row.line), 0)
                << row.name << ": got " << lines.front() << ", want " << row.line;
        }
    }
}

// The whole chain against the stand-in: the API name through the daemon's
// resolver, the certificate checked against ca_path, the key sent. The
// service always connects to port 443, so the stand-in gets a loopback
// address of its own.
TEST_F(TavrixServiceTest, ReachesTheSandboxThroughTheConfiguredChain)
{
    // The last byte falls between 100 and 249, which keeps it valid and makes a clash between
    // parallel runs unlikely. Process 1234 gives 1234 % 150 = 34 and so 127.0.0.134.
    const std::string address = "127.0.0." + std::to_string(100 + ::getpid() % 150);
    dns_test::fake_server_t server{
        io, [address](const zx::dns::message_t& r) {
            return dns_test::fake_server_t::reply_t{dns_test::wire(dns_test::answer_to(
                r, 0, {dns_test::record(r.questions.front().name, zx::dns::rtype::a, dns_test::a(address.c_str()))}))};
        }};
    dns.resolver().set_port(server.port());
    zx::tavrix::test::certificates_t certs;
    zx::tavrix::test::sandbox_standin_t standin(certs, {"--api-key", "k1"}, address + ":443");

    // Each failing row has one thing wrong. The first has the right key, so the certificate must
    // be what stops it; the second has the right CA, so the key must be.
    struct row_t {
        const char* name;
        std::string ca, key;
        bool want_ok;
    } rows[] = {
        // First, while no connection is pooled yet: a pooled one would
        // already have passed its certificate check.
        {"another CA", make_ca("other.pem"), "k1", false},
        {"a wrong key", certs.ca, "k2", false},
        {"the test CA and the key", certs.ca, "k1", true},
    };
    config.set_tavrix_api_address("sandbox.test");
    for (const auto& row : rows) {
        // The CA path changes between the first two rows and stays the same for the third, where a
        // new key alone has to turn failure into success.
        config.set_ca_path(row.ca);
        config.set_tavrix_api_key(row.key);
        ASSERT_EQ(apply_error(), "") << row.name;
        bool done = false;
        std::exception_ptr error;
        std::size_t count = 0;
        service.client().platforms([&](std::list<zx::tavrix::platform_t> platforms, std::exception_ptr e) {
            done = true;
            error = e;
            count = platforms.size();
        });
        ASSERT_TRUE(dns_test::run_until(io, done, 10s)) << row.name;
        EXPECT_EQ(!error, row.want_ok) << row.name << ": got " << error_text(error);
        // The count is checked beside the error, so an empty list without an error does not pass
        // as success.
        EXPECT_EQ(count > 0, row.want_ok) << row.name;
    }
}

}  // namespace
