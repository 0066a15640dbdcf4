// The BCC entrance's check step against the sandbox stand-in: own reports
// dropped unread, copies analysed under "bcc.eml", the service's decision,
// the statistics event, and errors handed to the pipeline.
#include "policy/bcc/driver.hpp"
#include "tests/sandbox/client_env.hpp"

#include "foundation/memory/buffer.hpp"
#include "foundation/zx/log.hpp"
#include "smtp/pipeline/verdict.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ks::tavrix::bcc {
namespace {

using zx::tavrix::test::env_t;
using zx::tavrix::test::error_text;

// The text is appended to a mutable buffer, which is then moved into shared ownership and handed
// out as const. The copy therefore outlives the string it was made from.
std::shared_ptr<ks::memory::const_buffer_t> bytes(std::string_view text)
{
    ks::memory::buffer_t b;
    b.append(text);
    return std::make_shared<ks::memory::buffer_t>(std::move(b));
}

// One object stands in for all three collaborators, which is why the tests pass r to the driver
// three times. It is declared before the driver in every test, so it is destroyed after it and can
// record calls made up to that point.
struct recorder_t : ks::smtp::proc::driver_t::delegate_t, driver_t::judge_t, driver_t::mail_event_sender_t {
    void on_verdict(const ks::smtp::proc::verdict_t& v) override { verdicts.push_back(v); }
    void on_error(std::exception_ptr e) override { errors.push_back(e); }

    bool is_own_report(std::shared_ptr<const ks::smtp::envelope_t> envelope) override
    {
        return envelope->mail.sender == "reports@kestrad.test";
    }
    // The results are stored before anything else, so they can be inspected even when the decision
    // then fails or is held back. The failure modes are tested next, then hold, and only then is a
    // decision made from the results.
    void decide(const driver_t::message_context_t&, const std::vector<result_t>& r,
                std::shared_ptr<const ks::smtp::envelope_t>, std::shared_ptr<ks::memory::const_buffer_t>,
                decided_t done) override
    {
        results = r;
        // The two failure modes differ in whether done is used: a throw leaves it uncalled and
        // unwinds into the caller, while the other mode passes the exception through it.
        if (decide_fails == fails_t::throws)
            throw std::runtime_error("cannot build the report");
        if (decide_fails == fails_t::reported)
            return done(std::make_exception_ptr(std::runtime_error("cannot build the report")));
        // The size checks come first so that an empty result list or a result without tasks is
        // never indexed. Both count as not malicious and end as discard with BCC_ACCEPT.
        const bool bad = !r.empty() && !r[0].analysis.tasks.empty() && r[0].analysis.tasks[0].is_malware();
        // Holding leaves the finding unused: the test later calls held with a decision of its own.
        if (hold) {
            held = std::move(done);
            return;
        }
        // The verdict and the status run in opposite directions. Malware gives accept_t, because a
        // report mail has to go out, together with BCC_DISCARD; a clean copy gives discard_t,
        // because there is nothing to send, together with BCC_ACCEPT.
        if (bad)
            return done(decision_t{ks::smtp::proc::accept_t{}, ca::MailEvent::BCC_DISCARD});
        done(decision_t{ks::smtp::proc::discard_t{}, ca::MailEvent::BCC_ACCEPT});
    }

    bool is_enabled() override { return statistics; }
    void send_event(ca::MailEvent e) override { events.push_back(std::move(e)); }

    enum class fails_t { no, throws, reported };  // reported: handed to done
    fails_t decide_fails = fails_t::no;
    bool hold = false;  // keeps done in held, as a report built elsewhere does
    decided_t held;
    bool statistics = true;
    std::vector<ks::smtp::proc::verdict_t> verdicts;
    std::vector<std::exception_ptr> errors;
    std::vector<result_t> results;
    std::vector<ca::MailEvent> events;
};

std::shared_ptr<const ks::smtp::envelope_t> envelope(const std::string& sender)
{
    auto e = std::make_shared<ks::smtp::envelope_t>();
    e->mail.sender = sender;
    e->recipients = {{"a@x.test", {}}, {"b@x.test", {}}};
    return e;
}

// With use set to false the analyzer refuses the copy with an error, which
// AnalysisErrorGoesToThePipeline relies on.
analyzer_t::settings_t settings(bool use)
{
    analyzer_t::settings_t s;
    s.use = use;
    s.platforms = {"All"};
    s.file_formats = {"All"};
    return s;
}

TEST(BccDriver, OwnReportIsDiscardedAtTheEnvelope)
{
    env_t env;
    const auto s = settings(true);
    analyzer_t analyzer(env.io, env.client, s);
    recorder_t r;
    driver_t driver(r, analyzer, r, r, {}, nullptr);
    driver.on_envelope(envelope("reports@kestrad.test"));
    // No mail is fed and the loop is never run, so the verdict must already be there when
    // on_envelope returns.
    ASSERT_EQ(r.verdicts.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ks::smtp::proc::discard_t>(r.verdicts[0]));
}

TEST(BccDriver, CopiesAreAnalysedAndJudged)
{
    struct row_t {
        const char* name;
        const char* body;
        bool statistics;
        bool accept;  // a report mail goes out
        ca::MailEvent::BccStatus status;
    };
    const row_t rows[] = {
        {"clean copy", "Subject: hi\r\n\r\nhello\r\n", true, false, ca::MailEvent::BCC_ACCEPT},
        {"malicious copy", "Subject: x\r\n\r\nKESTRAD-SANDBOX-MALWARE\r\n", true, true, ca::MailEvent::BCC_DISCARD},
        {"statistics off", "Subject: hi\r\n\r\nhello\r\n", false, false, ca::MailEvent::BCC_ACCEPT},
    };
    env_t env({"--progress-steps", "0"});
    const auto s = settings(true);
    analyzer_t analyzer(env.io, env.client, s);
    // The analyzer and the sandbox serve all rows, while recorder and driver are new for each. The
    // counts below thus start from zero, and a task left behind by one row would show up in
    // tasks().
    for (const auto& row : rows) {
        recorder_t r;
        r.statistics = row.statistics;
        {
            driver_t driver(r, analyzer, r, r, {}, nullptr);
            driver.on_connect(nullptr);
            driver.on_envelope(envelope("alice@x.test"));
            driver.on_mail(bytes(row.body));
            // Waiting for an error as well as a verdict lets a failed analysis end the wait and be
            // reported by the assertion below.
            env.run_until([&] { return !r.verdicts.empty() || !r.errors.empty(); });
        }
        // The message is only evaluated when the assertion fails, so errors[0] is not touched
        // while the list is empty. The assertion also has to precede the access to the first
        // verdict.
        ASSERT_TRUE(r.errors.empty()) << row.name << ": " << error_text(r.errors[0]);
        EXPECT_EQ(std::holds_alternative<ks::smtp::proc::accept_t>(r.verdicts.at(0)), row.accept) << row.name;
        ASSERT_EQ(r.results.size(), 1u) << row.name;
        EXPECT_EQ(r.results[0].name, "bcc.eml") << row.name;
        ASSERT_EQ(r.events.size(), row.statistics ? 1u : 0u) << row.name;
        // With statistics off the list is empty, so the first event may only be read inside this
        // branch.
        if (row.statistics) {
            const auto& e = r.events[0];
            EXPECT_EQ(e.interface(), ca::MailEvent::BCC) << row.name;
            EXPECT_EQ(e.mail_from(), "alice@x.test") << row.name;
            EXPECT_EQ(e.rcpt_to_size(), 2) << row.name;
            EXPECT_EQ(e.bcc_status(), row.status) << row.name;
            EXPECT_GT(e.scan_start(), 0u) << row.name;
        }
        EXPECT_EQ(analyzer.tasks(), 0u) << row.name << ": the finished task is released";
    }
}

TEST(BccDriver, AnalysisErrorGoesToThePipeline)
{
    env_t env;
    const auto s = settings(false);
    analyzer_t analyzer(env.io, env.client, s);
    recorder_t r;
    driver_t driver(r, analyzer, r, r, {}, nullptr);
    driver.on_envelope(envelope("alice@x.test"));
    driver.on_mail(bytes("x"));
    env.run_until([&] { return !r.errors.empty(); });
    EXPECT_NE(error_text(r.errors[0]).find("Tavrix analysis is disabled"), std::string::npos);
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.verdicts.empty());
}

// A copy the sandbox forgets as soon as it took it would fail the same way
// at every retry: it is given up with one line, as a copy without a report.
TEST(BccDriver, CopyThatCannotBeAnalysedIsGivenUp)
{
    env_t env({"--fault", "forget"});
    const auto s = settings(true);
    analyzer_t analyzer(env.io, env.client, s);
    std::vector<std::string> lines;
    // The lambda holds lines by reference, so it must be taken out again before lines goes away.
    // The driver's scope closes while it is still installed, so anything logged during destruction
    // is counted too.
    auto previous = zx::util::exchange_log_function(
        [&lines](zx::util::log_level_t, const std::string& line) { lines.push_back(line); });
    recorder_t r;
    {
        driver_t driver(r, analyzer, r, r, {}, std::make_shared<const std::string>("C1"));
        driver.on_envelope(envelope("alice@x.test"));
        driver.on_mail(bytes("Subject: x\r\n\r\nKESTRAD-SANDBOX-MALWARE\r\n"));
        env.run_until([&] { return !r.verdicts.empty() || !r.errors.empty(); });
    }
    // The previous function is restored before the first ASSERT, since a failing ASSERT leaves the
    // test at once and would skip this.
    zx::util::exchange_log_function(previous);
    EXPECT_TRUE(r.errors.empty()) << error_text(r.errors.empty() ? nullptr : r.errors[0]);
    ASSERT_EQ(r.verdicts.size(), 1u);
    // The body carries the marker that gives accept_t in CopiesAreAnalysedAndJudged, so a discard
    // here shows that no malware finding was judged.
    EXPECT_TRUE(ks::smtp::proc::is_discard(r.verdicts[0])) << "removed from the queue";
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].bcc_status(), ca::MailEvent::BCC_ACCEPT);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Check C1: Copy not analysed, removed from the queue: the sandbox does not know the sample "
                        "it has taken: no such sample");
    EXPECT_EQ(analyzer.tasks(), 0u);
}

TEST(BccDriver, DecisionFailureGoesToThePipeline)
{
    env_t env({"--progress-steps", "0"});
    const auto s = settings(true);
    analyzer_t analyzer(env.io, env.client, s);
    // Both ways of failing must look the same from outside: one error with the same text, no
    // verdict and no event.
    for (const auto fails : {recorder_t::fails_t::throws, recorder_t::fails_t::reported}) {
        recorder_t r;
        r.decide_fails = fails;
        {
            driver_t driver(r, analyzer, r, r, {}, nullptr);
            driver.on_envelope(envelope("alice@x.test"));
            driver.on_mail(bytes("Subject: x\r\n\r\nKESTRAD-SANDBOX-MALWARE\r\n"));
            env.run_until([&] { return !r.verdicts.empty() || !r.errors.empty(); });
        }
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(error_text(r.errors[0]), "cannot build the report");
        EXPECT_TRUE(r.verdicts.empty());
        EXPECT_TRUE(r.events.empty()) << "no statistics event without a decision";
        EXPECT_EQ(analyzer.tasks(), 0u);
    }
}

// A report is built off the loop: the verdict comes when it is done, and
// not at all once the copy's check has ended.
TEST(BccDriver, DecisionArrivesLater)
{
    env_t env({"--progress-steps", "0"});
    const auto s = settings(true);
    analyzer_t analyzer(env.io, env.client, s);
    for (const bool driver_stays : {true, false}) {
        recorder_t r;
        r.hold = true;
        // The driver lives on the heap so that the test can destroy it at a chosen moment, between
        // the start of the decision and its arrival.
        auto driver =
            std::make_unique<driver_t>(r, analyzer, r, r, std::weak_ptr<ks::smtp::proc::cache_factory_t>(), nullptr);
        driver->on_envelope(envelope("alice@x.test"));
        driver->on_mail(bytes("Subject: x\r\n\r\nKESTRAD-SANDBOX-MALWARE\r\n"));
        env.run_until([&] { return static_cast<bool>(r.held); });
        EXPECT_TRUE(r.verdicts.empty());
        if (!driver_stays)
            driver.reset();
        // The counts are checked without running the loop again, so verdict and event must be
        // delivered within this call. In the second round the driver is already gone, and the
        // callback must still be callable and do nothing.
        r.held(ks::tavrix::bcc::driver_t::judge_t::decision_t{ks::smtp::proc::accept_t{}, ca::MailEvent::BCC_DISCARD});
        EXPECT_EQ(r.verdicts.size(), driver_stays ? 1u : 0u) << driver_stays;
        EXPECT_EQ(r.events.size(), driver_stays ? 1u : 0u) << driver_stays;
        EXPECT_TRUE(r.errors.empty());
        driver.reset();
        EXPECT_EQ(analyzer.tasks(), 0u);
    }
}

TEST(BccDriver, DestroyedDriverReleasesItsTask)
{
    env_t env({"--fault", "slow"});
    const auto s = settings(true);
    analyzer_t analyzer(env.io, env.client, s);
    recorder_t r;
    {
        driver_t driver(r, analyzer, r, r, {}, nullptr);
        driver.on_envelope(envelope("alice@x.test"));
        driver.on_mail(bytes("x"));
        // The task is registered by on_mail itself, before the loop has had a turn.
        EXPECT_EQ(analyzer.tasks(), 1u);
    }
    EXPECT_EQ(analyzer.tasks(), 0u);
    // The loop runs on after the driver is gone, giving a late answer time to arrive; r is still
    // alive and would record it.
    env.io.run_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(r.verdicts.empty());
    EXPECT_TRUE(r.errors.empty());
}

}  // namespace
}  // namespace ks::tavrix::bcc
