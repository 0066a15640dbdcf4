// When the milter driver answers a hook that is busy: a hook waiting on its
// own asynchronous work holds the MTA's answer until it decides or waits for
// a later stage, but not past the answer time limit; a hook that runs
// without ever waiting is stopped by the script time limit. Both end as the
// default verdict.
#include "tests/policy/milter/milter_feed.hpp"

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"

namespace {

using namespace ks::policy::test;
using std::chrono::milliseconds;

// Adds to the shared feed the opening of a session and the clean-up of the script time limit. That
// limit is set through a free function that names no Lua state, so a short value left behind could
// outlive the test that set it.
class MilterTiming : public milter_feed_t {
protected:
    // The destructor runs even when a failed ASSERT leaves a test early, so the normal limit comes
    // back on that path too.
    ~MilterTiming() override { zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds)); }

    // Needs the driver that start() makes. Neither call takes a stage callback, so there is no
    // answer to wait for until MAIL.
    void connect()
    {
        driver->on_connect({"client.example", '4', 40000, "192.0.2.7"});
        driver->on_helo("client.example");
    }
};

// Each hook sleeps 0.3 s, and the place of the sleep decides what MAIL sees. After ctx.from the
// hook is busy with its own work, so the answer is held; a hook that first asks for ctx.to waits
// for a later stage, and MAIL is answered at once.
TEST_F(MilterTiming, BusyHookHoldsTheAnswer)
{
    struct row_t {
        const char* name;
        const char* hook;
        const char* mail;  // the answer to MAIL
        bool held;         // whether it waited for the sleep
    };
    const row_t rows[] = {
        {"decides after its work", "local _ = ctx.from z.sleep(0.3) return {action = 'reject', modifications = {}}",
         "mail:3", true},
        {"waits for a later stage after its work",
         "local _ = ctx.from z.sleep(0.3) local _ = ctx.to "
         "return {action = 'accept'}",
         "mail:1", true},
        {"waits for a later stage at once", "local _ = ctx.to z.sleep(0.3) return {action = 'accept'}", "mail:1",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Old answers go together with their read position, so that a row is not judged by the
        // answer of the row before.
        answers.clear();
        answered = 0;
        start(std::string("local ctx = ...\nlocal z = require('zarnex')\n") + row.hook);
        connect();
        // The clock starts after connect, so only the wait for the answer to MAIL is measured.
        const auto before = std::chrono::steady_clock::now();
        driver->on_mail_from({"sender@example.org", {}}, stage("mail"));
        EXPECT_EQ(wait_answer("mail"), row.mail);
        const auto waited = std::chrono::steady_clock::now() - before;
        // The bounds sit on both sides of the 300 ms sleep: 280 leaves a little room for timer
        // rounding, and an answer held through the sleep cannot come in under 250.
        if (row.held)
            EXPECT_GE(waited, milliseconds(280));
        else
            EXPECT_LT(waited, milliseconds(250));
        driver.reset();
    }
}

// These hooks never yield, so the limit has to stop the script while it is running. The second row
// shows that time spent waiting for earlier stages is no hindrance: its loop begins only once the
// message is complete.
TEST_F(MilterTiming, HookThatNeverWaitsIsStopped)
{
    struct row_t {
        const char* name;
        const char* hook;
        bool at_once;  // decided before the message
    };
    const row_t rows[] = {
        {"loops at once", "while true do end", true},
        {"loops over the message", "local _ = ctx.message while true do end", false},
    };
    // The log text checked below contains this 100.
    zx::lua::set_run_time_limit(milliseconds(100));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answers.clear();
        answered = 0;
        // The comparisons below want exactly one result and one event, so each row needs an empty
        // recorder.
        recorder = recorder_t();
        start(std::string("local ctx = ...\n") + row.hook);
        connect();
        driver->on_mail_from({"sender@example.org", {}}, stage("mail"));
        if (row.at_once) {
            EXPECT_EQ(wait_answer("mail"), "mail:4");  // TEMPFAIL
        } else {
            // ctx.message needs the whole message, so each stage before the end of the body is
            // answered with index 1 and the loop has not begun yet.
            ASSERT_EQ(wait_answer("mail"), "mail:1");
            driver->on_recipients({{"rcpt@example.com", {}}}, stage("rcpt"));
            ASSERT_EQ(wait_answer("rcpt"), "rcpt:1");
            driver->on_headers({{"Subject", "looping"}}, stage("eoh"));
            ASSERT_EQ(wait_answer("eoh"), "eoh:1");
            driver->on_end_of_body("body\r\n", 6, final_stage());
            EXPECT_EQ(wait_answer("eom"), "eom:4");
        }
        // Nothing in this row drops the driver directly; it has to be gone through the callback
        // that received the final verdict.
        EXPECT_EQ(driver, nullptr);
        EXPECT_EQ(recorder.results, std::vector<std::string>{"error"});
        ASSERT_EQ(recorder.event_texts, std::vector<std::string>{"hook error"});
        EXPECT_EQ(recorder.incidents, 0);
        bool logged = false;
        for (const auto& l : env.log.lines)
            logged |= l.rfind("4|Milter client ID1: Error while executing milter hook", 0) == 0 &&
                      l.find("Script ran longer than 100 ms without waiting") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

// The hooks sleep 0.5 s against an answer limit of 100 ms, so the verdict must come from the
// limit. After that the row waits past the end of the sleep to see that the hook is not resumed.
TEST_F(MilterTiming, UndecidedHookIsAnsweredAtTheTimeLimit)
{
    struct row_t {
        const char* name;
        const char* hook;
        bool at_mail;  // held at MAIL, else at end of body
    };
    const row_t rows[] = {
        {"waits at end of body", "local _ = ctx.message z.sleep(0.5)", false},
        {"busy after the sender", "local _ = ctx.from z.sleep(0.5)", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answers.clear();
        answered = 0;
        recorder = recorder_t();
        env.log.lines.clear();
        // A hook that went on after its sleep would write 'woke' to the log and reject, so both
        // traces can be looked for afterwards.
        start(std::string("local ctx = ...\nlocal z = require('zarnex')\n") + row.hook +
              "\nz.info('woke') return {action = 'reject'}");
        // Set before the first stage, so that the limit covers whichever answer the hook holds up.
        driver->set_answer_time_limit(milliseconds(100));
        connect();
        // The driver stays while the late completion comes, as it would
        // if the session were slow to drop it.
        const auto keep = [this](const char* name) {
            // Capturing the bare pointer is enough because the callers pass string literals.
            return [this, name](std::exception_ptr, m::action_t action) {
                answers.push_back(std::string(name) + ":" + std::to_string(action.index()));
            };
        };
        auto before = std::chrono::steady_clock::now();
        driver->on_mail_from({"sender@example.org", {}}, keep("mail"));
        if (row.at_mail) {
            EXPECT_EQ(wait_answer("mail", std::chrono::seconds(2)), "mail:4");  // TEMPFAIL
        } else {
            ASSERT_EQ(wait_answer("mail"), "mail:1");
            driver->on_recipients({{"rcpt@example.com", {}}}, stage("rcpt"));
            ASSERT_EQ(wait_answer("rcpt"), "rcpt:1");
            driver->on_headers({{"Subject", "slow"}}, stage("eoh"));
            ASSERT_EQ(wait_answer("eoh"), "eoh:1");
            // The clock starts again here, because in this row the held answer is the one to the
            // end of the body, not the one to MAIL.
            before = std::chrono::steady_clock::now();
            driver->on_end_of_body("body\r\n", 6,
                                   [this](std::exception_ptr, std::vector<m::modification_t>, m::action_t action) {
                                       answers.push_back("eom:" + std::to_string(action.index()));
                                   });
            EXPECT_EQ(wait_answer("eom", std::chrono::seconds(2)), "eom:4");
        }
        const auto waited = std::chrono::steady_clock::now() - before;
        // At least the limit of 100 ms, yet clearly less than the 500 ms sleep, so the answer
        // cannot have come from the hook waking up.
        EXPECT_GE(waited, milliseconds(100));
        EXPECT_LT(waited, milliseconds(450));
        // The sleep ends while the driver still lives: the hook stays abandoned.
        EXPECT_EQ(wait_answer("late", milliseconds(700)), "late:-");
        // Shows that the silence during the wait was not simply due to the driver being gone.
        ASSERT_NE(driver, nullptr);
        // Dropped before the recorder is read, so that a second result counted on destruction
        // would show up as well.
        driver.reset();
        EXPECT_EQ(recorder.results, std::vector<std::string>{"error"});
        EXPECT_EQ(recorder.event_texts, std::vector<std::string>{"hook error"});
        EXPECT_EQ(recorder.incidents, 0);
        for (const auto& l : env.log.lines)
            EXPECT_EQ(l.find("woke"), std::string::npos) << l;
        EXPECT_TRUE(env.log.has("4|Milter client ID1: Error while executing milter hook: "
                                "Hook did not decide within 100 ms"));
    }
}

}  // namespace
