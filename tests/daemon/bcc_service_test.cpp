// The BCC entrance service: what apply takes from the configuration, which
// copies count as the service's own reports, and the report mail that a
// malicious or suspicious verdict builds (headers, parts, the archive that
// unzip opens with the password its recipient can recover).
#include "daemon/bcc.hpp"
#include "daemon/inventory.hpp"
#include "daemon/quorad/tie.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/fork/cemetery.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/password.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/kestrad.hpp"
#include "lua/repacker.hpp"
#include "rules/engine/match.hpp"
#include "rules/mime/message.hpp"
#include "rules/repacker/filter.hpp"
#include "rules/repacker/zip_store.hpp"
#include "rules/templates/templates.hpp"
#include "smtp/pipeline/verdict.hpp"

#include "error.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace fs = boost::filesystem;
using local = boost::asio::local::stream_protocol;
using ks::tavrix::result_t;

struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// The whole inventory, as the daemon makes it; the BCC service taken out.
class BccServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        boost::asio::local::connect_pair(ours_, theirs_);
        tie_ = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours_)), delegate_);
        fs::create_directories(dir);
        auto* ip = config.mutable_bcc_socket()->add_socket()->mutable_ip();
        ip->set_address("127.0.0.1");
        ip->set_port(0);
        config.set_bcc_report_recipient_address("soc@example.org");
        config.set_bcc_reporter_address("kestrad@filter.example.org");
        config.set_use_tavrix(true);
        config.set_templates_dir((fs::path(KS_SOURCE_DIR) / "templates").string());
        config.set_spool_dir(dir.string());
        services_ = ks::service::make_services(io, config, *tie_, revision_, cemetery_);
        for (const auto& s : services_)
            if (auto* found = dynamic_cast<ks::service::bcc_t*>(s.get()))
                bcc = found;
        ASSERT_NE(bcc, nullptr);
    }
    void TearDown() override
    {
        ks::service::inventory_builder_t::destroy_in_reverse(services_);
        fs::remove_all(dir);
    }
    std::string apply_error()
    {
        try {
            bcc->apply();
        } catch (const cf_exception_t& e) {
            return std::string("config error: ") + e.what();
        } catch (const boost::system::system_error& e) {
            return std::string("system error: ") + e.code().message();
        }
        return "";
    }

    boost::asio::io_context io;
    zx::KestradConfig config;
    fs::path dir = fs::temp_directory_path() / fs::unique_path("ks-bcc-%%%%%%%%");
    ks::service::bcc_t* bcc = nullptr;

private:
    local::socket ours_{io}, theirs_{io};
    null_delegate_t delegate_;
    std::unique_ptr<ks::quorad::tie_t> tie_;
    unsigned revision_ = 0;
    ks::fork::cemetery_t cemetery_{io};
    ks::service::service_list_t services_;
};

std::string server_text(const ks::service::bcc_t::smtp_server_t& server)
{
    if (const auto* host = boost::get<std::string>(&server))
        return "host " + *host;
    return "endpoint " + ks::util::to_string(boost::get<ks::util::stream_endpoint_t>(server));
}

TEST_F(BccServiceTest, ApplyTakesTheEntranceSettings)
{
    struct row_t {
        const char* name;
        std::function<void(zx::KestradConfig&)> change;  // applied to the previous row's configuration
        std::string want_error;
        std::string want_server;
    };
    // sun_path holds 107 bytes on Linux.
    const std::string long_path = "/" + std::string(107, 'x');
    const std::vector<row_t> rows{
        {"no server yet", [](zx::KestradConfig&) {}, "", "endpoint 0.0.0.0:0"},
        {"ipv4", [](zx::KestradConfig& c) { c.set_bcc_smtp_server("192.0.2.7"); }, "", "endpoint 192.0.2.7:25"},
        {"ipv6", [](zx::KestradConfig& c) { c.set_bcc_smtp_server("2001:db8::7"); }, "", "endpoint [2001:db8::7]:25"},
        {"unix path", [](zx::KestradConfig& c) { c.set_bcc_smtp_server("/run/mta.sock"); }, "",
         "endpoint /run/mta.sock"},
        {"host name", [](zx::KestradConfig& c) { c.set_bcc_smtp_server("mx.example.org"); }, "", "host mx.example.org"},
        {"address with a port is a name", [](zx::KestradConfig& c) { c.set_bcc_smtp_server("192.0.2.7:2525"); }, "",
         "host 192.0.2.7:2525"},
        {"empty keeps the previous", [](zx::KestradConfig& c) { c.set_bcc_smtp_server(""); }, "",
         "host 192.0.2.7:2525"},
        {"path too long", [&](zx::KestradConfig& c) { c.set_bcc_smtp_server(long_path); },
         "system error: File name too long", "host 192.0.2.7:2525"},
        {"listening without a recipient",
         [](zx::KestradConfig& c) {
             c.set_bcc_smtp_server("");
             c.set_bcc_report_recipient_address("");
         },
         "config error: Bcc: ReportRecipientAddress isn't specified", "host 192.0.2.7:2525"},
        {"no recipient needed when not listening", [](zx::KestradConfig& c) { c.clear_bcc_socket(); }, "",
         "host 192.0.2.7:2525"},
        {"no sandbox needed when not listening", [](zx::KestradConfig& c) { c.set_use_tavrix(false); }, "",
         "host 192.0.2.7:2525"},
        // Accepted copies would otherwise be retried for ever.
        {"listening with the sandbox off",
         [](zx::KestradConfig& c) {
             c.set_bcc_report_recipient_address("soc@example.org");
             auto* ip = c.mutable_bcc_socket()->add_socket()->mutable_ip();
             ip->set_address("127.0.0.1");
             ip->set_port(0);
         },
         "config error: Bcc: bcc_socket listens but use_tavrix is false (copies are analysed by the sandbox only); set "
         "use_tavrix: true or remove bcc_socket",
         "host 192.0.2.7:2525"},
        // Every report would be refused for good by the relay's own client.
        {"a recipient the relay cannot write",
         [](zx::KestradConfig& c) {
             c.set_use_tavrix(true);
             c.set_bcc_report_recipient_address("SOC <soc@example.org>");
         },
         "config error: Bcc: ReportRecipientAddress \"SOC <soc@example.org>\" cannot be sent: angle bracket in address",
         "host 192.0.2.7:2525"},
        {"a sender the relay cannot write",
         [](zx::KestradConfig& c) {
             c.set_bcc_report_recipient_address("soc@example.org");
             c.set_bcc_reporter_address("kestrad@filter.example.org (Kestrad)");
         },
         "config error: Bcc: ReporterAddress \"kestrad@filter.example.org (Kestrad)\" cannot be sent: space outside a "
         "quoted local part",
         "host 192.0.2.7:2525"},
        {"a local part the relay quotes", [](zx::KestradConfig& c) { c.set_bcc_reporter_address("kestrad bot@x"); }, "",
         "host 192.0.2.7:2525"},
    };
    for (const auto& row : rows) {
        row.change(config);
        const std::string got = apply_error();
        EXPECT_EQ(got, row.want_error) << row.name;
        EXPECT_EQ(server_text(bcc->smtp_server()), row.want_server) << row.name;
    }
}

TEST_F(BccServiceTest, OwnReportsAreRecognised)
{
    ASSERT_EQ(apply_error(), "");
    auto envelope = [](std::string sender, std::vector<std::string> rcpts) {
        auto e = std::make_shared<ks::smtp::envelope_t>();
        e->mail.sender = std::move(sender);
        for (auto& r : rcpts)
            e->recipients.push_back({std::move(r), {}});
        return e;
    };
    struct row_t {
        const char* name;
        std::string sender;
        std::vector<std::string> rcpts;
        bool want;
    } rows[] = {
        {"exact", "kestrad@filter.example.org", {"soc@example.org"}, true},
        {"other letter case", "KESTRAD@Filter.Example.ORG", {"bob@example.org", "SOC@example.org"}, true},
        {"another recipient only", "kestrad@filter.example.org", {"bob@example.org"}, false},
        {"another sender", "alice@example.org", {"soc@example.org"}, false},
        {"a longer sender", "kestrad@filter.example.org.evil", {"soc@example.org"}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(bcc->is_own_report(envelope(row.sender, row.rcpts)), row.want) << row.name;

    config.set_bcc_reporter_address("");
    ASSERT_EQ(apply_error(), "");
    EXPECT_TRUE(bcc->is_own_report(envelope("", {"soc@example.org"})))
        << "with no reporter address, the null sender to the recipient is a report";
}

// A message and what the report of it holds.
struct report_t {
    std::string from, to, subject, plain, html, zip, description, zip_name;
    int parts = 0;
    std::string headers;
};

report_t read_report(const ks::memory::const_buffer_t& buffer)
{
    report_t r;
    auto message = ks::gmime::parse_message(buffer.data(), buffer.size());
    auto* m = ks::gmime::as_message(message.get());
    auto header = [](GMimeObject* o, const char* name) {
        const char* v = g_mime_object_get_header(o, name);
        return std::string(v ? v : "");
    };
    r.from = header(message.get(), "From");
    r.to = header(message.get(), "To");
    r.subject = header(message.get(), "Subject");
    const auto end = buffer.view().find("\r\n\r\n");
    r.headers = std::string(buffer.view().substr(0, end));
    GMimeObject* mixed = g_mime_message_get_mime_part(m);
    r.parts = ks::gmime::part_count(mixed);
    GMimeObject* alternative = ks::gmime::get_part(mixed, 0);
    r.description = header(alternative, "Content-Description");
    r.plain = ks::gmime::get_part_contents(ks::gmime::get_part(alternative, 0));
    r.html = ks::gmime::get_part_contents(ks::gmime::get_part(alternative, 1));
    GMimeObject* zip = ks::gmime::get_part(mixed, 1);
    r.zip = ks::gmime::get_part_contents(zip);
    r.zip_name = std::string(ks::gmime::file_name(zip).value_or(""));
    return r;
}

// Where a strict next hop would refuse the mail: a bare LF or CR, or a line
// over RFC 5321's 998 octets; empty when there is none.
std::string line_fault(std::string_view mail)
{
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < mail.size(); ++i) {
        const bool cr_lf = mail[i] == '\r' && i + 1 < mail.size() && mail[i + 1] == '\n';
        if (cr_lf) {
            if (i - line_start > 998)
                return "a line of " + std::to_string(i - line_start) + " octets at " + std::to_string(line_start);
            line_start = i + 2;
            ++i;
        } else if (mail[i] == '\n' || mail[i] == '\r') {
            return std::string(mail[i] == '\n' ? "bare LF" : "bare CR") + " at " + std::to_string(i);
        }
    }
    return mail.size() - line_start > 998 ? "a last line too long" : "";
}

// unzip's view of the archive: the entry's bytes, or "unzip failed".
std::string unzip(const fs::path& dir, const std::string& zip, const std::string& password)
{
    const auto path = dir / "message.zip";
    std::ofstream(path.string(), std::ios::binary) << zip;
    const std::string command = "unzip -P '" + password + "' -p " + path.string() + " message.eml 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    return ::pclose(pipe) == 0 ? out : "unzip failed";
}

std::shared_ptr<ks::memory::const_buffer_t> copy_of(const std::string& text)
{
    auto buffer = std::make_shared<ks::memory::buffer_t>();
    buffer->append(text);
    return std::make_shared<ks::memory::const_buffer_t>(std::move(*buffer));
}

zx::tavrix::task_t task(std::string id, std::optional<std::string> verdict, std::optional<double> maliciousness = {})
{
    zx::tavrix::task_t t;
    t.id = std::move(id);
    t.status = "done";
    t.verdict = std::move(verdict);
    t.maliciousness = maliciousness;
    return t;
}

result_t result(std::vector<zx::tavrix::task_t> tasks, std::optional<std::string> format = "pe")
{
    result_t r;
    r.name = "bcc.eml";
    r.analysis.id = "analysis-1";
    r.analysis.sample_id = "sample-1";
    r.analysis.format_name = std::move(format);
    r.analysis.tasks = std::move(tasks);
    return r;
}

class BccReportTest : public BccServiceTest {
protected:
    using decision_t = ks::tavrix::bcc::driver_t::judge_t::decision_t;
    using decided_t = std::optional<ks::util::result_t<decision_t>>;

    // Starts the decision; got holds it once it is made.
    void start(const std::vector<result_t>& results, std::shared_ptr<ks::memory::const_buffer_t> message,
               decided_t& got)
    {
        auto envelope = std::make_shared<ks::smtp::envelope_t>();
        envelope->mail.sender = "<script>alice</script>@example.org";
        envelope->recipients = {{"bob@example.org", {}}, {"carol@example.org", {}}};
        bcc->decide(std::make_shared<const std::string>("S1D"), results, envelope, std::move(message),
                    [&got](ks::util::result_t<decision_t> r) { got.emplace(std::move(r)); });
    }
    // Runs the loop until the decision comes; its failure is thrown.
    decision_t wait(decided_t& got)
    {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!got && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(100));
        if (!got)
            throw std::runtime_error("no decision within 5 minutes");
        return std::move(*got).value();
    }
    decision_t decide(const std::vector<result_t>& results)
    {
        decided_t got;
        start(results, copy_of(copy), got);
        return wait(got);
    }
    const std::string copy = "Subject: hello\r\n\r\nKESTRAD-SANDBOX-MALWARE\r\n";
};

// One platform's task of a two-platform analysis.
zx::tavrix::task_t on(std::string platform, std::string id, std::optional<std::string> verdict,
                      std::string status = "done")
{
    auto t = task(std::move(id), std::move(verdict));
    t.platform_code = std::move(platform);
    t.status = std::move(status);
    return t;
}

// Every task of every result counts: a report is due when any is malware or
// suspicious; tasks without a verdict are named in one log line.
TEST_F(BccReportTest, AnyDangerousTaskGivesAReport)
{
    ASSERT_EQ(apply_error(), "");
    std::vector<std::string> lines;
    auto previous = zx::util::exchange_log_function(
        [&lines](zx::util::log_level_t, const std::string& line) { lines.push_back(line); });
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(0);
    struct row_t {
        const char* name;
        std::vector<result_t> results;
        bool want_report;
        std::string want_line;  // the analysis-gap line; empty: none
    } rows[] = {
        // What a task's verdict can be, each on one platform of two.
        {"first malware", {result({on("win10", "t1", "malware"), on("win7", "t2", "clean")})}, true, ""},
        {"second malware", {result({on("win10", "t1", "neutral"), on("win7", "t2", "malware")})}, true, ""},
        {"second malware, another name", {result({on("win10", "t1", "clean"), on("win7", "t2", "malware.generic")})},
         true, ""},
        {"malware in capitals", {result({on("win10", "t1", "clean"), on("win7", "t2", "MALWARE")})}, true, ""},
        {"second suspicious", {result({on("win10", "t1", "clean"), on("win7", "t2", "suspicious.behaviour")})}, true,
         ""},
        {"suspicious in other case", {result({on("win10", "t1", "Suspicious"), on("win7", "t2", "clean")})}, true, ""},
        {"both neutral", {result({on("win10", "t1", "neutral"), on("win7", "t2", "neutral")})}, false, ""},
        {"both clean", {result({on("win10", "t1", "clean"), on("win7", "t2", "clean")})}, false, ""},
        {"one failed", {result({on("win10", "t1", "clean"), on("win7", "t2", std::nullopt, "failed")})}, false,
         "Check S1D: Copy partly analysed: no verdict from task t2"},
        {"one failed, the other malware",
         {result({on("win10", "t1", std::nullopt, "failed"), on("win7", "t2", "malware")})}, true,
         "Check S1D: Copy partly analysed: no verdict from task t1"},
        {"a failed task's malware verdict still counts",
         {result({on("win10", "t1", "malware", "failed"), on("win7", "t2", "clean")})}, true,
         "Check S1D: Copy partly analysed: no verdict from task t1"},
        {"one without a verdict", {result({on("win10", "t1", "neutral"), on("win7", "t2", std::nullopt)})}, false,
         "Check S1D: Copy partly analysed: no verdict from task t2"},
        {"an empty verdict", {result({on("win10", "t1", ""), on("win7", "t2", "neutral")})}, false,
         "Check S1D: Copy partly analysed: no verdict from task t1"},
        {"none with a verdict",
         {result({on("win10", "t1", std::nullopt, "failed"), on("win7", "t2", std::nullopt)})}, false,
         "Check S1D: Copy not analysed: no verdict from tasks t1, t2"},
        // Results: every one is read.
        {"malware in a later result", {result({on("win10", "t1", "clean")}), result({on("win10", "t2", "malware")})},
         true, ""},
        {"first result without tasks", {result({}), result({on("win10", "t1", "malware")})}, true, ""},
        {"no results", {}, false, "Check S1D: Copy not analysed: the sandbox ran no task"},
        {"no tasks", {result({})}, false, "Check S1D: Copy not analysed: the sandbox ran no task"},
        {"a task id from the peer is escaped", {result({on("win10", "t\n1", std::nullopt)})}, false,
         "Check S1D: Copy not analysed: no verdict from task t\\x0A1"},
    };
    for (const auto& row : rows) {
        lines.clear();
        const auto decision = decide(row.results);
        if (row.want_report) {
            EXPECT_TRUE(ks::smtp::proc::is_accept(decision.verdict)) << row.name;
            EXPECT_EQ(decision.status, ca::MailEvent::BCC_DISCARD) << row.name;
        } else {
            EXPECT_TRUE(ks::smtp::proc::is_discard(decision.verdict)) << row.name;
            EXPECT_EQ(decision.status, ca::MailEvent::BCC_ACCEPT) << row.name;
        }
        std::string got_line;
        for (const auto& line : lines)
            if (line.find("analysed") != std::string::npos)
                got_line += line;
        EXPECT_EQ(got_line, row.want_line) << row.name;
    }
    zx::util::set_log_level(level);
    zx::util::exchange_log_function(previous);
}

TEST_F(BccReportTest, ReportMailCarriesTheCopyAndTheAnalysis)
{
    ASSERT_EQ(apply_error(), "");
    auto t1 = task("t1", "malware", 0.75);
    t1.platform_code = "win10";
    const auto decision = decide({result({t1, task("t2", "clean")}, std::nullopt), result({task("t3", "neutral")})});
    ASSERT_TRUE(ks::smtp::proc::is_accept(decision.verdict));
    const auto& accept = std::get<ks::smtp::proc::accept_t>(decision.verdict);
    EXPECT_EQ(accept.sender->sender, "kestrad@filter.example.org");
    ASSERT_EQ(accept.recipients->size(), 1u);
    EXPECT_EQ(accept.recipients->front().recipient, "soc@example.org");
    EXPECT_TRUE(accept.sender->esmtp.empty());
    ASSERT_TRUE(accept.message);
    EXPECT_GE(accept.message->file().get(), 0) << "the report lives in a file in spool_dir";

    EXPECT_EQ(line_fault(accept.message->view()), "") << "as the SMTP client sends it, byte for byte";
    const auto report = read_report(*accept.message);
    EXPECT_EQ(report.from, "kestrad@filter.example.org");
    EXPECT_EQ(report.to, "soc@example.org");
    EXPECT_EQ(report.subject, "Sandbox report: a dangerous message was found");
    EXPECT_EQ(report.headers.find("Date:"), std::string::npos) << report.headers;
    EXPECT_EQ(report.headers.find("Message-Id:"), std::string::npos) << report.headers;
    EXPECT_EQ(report.parts, 2);
    EXPECT_EQ(report.description, "Zarnex summary");
    EXPECT_EQ(report.zip_name, "message.zip");
    for (const char* text :
         {"Format: unknown", "Task t1: status done; verdict malware; maliciousness 0.750000; platform win10",
          "Task t2: status done; verdict clean; maliciousness ; platform", "Task t3",
          "Envelope recipient: carol@example.org", "not protected by a password"})
        EXPECT_NE(report.plain.find(text), std::string::npos) << text << " not in\n" << report.plain;
    EXPECT_NE(report.html.find("&lt;script&gt;alice&lt;/script&gt;@example.org"), std::string::npos) << report.html;
    EXPECT_EQ(report.html.find("<script>"), std::string::npos) << report.html;
    EXPECT_EQ(unzip(dir, report.zip, ""), copy) << "the copy, byte for byte";
}

TEST_F(BccReportTest, ArchivePasswordCanBeRecovered)
{
    // Plain: the configured text opens it, nothing else does.
    config.mutable_repack_password()->set_type(zx::Password::PLAIN);
    config.mutable_repack_password()->set_password("s3cret");
    ASSERT_EQ(apply_error(), "");
    auto plain =
        read_report(*std::get<ks::smtp::proc::accept_t>(decide({result({task("t", "malware")})}).verdict).message);
    EXPECT_NE(plain.plain.find("protected with the archive password"), std::string::npos) << plain.plain;
    EXPECT_EQ(unzip(dir, plain.zip, "s3cret"), copy);
    EXPECT_EQ(unzip(dir, plain.zip, "wrong"), "unzip failed");

    // Derived: every report has its own digits, shown to the recipient, and
    // the password is the one derived from them.
    config.mutable_repack_password()->set_type(zx::Password::HMAC);
    config.mutable_repack_password()->set_secret_key("hmac-key");
    ASSERT_EQ(apply_error(), "");
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto r =
            read_report(*std::get<ks::smtp::proc::accept_t>(decide({result({task("t", "malware")})}).verdict).message);
        std::smatch id;
        ASSERT_TRUE(std::regex_search(r.plain, id, std::regex("quote it when you ask for the password: ([0-9]{6})")))
            << r.plain;
        EXPECT_NE(r.html.find(id[1].str()), std::string::npos) << r.html;
        EXPECT_EQ(unzip(dir, r.zip, cf_hmac_password("hmac-key", id[1].str())), copy) << "id " << id[1];
        ids.insert(id[1].str());
    }
    EXPECT_GT(ids.size(), 1u) << "the digits are drawn for each report";
}

double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Zipping, encrypting and encoding a 100 MB copy takes seconds of CPU: the
// loop keeps serving meanwhile, and spends next to none of it.
TEST_F(BccReportTest, LargeReportIsBuiltOffTheLoop)
{
    config.mutable_repack_password()->set_type(zx::Password::HMAC);
    config.mutable_repack_password()->set_secret_key("hmac-key");
    ASSERT_EQ(apply_error(), "");
    // Text that deflate has to work at: pseudo-random letters in lines.
    std::string text = "Subject: big\r\n\r\n";
    text.reserve(101u << 20);
    std::string line(78, 'x');
    std::uint32_t state = 12345;
    while (text.size() < (100u << 20)) {
        for (std::size_t i = 0; i < 76; ++i) {
            state = state * 1103515245u + 12345u;
            line[i] = static_cast<char>('a' + (state >> 16) % 26);
        }
        line[76] = '\r';
        line[77] = '\n';
        text += line;
    }
    ks::memory::buffer_t big;
    big.move_to_temp_file(dir / "copy-%%%%.eml");
    big.append(text);
    text = std::string();
    auto message = std::make_shared<ks::memory::const_buffer_t>(std::move(big));

    std::size_t ticks = 0;  // timer rounds the loop served while the report was built
    decided_t got;
    boost::asio::steady_timer timer(io);
    std::function<void()> tick = [&] {
        timer.expires_after(std::chrono::milliseconds(10));
        timer.async_wait([&](const boost::system::error_code& error) {
            if (error || got)
                return;
            ++ticks;
            tick();
        });
    };
    const double loop_before = thread_cpu_seconds();
    const double process_before = process_cpu_seconds();
    start({result({task("t", "malware")})}, message, got);
    ASSERT_FALSE(got) << "the report was built before decide returned, on the loop";
    tick();
    const auto decision = wait(got);
    const double loop_cpu = thread_cpu_seconds() - loop_before;
    const double process_cpu = process_cpu_seconds() - process_before;
    RecordProperty("loop_cpu_ms", static_cast<int>(loop_cpu * 1000));
    RecordProperty("process_cpu_ms", static_cast<int>(process_cpu * 1000));
    RecordProperty("timer_rounds", static_cast<int>(ticks));
    EXPECT_GT(ticks, 0u);
    EXPECT_LT(loop_cpu, 0.5) << "of " << process_cpu << " s CPU in all";
    EXPECT_LT(loop_cpu * 5, process_cpu) << "the loop did most of the work";

    ASSERT_TRUE(ks::smtp::proc::is_accept(decision.verdict));
    EXPECT_EQ(line_fault(std::get<ks::smtp::proc::accept_t>(decision.verdict).message->view()), "");
    const auto report = read_report(*std::get<ks::smtp::proc::accept_t>(decision.verdict).message);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(report.plain, id, std::regex("quote it when you ask for the password: ([0-9]{6})")));
    const std::string opened = unzip(dir, report.zip, cf_hmac_password("hmac-key", id[1].str()));
    EXPECT_EQ(opened.size(), message->size());
    EXPECT_TRUE(opened == message->view()) << "the copy, byte for byte";
}

TEST_F(BccReportTest, TemplateFaultsAreCheckErrors)
{
    // A copy of the shipped templates without the subject.
    const auto templates = dir / "templates";
    fs::create_directories(templates / "bcc" / "en");
    for (const char* file : {"plain.tpl", "html.tpl"})
        fs::copy_file(fs::path(KS_SOURCE_DIR) / "templates" / "bcc" / "en" / file, templates / "bcc" / "en" / file);
    config.set_templates_dir(templates.string());
    ASSERT_EQ(apply_error(), "");
    try {
        decide({result({task("t", "malware")})});
        ADD_FAILURE() << "no error without subject.tpl";
    } catch (const cf_exception_t& e) {
        EXPECT_EQ(std::string(e.what()), "cannot load template file en/subject.tpl");
        EXPECT_EQ(e.code, cf_make_error_code(zx::EC_BAD_CONFIG));
    }

    config.set_templates_dir((fs::path(KS_SOURCE_DIR) / "templates").string());
    config.set_spool_dir((dir / "missing").string());
    ASSERT_EQ(apply_error(), "");
    EXPECT_THROW(decide({result({task("t", "malware")})}), boost::system::system_error)
        << "a spool directory that is not there";
}

// The text/plain parts of a notice, decoded and joined.
std::string plain_text(GMimeObject* object)
{
    if (GMIME_IS_MULTIPART(object)) {
        std::string out;
        for (int i = 0; i < ks::gmime::part_count(object); ++i)
            out += plain_text(ks::gmime::get_part(object, i));
        return out;
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return g_mime_content_type_is_type(type, "text", "plain") ? ks::gmime::get_part_contents(object) : "";
}

// A BCC report renders from the BCC templates for itself only: the native
// road's notice after it still comes from the root in force (and shows its
// quarantine ID, without which an HMAC-protected archive cannot be opened),
// and a script's notice from its own.
TEST_F(BccReportTest, ReportKeepsItsTemplateRootToItself)
{
    ASSERT_EQ(apply_error(), "");
    const auto templates = fs::path(KS_SOURCE_DIR) / "templates";
    // Where the configuration puts the native road's root.
    ks::legacy::templates::set_root_directory(templates / "server");
    const auto decision = decide({result({task("t", "malware")})});
    ASSERT_TRUE(std::holds_alternative<ks::smtp::proc::accept_t>(decision.verdict));
    EXPECT_NE(read_report(*std::get<ks::smtp::proc::accept_t>(decision.verdict).message).plain.find("verdict malware"),
              std::string::npos);
    EXPECT_EQ(ks::legacy::templates::root_directory(), templates / "server");

    // A native repack.
    auto native = ks::legacy::mime::make_message(std::string("Subject: x\r\n\r\nhello\r\n"));
    ks::legacy::rules::match_set_t headers, parts;
    auto store = ks::legacy::repacker::zip_store_t::create("quarantine.zip", std::string("pw"), "004711");
    ks::legacy::repacker::filter_t().pass(*native, store, {{"en", "Ask your postmaster.", boost::none}}, headers,
                                          parts);
    std::string repacked;
    native->to_string(repacked);
    auto parsed = ks::gmime::parse_message(repacked.data(), repacked.size());
    const std::string native_notice = plain_text(g_mime_message_get_mime_part(ks::gmime::as_message(parsed.get())));
    EXPECT_NE(native_notice.find("This message was changed by the mail filter"), std::string::npos) << native_notice;
    EXPECT_NE(native_notice.find("Quote this quarantine ID when you ask for it: 004711"), std::string::npos)
        << native_notice;
    EXPECT_EQ(native_notice.find("Sandbox"), std::string::npos) << native_notice;

    // A script repack, from its own templates.
    config.mutable_report_languages()->add_item("en");
    const ks::lua::kestrad::template_strings_t strings;
    ks::lua::kestrad::modifier::repacker_t script(config, strings, "milter", ks::lua::kestrad::modifier::reason_threat,
                                                  std::nullopt, "", std::string("pw"));
    const std::string body = "Subject: y\r\n\r\nbody\r\n";
    const auto result = script.repack_whole(body.data(), body.size());
    const std::string script_notice = plain_text(result.summary.get());
    EXPECT_NE(script_notice.find("This message was changed by the mail filter"), std::string::npos) << script_notice;
    EXPECT_EQ(script_notice.find("Sandbox"), std::string::npos) << script_notice;
    EXPECT_EQ(ks::legacy::templates::root_directory(), templates / "server");
}

}  // namespace
