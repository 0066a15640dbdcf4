// The sandbox client against the stand-in over TLS: every operation, the
// service's error answers, certificate checks, connection reuse and teardown.
#include "sandbox/tavrix/api_error.hpp"
#include "sandbox/tavrix/client.hpp"
#include "sandbox/tavrix/connector.hpp"
#include "tests/sandbox/client_env.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

namespace zx::tavrix {
namespace {

using test::certificates_t;
using test::env_t;
using test::error_text;
using test::http_status;
using test::memory_reader_t;
using test::sandbox_standin_t;

TEST(SandboxClient, AnalysesAMalwareSampleEndToEnd)
{
    // With 0 progress steps the analysis is already finished when it is first fetched below, so
    // the test needs no polling.
    env_t env({"--progress-steps", "0"});
    auto [platforms, e1] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
    ASSERT_FALSE(e1) << error_text(e1);
    ASSERT_EQ(platforms.size(), 2u);
    EXPECT_EQ(platforms.front().os_code, "win10x64");

    auto [formats, e2] = env.call<std::list<format_t>>([&](auto cb) { env.client.formats(cb); });
    ASSERT_FALSE(e2) << error_text(e2);
    EXPECT_EQ(formats.front().name, "pe");

    const std::string sample = std::string(100000, 'a') + "KESTRAD-SANDBOX-MALWARE" + std::string(5000, 'b');
    auto [samples, e3] = env.call<std::list<sample_t>>(
        [&](auto cb) { env.client.upload_sample("", std::make_unique<memory_reader_t>(sample), cb); });
    ASSERT_FALSE(e3) << error_text(e3);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.front().name, "sample.dat") << "an empty name is sent as sample.dat";

    analysis_params_t params;
    // One task is made for each platform, hence the two tasks expected below.
    params.platforms = {"win10", "win7"};
    // params is moved from inside the lambda, which works because call invokes its start function
    // exactly once.
    auto [started, e4] =
        env.call<analysis_t>([&](auto cb) { env.client.start_analysis({samples.front().id}, std::move(params), cb); });
    ASSERT_FALSE(e4) << error_text(e4);
    ASSERT_EQ(started.tasks.size(), 2u);

    auto [analysis, e5] = env.call<analysis_t>([&](auto cb) { env.client.get_analysis({started.id}, cb); });
    ASSERT_FALSE(e5) << error_text(e5);
    EXPECT_TRUE(analysis.is_finished());
    EXPECT_TRUE(analysis.tasks.front().is_malware());

    auto [task, e6] = env.call<task_t>([&](auto cb) { env.client.get_task({analysis.tasks.front().id}, cb); });
    ASSERT_FALSE(e6) << error_text(e6);
    EXPECT_EQ(task.progress, 100);
    EXPECT_FALSE(task.rules.is_null());

    // The sample is fetched by the id that the upload returned, which ties the two answers
    // together.
    auto [again, e7] = env.call<sample_t>([&](auto cb) { env.client.get_sample({samples.front().id}, cb); });
    ASSERT_FALSE(e7) << error_text(e7);
    EXPECT_EQ(again.id, samples.front().id);

    // call_void returns the error, so false here means that the operation succeeded.
    EXPECT_FALSE(env.call_void([&](auto cb) { env.client.restart_task({task.id}, cb); }));
    EXPECT_FALSE(env.call_void([&](auto cb) { env.client.restart_analysis({analysis.id}, cb); }));
    EXPECT_FALSE(env.call_void([&](auto cb) { env.client.remove_analysis({analysis.id}, cb); }));
    // Removing the same analysis twice shows that the first removal took effect. The refusal
    // carries both the status and the service's own text.
    auto gone = env.call_void([&](auto cb) { env.client.remove_analysis({analysis.id}, cb); });
    EXPECT_EQ(http_status(gone), 404);
    EXPECT_EQ(error_text(gone), "no such analysis");

    // Eleven requests one after the other: the upload on a fresh connection
    // of its own, every other request over a parked one.
    EXPECT_EQ(env.connections(), 2);
    // The callbacks have all run by now, so a count above zero would be a request or a connect
    // that was never cleaned up.
    EXPECT_EQ(env.client.in_flight(), 0u);
    EXPECT_EQ(env.connector.pending(), 0u);
}

// Parked connections that the service closed while they were idle: each
// request still succeeds, and an upload reaches the service whole (its
// marker at the start, so a lost first piece would read as clean). A request
// with a body of its own (starting an analysis) is sent again on a fresh
// connection.
TEST(SandboxClient, ConnectionsClosedWhileParked)
{
    enum class first_t { small_requests, upload, start_analysis };
    struct row_t {
        const char* name;
        int parked;  // connections parked before the idle spell
        first_t first;  // the first request after it
    };
    const row_t rows[] = {
        {"small request after idle", 1, first_t::small_requests},
        {"upload after idle", 1, first_t::upload},
        {"several parked connections", 4, first_t::upload},
        {"start analysis after idle", 1, first_t::start_analysis},
    };
    const std::string sample = "KESTRAD-SANDBOX-MALWARE" + std::string(300000 - 23, 'x');
    for (const auto& row : rows) {
        env_t env({"--keep-alive", "0.5", "--progress-steps", "0"});
        // Each call makes a new reader, since a reader is used up by reading. A failed upload
        // returns an empty id after recording the failure.
        auto upload = [&] {
            auto [samples, error] = env.call<std::list<sample_t>>([&](auto cb) {
                env.client.upload_sample("s.exe", std::make_unique<memory_reader_t>(sample), cb);
            });
            EXPECT_FALSE(error) << row.name << ": " << error_text(error);
            EXPECT_EQ(samples.size(), 1u) << row.name;
            return samples.empty() ? std::string() : samples.front().id;
        };
        std::string uploaded;
        // Starting an analysis needs a sample id, so this row uploads before the idle spell;
        // otherwise the upload would be the first request after it. The platforms request below
        // can then reuse the upload's connection, which is why one idle connection is still
        // expected.
        if (row.first == first_t::start_analysis)
            uploaded = upload();  // its connection is parked with the others
        int answered = 0;
        // The requests are all started before the loop turns, so none can wait for another's
        // connection to be parked: four requests leave four idle connections.
        for (int i = 0; i < row.parked; ++i)
            env.client.platforms([&](std::list<platform_t>, std::exception_ptr e) {
                EXPECT_FALSE(e) << row.name << ": " << error_text(e);
                ++answered;
            });
        env.run_until([&] { return answered == row.parked; });
        // Checks the set-up itself: with fewer parked connections the row would not test what its
        // name says.
        ASSERT_EQ(env.client.pool().idle(), static_cast<std::size_t>(row.parked)) << row.name;
        env.wait_until_all_closed();
        // Each question is a connection too. If 5 were made before it, this returns 6 - 1 = 5; the
        // fresh one is then the 7th, the next question the 8th, and that returns 7, which is the 5
        // + 2 expected below.
        const int connections = env.connections();

        if (row.first == first_t::upload) {
            uploaded = upload();
            // The size counted by the service shows that nothing was lost when the first
            // connection turned out to be dead.
            EXPECT_EQ(env.stat("uploaded"), static_cast<int>(sample.size())) << row.name;
        }
        // Only the upload and start_analysis rows have a sample id to work with. In the
        // start_analysis row this is the first request after the idle spell.
        if (row.first != first_t::small_requests) {
            analysis_params_t params;
            params.platforms = {"win10"};
            auto [analysis, e2] =
                env.call<analysis_t>([&](auto cb) { env.client.start_analysis({uploaded}, std::move(params), cb); });
            ASSERT_FALSE(e2) << row.name << ": " << error_text(e2);
            ASSERT_EQ(analysis.tasks.size(), 1u) << row.name;
            EXPECT_TRUE(analysis.tasks.front().is_malware()) << row.name;
            // One more for the count's own request.
            EXPECT_GE(env.connections(), connections + 2) << row.name << ": sent on a fresh connection";
        }
        // In the small_requests row the first request after the idle spell is made here. Each one
        // is awaited before the next is sent.
        for (int i = 0; i < row.parked; ++i) {
            auto [platforms, error] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
            EXPECT_FALSE(error) << row.name << ", request " << i << ": " << error_text(error);
            EXPECT_EQ(platforms.size(), 2u) << row.name;
        }
        EXPECT_EQ(env.client.in_flight(), 0u) << row.name;
    }
}

TEST(SandboxClient, ServiceErrorsAndBrokenAnswers)
{
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        std::string api_key;
        int status;        // -1: a transport error
        std::string want;  // in the error's text
    };
    // The first three rows are complete HTTP answers, so the error carries their status. The last
    // two break a size limit of the client while the answer is being read, so there is no
    // api_error_t and http_status gives -1.
    const row_t rows[] = {
        {"wrong key", {"--api-key", "right"}, "wrong", 401, "bad api key"},
        {"redirect not followed", {"--fault", "redirect"}, "", 302, "Found"},
        {"server error", {"--fault", "error500"}, "", 500, "stand-in failure"},
        {"header over 8 KiB", {"--fault", "big-header"}, "", -1, "header limit"},
        {"body over 8 MiB", {"--fault", "big-body"}, "", -1, "body limit"},
    };
    for (const auto& row : rows) {
        env_t env(row.args, "sandbox.test", row.api_key);
        auto [platforms, error] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
        ASSERT_TRUE(error) << row.name;
        EXPECT_TRUE(platforms.empty()) << row.name;
        EXPECT_EQ(http_status(error), row.status) << row.name << ": " << error_text(error);
        // Only a part of the text is compared, so wording around it does not matter.
        EXPECT_NE(error_text(error).find(row.want), std::string::npos)
            << row.name << ": got " << error_text(error) << ", want " << row.want;
    }
}

TEST(SandboxClient, InterimAnswersAreSkipped)
{
    // HTTP lets a server send an interim answer before the final one. A client that took the first
    // answer for the result would report no platforms here.
    env_t env({"--fault", "continue100"});
    auto [platforms, error] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
    ASSERT_FALSE(error) << error_text(error);
    EXPECT_EQ(platforms.size(), 2u);
}

TEST(SandboxClient, CertificateMustMatchTheApiHost)
{
    // other.test resolves to the same address as sandbox.test, so the connection is made and only
    // the host name check of the certificate can refuse it.
    env_t env({}, "other.test");
    auto [platforms, error] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
    ASSERT_TRUE(error);
    EXPECT_NE(error_text(error).find("certificate verify failed"), std::string::npos) << error_text(error);
    EXPECT_EQ(env.client.in_flight(), 0u);

    // The fake resolver answers this name with no addresses and no error code, so the empty list
    // alone has to be treated as a failure.
    env_t unknown({}, "unknown.test");
    auto [none, failure] = unknown.call<std::list<platform_t>>([&](auto cb) { unknown.client.platforms(cb); });
    // The name that did not resolve is in the error.
    EXPECT_NE(error_text(failure).find("Cannot resolve unknown.test: "), std::string::npos) << error_text(failure);
}

TEST(SandboxClient, DestroyedClientReportsNothing)
{
    auto env = std::make_unique<env_t>(std::vector<std::string>{"--fault", "slow"});
    bool called = false;
    env->client.platforms([&](std::list<platform_t>, std::exception_ptr) { called = true; });
    // Long enough for the request to go out, while the fault holds the answer back; the count of 1
    // confirms that it is still waiting.
    env->io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(env->client.in_flight(), 1u);
    {
        // A second client on the same loop and connector is destroyed right after it starts a
        // request, before the loop has had a chance to run.
        auto client = std::make_unique<client_t>(env->io, env->connector);
        client->set_params({"sandbox.test", "x", ""});
        client->platforms([&](std::list<platform_t>, std::exception_ptr) { called = true; });
        client.reset();
    }
    // Lets handlers left behind by the destroyed client run. No restart is needed, because the
    // first client's unanswered request keeps the loop from running out of work.
    env->io.run_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zx::tavrix

namespace zx::tavrix {
namespace {

using test::env_t;
using test::error_text;
using test::memory_reader_t;

// What one subscription delivered. The ends are counted rather than flagged, so that a second end
// seen before the loop stops shows up as 2.
struct progress_run_t {
    std::vector<progress_report_t> reports;
    int ends = 0;
    std::exception_ptr error;
};

// Subscribes and turns the loop until the stream ends. A callback with a report is progress; one
// without is the end, and its error is null when the stream closed in good order.
progress_run_t follow(env_t& env, const std::string& analysis)
{
    progress_run_t run;
    env.client.subscribe_to_progress({analysis}, [&](boost::optional<progress_report_t> report, std::exception_ptr e) {
        if (report)
            run.reports.push_back(*report);
        else {
            ++run.ends;
            run.error = e;
        }
    });
    env.run_until([&] { return run.ends > 0; });
    return run;
}

// Uploads a small sample and starts its analysis on one platform, so there is a single task to
// follow. The marker in the sample is what later yields the suspicious verdict.
std::string start_one(env_t& env)
{
    auto [samples, e1] = env.call<std::list<sample_t>>([&](auto cb) {
        env.client.upload_sample("s.exe", std::make_unique<memory_reader_t>("KESTRAD-SANDBOX-SUSPICIOUS"), cb);
    });
    analysis_params_t params;
    params.platforms = {"win10"};
    auto [analysis, e2] =
        env.call<analysis_t>([&](auto cb) { env.client.start_analysis({samples.front().id}, std::move(params), cb); });
    return analysis.id;
}

TEST(SandboxProgress, ReportsThenOneEnd)
{
    env_t env({"--progress-steps", "3"});
    const auto id = start_one(env);
    // follow returns only after the end was reported, so the report count below is final.
    const auto run = follow(env, id);
    EXPECT_EQ(run.ends, 1);
    EXPECT_FALSE(run.error) << error_text(run.error);
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports.back().progress, 100);
    // The subscription is gone although nobody called unsubscribe: the end of the stream removes
    // it.
    EXPECT_EQ(env.client.subscriptions(), 0u);
    auto [analysis, e] = env.call<analysis_t>([&](auto cb) { env.client.get_analysis({id}, cb); });
    EXPECT_TRUE(analysis.is_finished());
    EXPECT_TRUE(analysis.tasks.front().is_suspicious());
}

TEST(SandboxProgress, BrokenStreams)
{
    struct row_t {
        const char* fault;
        std::size_t reports;
        bool error;
    };
    // A close after one report is an ordinary end without an error. A message that cannot be read
    // ends the stream with an error and delivers no report.
    const row_t rows[] = {{"ws-close", 1, false}, {"ws-garbage", 0, true}};
    for (const auto& row : rows) {
        env_t env({"--fault", row.fault});
        const auto run = follow(env, start_one(env));
        EXPECT_EQ(run.ends, 1) << row.fault;
        EXPECT_EQ(run.reports.size(), row.reports) << row.fault;
        EXPECT_EQ(bool(run.error), row.error) << row.fault << ": " << error_text(run.error);
    }
    // An id that would break the subscription request is escaped: the
    // service reads it as one string and refuses it.
    env_t env;
    // Pasted in unescaped, this id would end its JSON string after the 1 and add a second field
    // named x. The refusal arrives as a report with a message, not as an error.
    const auto run = follow(env, "1\", \"x\": \"y");
    EXPECT_EQ(run.ends, 1);
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports.front().message, "bad subscription");
}

// A stream that never says a word: it ends at the silence limit as if the
// service had closed it, or at once when its subscriber lets it go; either
// way its connection closes.
TEST(SandboxProgress, SilentStreamsEnd)
{
    env_t env({"--fault", "ws-silent", "--keep-alive", "0.5"});
    const auto id = start_one(env);
    // The 300 ms limit is given to this client alone. env.client keeps its default, so its stream
    // in the second half is ended by unsubscribe.
    client_t quiet(env.io, env.connector, std::chrono::milliseconds(300));
    quiet.set_params({"sandbox.test", "Zarnex Kestrad test", ""});
    progress_run_t run;
    quiet.subscribe_to_progress({id}, [&](boost::optional<progress_report_t> report, std::exception_ptr e) {
        // Silence must not be turned into a report; the callback comes once, with neither a report
        // nor an error.
        EXPECT_FALSE(report);
        ++run.ends;
        run.error = e;
    });
    env.run_until([&] { return run.ends > 0; });
    EXPECT_EQ(run.ends, 1);
    EXPECT_FALSE(run.error) << error_text(run.error);
    EXPECT_EQ(quiet.subscriptions(), 0u);
    env.wait_until_all_closed();

    bool called = false;
    const auto handle =
        env.client.subscribe_to_progress({id}, [&](boost::optional<progress_report_t>, std::exception_ptr) {
            called = true;
        });
    const int before = env.stat("requests");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (env.stat("requests") == before && std::chrono::steady_clock::now() < deadline) {
        env.io.restart();
        env.io.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(env.stat("requests"), before) << "the stream never reached the stand-in";
    env.client.unsubscribe(handle);
    // Checked without turning the loop: the subscription is removed within the call to
    // unsubscribe.
    EXPECT_EQ(env.client.subscriptions(), 0u);
    env.client.unsubscribe(handle);  // ended already: ignored
    // No later line turns the loop, so the closing cannot depend on a handler that is still to
    // run.
    env.wait_until_all_closed();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zx::tavrix

namespace zx::tavrix {
namespace {

using test::env_t;
using test::error_text;

// tinyproxy on a free loopback port with a configuration of the test's own.
class proxy_t {
public:
    // Writes the configuration, starts tinyproxy as a child process and returns once it accepts
    // connections.
    proxy_t()
    {
        namespace fs = boost::filesystem;
        dir_ = fs::temp_directory_path() / fs::unique_path("sandbox-proxy-%%%%%%%%");
        fs::create_directories(dir_);
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The number is read back, then the listener is
        // closed so that the proxy can bind the same port.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
        probe.close();
        const std::string conf = (dir_ / "tinyproxy.conf").string();
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fprintf(f,
                     "Port %u\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Error\n"
                     "PidFile \"%s/pid\"\n",
                     port, dir_.string().c_str());
        // Closing flushes the file, so the child finds the whole configuration when it reads it.
        std::fclose(f);
        pid_ = ::fork();
        // In the child, exec replaces the process and does not return. _exit is reached only if
        // exec fails, and ends the child without running the test program's exit handlers.
        if (pid_ == 0) {
            ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A successful connect is the sign that the proxy is listening. 200 tries with pauses of
        // 20 ms give it about 4 s, with a new socket for each try.
        for (int i = 0; i < 200; ++i) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket s(io);
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec)
                return;
            ::usleep(20000);
        }
        throw std::runtime_error("tinyproxy did not start");
    }
    // Waiting for the child reaps it and makes sure that it has stopped using the directory before
    // that is removed.
    ~proxy_t()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        boost::filesystem::remove_all(dir_);
    }
    unsigned short port = 0;

private:
    boost::filesystem::path dir_;
    pid_t pid_ = -1;
};

TEST(SandboxProxy, RequestsTravelThroughTheTunnel)
{
    if (::access("/usr/bin/tinyproxy", X_OK) != 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    proxy_t proxy;
    // The proxy resolves the API host itself: an address literal (the
    // certificate's IP name) keeps the test off any DNS.
    env_t env({}, "127.0.0.1");
    auto via = std::make_shared<util::proxy_info_t>();
    via->host = "127.0.0.1";
    via->port = proxy.port;
    // Set before the first request, so that no direct connection gets parked and reused in place
    // of the tunnel.
    env.connector.set_proxy_info(via);
    auto [platforms, error] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
    ASSERT_FALSE(error) << error_text(error);
    EXPECT_EQ(platforms.size(), 2u);
    EXPECT_TRUE(env.resolver.names.empty()) << "a literal proxy address needs no look-up";

    // A proxy that is not there fails the request, nothing more.
    via->port = 1;
    // A tunnel parked by the first request could otherwise serve the next one, which would then
    // succeed without trying the dead port.
    env.client.pool().clear();
    auto [none, refused] = env.call<std::list<platform_t>>([&](auto cb) { env.client.platforms(cb); });
    EXPECT_TRUE(refused);
    EXPECT_EQ(env.client.in_flight(), 0u);
}

// A peer that accepts and then says nothing, as a proxy or as the service:
// the connect fails at the connector's time limit, once, and leaves nothing
// pending.
TEST(SandboxProxy, SilentPeerFailsAtTheConnectLimit)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Keeps the accepted sockets open. If they were destroyed the peer would see a close, and the
    // connect would fail for that reason and not at the time limit.
    std::vector<boost::asio::ip::tcp::socket> held;
    // A named std::function, so that the handler can call it again and accept the next peer.
    std::function<void()> accept = [&] {
        silent.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec)
                return;
            held.push_back(std::move(s));
            accept();
        });
    };
    accept();
    const auto port = silent.local_endpoint().port();

    struct row_t {
        const char* name;
        bool via_proxy;
    } rows[] = {{"silent proxy", true}, {"silent service", false}};
    for (const auto& row : rows) {
        test::fake_resolver_t resolver;
        // The limit is cut to 300 ms to keep the test short.
        tls_connector_t connector(io, &resolver, std::chrono::milliseconds(300));
        connector.set_ssl_context(boost::asio::ssl::context(boost::asio::ssl::context::tls_client));
        auto info = std::make_shared<util::connection_info_t>();
        info->host = "127.0.0.1";
        // Behind a proxy this is the target to ask the proxy for, and the listener's port goes
        // into the proxy settings. Without one the listener is the service itself.
        info->port = row.via_proxy ? 443 : port;
        connector.set_connection_info(info);
        if (row.via_proxy) {
            auto via = std::make_shared<util::proxy_info_t>();
            via->host = "127.0.0.1";
            via->port = port;
            connector.set_proxy_info(via);
        }
        int calls = 0;
        std::exception_ptr error;
        const auto started = std::chrono::steady_clock::now();
        connector.connect([&](std::unique_ptr<util::stream_socket_t> stream, std::exception_ptr e) {
            ++calls;
            error = e;
            EXPECT_FALSE(stream) << row.name;
        });
        // The 5 s bound lets a connect that never reports fail the checks below instead of hanging
        // the test.
        while (calls == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        // Taken before the extra 100 ms below, so that these do not count towards the connect's
        // time.
        const auto took = std::chrono::steady_clock::now() - started;
        io.restart();
        io.run_for(std::chrono::milliseconds(100));  // a late second report would come now
        EXPECT_EQ(calls, 1) << row.name;
        // The whole text is compared, so the error has to be the plain timed_out one and not a
        // read or handshake error.
        EXPECT_EQ(error_text(error), boost::system::system_error(boost::asio::error::timed_out).what()) << row.name;
        // Well above the 300 ms limit, to allow for a slow machine, yet far below the 5 s bound of
        // the loop.
        EXPECT_LT(took, std::chrono::seconds(2)) << row.name;
        EXPECT_EQ(connector.pending(), 0u) << row.name;
    }
}

}  // namespace
}  // namespace zx::tavrix
