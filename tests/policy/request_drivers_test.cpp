// The rspamd and spamd report drivers with real hooks: the report or status
// read from the hook's table with every refusal text, the ctx fields from the
// request, counts, incidents, events and log lines, the time limit and a
// driver destroyed while its hook waits. The spamd process driver runs none.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sstream>

#include "foundation/memory/buffer.hpp"
#include "foundation/session_id.hpp"
#include "lua/spf.hpp"
#include "policy/rspamd/driver.hpp"
#include "policy/spamd/driver.hpp"
#include "tests/filters/milter_support.hpp"
#include "tests/policy/driver_env.hpp"
#include "tests/policy/spamd_rspamd_collector.hpp"

namespace {

using collector_t = ks::policy::test::request_collector_t;

// The buffer is filled first and then moved into the read-only form that the requests carry.
ks::memory::const_buffer_t memory_message(const std::string& text)
{
    ks::memory::buffer_t buffer;
    buffer.append(text);
    return ks::memory::const_buffer_t(std::move(buffer));
}

// The subject "test" is what the context tests below read back through ctx.message.
const std::string message_text = "Subject: test\r\nFrom: a@b\r\n\r\nbody\r\n";

// Puts a whole report on one line so that a case can compare it as text: verdict, score/threshold,
// the action in brackets, then one pair of braces for each symbol. A symbol A with score 3 and no
// description reads "{A 3 -}".
std::string describe(const ks::rspamd::report_t& r)
{
    std::ostringstream out;
    out << (r.is_spam ? "spam " : "ham ") << r.score << "/" << r.required_score << " [" << r.action << "]";
    for (const auto& s : r.symbols) {
        // The "-" keeps a missing description apart from an empty one, which would read "d=".
        out << " {" << s.name << " " << s.score << " " << (s.description ? "d=" + *s.description : "-");
        for (const auto& o : s.options)
            out << " " << o;
        out << "}";
    }
    return out.str();
}

// Runs one hook through one driver and returns the outcome as text. The run methods push the hook,
// build the request and the driver, then turn the loop until the callback has fired. What the
// driver counted and sent stays in c for the caller to check.
class env_t : public ks::policy::test::driver_env_t {
public:
    void push_hook(const char* name, const std::string& code)
    {
        // The added first line gives each hook its ctx. The compiled chunk stays on the Lua stack
        // for the driver that is built next, so this has to come before the driver's constructor.
        // A hook that does not compile throws, and the test fails with Lua's message.
        if (zx::lua::load_chunk(L, name, "local ctx = ...\n" + code) != LUA_OK)
            throw std::runtime_error(zx::lua::error_text(L));
    }

    // "error: <text>" or the report.
    std::string run_rspamd(const std::string& code,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        push_hook("=rspamd_hook", code);
        ks::rspamd::request_t request;
        request.command = "/checkv2";
        for (const auto& [n, v] : headers)
            request.headers.emplace(n, v);
        request.message = memory_message(message);
        auto driver =
            std::make_unique<ks::lua::rspamd::driver_t>(io, L, c, c, c, std::move(request), "Rspamd client ", "ID");
        // Set before run, so that it applies to the hook from its start.
        driver->set_answer_time_limit(limit);
        std::optional<std::string> result;
        driver->run([&](std::exception_ptr error, ks::rspamd::report_t report) {
            // The text is made before the driver is dropped, because dropping it may destroy this
            // callback too.
            result = error ? "error: " + zx::util::exception_text(error) : describe(report);
            driver.reset();  // the session destroys the driver inside the callback
        });
        // An answer from within run would destroy the driver while its own method is still
        // executing, so the callback has to come from a later turn of the loop.
        EXPECT_FALSE(result) << "answered inside run";
        // Read before the loop turns, so it tells whether run itself began the hook or left that
        // for later.
        started_at_once = started();
        ks::test::run_until(io, [&] { return result.has_value(); });
        // With no callback before run_until gives up, the text is "no answer", which matches none
        // of the expected values.
        return result.value_or("no answer");
    }

    // Works like run_rspamd, but the callback passes a status and a text instead of a report.
    std::string run_spamd(const std::string& code, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        push_hook("=spamd_report_hook", code);
        ks::spamd::request_t request;
        request.message = memory_message(message);
        auto driver = std::make_unique<ks::lua::spamd::report_driver_t>(io, L, c, c, c, std::move(request), "ID");
        driver->set_answer_time_limit(limit);
        std::optional<std::string> result;
        driver->run([&](std::exception_ptr error, ks::spamd::spam_status_t s, std::string text) {
            std::ostringstream out;
            out << (s.is_spam ? "spam " : "ham ") << s.score << "/" << s.threshold << " " << text;
            // On an error the status is printed as well, so the cases also fix what goes with a
            // failure: "ham 0/0 " and no text.
            result = error ? "error: " + zx::util::exception_text(error) + " | " + out.str() : out.str();
            driver.reset();
        });
        // Taken before the loop turns, as for rspamd.
        started_at_once = started();
        ks::test::run_until(io, [&] { return result.has_value(); });
        return result.value_or("no answer");
    }

    // Whether a hook that sets the global `started` has begun.
    bool started() { return run("return tostring(rawget(_G, 'started') == true)") == "true"; }

    // A test may replace this before a run to send another message.
    std::string message = message_text;
    // Overwritten by each run; it says something only for a hook that sets the global `started`.
    bool started_at_once = false;
    // Passed to the drivers three times, for the counts, the incidents and the mail events.
    collector_t c;
};

// One hook and all that can be seen of its run from outside. Both Results tests use it, so the
// format of want depends on the driver.
struct case_t {
    const char* name;
    std::string hook;
    // The text from run_rspamd or run_spamd, compared in full.
    std::string want;
    // Compared exactly, including the blank at the end of "rejected ".
    std::vector<std::string> results;
    // 1 for spam and 0 for ham or a failed hook, even where ham carries an incident text.
    std::size_t incidents;
    std::string incident_text;  // of the mail event
    std::string error_message;  // of the mail event
};

// Covers accepted tables, each kind of refused value and a hook that raises. A refused value ends
// as one "error" result, with no incident but still one event that names the reason.
TEST(RspamdDriver, Results)
{
    // The caller gets this prefix followed by the reason, while the event holds the reason alone
    // in its error message.
    const std::string invalid = "error: Invalid value returned from rspamd hook: ";
    // Score 10 against threshold 10 is already spam. Spam without an incident field gets the text
    // "threshold", and incident = false empties the text but still sends the incident. A symbol's
    // score may be the string '-1.25', while the report's 5.5 is refused; the message then says
    // "Expected number, got number" because Lua has one type name for both kinds. The symbol list
    // ends at its first nil, so C after the hole is lost. Positions count from 1: "Index 3: Index
    // 2" is the second option of the third symbol.
    const std::vector<case_t> cases = {
        {"spam with symbols",
         "return { score = 12, threshold = 10, action = 'reject', symbols = { { name = 'A', score = 3 }, "
         "{ name = 'B', score = '-1.25', description = 'bad', options = { 'x', 'y' } } } }",
         "spam 12/10 [reject] {A 3 -} {B -1.25 d=bad x y}",
         {"rejected "},
         1,
         "threshold",
         ""},
        {"equal is spam", "return { score = 10, threshold = 10 }", "spam 10/10 []", {"rejected "}, 1, "threshold", ""},
        {"ham, incident text kept",
         "return { score = 1, threshold = 10, incident = 'x' }",
         "ham 1/10 []",
         {"passed"},
         0,
         "x",
         ""},
        {"spam, incident false",
         "return { score = 11, threshold = 10, incident = false }",
         "spam 11/10 []",
         {"rejected "},
         1,
         "",
         ""},
        {"empty symbols and a hole",
         "return { score = 1, threshold = 2, symbols = { { name = 'A', score = 1 }, nil, { name = 'C', score = 1 } } }",
         "ham 1/2 [] {A 1 -}",
         {"passed"},
         0,
         "",
         ""},
        {"nothing returned",
         "return",
         invalid + "Result value missing",
         {"error"},
         0,
         "invalid value returned",
         "Result value missing"},
        {"not a table",
         "return 5",
         invalid + "Expected table, got number",
         {"error"},
         0,
         "invalid value returned",
         "Expected table, got number"},
        {"float score",
         "return { score = 5.5, threshold = 10 }",
         invalid + "Value of invalid type found at key \"score\": Expected number, got number",
         {"error"},
         0,
         "invalid value returned",
         "Value of invalid type found at key \"score\": Expected number, got number"},
        {"symbols not a table",
         "return { score = 1, threshold = 2, symbols = 3 }",
         invalid + "Value of invalid type found at key \"symbols\": Expected table, got number",
         {"error"},
         0,
         "invalid value returned",
         "Value of invalid type found at key \"symbols\": Expected table, got number"},
        {"bad option deep inside",
         "return { score = 1, threshold = 2, symbols = { { name = 'A', score = 1 }, { name = 'B', score = 1 }, "
         "{ name = 'C', score = 1, options = { 'o', 7 } } } }",
         invalid + "Key \"symbols\": Index 3: Index 2: Expected string, got number",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 3: Index 2: Expected string, got number"},
        {"symbol without name",
         "return { score = 1, threshold = 2, symbols = { { score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value of invalid type found at key \"name\": Expected string, got nil",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value of invalid type found at key \"name\": Expected string, got nil"},
        {"line break in the action",
         "return { score = 1, threshold = 2, action = 'no action\\r\\nSymbol: INJECTED(99.00)' }",
         invalid + "Value with a line break or NUL byte found at key \"action\"",
         {"error"},
         0,
         "invalid value returned",
         "Value with a line break or NUL byte found at key \"action\""},
        {"line feed in a symbol name",
         "return { score = 1, threshold = 2, symbols = { { name = 'A\\nAction: reject', score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value with a line break or NUL byte found at key \"name\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value with a line break or NUL byte found at key \"name\""},
        {"carriage return in an option",
         "return { score = 1, threshold = 2, symbols = { { name = 'A', score = 1, options = { 'o', 'p\\rq' } } } }",
         invalid + "Key \"symbols\": Index 1: Index 2: Value with a line break or NUL byte found at key \"options\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Index 2: Value with a line break or NUL byte found at key \"options\""},
        {"NUL in the action",
         "return { score = 1, threshold = 2, action = 'no\\0action' }",
         invalid + "Value with a line break or NUL byte found at key \"action\"",
         {"error"},
         0,
         "invalid value returned",
         "Value with a line break or NUL byte found at key \"action\""},
        {"NUL in a symbol name",
         "return { score = 1, threshold = 2, symbols = { { name = 'A\\0B', score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value with a line break or NUL byte found at key \"name\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value with a line break or NUL byte found at key \"name\""},
        {"an opening parenthesis in a symbol name",
         "return { score = 1, threshold = 2, symbols = { { name = 'SYM(9.00)X', score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\""},
        {"a closing parenthesis in a symbol name",
         "return { score = 1, threshold = 2, symbols = { { name = 'SYM)', score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\""},
        {"a semicolon in a symbol name",
         "return { score = 1, threshold = 2, symbols = { { name = 'A; B', score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\""},
        {"a comma in a symbol name",
         "return { score = 1, threshold = 2, symbols = { { name = 'A,B', score = 1 } } }",
         invalid + "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Value with '(', ')', ';' or ',' found at key \"name\""},
        {"NUL in an option",
         "return { score = 1, threshold = 2, symbols = { { name = 'A', score = 1, options = { 'p\\0q' } } } }",
         invalid + "Key \"symbols\": Index 1: Index 1: Value with a line break or NUL byte found at key \"options\"",
         {"error"},
         0,
         "invalid value returned",
         "Key \"symbols\": Index 1: Index 1: Value with a line break or NUL byte found at key \"options\""},
        {"hook raises",
         "error('boom', 0)",
         "error: Error while executing rspamd hook: boom",
         {"error"},
         0,
         "hook error",
         "boom"},
    };
    for (const auto& k : cases) {
        // A new environment for each case, so that counts and events start from nothing.
        env_t env;
        EXPECT_EQ(env.run_rspamd(k.hook), k.want) << k.name;
        EXPECT_EQ(env.c.requests, 1) << k.name;
        EXPECT_EQ(env.c.results, k.results) << k.name;
        EXPECT_EQ(env.c.incidents.size(), k.incidents) << k.name;
        // Fatal, because the first event is read right after it.
        ASSERT_EQ(env.c.events.size(), 1u) << k.name;
        const auto& event = env.c.events[0];
        EXPECT_EQ(event.interface(), ca::MailEvent::RSPAMD) << k.name;
        EXPECT_EQ(event.incident_text(), k.incident_text) << k.name;
        EXPECT_EQ(event.error_message(), k.error_message) << k.name;
        // Ham and failed hooks leave no incident to look at.
        if (k.incidents) {
            EXPECT_EQ(env.c.incidents[0].mail_incident().action(), zx::MailIncident::REJECTED) << k.name;
        }
    }
}

// Follows the request headers into ctx, and from there into the event.
TEST(RspamdDriver, ContextFromHeaders)
{
    env_t env;
    const std::string hook =
        "local s = ctx.sender\n"
        "return { score = 0, threshold = 1, action = table.concat({ ctx.session_id, ctx.from, ctx.helo or '-',\n"
        "  ctx.to[1], ctx.to[2], tostring(#ctx.to), s.hostname or '-', s.ip and tostring(s.ip) or 'noip',\n"
        "  tostring(ctx.other), ctx.message.subject, tostring(ctx.to.search ~= nil) }, ',') }";
    // Header names match in any letter case. The first From wins, so "<>" gives an empty sender
    // and "<second@x>" is ignored, while both Rcpt headers are kept, with or without angle
    // brackets. There is no Helo, so "-" appears, and an IP that does not parse leaves s.ip nil,
    // hence "noip".
    EXPECT_EQ(env.run_rspamd(hook, {{"from", "<>"},
                                    {"From", "<second@x>"},
                                    {"RCPT", "<r1@y>"},
                                    {"Rcpt", "r2@y"},
                                    {"Hostname", "host.example"},
                                    {"IP", "not-an-ip"}}),
              "ham 0/1 [ID,,-,r1@y,r2@y,2,host.example,noip,nil,test,true]");
    // The summary and the event carry the envelope; the IP text unchanged.
    ASSERT_EQ(env.c.events.size(), 1u);
    // ctx has no IP for this text, yet the event still reports what the client sent.
    EXPECT_EQ(env.c.events[0].sender_ip(), "not-an-ip");
    EXPECT_EQ(env.c.events[0].mail_from(), "");
    EXPECT_EQ(env.c.events[0].rcpt_to_size(), 2);

    // Without the headers ctx.to and ctx.from are nil, which differs from the empty sender that
    // "<>" gave above. An IPv6 address is read as well.
    env_t none;
    EXPECT_EQ(none.run_rspamd("return { score = 0, threshold = 1, action = tostring(ctx.to) .. tostring(ctx.from) "
                              ".. tostring(ctx.sender.ip) }",
                              {{"IP", "2001:db8::1"}}),
              "ham 0/1 [nilnil2001:db8::1]");
}

// ctx.spf checks the request's IP, Helo and From headers (angle brackets
// stripped), each once, as the SMTP and milter contexts do.
TEST(RspamdDriver, SpfFromTheRequestHeaders)
{
    // Takes the place of real SPF lookups: it notes each check with its arguments and answers with
    // a fixed status.
    struct checker_t : ks::lua::kestrad::spf_checker_t {
        explicit checker_t(boost::asio::io_context& io) : io(io) {}
        void check(ks::spf::identity_t identity, const boost::asio::ip::address& client, std::string helo,
                   std::string sender, callback_t completion) override
        {
            calls.push_back(std::string(ks::spf::identity_name(identity)) + " " + client.to_string() + " " + helo +
                            " " + sender);
            // The two identities get different results, so a mix-up between them would show in the
            // hook's output.
            const auto status = identity == ks::spf::helo ? ks::spf::fail : ks::spf::pass;
            // Posted and not called here, so the hook really has to wait for its result, as it
            // would for DNS.
            boost::asio::post(io, [status, completion = std::move(completion)] { completion(status, ""); });
        }
        // Only a reference: the loop belongs to the env_t of the same row.
        boost::asio::io_context& io;
        std::vector<std::string> calls;
    };
    struct row_t {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
        // The checks expected to reach the checker, in order.
        std::vector<std::string> calls;
    };
    // The hook reads the From status, the Helo status, the From status again and then check(),
    // which gives "pass,fail,pass,pass". Four reads cause just two checks, so results are kept for
    // the request. Without a client IP there is nothing to check: all four read "none" and the
    // checker is not called.
    const std::vector<row_t> rows = {
        {"all headers",
         {{"IP", "192.0.2.1"}, {"Helo", "mx.example.org"}, {"From", "<a@example.org>"}},
         "ham 0/1 [pass,fail,pass,pass]",
         {"mailfrom 192.0.2.1 mx.example.org a@example.org", "helo 192.0.2.1 mx.example.org a@example.org"}},
        {"no IP header",
         {{"Helo", "mx.example.org"}, {"From", "<a@example.org>"}},
         "ham 0/1 [none,none,none,none]",
         {}},
    };
    for (const auto& row : rows) {
        env_t env;
        checker_t checker(env.io);
        // Has to come before the run, so that ctx.spf in the hook finds this checker.
        ks::lua::kestrad::open_spf(env.L, &checker);
        EXPECT_EQ(env.run_rspamd("local f, h = ctx.spf.from.status, ctx.spf.helo.status\n"
                                 "return { score = 0, threshold = 1, action = table.concat({ f, h,\n"
                                 "  ctx.spf.from.status, ctx.spf.check() }, ',') }",
                                 row.headers),
                  row.want)
            << row.name;
        EXPECT_EQ(checker.calls, row.calls) << row.name;
    }
}

// The summary line and a line logged by the script both carry the prefix and session ID given to
// the driver; the script's line has "Lua: " added after them.
TEST(RspamdDriver, LogLineAndPrefix)
{
    env_t env;
    ks::test::milter::log_capture_t log;
    // The score is large enough to be printed in exponent form, 1e+06, in the log line as well as
    // in the text built by describe.
    EXPECT_EQ(env.run_rspamd("require('zarnex').info('inside'); return { score = 1000000, threshold = 5 }"),
              "spam 1e+06/5 []");
    EXPECT_TRUE(log.has("2 Rspamd client ID: SPAM (1e+06/5) message")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("1 Rspamd client ID: Lua: inside")) << ::testing::PrintToString(log.lines);
}

// First the limit ends a hook that sleeps too long, then the session goes away while a hook is
// still asleep.
TEST(RspamdDriver, TimeLimitAndEarlyDestruction)
{
    {
        env_t env;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(env.run_rspamd("require('zarnex').sleep(30); return { score = 1, threshold = 2 }", {},
                                 std::chrono::milliseconds(100)),
                  "error: Error while executing rspamd hook: Hook did not answer within 100 ms");
        // Far below the 30 s sleep, and generous enough for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(env.c.results, std::vector<std::string>{"error"});
        ASSERT_EQ(env.c.events.size(), 1u);
        EXPECT_EQ(env.c.events[0].incident_text(), "hook error");
    }
    {
        // The session ends while the hook sleeps: no callback, ever.
        env_t env;
        // Built by hand and not through run_rspamd, because that helper waits for an answer and
        // this run must not give one.
        env.push_hook("=rspamd_hook", "require('zarnex').sleep(0.05); return { score = 1, threshold = 2 }");
        ks::rspamd::request_t request;
        request.message = memory_message(message_text);
        auto driver = std::make_unique<ks::lua::rspamd::driver_t>(env.io, env.L, env.c, env.c, env.c,
                                                                  std::move(request), "Rspamd client ", "ID");
        bool called = false;
        driver->run([&](std::exception_ptr, ks::rspamd::report_t) { called = true; });
        // Lets the hook start and reach its sleep, so that the reset hits a waiting hook and not
        // one that has not begun.
        ks::test::run_ready(env.io);
        driver.reset();
        // The condition is never true, so the loop turns for the whole 150 ms, three times the
        // length of the sleep, and a late wake-up would be noticed.
        ks::test::run_until(
            env.io, [] { return false; }, std::chrono::milliseconds(150));
        EXPECT_FALSE(called);
        // An abandoned run counts as neither passed nor error.
        EXPECT_TRUE(env.c.results.empty());
    }
}

// The spamd counterpart of the rspamd cases: the answer is a status with a report text in place of
// a list of symbols.
TEST(SpamdReportDriver, Results)
{
    // After this prefix and the reason, the expected texts end in " | ham 0/0 ", the empty status
    // that comes with an error.
    const std::string invalid = "error: Invalid value returned from spamd hook: ";
    // The report is required and must be a real string: an empty one is accepted, but 3 is refused
    // although Lua itself would turn a number into text. The request has no envelope, so ctx.from
    // is nil and the context case reads "nil", "ID" and "test" joined together. Equal score and
    // threshold count as spam here too.
    const std::vector<case_t> cases = {
        {"spam",
         "return { score = 7, threshold = 5, report = 'why' }",
         "spam 7/5 why",
         {"rejected "},
         1,
         "threshold",
         ""},
        {"equal is spam",
         "return { score = 5, threshold = 5, report = '' }",
         "spam 5/5 ",
         {"rejected "},
         1,
         "threshold",
         ""},
        {"ham",
         "return { score = 1, threshold = 5, report = 'fine', incident = 'note' }",
         "ham 1/5 fine",
         {"passed"},
         0,
         "note",
         ""},
        {"no report",
         "return { score = 1, threshold = 5 }",
         invalid + "Value of invalid type found at key \"report\": Expected string, got nil | ham 0/0 ",
         {"error"},
         0,
         "invalid value returned",
         "Value of invalid type found at key \"report\": Expected string, got nil"},
        {"number as report",
         "return { score = 1, threshold = 5, report = 3 }",
         invalid + "Value of invalid type found at key \"report\": Expected string, got number | ham 0/0 ",
         {"error"},
         0,
         "invalid value returned",
         "Value of invalid type found at key \"report\": Expected string, got number"},
        {"nothing",
         "return",
         invalid + "Result value missing | ham 0/0 ",
         {"error"},
         0,
         "invalid value returned",
         "Result value missing"},
        {"ctx has only message and session id",
         "return { score = 1, threshold = 5, report = tostring(ctx.from) .. ctx.session_id .. ctx.message.subject }",
         "ham 1/5 nilIDtest",
         {"passed"},
         0,
         "",
         ""},
        {"raises",
         "error('boom', 0)",
         "error: Error while executing spamd hook: boom | ham 0/0 ",
         {"error"},
         0,
         "hook error",
         "boom"},
    };
    for (const auto& k : cases) {
        // Starts from nothing for each case, as in the rspamd test.
        env_t env;
        EXPECT_EQ(env.run_spamd(k.hook), k.want) << k.name;
        EXPECT_EQ(env.c.requests, 1) << k.name;
        EXPECT_EQ(env.c.results, k.results) << k.name;
        EXPECT_EQ(env.c.incidents.size(), k.incidents) << k.name;
        ASSERT_EQ(env.c.events.size(), 1u) << k.name;
        EXPECT_EQ(env.c.events[0].interface(), ca::MailEvent::SPAMD) << k.name;
        EXPECT_EQ(env.c.events[0].incident_text(), k.incident_text) << k.name;
        EXPECT_EQ(env.c.events[0].error_message(), k.error_message) << k.name;
    }
    env_t timed;
    // The limit has to answer long before the 30 s sleep ends, and the client still gets the empty
    // status.
    EXPECT_EQ(timed.run_spamd("require('zarnex').sleep(30)", std::chrono::milliseconds(100)),
              "error: Error while executing spamd hook: Hook did not answer within 100 ms | ham 0/0 ");
}

// A message above the loop's parse limit is parsed on a worker before the
// hook starts; one without a header field is a body alone, either size.
TEST(RequestDrivers, LargeMessagesAreParsedBeforeTheHookStarts)
{
    std::string body;
    // Adds lines of 64 bytes until the size is above the limit; a body of exactly the limit gets
    // one more line, so the large rows are sure to take the worker's path.
    while (body.size() <= ks::lua::policy::loop_parse_limit)
        body += std::string(62, 'x') + "\r\n";
    // The global is set before the message is touched, so it marks the start of the hook itself.
    // The score is the length of the subject: "hello" gives 5, and a message without that field
    // gives 0.
    const std::string read = "started = true local s = ctx.message.subject or ''\n";
    const std::string rspamd_hook = read + "return { score = #s, threshold = 10 }";
    // spamd refuses a result without a report, so its hook needs one more field.
    const std::string spamd_hook = read + "return { score = #s, threshold = 10, report = 'r' }";
    struct row_t {
        const char* name;
        std::string message;
        // Whether the hook had begun by the time run returned: true for the small messages, false
        // for those parsed on a worker.
        bool at_once;
        const char* rspamd;
        const char* spamd;
    };
    // The rows without a header show that text such as "hello world" is not taken for a field.
    // Large and small messages must give the same report and differ only in when the hook starts.
    const row_t rows[] = {
        {"small", "Subject: hello\r\n\r\nhi\r\n", true, "ham 5/10 []", "ham 5/10 r"},
        {"large", "Subject: hello\r\n\r\n" + body, false, "ham 5/10 []", "ham 5/10 r"},
        {"small without a header", "hello world\r\n", true, "ham 0/10 []", "ham 0/10 r"},
        {"large without a header", body, false, "ham 0/10 []", "ham 0/10 r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Each driver gets its own Lua state, because `started` set by the first hook would
            // otherwise make the second look begun at once.
            env_t env;
            env.message = row.message;
            EXPECT_EQ(env.run_rspamd(rspamd_hook), row.rspamd);
            EXPECT_EQ(env.started_at_once, row.at_once);
        }
        {
            env_t env;
            env.message = row.message;
            EXPECT_EQ(env.run_spamd(spamd_hook), row.spamd);
            EXPECT_EQ(env.started_at_once, row.at_once);
        }
    }
}

// The statistics event goes out only while the statistics daemon wants
// events, and carries the second the request's run began.
TEST(RequestDrivers, MailEventFollowsTheSwitchAndCarriesTheScanStart)
{
    // One hook serves both drivers; the rspamd answer shows no trace of the report field.
    const std::string hook = "return { score = 1, threshold = 10, report = 'r' }";
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "events wanted" : "events not wanted");
        for (const bool rspamd : {true, false}) {
            SCOPED_TRACE(rspamd ? "rspamd" : "spamd");
            env_t env;
            env.c.events_enabled = enabled;
            // Taken in whole seconds on either side of the run, so the start time may equal one or
            // both of them.
            const auto before = static_cast<std::uint64_t>(ks::util::now_seconds());
            EXPECT_EQ(rspamd ? env.run_rspamd(hook) : env.run_spamd(hook), rspamd ? "ham 1/10 []" : "ham 1/10 r");
            const auto after = static_cast<std::uint64_t>(ks::util::now_seconds());
            // Switching events off must not touch the counts.
            EXPECT_EQ(env.c.results, std::vector<std::string>{"passed"}) << "counted either way";
            // Fatal, since the checks below read the first event.
            ASSERT_EQ(env.c.events.size(), enabled ? 1u : 0u);
            if (enabled) {
                EXPECT_GE(env.c.events[0].scan_start(), before);
                EXPECT_LE(env.c.events[0].scan_start(), after);
            }
        }
    }
}

// This driver is built without a Lua state or a collector, so there is nothing it could run a hook
// with or report to.
TEST(SpamdProcessDriver, AnswersWithTheMessageAndRunsNoHook)
{
    boost::asio::io_context io;
    ks::spamd::request_t request;
    request.command = ks::spamd::PROCESS;
    request.message = memory_message(message_text);
    // It lives on the stack and the callback leaves it alone, unlike in the report driver tests.
    ks::lua::spamd::process_driver_t driver(io, std::move(request));
    std::optional<std::string> got;
    driver.run([&](std::exception_ptr error, ks::spamd::spam_status_t s, std::string text) {
        std::ostringstream out;
        out << (error ? "error " : "") << s.is_spam << " " << s.score << "/" << s.threshold << " " << text;
        got = out.str();
    });
    // The answer has to come through the loop, as with the other drivers, since a session may
    // destroy its driver in the callback.
    EXPECT_FALSE(got) << "answered inside run";
    // Returns once no work is left, so a driver that never answered would leave got empty and fail
    // the last check.
    io.run();
    // Not spam, score 0 against threshold 1, followed by the message byte for byte.
    EXPECT_EQ(got.value_or(""), "0 0/1 " + message_text);
}

}  // namespace
