// Scans, spam checks, URL checks, cures, sandbox analyses and DNS block lists
// as scripts see them, over fake services answering from the event loop.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <map>
#include <set>

#include "clients/antispam/score.hpp"
#include "foundation/memory/buffer.hpp"
#include "lua/reports.hpp"
#include "lua/services.hpp"
#include "lua/summary.hpp"
#include "lua/zx/dnsxl.hpp"
#include "lua/zx/registry_ref.hpp"
#include "sandbox/tavrix/api_error.hpp"
#include "smtp/pipeline/driver.hpp"
#include "scan_report.pb.h"
#include "spam_report.pb.h"
#include "lua/modifier.hpp"
#include "tests/lua/modifier_env.hpp"

namespace {

using ks::lua::kestrad::async_operation_t;
using ks::lua::kestrad::content_reader_t;
using ks::lua::kestrad::healer_t;
using ks::lua::kestrad::operation_ptr_t;
using ks::lua::test::eval;

// Drains the reader in pieces of up to 512 characters. A read of 0 ends the loop, so an empty body
// gives an empty string. The reader is used up afterwards, which is why the fakes call this once
// per request and keep the string.
std::string read_all(ks::util::basic_reader_t<char>& reader)
{
    std::string out;
    char piece[512];
    while (const std::size_t n = reader.read(piece, sizeof piece))
        out.append(piece, n);
    return out;
}

// The doubled backslash is C++ escaping for a single character, so the text is 68 bytes long. The
// fake scanner and healer look just for the "EICAR-STANDARD" part of it.
constexpr char eicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Completes operations later on the event loop, as the daemon's clients do.
template <class T>
operation_ptr_t<T> later(boost::asio::io_context& io, std::function<void(async_operation_t<T>&)> finish)
{
    // The posted handler keeps a raw pointer and the caller gets the ownership, so the returned
    // operation must stay alive until the event loop has run the handler. T can't be deduced from
    // a lambda, hence callers spell it out, as in later<zx::ScanReport>.
    auto op = std::make_unique<async_operation_t<T>>();
    boost::asio::post(io, [raw = op.get(), finish = std::move(finish), alive = std::weak_ptr<int>()] {
        (void)alive;
        // The result or error has to be in place before complete() announces that the operation is
        // over; the other way round, a waiter could look at an operation with neither.
        finish(*raw);
        raw->complete();
    });
    return op;
}

// One object plays all six services, so a test can set failures and read counters in one place.
// Counters go up when a request is made, while the outcome is worked out later in a handler on the
// loop; a test may therefore change the fixture's data at any time before the loop runs.
struct services_t final : ks::lua::kestrad::url_checker_t,
                          ks::lua::kestrad::spam_scanner_t,
                          ks::lua::kestrad::virus_scanner_t,
                          ks::lua::kestrad::healer_t,
                          ks::lua::kestrad::tavrix_analyzer_t,
                          zx::lua::dnsxl::resolver_t {
    explicit services_t(boost::asio::io_context& io) : io(io) {}

    boost::asio::io_context& io;
    int scans = 0, cures = 0, spam_checks = 0, url_checks = 0, analyses = 0;
    // Looked at by the handlers of scan, spam and check at the moment they run. Cures, analyses
    // and DNS lookups don't depend on it: analyses fail through analysis_error, and lookups
    // through a name containing "timeout".
    std::string failure;  // when set, every operation fails with it
    // Tells which of the two spam entry points was used last and on what: "file 40-900" for a
    // range of a file-backed buffer, "bytes 860" for a message in memory.
    std::string spam_range;
    // One entry per analysis request: file name, part path and content size, separated by spaces.
    std::vector<std::string> analysed;
    std::vector<std::string> queries;
    // Keyed by host, so every URL of casino.example gets the same categories whatever its path.
    std::map<std::string, std::vector<zx::UrlCategory>> categories;
    // An exception_ptr keeps the concrete type of the exception, which lets tests tell a refusal
    // by the service (api_error_t) from an ordinary failure (runtime_error).
    std::exception_ptr analysis_error;

    operation_ptr_t<zx::ScanReport> scan(content_reader_t reader) override
    {
        ++scans;
        // The content is read before returning because the reader is a by-value parameter and
        // doesn't outlive this call, whereas the handler runs later. The handler captures its own
        // copy of the text.
        const std::string content = read_all(*reader);
        return later<zx::ScanReport>(io, [this, content](auto& op) {
            if (!failure.empty()) {
                op.error = std::make_exception_ptr(std::runtime_error(failure));
                return;
            }
            auto report = std::make_shared<zx::ScanReport>();
            // Scripts must not see this name: the tests expect the part's own name, such as
            // eicar.com or Part_1, in the report's object field.
            report->set_object("scanner's name");
            // Builds two levels, inner.txt holding deeper.txt, so that walking nested items is
            // exercised and not just the top list. The added items belong to the report.
            if (content.find("PK-ARCHIVE") != std::string::npos) {
                auto* item = report->add_item();
                item->set_object("inner.txt");
                item->add_item()->set_object("deeper.txt");
            }
            if (content.find("EICAR-STANDARD") != std::string::npos) {
                auto* virus = report->add_virus();
                virus->set_type(zx::SE_KNOWN_VIRUS);
                virus->set_name("EICAR-Test-File");
            }
            op.result = report;
        });
    }
    operation_ptr_t<healer_t::result_t> cure(content_reader_t reader) override
    {
        ++cures;
        const std::string content = read_all(*reader);
        return later<healer_t::result_t>(io, [content](auto& op) {
            // The marker is tested first, so the word "curable" matters only in infected content.
            // Clean text is innocent, "curable" plus the marker yields the replacement text, and
            // the marker alone is incurable.
            if (content.find("EICAR-STANDARD") == std::string::npos)
                op.result = std::make_shared<healer_t::result_t>(healer_t::innocent_t{});
            else if (content.find("curable") != std::string::npos)
                op.result = std::make_shared<healer_t::result_t>(std::string("cleaned\n"));
            else
                op.result = std::make_shared<healer_t::result_t>(healer_t::incurable_t{});
        });
    }
    operation_ptr_t<zx::SpamReport> scan_file(const ase::ProtocolInfo&,
                                              std::shared_ptr<const ks::memory::const_buffer_t> buffer,
                                              std::size_t start, std::size_t end) override
    {
        spam_range = "file " + std::to_string(start) + "-" + std::to_string(end);
        // The range is half-open: start is the first byte checked and end is one past the last, so
        // end - start bytes are copied out of the buffer.
        return spam(std::string(buffer->view().substr(start, end - start)));
    }
    operation_ptr_t<zx::SpamReport> scan_bytes(const ase::ProtocolInfo&, const char* data, std::size_t size) override
    {
        spam_range = "bytes " + std::to_string(size);
        return spam(std::string(data, size));
    }
    operation_ptr_t<zx::SpamReport> spam(std::string content)
    {
        // Both entry points end here, so this counter covers file-backed and in-memory messages
        // alike.
        ++spam_checks;
        return later<zx::SpamReport>(io, [this, content](auto& op) {
            if (!failure.empty()) {
                op.error = std::make_exception_ptr(std::runtime_error("Antispam: " + failure));
                return;
            }
            auto report = std::make_shared<zx::SpamReport>();
            // The whole message is searched, headers included, which is why a Subject with GTUBE
            // is enough to turn a score of 5 into 1000.
            const bool gtube = content.find("GTUBE") != std::string::npos;
            report->mutable_score()->set_score(gtube ? 1000 : 5);
            report->mutable_score()->set_state(gtube ? zx::SP_SPAM : zx::SP_LEGIT);
            report->set_details("fixture");
            report->set_version("1");
            op.result = report;
        });
    }
    void check(const ks::url::url_t& url, url_checker_t::callback_t callback) override
    {
        ++url_checks;
        // The host is copied into the handler because url is just a reference and may be gone by
        // the time the loop gets to it.
        boost::asio::post(io, [this, host = url.host, callback = std::move(callback)] {
            if (!failure.empty())
                return callback(std::make_exception_ptr(std::runtime_error(failure)), {});
            ks::lirvex::report_t report;
            // A host without an entry gets an empty list from operator[], which reads as a
            // successful check that found no categories.
            report.categories = categories[host];
            callback(nullptr, report);
        });
    }
    operation_ptr_t<results_t> analyze(std::string file_name, content_reader_t content,
                                       std::weak_ptr<ks::smtp::proc::cache_factory_t>, std::string path) override
    {
        ++analyses;
        // Recorded at the time of the request, before success or failure is decided, so refused
        // analyses are listed too. A typical entry is "eicar.com /2/ 68".
        analysed.push_back(file_name + " " + path + " " + std::to_string(read_all(*content).size()));
        return later<results_t>(io, [this, file_name](auto& op) {
            if (analysis_error) {
                op.error = analysis_error;
                return;
            }
            ks::tavrix::result_t result;
            result.name = file_name;
            result.analysis.id = "a1";
            result.analysis.sample_id = "s1";
            // One analysis with two tasks that disagree: malware at 90 and clean at 10. This lets
            // tests see that the maximum (90) is taken over the tasks and that the summary counts
            // the verdicts separately.
            for (const char* verdict : {"malware", "clean"}) {
                zx::tavrix::task_t task;
                task.id = std::string("t-") + verdict;
                task.status = "finished";
                task.platform_code = "win10";
                task.verdict = verdict;
                task.maliciousness = verdict[0] == 'm' ? 90 : 10;
                result.analysis.tasks.push_back(task);
            }
            op.result = std::make_shared<results_t>(results_t{result});
        });
    }
    void resolve(const std::string& name, zx::lua::dnsxl::resolver_t::callback_t callback) override
    {
        queries.push_back(name);
        boost::asio::post(io, [name, callback = std::move(callback)] {
            if (name.rfind("2.0.0.127.", 0) == 0)
                return callback(nullptr, {boost::asio::ip::make_address_v4("127.0.0.2")});
            if (name.find("timeout") != std::string::npos)
                return callback(std::make_exception_ptr(std::runtime_error("Timed out")), {});
            // An answer with no addresses and no error means "not listed"; scripts get nil for it,
            // not an empty table.
            callback(nullptr, {});
        });
    }
};

// A factory that only has to be alive: the fake analyzer ignores it.
class factory_t final : public ks::smtp::proc::cache_factory_t {
public:
    void make_cache(std::string, std::function<void(std::unique_ptr<ks::tavrix::cache_t>)>) override {}
};

// Part 1 is HTML with two URLs, one in a link and one in bare text; part 2 is an attachment whose
// body is filled in by with_eicar. The Subject makes the message spam, so this one text serves the
// scan, spam, URL, sandbox and summary tests.
const char* const two_parts =
    "From: a@example.org\r\nTo: b@example.com\r\nSubject: GTUBE test\r\nMessage-ID: <s.1@example.org>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
    "--B\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<a href=\"http://casino.example/play\">x</a> and http://clean.example/ok\r\n"
    "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n"
    "%EICAR%\r\n"
    "--B--\r\n";

std::string with_eicar(std::string text)
{
    // Each search starts again from the beginning. That still ends, because the inserted text
    // doesn't contain the 7-character placeholder itself. Sizes in the tests must be taken after
    // this replacement, as the message grows by 61 bytes for each placeholder.
    for (auto at = text.find("%EICAR%"); at != std::string::npos; at = text.find("%EICAR%"))
        text.replace(at, 7, eicar);
    return text;
}

class ScansTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The same object fills all five service slots; the DNS resolver is registered separately.
        // Raw pointers and a reference are handed over, so fake has to be alive whenever a script
        // uses a service.
        ks::lua::kestrad::set_services(env.L, {&fake, &fake, &fake, &fake, &fake});
        zx::lua::dnsxl::set_resolver(env.L, fake);
        fake.categories["casino.example"] = {zx::LX_ADULT_CONTENT, zx::LX_GAMBLING};
    }

    // The message from text, in memory, as the global m.
    std::shared_ptr<ks::lua::kestrad::mime_message_t> load(const std::string& text,
                                                           std::weak_ptr<ks::smtp::proc::cache_factory_t> factory = {})
    {
        ks::memory::buffer_t growing;
        growing.append(with_eicar(text));
        // The factory is passed on as a weak pointer, so a test that wants sandbox analyses must
        // hold the shared_ptr itself while its script runs. With the default, empty one,
        // tavrix_analysis is nil.
        auto message = ks::lua::kestrad::make_mime_message(std::move(growing), ase::ProtocolInfo(), factory);
        ks::lua::kestrad::push_mime_message(env.L, message);
        lua_setglobal(env.L, "m");
        return message;
    }

    // Runs code as a hook to its end; gives its results joined with "|", or its error.
    std::string hook(const std::string& code)
    {
        // The prefix puts the library into z on the same line as the code, so snippets can use
        // z.async without requiring it themselves.
        auto co = env.run_hook("local z = require 'zarnex' " + code);
        if (co->errors)
            return "error: " + co->error;
        std::string out;
        // The separator depends on out having text already, so leading empty results add no "|".
        // Tests that expect a nil pass it through tostring and compare with "nil".
        for (const auto& r : co->results)
            out += (out.empty() ? "" : "|") + r;
        return out;
    }

    ks::lua::test::modifier_env_t env;
    // Declared after env because it is built from env.io; members are initialised in order of
    // declaration, so swapping the two would hand over a reference into an object not yet
    // constructed.
    services_t fake{env.io};
};

TEST_F(ScansTest, ScanReportOncePerBodySharedByCoroutines)
{
    load(two_parts);
    // The first coroutine starts the scan and suspends; the second finds it under way and waits
    // for the same one. rawequal shows that both get the very same table and not two equal copies.
    EXPECT_EQ(
        hook("local b = m.part[2].body "
             "local f = z.async(function() return b.scan_report end) "
             "local g = z.async(function() return b.scan_report end) "
             "local r1, r2 = f.wait(), g.wait() "
             "return rawequal(r1, r2), r1.object, r1.virus[1].name, r1.virus[1].type, #r1.item, tostring(r1.error)"),
        "true|eicar.com|EICAR-Test-File|known_virus|0|nil");
    EXPECT_EQ(fake.scans, 1);
    int started = 0, done = 0;
    // The comparisons add 0 or 1. The opening line is expected twice, once per coroutine that had
    // to wait, but the closing line once, since there was a single scan.
    for (const auto& line : env.log.lines) {
        started += line == "1|Scan eicar.com";
        done += line == "1|Scan eicar.com: infected with EICAR-Test-File (Known virus)";
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(done, 1) << ::testing::PrintToString(env.log.lines);
    // Walking the threats and then the scan reports scans nothing again.
    EXPECT_EQ(hook("local n = 0 for _ in m.threats() do n = n + 1 end "
                   "local k = 0 for _ in m.scan_reports() do k = k + 1 end return n, k"),
              "1|2");
    EXPECT_EQ(fake.scans, 2) << "one more scan: the first part, never the second again";
}

TEST_F(ScansTest, FilesListNamesAndTheNamesInsideArchives)
{
    env.load("mixed_attachment.eml");
    // Five leaf parts are scanned but three names come out: a part without a name is scanned all
    // the same and isn't listed as a file.
    EXPECT_EQ(hook("local s = '' for f, path in m.files() do s = s .. f .. path end return s"),
              "report.pdf/2/logo.png/3/data.bin/4/");
    EXPECT_EQ(fake.scans, 5) << "every leaf part is scanned once";
    load("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: application/zip\r\nContent-Disposition: attachment; filename=\"a.zip\"\r\n\r\n"
         "PK-ARCHIVE\r\n--B--\r\n");
    // Names found inside an archive carry the path of the attachment, here /1/ for both levels.
    // The filter applies to each name by itself: excluding a.zip drops the archive's own entry but
    // keeps its contents.
    EXPECT_EQ(hook("local s = '' for f, path in m.files({ name_not = 'a.zip' }) do s = s .. f .. path end "
                   "local r = m.part[1].body.scan_report "
                   "return s, r.item[1].object, r.item[1].item[1].object, #r.item[1].item[1].item"),
              "inner.txt/1/deeper.txt/1/|inner.txt|deeper.txt|0");
}

TEST_F(ScansTest, ReportObjectNames)
{
    load("Content-Type: text/plain\r\n\r\nclean\r\n");
    // A part without a file name gets an object name made from its path: "/" becomes Root_part,
    // "/1/" Part_1 and "/2/3/" Part_2_3. The log line shows the plain path instead.
    EXPECT_EQ(hook("return m.body.scan_report.object"), "Root_part");
    EXPECT_TRUE(env.log.has("1|Scan /: clean"));
    load("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\na\r\n--B\r\n"
         "Content-Type: multipart/mixed; boundary=C\r\n\r\n--C\r\n\r\nx\r\n--C\r\n\r\ny\r\n--C\r\n\r\nz\r\n--C--\r\n"
         "--B--\r\n");
    EXPECT_EQ(hook("return m.part_at('/2/3/').body.scan_report.object, m.part[1].body.scan_report.object"),
              "Part_2_3|Part_1");
}

TEST_F(ScansTest, FailedScanRaisesAgainWithoutANewRequest)
{
    load(two_parts);
    fake.failure = "Ostrav: link dropped";
    // The failure is remembered with the body, so the second read raises the same text while the
    // scan counter stays at 1. The rawget shows that no value was stored in the table for the
    // field, so later reads still go through the lookup that raises.
    EXPECT_EQ(hook("local b = m.part[2].body "
                   "local ok1, e1 = pcall(function() return b.scan_report end) "
                   "local ok2, e2 = pcall(function() return b.scan_report end) "
                   "return ok1, tostring(e1), ok2, tostring(e2), rawget(b, 'scan_report') == nil"),
              "false|Ostrav: link dropped|false|Ostrav: link dropped|true");
    EXPECT_EQ(fake.scans, 1);
    EXPECT_TRUE(env.log.has("4|Scan eicar.com: Ostrav: link dropped"));
}

TEST_F(ScansTest, MissingServicesAndNoCoroutine)
{
    load(two_parts);
    ks::lua::kestrad::set_services(env.L, {});
    EXPECT_EQ(hook("local ok, e = pcall(function() return m.part[2].body.scan_report end) return tostring(e)"),
              "No virus scanner found");
    EXPECT_EQ(hook("local ok, e = pcall(function() return m.spam end) return tostring(e)"), "No spam scanner found");
    EXPECT_EQ(hook("local ok, e = pcall(function() return m.part[1].body.url[1].categories end) return tostring(e)"),
              "No url checker found");
    // eval runs the code outside a hook, where there is no coroutine to suspend. No services are
    // set at this point either, so the result also shows that the coroutine error is the one
    // reported.
    EXPECT_EQ(eval(env.L, "return select(2, pcall(function() return m.part[2].body.scan_report end))"),
              "test:1: No coroutine is running");
}

TEST_F(ScansTest, SpamCheckOnceAndReportFields)
{
    load(two_parts);
    EXPECT_EQ(
        hook("local f = z.async(function() return m.spam end) "
             "local s = m.spam local t = f.wait() "
             "return rawequal(s, t), s.score, s.type, s.reason, s.version, string.format('%.3f', s.normalized_score)"),
        "true|1000|spam|fixture|1|0.979");
    EXPECT_EQ(fake.spam_checks, 1);
    // An in-memory message goes through the bytes entry point and is sent whole, with headers,
    // after the placeholder was replaced.
    EXPECT_EQ(fake.spam_range, "bytes " + std::to_string(with_eicar(two_parts).size()));
    EXPECT_TRUE(env.log.has("1|Spam check: gained score of 1000"));
    fake.failure = "engine not ready";
    // A new message is needed here: the first one already holds its report and would answer
    // without asking the failing service.
    load(two_parts);
    EXPECT_EQ(hook("local ok, e = pcall(function() return m.spam end) return tostring(e)"),
              "Antispam: engine not ready");
    EXPECT_TRUE(env.log.has("4|Spam check: Antispam: engine not ready"));
}

TEST_F(ScansTest, SpamOfAFileBackedMessageSkipsTheMboxLine)
{
    auto message =
        ks::lua::kestrad::make_mime_message(ks::lua::test::load_fixture("lf_mbox_line.eml"), ase::ProtocolInfo(), {});
    ks::lua::kestrad::push_mime_message(env.L, message);
    lua_setglobal(env.L, "m");
    EXPECT_EQ(hook("return m.spam.score"), "5");
    EXPECT_EQ(fake.spam_range, "file " + std::to_string(message->skip()) + "-" +
                                   std::to_string(message->skip() + message->raw_view().size()));
    // Guards the check above: if the fixture had no line to skip, the range would start at 0 and
    // the test would pass without showing anything about skipping.
    EXPECT_GT(message->skip(), 0u);
}

TEST_F(ScansTest, NormalizedScores)
{
    // Exact single-precision values: the rule engine compares the same ones
    // with its thresholds.
    const std::vector<std::pair<std::int64_t, float>> rows = {
        {-5, 0.0f},           {0, 0.0f},
        {1, 0x1.40e9a8p-6f},  {50, 0x1.442aecp-1f},
        {100, 0x1.99999ap-1f}, {200, 0x1.cb8144p-1f},
        {1000000, 0x1.fffd48p-1f}};
    for (const auto& [score, want] : rows)
        EXPECT_EQ(ks::antispam::normalize_score(score), want) << score;
}

TEST_F(ScansTest, UrlObjectsAndTheirCheck)
{
    load(two_parts);
    // Two reads of the same URL's categories share one check, and reading the second URL's makes
    // the count 2. in_categories takes a single name or a table of names. The raw table exposes no
    // categories field, so reading it there gives nil.
    EXPECT_EQ(
        hook("local u = m.part[1].body.url "
             "local f = z.async(function() return u[1].categories end) "
             "local c = u[1].categories local d = f.wait() "
             "return #u, tostring(u[1]), u[1].host, u[1].path, tostring(u[1].port), rawequal(c, d), "
             "table.concat(c, ','), u[1].in_categories('gambling'), u[1].in_categories({'chats'}), "
             "tostring(u[1].legal_url), #u[2].categories, rawequal(u[1].raw, u[1].raw), tostring(u[1].raw.categories)"),
        "2|http://casino.example/play|casino.example|/play|nil|true|adult_content,gambling|true|false|nil|0|true|nil");
    EXPECT_EQ(fake.url_checks, 2);
    // Long URLs are cut in the log: the 26 characters of the casino URL become 20 plus "...",
    // while the other URL has exactly 23 and is shown in full.
    EXPECT_TRUE(env.log.has("1|URL check http://casino.exampl...: adult_content, gambling"));
    EXPECT_TRUE(env.log.has("1|URL check http://clean.example/ok: no categories"));
    // A number is neither a name nor a table of names; the answer is false and not an error.
    EXPECT_EQ(hook("return m.part[1].body.url[1].in_categories(42)"), "false");
    // Asking for none of them starts no check.
    load(two_parts);
    fake.url_checks = 0;
    EXPECT_EQ(hook("return m.part[1].body.url[1].in_categories({})"), "false");
    EXPECT_EQ(fake.url_checks, 0);
    // The same URL written again in one text is one entry, checked once.
    load("Content-Type: text/plain\r\n\r\nhttp://casino.example/a http://casino.example/a http://casino.example/b\r\n");
    fake.url_checks = 0;
    EXPECT_EQ(hook("local u = m.body.url return #u, #u[1].categories, #u[2].categories, tostring(u[2])"),
              "2|2|2|http://casino.example/b");
    // Checks are made per URL and not per host: the text has three URLs on one host, two of them
    // identical, which gives two entries and two checks.
    EXPECT_EQ(fake.url_checks, 2);
    // Subject fields list the URLs of their decoded value; other fields have none.
    load("From: a@example.org\r\nSubject: =?UTF-8?B?c2VlIGh0dHA6Ly9jYXNpbm8uZXhhbXBsZS9z?=\r\n\r\nx\r\n");
    EXPECT_EQ(hook("local f = m.header.field "
                   "return tostring(f[1].url), #f[2].url, tostring(f[2].url[1]), rawequal(f[2].url, f[2].url), "
                   "f[2].url[1].categories[1]"),
              "nil|1|http://casino.example/s|true|adult_content");
}

TEST_F(ScansTest, FailedUrlCheckLogsOnLaterReads)
{
    load(two_parts);
    fake.failure = "Lirvex: absent";
    // categories and legal_url rest on the same check, so the second field raises the remembered
    // error without another request. The "URL: " in front is added on the way to the script; the
    // service's own message lacks it.
    EXPECT_EQ(hook("local u = m.part[1].body.url[1] "
                   "local ok1, e1 = pcall(function() return u.categories end) "
                   "local ok2, e2 = pcall(function() return u.legal_url end) return tostring(e1), tostring(e2)"),
              "URL: Lirvex: absent|URL: Lirvex: absent");
    EXPECT_EQ(fake.url_checks, 1);
    int errors = 0;
    // Compares the beginning of the line alone, so any text after the error message doesn't
    // matter.
    for (const auto& line : env.log.lines)
        errors += line.rfind("4|URL check http://casino.exampl...: URL: Lirvex: absent", 0) == 0;
    EXPECT_EQ(errors, 1) << "the read that started the check logs nothing; the later one does";
}

TEST_F(ScansTest, CureAndCureOrRepackThroughTheModifier)
{
    const char* const three =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
        "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"c.bin\"\r\n\r\n"
        "curable %EICAR%\r\n"
        "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"x.bin\"\r\n\r\n"
        "%EICAR%\r\n--B--\r\n";
    struct row_t {
        const char* name;
        const char* code;
        const char* want;
        int cures;
    };
    // Paths select a part and the result is true when it is clean or was cured, false when it is
    // incurable and nil when there is no such part. Without a path all three leaves are tried and
    // the one incurable part makes the whole answer false. Asking twice for /2/ costs one request
    // because the outcome is remembered.
    const std::vector<row_t> rows = {
        {"innocent part", "return ctx.modifier.cure('/1/')", "true", 1},
        {"cured part, asked twice", "return ctx.modifier.cure('/2/'), ctx.modifier.cure('/2/')", "true|true", 1},
        {"incurable part", "return ctx.modifier.cure('/3/')", "false", 1},
        {"nothing at the path", "return tostring(ctx.modifier.cure('/9/'))", "nil", 0},
        {"every leaf", "return ctx.modifier.cure()", "false", 3},
        {"cure or repack", "return ctx.modifier.cure_or_repack()", "false", 3},
        {"a cure is applied",
         "local ok = ctx.modifier.cure('/2/') return ok, ctx.modifier.modifications()['~applied_action']", "true|4", 1},
    };
    for (const auto& r : rows) {
        // Every row gets a new message, since a remembered cure from the row before would
        // otherwise lower the count.
        auto message = load(three);
        lua_newtable(env.L);
        lua_getglobal(env.L, "m");
        lua_setfield(env.L, -2, "message");
        // At this point the ctx table is on top of the stack with its message set, so -1 names it.
        // The modifier is then pushed above the table, which is why the next call addresses the
        // table as -2; lua_setglobal finally pops it and leaves the stack balanced.
        ks::lua::kestrad::modifier::push_modifier(env.L, -1, "milter", message);
        lua_setfield(env.L, -2, "modifier");
        lua_setglobal(env.L, "ctx");
        fake.cures = 0;
        EXPECT_EQ(hook(r.code), r.want) << r.name;
        EXPECT_EQ(fake.cures, r.cures) << r.name;
    }
}

TEST_F(ScansTest, SandboxAnalysisOfAPartAndOfTheMessage)
{
    auto factory = std::make_shared<factory_t>();
    load(two_parts, factory);
    // Reading the part's field twice gives one analysis and one table; the message's own field is
    // a separate analysis, hence two in total. max_maliciousness is the larger of 90 and 10, and a
    // Lua float, so it prints as 90.0.
    EXPECT_EQ(hook("local a = m.part[2].body.tavrix_analysis "
                   "local b = m.part[2].body.tavrix_analysis "
                   "local t = a[1].tasks "
                   "return rawequal(a, b), #a, a[1].filename, a[1].id, a[1].max_maliciousness, #t, t[1].verdict, "
                   "t[2].platform_code, tostring(a[1].format_name), #m.tavrix_analysis"),
              "true|1|eicar.com|a1|90.0|2|malware|win10|nil|1");
    EXPECT_EQ(fake.analyses, 2);
    // An ASSERT, because the next lines index the vector and must not run if it is shorter.
    ASSERT_EQ(fake.analysed.size(), 2u);
    // The part is analysed in decoded form without the line break before the boundary, which
    // belongs to the boundary in MIME; so the size is that of the marker text alone. The message
    // is sent whole under the name root_part.eml.
    EXPECT_EQ(fake.analysed[0], "eicar.com /2/ " + std::to_string(std::string(eicar).size()));
    EXPECT_EQ(fake.analysed[1], "root_part.eml / " + std::to_string(with_eicar(two_parts).size()));
    EXPECT_TRUE(env.log.has("1|Tavrix analyzer: eicar.com was analyzed"));
    EXPECT_TRUE(env.log.has("1|Tavrix analyzer: root_part.eml was analyzed"));

    // Without a queue entry there is nothing to analyse.
    load(two_parts);
    EXPECT_EQ(hook("return tostring(m.tavrix_analysis), tostring(m.part[2].body.tavrix_analysis)"), "nil|nil");
    EXPECT_EQ(fake.analyses, 2);
}

TEST_F(ScansTest, SandboxRefusalAndFailure)
{
    auto factory = std::make_shared<factory_t>();
    zx::tavrix::api_error_t::response_t refused;
    refused.result(boost::beast::http::status::payload_too_large);
    fake.analysis_error = std::make_exception_ptr(zx::tavrix::api_error_t(refused));
    load(two_parts, factory);
    // A refusal by the service, here HTTP 413, counts as an answer: the script gets an empty
    // table, the same one on each read, and no error. The runtime_error below is raised to the
    // script and logged instead.
    EXPECT_EQ(hook("local a = m.part[2].body.tavrix_analysis return #a, rawequal(a, m.part[2].body.tavrix_analysis)"),
              "0|true");
    fake.analysis_error = std::make_exception_ptr(std::runtime_error("Tavrix: connection refused"));
    load(two_parts, factory);
    EXPECT_EQ(hook("local ok, e = pcall(function() return m.tavrix_analysis end) return ok, tostring(e)"),
              "false|Tavrix: connection refused");
    EXPECT_TRUE(env.log.has("4|Tavrix analyzer: Tavrix: connection refused"));
}

TEST_F(ScansTest, DnsBlockLists)
{
    load(two_parts);
    // An address is asked for with its octets reversed in front of the zone, a URL by its
    // registrable domain: casino.example becomes casino.example.dbl.test. The queries are compared
    // in order further down.
    EXPECT_EQ(hook("local d = require 'zarnex.dnsxl' "
                   "local listed = d.ip('127.0.0.2', 'bl.test') "
                   "return #listed, tostring(listed[1]), tostring(d.ip('127.0.0.1', 'bl.test')), "
                   "tostring(d.url(m.part[1].body.url[1], 'dbl.test'))"),
              "1|127.0.0.2|nil|nil");
    EXPECT_EQ(hook("local d = require 'zarnex.dnsxl' local ok, e = pcall(d.ip, '192.0.2.1', 'timeout.test') "
                   "return tostring(e)"),
              "DNSxL: Timed out");
    const std::vector<std::string> want = {"2.0.0.127.bl.test", "1.0.0.127.bl.test", "casino.example.dbl.test",
                                           "1.2.0.192.timeout.test"};
    EXPECT_EQ(fake.queries, want);
    struct row_t {
        const char* url;
        const char* want;
    };
    // User info, port and path are dropped and the case is folded. Names are cut to one label
    // below the public suffix, so co.uk and kawasaki.miyagi.jp keep one label more in front.
    // International names become punycode, IPv4 octets are reversed, and IPv6 is written as 32
    // reversed hex digits. The final dot lets the zone be appended directly.
    for (const auto& r : std::initializer_list<row_t>{
             {"http://user@w.example.co.uk:8080/p", "example.co.uk."},
             {"http://a.b.kawasaki.miyagi.jp/", "b.kawasaki.miyagi.jp."},
             {"http://example.com", "example.com."},
             {"http://a.b.c.example.com/", "example.com."},
             {"HTTP://WWW.Example.ORG/", "example.org."},
             {"http://bücher.example/", "xn--bcher-kva.example."},
             {"http://[2001:db8::1]/", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2."},
             {"http://192.0.2.1/x", "1.2.0.192."},
         })
        EXPECT_EQ(zx::lua::dnsxl::url_prefix(r.url), r.want) << r.url;
    // A single-label host has no registrable domain and throws, unlike the overlong label below,
    // which gives nullopt.
    EXPECT_THROW(zx::lua::dnsxl::url_prefix("http://localhost/"), std::runtime_error);
    // A host with a 64-octet label has no ASCII form: not listed, and asked
    // of no server.
    EXPECT_EQ(zx::lua::dnsxl::url_prefix("http://" + std::string(64, 'a') + ".example/"), std::nullopt);
    EXPECT_EQ(hook("local d = require 'zarnex.dnsxl' "
                   "local ok, r = pcall(d.url, 'http://' .. string.rep('a', 64) .. '.example/', 'dbl.test') "
                   "return tostring(ok), tostring(r)"),
              "true|nil");
    // The same list as before: neither the direct url_prefix calls nor the overlong host added a
    // query.
    EXPECT_EQ(fake.queries, want);
    // 300 doesn't fit an octet, so the argument is rejected. Lua writes '?' for the function name
    // because pcall calls it directly, without a name.
    EXPECT_EQ(hook("local ok, e = pcall(require('zarnex.dnsxl').ip, '300.1.1.1', 'z') return e"),
              "bad argument #1 to '?' (Invalid ip address)");
}

TEST_F(ScansTest, SummaryReadsWhatTheScriptSaw)
{
    auto factory = std::make_shared<factory_t>();
    load(two_parts, factory);
    // Each read leaves its outcome with the message, and the summary is built from those alone.
    // Just part 2 is scanned and analysed and just the first of two links is checked, which gives
    // the "1/2 parts" and "1 link" below.
    EXPECT_EQ(hook("local p = m.part local s = m.spam "
                   "local r = p[2].body.scan_report local c = p[1].body.url[1].categories "
                   "local a = p[2].body.tavrix_analysis return 'ok'"),
              "ok");
    lua_newtable(env.L);
    lua_getglobal(env.L, "m");
    lua_setfield(env.L, -2, "message");
    zx::lua::registry_ref_t ctx(env.L);
    const auto summary = ks::lua::kestrad::context_summary_t::collect(env.L, ctx);
    // The message is also spam at 1000 and has flagged links, so this fixes that an infection
    // takes precedence as the reason.
    EXPECT_EQ(summary.deduce_reason(), "threat");
    // The "clean" task is counted as neutral, and a link is named once for each of its categories.
    EXPECT_EQ(summary.to_string(" "),
              " ID <s.1@example.org> gained spam score of 1000 containing EICAR-Test-File (Known virus) in eicar.com, "
              "Adult content links (http://casino.exampl...), Gambling links (http://casino.exampl...); "
              "scanned 1/2 parts (1 infected), checked 1 link, Tavrix analysis performed for 1/2 parts (1 malware), "
              "total 2 Tavrix tasks (1 malware, 1 neutral)");
}

}  // namespace

// Messages that were scanned leave nothing behind in the state once dropped.
TEST_F(ScansTest, ScannedMessagesLeaveNoReferencesBehind)
{
    // The length of the registry's array part grows with each luaL_ref that isn't released, while
    // released slots are used again. The full collection comes first so that references held by
    // garbage are let go before counting.
    auto registry_size = [&] {
        lua_gc(env.L, LUA_GCCOLLECT, 0);
        lua_pushvalue(env.L, LUA_REGISTRYINDEX);
        const auto n = lua_rawlen(env.L, -1);
        lua_pop(env.L, 1);
        return n;
    };
    // Scans both leaf parts, which hold one virus between them, and runs a spam check, then drops
    // the global so that Lua no longer reaches the message through m.
    auto one = [&] {
        load(two_parts);
        EXPECT_EQ(hook("local n = 0 for part in m.leaf_parts() do n = n + #part.body.scan_report.virus end "
                       "local s = m.spam return n"),
                  "1");
        lua_pushnil(env.L);
        lua_setglobal(env.L, "m");
    };
    // The first round may create entries that stay for good, so the baseline is taken after it.
    // One reference leaked per message would make the final length 20 larger than first.
    one();
    const auto first = registry_size();
    for (int i = 0; i < 20; ++i)
        one();
    EXPECT_EQ(registry_size(), first);
}
