// The SMTP policy driver with real hooks over real fixture messages: verdicts,
// counts, incidents, statistics events and log lines; the stage waits; the
// rebuilt message and envelope of an accept; destruction while waiting.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/zx/error.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/state.hpp"
#include "policy/hook_support.hpp"
#include "tests/fixtures/header_heavy.hpp"
#include "tests/policy/driver_env.hpp"

namespace {

using ks::policy::test::driver_env_t;
using ks::policy::test::text_of;
namespace proc = ks::smtp::proc;

// Maps the variant's index to a word, so the table has to list the names in the order in which
// stat_result_t declares its alternatives. Adding or moving an alternative without changing the
// table would make the checks compare the wrong words, or read past its end.
const char* result_name(const ks::lua::smtp::stat_result_t& r)
{
    static const char* names[] = {"passed", "rejected", "repacked", "error"};
    return names[r.index()];
}

// Reads a fixture in binary mode so that its CR LF pairs and NUL bytes survive; the rebuild tests
// compare messages byte for byte against this text. A file that does not open gives an empty
// string here, not an error, so a mistyped name shows up as a failed comparison later.
std::string file_text(const std::string& name)
{
    std::ifstream in(ks::lua::test::fixture_path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One table drives the whole decision path. For each row a hook is started and the message fed,
// and then the same decision is checked in every place that reports it: the verdict given to the
// check step, the statistics count, the incident, the event and the log line. A verdict alone
// would not tell a hook's own tempfail (counted as rejected, with an incident) from a failed
// hook's (counted as an error, without one).
TEST(SmtpDriver, Outcomes)
{
    struct row_t {
        const char* name;
        const char* hook;
        const char* verdict;
        const char* result;
        int action;                 // incident action, 0 for none
        const char* incident_text;  // "" for none in the event
        const char* error;          // error message of the event ("" for none)
        const char* line;           // the driver's log line
    };
    // The digit before the bar in a log line is its level: info prints as 1, accepts use 1,
    // rejections 2 and failed hooks 4. Positions read smtp_hook:2 for one-line hooks because the
    // hook's text starts on the second line of its chunk. Lua adds a position to string errors
    // only, so error(42) arrives as plain 42 and the table as whatever its __tostring gives.
    const row_t rows[] = {
        {"accept", "return {action = 'accept'}", "ACCEPT", "passed", 0, "", "",
         "1|SMTP client ID1: ACCEPT message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part"},
        {"discard", "return {action = 'discard'}", "DISCARD", "rejected", 3, "discarded", "",
         "2|SMTP client ID1: DISCARD message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part"},
        // An accept that leaves nobody to deliver to ends as a discard, with
        // a key in its summary line.
        {"accept that deletes the only recipient",
         "local _ = ctx.to return {action = 'accept', deleted_recipients = {'rcpt@example.com'}}", "DISCARD",
         "rejected", 3, "discarded", "",
         "2|SMTP client ID1: DISCARD message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part recipients=none"},
        {"accept that edits the message and deletes the only recipient",
         "local _ = ctx.message return {action = 'accept', deleted_recipients = {'rcpt@example.com'}, "
         "modifications = {added_fields = {{name = 'X-A', value = '1'}}}}",
         "DISCARD", "rejected", 3, "discarded", "",
         "2|SMTP client ID1: DISCARD message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part recipients=none"},
        {"accept that adds back the recipient it deletes",
         "local _ = ctx.to return {action = 'accept', deleted_recipients = {'rcpt@example.com'}, "
         "added_recipients = {'other@example.com'}}",
         "ACCEPT", "passed", 0, "", "",
         "1|SMTP client ID1: ACCEPT message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part changed=recipients"},
        {"tempfail", "local _ = ctx.from return {action = 'tempfail'}", "TEMPFAIL", "rejected", 2, "tempfail", "",
         "2|SMTP client ID1: TEMPFAIL message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part"},
        {"own incident text", "local _ = ctx.to return {action = 'discard', incident = 'policy says so'}", "DISCARD",
         "rejected", 3, "policy says so", "",
         "2|SMTP client ID1: DISCARD message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part"},
        {"incident false", "return {action = 'discard', incident = false}", "DISCARD", "rejected", 3, "", "",
         "2|SMTP client ID1: DISCARD message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part"},
        {"raise", "local _ = ctx.from error('boom')", "TEMPFAIL", "error", 0, "hook error", "smtp_hook:2: boom",
         "4|SMTP client ID1: Error while executing smtp hook: smtp_hook:2: boom"},
        {"raise a table with __tostring",
         "local _ = ctx.helo error(setmetatable({}, {__tostring = function() return 'object' end}))", "TEMPFAIL",
         "error", 0, "hook error", "object", "4|SMTP client ID1: Error while executing smtp hook: object"},
        {"raise a number", "error(42)", "TEMPFAIL", "error", 0, "hook error", "42",
         "4|SMTP client ID1: Error while executing smtp hook: 42"},
        {"wrong value", "local _ = ctx.to return 5", "TEMPFAIL", "error", 0, "invalid value returned",
         "Expected table, got number",
         "4|SMTP client ID1: Invalid value returned from smtp hook  for message from sender@example.org to "
         "rcpt@example.com: Expected table, got number"},
        {"unknown action", "local _ = ctx.message return {action = 'reject'}", "TEMPFAIL", "error", 0,
         "invalid value returned", "Unknown action: reject",
         "4|SMTP client ID1: Invalid value returned from smtp hook  for message ID <plain.1@example.org> from "
         "sender@example.org to rcpt@example.com; scanned 0/1 part: Unknown action: reject"},
        {"no smtp_hook", "return nil_hook(ctx)", "TEMPFAIL", "error", 0, "hook error",
         "smtp_hook:2: attempt to call a nil value (global 'nil_hook')",
         "4|SMTP client ID1: Error while executing smtp hook: smtp_hook:2: attempt to call a nil value (global "
         "'nil_hook')"},
        {"yield without the framework tag", "coroutine.yield('x')", "TEMPFAIL", "error", 0, "hook error",
         "Invalid coroutine tag", "4|SMTP client ID1: Error while executing smtp hook: Invalid coroutine tag"},
        // Read through __index after the hook returned, under its run limit.
        {"recipient list without an end",
         "local _ = ctx.to return {action = 'accept', added_recipients = setmetatable({}, {__index = function() "
         "while true do end end})}",
         "TEMPFAIL", "error", 0, "invalid value returned", "Script ran longer than 1000 ms without waiting",
         "4|SMTP client ID1: Invalid value returned from smtp hook  for message ID <plain.1@example.org> from "
         "sender@example.org to rcpt@example.com; scanned 0/1 part: Script ran longer than 1000 ms without waiting"},
    };
    for (const auto& row : rows) {
        // A fresh environment for each row, so that the collector, the log and the verdict list
        // start empty and the exact counts below belong to this row alone.
        driver_env_t env;
        auto driver = env.start(row.hook);
        // The row whose recipient list has no end keeps the hook busy until its run limit stops
        // it, 1000 ms by its own message, so this test takes at least that long.
        env.feed(driver);
        SCOPED_TRACE(row.name);
        // The size is asserted, not just expected, because the next line indexes the list; going
        // on with an empty one would be undefined behaviour. The other lists read by index below
        // follow the same pattern.
        ASSERT_EQ(env.step.verdicts.size(), 1u);
        EXPECT_STREQ(proc::verdict_name(env.step.verdicts[0]), row.verdict);
        EXPECT_EQ(env.step.errors, 0);
        EXPECT_EQ(env.collector.requests, 1);
        ASSERT_EQ(env.collector.results.size(), 1u);
        EXPECT_STREQ(result_name(env.collector.results[0]), row.result);
        // The incident and the event's text are checked apart because they can differ. With
        // incident = false a discard still sends an incident with action 3, while the event
        // carries no text. Failed hooks are the reverse: no incident, but a text such as "hook
        // error".
        if (row.action == 0) {
            EXPECT_TRUE(env.collector.incidents.empty());
        } else {
            ASSERT_EQ(env.collector.incidents.size(), 1u);
            const auto& net = env.collector.incidents[0];
            EXPECT_EQ(net.origin(), 42);
            EXPECT_EQ(static_cast<int>(net.mail_incident().action()), row.action);
        }
        ASSERT_EQ(env.collector.events.size(), 1u);
        const auto& event = env.collector.events[0];
        EXPECT_EQ(event.interface(), ca::MailEvent::SMTP);
        EXPECT_GT(event.scan_start(), 0u);
        EXPECT_EQ(event.incident_text(), row.incident_text) << "got " << event.incident_text();
        // The getter returns an empty string for a field that was not set, so the comparison above
        // cannot tell an absent text from one set to nothing. The presence check does, and the
        // rows with "" expect the field to be absent.
        EXPECT_EQ(event.has_incident_text(), *row.incident_text != '\0');
        EXPECT_EQ(event.error_message(), row.error);
        EXPECT_FALSE(event.repacked());
        EXPECT_TRUE(env.log.has(row.line)) << "want " << row.line << "\ngot:\n"
                                           << [&] {
                                                  // The lambda sits to the right of a gtest macro,
                                                  // where it is evaluated only when the check fails,
                                                  // so joining the log costs nothing on a passing run.
                                                  std::string all;
                                                  for (const auto& l : env.log.lines)
                                                      all += l + "\n";
                                                  return all;
                                              }();
    }
}

// The event's status has to follow what the client is told, not what the hook wrote. The last row
// returns a string, which is no valid answer, and must be reported as the tempfail that the client
// receives in its place.
TEST(SmtpDriver, StatusInTheEvent)
{
    struct row_t {
        const char* hook;
        int status;
    };
    const row_t rows[] = {
        {"return {action = 'accept'}", ca::MailEvent::SMTP_ACCEPT},
        {"return {action = 'discard'}", ca::MailEvent::SMTP_DISCARD},
        {"return {action = 'tempfail'}", ca::MailEvent::SMTP_TEMPFAIL},
        {"return 'x'", ca::MailEvent::SMTP_TEMPFAIL},
    };
    for (const auto& row : rows) {
        driver_env_t env;
        auto driver = env.start(row.hook);
        env.feed(driver);
        ASSERT_EQ(env.collector.events.size(), 1u) << row.hook;
        EXPECT_EQ(env.collector.events[0].smtp_status(), row.status) << row.hook;
    }
}

// A number is refused by its type alone, so there is nothing to wait for and the verdict is given
// while start() is still building the driver. A valid table would wait for the message first, as
// the next test shows. Code that creates a driver must therefore be ready for a verdict before it
// holds the driver.
TEST(SmtpDriver, WrongValueAtOnceDecidesInsideTheConstructor)
{
    driver_env_t env;
    auto driver = env.start("return 5");
    ASSERT_EQ(env.step.verdicts.size(), 1u) << "the verdict comes before any data";
    EXPECT_TRUE(proc::is_tempfail(env.step.verdicts[0]));
    // Nothing has arrived yet, so the line has no sender, recipient or message ID between "smtp
    // hook" and the colon. The same failure after a read of ctx.to, in the Outcomes table, does
    // name the sender and recipient.
    EXPECT_TRUE(env.log.has("4|SMTP client ID1: Invalid value returned from smtp hook : Expected table, got number"));
    // The connection, envelope and message still arrive at a driver that has decided. They must be
    // taken without a second verdict and without a second count, or one message would be answered
    // and counted twice.
    env.feed(driver);
    EXPECT_EQ(env.step.verdicts.size(), 1u) << "later data only fills the context";
    EXPECT_EQ(env.collector.results.size(), 1u);
}

// Delivers the stages one at a time to show where the hook is suspended. It stops in the
// constructor at ctx.from, stays stopped after the connection, runs on inside on_envelope, and its
// returned table then waits for the message. The verdict is therefore given from inside on_mail.
TEST(SmtpDriver, WaitsForTheStageItReads)
{
    driver_env_t env;
    auto driver = env.start("local from = ctx.from\n"
                            "require('zarnex').info('from ' .. from .. ' helo ' .. ctx.helo)\n"
                            "return {action = 'accept'}");
    EXPECT_TRUE(env.step.verdicts.empty());
    driver->on_connect(env.connect());
    EXPECT_TRUE(env.step.verdicts.empty()) << "the envelope is still missing";
    // The log line is expected straight after this call, with no run of the io context between
    // them: on_envelope resumes the waiting hook itself, before it returns.
    driver->on_envelope(env.envelope());
    EXPECT_TRUE(env.log.has("1|SMTP client ID1: Lua: from sender@example.org helo client.example"));
    EXPECT_TRUE(env.step.verdicts.empty()) << "the modifications wrapper waits for the message";
    driver->on_mail(env.mail("plain.eml"));
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    EXPECT_TRUE(proc::is_accept(env.step.verdicts[0]));
    // In an accept, an empty message, an empty recipient list and an empty applied action mean
    // "unchanged". Whoever delivers must then use what was received; filling these in for an
    // unchanged message would make it look modified.
    const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
    EXPECT_FALSE(accept.message) << "a plain accept relays the received message";
    EXPECT_FALSE(accept.recipients);
    EXPECT_FALSE(accept.applied_action);
}

// The session prefix belongs to the time in which the hook's code runs, not to the driver's
// lifetime. It has to be put in place at each resume and taken away at each wait, since other work
// logs from the same thread while the hook is suspended.
TEST(SmtpDriver, LogPrefixOnlyWhileTheHookRuns)
{
    driver_env_t env;
    auto driver = env.start("local z = require('zarnex')\nz.info('one')\nlocal _ = ctx.message\nz.info('two')\n"
                            "return {action = 'accept'}");
    // At this point the driver exists and its hook is suspended at ctx.message, which makes this
    // the case that matters: a prefix left in place over the wait would label an unrelated line
    // with ID1.
    zx::util::log(zx::util::log_level_t::info, "between");
    env.feed(driver);
    EXPECT_TRUE(env.log.has("1|SMTP client ID1: Lua: one"));
    EXPECT_TRUE(env.log.has("1|SMTP client ID1: Lua: two"));
    EXPECT_TRUE(env.log.has("1|between"));
    zx::util::log(zx::util::log_level_t::info, "after");
    EXPECT_TRUE(env.log.has("1|after"));
}

TEST(SmtpDriver, ContextFields)
{
    driver_env_t env;
    env.recipients = {"A@example.com", "b@example.com"};
    // Names that the context does not know, a numeric index and the key '~x' must read as nil and
    // not raise. Assigning to ctx must raise, and pcall catches that so the hook can log the text
    // and still accept. The line in that text can be traced: the raw string begins with a line
    // break, so pcall stands on its ninth line, and the line before the hook's text makes it
    // smtp_hook:10.
    auto driver = env.start(R"(
        local s = ctx.sender
        local parts = {ctx.session_id, ctx.helo, tostring(s.ip), tostring(s.address), tostring(s.port),
          tostring(s.hostname), ctx.from, #ctx.to, ctx.to[1], tostring(ctx.to.search('a@.*')),
          tostring(ctx.to.all_match('a@.*')), tostring(ctx.to.all_match('.*@example.com')),
          tostring(ctx.nothing), tostring(ctx[1]), tostring(ctx['~x']), tostring(ctx.to == ctx.to),
          tostring(ctx.message.subject)}
        require('zarnex').info(table.concat(parts, '|'))
        local ok, err = pcall(function() ctx.from = 'x' end)
        require('zarnex').info(tostring(err))
        return {action = 'accept'})");
    env.feed(driver);
    EXPECT_TRUE(env.log.has("1|SMTP client ID1: Lua: ID1|client.example|192.0.2.7|192.0.2.7|40000|nil|"
                            "sender@example.org|2|A@example.com|true|false|true|nil|nil|nil|true|"
                            "Invoice for you: http://example.com/pay"))
        << [&] {
               std::string all;
               for (const auto& l : env.log.lines)
                   all += l + "\n";
               return all;
           }();
    EXPECT_TRUE(env.log.has("1|SMTP client ID1: Lua: smtp_hook:10: Table modification is not allowed"));
}

// A hook error is a tempfail; one that ran out of time or memory asks its entry to back off.
TEST(SmtpDriver, TimeLimitGivesTheDefaultVerdict)
{
    // want_error is searched for inside the event's message, not compared whole, because some
    // messages carry a position or further text around it.
    struct row_t {
        const char* name;
        const char* hook;
        const char* want_error;
        bool want_back_off;
        bool want_for_memory;
    };
    // Two rows need care. The __tostring that calls itself cannot yield a text, so a fixed
    // "Unexpected error" stands in for one. In the last row the hook catches its memory error,
    // drops the table and raises something else; the tempfail must still be marked for memory, so
    // having hit the limit has to be remembered apart from the final error value.
    const row_t rows[] = {
        {"endless loop", "local _ = ctx.from while true do end", "Script ran longer than 50 ms without waiting", true,
         false},
        {"raised", "local _ = ctx.from error('hook raised')", "hook raised", true, false},
        {"looping __tostring",
         "local _ = ctx.from local e = setmetatable({}, {}) "
         "getmetatable(e).__tostring = function(v) return tostring(v) end error(e)",
         "Unexpected error", true, false},
        {"library misused", "local _ = ctx.from ctx.no_such_function()", "no_such_function", true, false},
        {"fills the memory",
         "local _ = ctx.from local t = {} while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end",
         "not enough memory", true, true},
        {"memory error caught, then another error",
         "local _ = ctx.from local t = {} "
         "pcall(function() while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end end) "
         "t = nil error('after it', 0)",
         "after it", true, true},
    };
    for (const auto& row : rows) {
        // Time must not stop the rows that memory stops, even on a loaded machine.
        zx::lua::set_run_time_limit(std::chrono::milliseconds(row.want_for_memory ? 10000 : 50));
        driver_env_t env;
        // The cap is 64 MiB and the filling loops append strings of a little over 1 MiB, so they
        // run into it after fewer than 64 rounds, far inside the 10 seconds that these rows are
        // given.
        zx::lua::set_memory_limit(env.L, std::size_t(64) << 20);
        auto driver = env.start(row.hook);
        env.feed(driver);
        // The run limit is set without naming a state, so it outlives this row's environment. It
        // is restored before the first ASSERT because a failed ASSERT returns from the test at
        // once and would leave a limit of 50 ms or 10 s to the tests that follow.
        zx::lua::set_run_time_limit(std::chrono::seconds(zx::lua::limits::run_seconds));
        ASSERT_EQ(env.step.verdicts.size(), 1u) << row.name;
        ASSERT_TRUE(proc::is_tempfail(env.step.verdicts[0])) << row.name;
        EXPECT_EQ(std::get<proc::tempfail_t>(env.step.verdicts[0]).back_off, row.want_back_off) << row.name;
        EXPECT_EQ(std::get<proc::tempfail_t>(env.step.verdicts[0]).for_memory, row.want_for_memory) << row.name;
        ASSERT_EQ(env.collector.events.size(), 1u) << row.name;
        EXPECT_EQ(env.collector.events[0].incident_text(), "hook error") << row.name;
        EXPECT_NE(env.collector.events[0].error_message().find(row.want_error), std::string::npos)
            << row.name << ": " << env.collector.events[0].error_message();
    }
}

// Which error values are a peer's failure raised into the hook (the entry
// keeps the plain interval) and which recur at every retry (it backs off).
TEST(SmtpDriver, ErrorsRaisedByPeersAreToldFromTheHooksOwn)
{
    struct row_t {
        const char* name;
        std::function<void(lua_State*)> push;
        bool want_peer;
    };
    // Turns an exception into a function that pushes it on a Lua stack, the same form as the rows
    // that push plain Lua values. The inner lambda captures the exception_ptr by value, which
    // keeps the exception alive after this helper has returned.
    const auto exception = [](std::exception_ptr e) {
        return [e](lua_State* t) { zx::lua::push_exception_ptr(t, e); };
    };
    const row_t rows[] = {
        {"link or time-out of a sibling",
         exception(std::make_exception_ptr(boost::system::system_error(
             boost::asio::error::connection_refused, "connect"))),
         true},
        {"sibling's refusal", exception(std::make_exception_ptr(cf_proto_exception_t(zx::EC_NOT_READY, "busy"))), true},
        {"sibling client's failure",
         exception(std::make_exception_ptr(
             cf_exception_t(cf_make_error_code(zx::EC_NETWORK_TIMEDOUT), "request timed out"))),
         true},
        {"bound of the hook model",
         exception(std::make_exception_ptr(std::runtime_error("message has more than 10000 header fields"))), false},
        {"memory", exception(std::make_exception_ptr(std::bad_alloc())), false},
        {"error() with a string", [](lua_State* t) { lua_pushliteral(t, "hook raised"); }, false},
        {"error() with a table", [](lua_State* t) { lua_newtable(t); }, false},
    };
    driver_env_t env;
    for (const auto& row : rows) {
        // lua_newthread leaves the new thread on the stack of env.L, and that entry is what keeps
        // it from being collected. The pop at the end of the round must therefore come after the
        // last use of the thread. A new thread per row also means that its stack holds the pushed
        // value and nothing else.
        lua_State* thread = lua_newthread(env.L);
        row.push(thread);
        EXPECT_EQ(ks::lua::policy::raised_by_peer(thread), row.want_peer) << row.name;
        // The classifier may look at the error value but not take it off the stack or leave
        // anything beside it, so that a caller can still read the error afterwards.
        EXPECT_EQ(lua_gettop(thread), 1) << row.name << ": the value stays";
        lua_pop(env.L, 1);
    }
}

// A message past the hook model's field bound fails the same way at every
// retry: its entry backs off, and the deferral says why.
TEST(SmtpDriver, MessagePastTheFieldBoundBacksOff)
{
    driver_env_t env;
    // Subject and the 10001 generated fields make 10002, past the bound of 10000 that the error
    // text in the test above names.
    const std::string text = "Subject: s\r\n" + ks::test::many_fields(10001) + "\r\nbody\r\n";
    const auto path = env.dir / "many_fields.eml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. Kept in a variable, it could still hold unwritten bytes when the file is opened for
    // reading below, and the buffer would be created with a size the file does not have yet.
    std::ofstream(path.string(), std::ios::binary) << text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto driver = env.start("local _ = ctx.message.subject return {action = 'accept'}");
    driver->on_connect(env.connect());
    driver->on_envelope(env.envelope());
    // The scoped descriptor takes over fd and the buffer takes over that, so the test does not
    // close it. The size is passed separately and has to equal what was written.
    driver->on_mail(std::make_shared<ks::memory::const_buffer_t>(zx::util::scoped_fd_t(fd), text.size()));
    // The stages are delivered by hand because the message is not a fixture. Running the io
    // context lets a parse that was given to a worker report back; without it the verdict of a
    // message that large would still be missing.
    env.io.run();
    env.io.restart();
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    ASSERT_TRUE(proc::is_tempfail(env.step.verdicts[0]));
    const auto& tempfail = std::get<proc::tempfail_t>(env.step.verdicts[0]);
    EXPECT_TRUE(tempfail.back_off);
    // The cause inside the tempfail is checked as well as the event's text elsewhere, because it
    // is what the entry is given to explain the deferral.
    EXPECT_NE(tempfail.cause.find("header fields"), std::string::npos) << tempfail.cause;
}

// A hook that fills its memory allowance with small objects leaves the cap
// nearly reached while they are still held by its dead thread; the summary
// and error paths that follow must still run and the next message too.
TEST(SmtpDriver, MemoryExhaustedHookIsAHookError)
{
    // The hooks allocate tiny tables, not large strings: a failed large allocation can leave a
    // good deal of room below the cap, a failed tiny one leaves almost none. The first hook fails
    // before any data arrives, the second with the message already in the state, so both summary
    // paths run at the cap.
    const char* hooks[] = {
        "local t = {} while true do t[#t + 1] = {} end",
        "local _ = ctx.message local t = {} while true do t[#t + 1] = {#t} end",
    };
    for (const char* hook : hooks) {
        driver_env_t env;
        // The cap is relative to what the state uses already, so the hook gets about 8 MiB
        // whatever the loaded libraries take. LUA_GCCOUNT reports KiB, hence the factor of 1024:
        // with 500 KiB in use the cap is 512000 + 8388608 = 8900608 bytes.
        zx::lua::set_memory_limit(env.L, std::size_t(lua_gc(env.L, LUA_GCCOUNT, 0)) * 1024 + (std::size_t(8) << 20));
        auto driver = env.start(hook);
        env.feed(driver);
        ASSERT_EQ(env.step.verdicts.size(), 1u) << hook;
        EXPECT_TRUE(proc::is_tempfail(env.step.verdicts[0])) << hook;
        ASSERT_EQ(env.collector.events.size(), 1u) << hook;
        EXPECT_EQ(env.collector.events[0].incident_text(), "hook error") << hook;
        EXPECT_EQ(env.collector.events[0].error_message(), "not enough memory") << hook;
        // The failed driver goes before the next one starts, so that its dead thread no longer
        // keeps the tables reachable and the next hook can have the memory. The environment is the
        // same on purpose: the point is that this state stays usable, which is also why the second
        // verdict is found at index 1.
        driver.reset();
        auto next = env.start("local _ = ctx.message return {action = 'discard'}");
        env.feed(next);
        ASSERT_EQ(env.step.verdicts.size(), 2u) << hook;
        EXPECT_TRUE(std::holds_alternative<proc::discard_t>(env.step.verdicts[1])) << hook;
    }
}

// Traces one accept through all recipient rules. From a@x, b@x, a@x the deletion removes both
// copies of a@x, and zz@x is not found. Of the additions, b@x is already there and is skipped,
// while c@x and A@x are appended. The result is b@x, c@x, A@x: the kept ones in their received
// order, then the new ones in the order given.
TEST(SmtpDriver, RecipientChanges)
{
    driver_env_t env;
    // The client gave a@x twice: deleting it removes both copies.
    env.recipients = {"a@x", "b@x", "a@x"};
    auto driver = env.start("local _ = ctx.to return {action = 'accept', "
                            "added_recipients = {'c@x', 'b@x', 'A@x'}, deleted_recipients = {'a@x', 'zz@x'}}");
    // Works on a copy, because the ESMTP parameter must be in the envelope before on_envelope
    // hands it to the driver. For the same reason the stages are delivered by hand: feed() takes
    // no envelope from the test.
    auto envelope = std::make_shared<ks::smtp::envelope_t>(*env.envelope());
    // Index 1 is b@x, the recipient that survives and that the hook also tries to add. Its NOTIFY
    // parameter must still be there at the end, so neither the rebuilt list nor the refused
    // addition may replace the received entry with a bare address.
    envelope->recipients[1].esmtp = {"NOTIFY=NEVER"};
    driver->on_connect(env.connect());
    driver->on_envelope(envelope);
    driver->on_mail(env.mail("plain.eml"));
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
    ASSERT_TRUE(accept.recipients);
    std::vector<std::string> got;
    for (const auto& r : *accept.recipients)
        got.push_back(r.recipient + (r.esmtp.empty() ? "" : " " + r.esmtp[0]));
    EXPECT_EQ(got, (std::vector<std::string>{"b@x NOTIFY=NEVER", "c@x", "A@x"}));
    // Changing recipients touches the envelope alone, so no rebuilt message may be made for it.
    EXPECT_FALSE(accept.message);
    for (const char* line :
         {"0|SMTP client ID1: Deleted recipient \"a@x\"", "0|SMTP client ID1: Did not delete recipient \"zz@x\"",
          "0|SMTP client ID1: Added duplicate recipient \"c@x\"",
          "0|SMTP client ID1: Did not add duplicate recipient \"b@x\"",
          "0|SMTP client ID1: Added duplicate recipient \"A@x\""})
        EXPECT_TRUE(env.log.has(line)) << line;
}

// Applies every kind of header edit at once and compares the result byte for byte. Inserted fields
// end up above the received header with the later entry on top, so X-Second precedes X-First.
// Added ones go below it in the order given. The lower-case 'subject' finds Subject, whose name
// keeps its spelling, and the change to a second To does nothing because there is just one.
TEST(SmtpDriver, HeaderEditsRebuildTheMessage)
{
    driver_env_t env;
    auto driver = env.start(R"(local _ = ctx.message
        return {action = 'accept', modifications = {
          added_fields = {{name = 'X-Added', value = 'one'}, {name = 'X-Added', value = 'two'}},
          changed_fields = {{index = 1, name = 'subject', value = 'Changed'}, {index = 1, name = 'User-Agent', value = ''},
                            {index = 2, name = 'To', value = 'nobody'}},
          inserted_fields = {{index = 5, name = 'X-First', value = 'a'}, {index = 1, name = 'X-Second', value = 'b'}},
          ['~applied_action'] = 1}})");
    env.feed(driver);
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    ASSERT_TRUE(proc::is_accept(env.step.verdicts[0]));
    const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
    ASSERT_TRUE(accept.message);
    // A descriptor of zero or more shows that the rebuilt message is backed by a file and not
    // merely held in memory.
    EXPECT_GE(accept.message->file().get(), 0) << "the rebuilt message lives in a file";
    EXPECT_EQ(accept.applied_action.value_or(0), 1);
    const std::string received = file_text("plain.eml");
    // The offset of 4 skips the whole blank-line sequence, so body starts with the first body
    // byte; the expected text puts the blank line back itself. The body is taken from the fixture
    // because header edits must leave it untouched.
    const std::string body = received.substr(received.find("\r\n\r\n") + 4);
    const std::string want = "X-Second: b\r\nX-First: a\r\n"
                             "Return-Path: <bounce@example.org>\r\n"
                             "From: Team: Alice <alice@example.org>, bob@example.org;, Carol <carol@example.net>\r\n"
                             "To: \"Dave D.\" <dave@example.com>\r\n"
                             "Date: Mon, 21 Dec 2026 10:00:00 +0000\r\n"
                             "Subject: Changed\r\n"
                             "Message-ID: <plain.1@example.org>\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
                             "Content-Transfer-Encoding: 7bit\r\n"
                             "X-Added: one\r\nX-Added: two\r\n"
                             "\r\n" +
                             body;
    EXPECT_EQ(text_of(*accept.message), want);
    // Repacked by its applied action: counted so, with an incident and the "repacked" text.
    ASSERT_EQ(env.collector.results.size(), 1u);
    EXPECT_STREQ(result_name(env.collector.results[0]), "repacked");
    ASSERT_EQ(env.collector.incidents.size(), 1u);
    EXPECT_EQ(env.collector.incidents[0].mail_incident().action(), zx::MailIncident::REPACKED);
    ASSERT_EQ(env.collector.events.size(), 1u);
    EXPECT_TRUE(env.collector.events[0].repacked());
    EXPECT_EQ(env.collector.events[0].incident_text(), "repacked");
    // The file name has a changing part after "ID1-", so the line is compared by its start. rfind
    // with position 0 can match at the beginning only, which makes it a starts-with test.
    bool path_logged = false;
    for (const auto& l : env.log.lines)
        path_logged |= l.rfind("0|SMTP client ID1: Modified message path: \"" + env.dir.string() + "/ID1-", 0) == 0;
    EXPECT_TRUE(path_logged);
    // The accept still holds the message at this point, so an empty directory means that the file
    // has lost its name while its descriptor stays open. Nothing then needs to be removed later,
    // even if the process ends abruptly.
    EXPECT_TRUE(boost::filesystem::is_empty(env.dir)) << "the rebuilt message has no name on disk";
}

TEST(SmtpDriver, NewBodyAndMultipartHeaders)
{
    driver_env_t env;
    // The hook returns the new body before any data has arrived, and the driver is expected to
    // apply it once the message is there. Field changes returned that early are an error instead,
    // as FailedRebuildIsTheDefaultVerdict shows.
    auto driver = env.start("return {action = 'accept', modifications = {new_body = 'Replaced\\r\\n'}}");
    env.feed(driver, "mixed_attachment.eml");
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
    ASSERT_TRUE(accept.message);
    const std::string received = file_text("mixed_attachment.eml");
    // The offset of 2 keeps the CR LF that ends the last field and leaves out the blank line,
    // which the expected text adds again. The whole received header must come back unchanged,
    // although its Content-Type still describes the multipart body that was replaced.
    const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
    EXPECT_EQ(text_of(*accept.message), head + "\r\nReplaced\r\n")
        << "the received header block, Content-Type of the top-level part in its place";
    ASSERT_EQ(env.collector.results.size(), 1u);
    // Counting follows the applied action and not the presence of a rebuilt message: the message
    // was replaced here, yet it is a passed one without an incident, a repacked mark or a text.
    EXPECT_STREQ(result_name(env.collector.results[0]), "passed") << "no applied action: a plain accept";
    EXPECT_TRUE(env.collector.incidents.empty());
    EXPECT_FALSE(env.collector.events[0].repacked()) << "a changed message is not a repacked one";
    EXPECT_FALSE(env.collector.events[0].has_incident_text()) << env.collector.events[0].incident_text();
}

// The event's repacked mark and its "repacked" text follow what the modifier
// did, not whether the message was rebuilt: header edits and cures rebuild
// it too.
TEST(SmtpDriver, RepackedMarkOnlyForRepackedMessages)
{
    struct row_t {
        const char* name;
        const char* modifications;
        bool want;
    };
    // The last three rows have the same new body and differ in the applied action alone: none, 4
    // for cured, 1 for repacked. Of these just the value 1 may set the mark, so a check for "some
    // action is set" would fail on the cured row.
    const row_t rows[] = {
        {"header added", "added_fields = {{name = 'X-A', value = '1'}}", false},
        {"new body", "new_body = 'B\\r\\n'", false},
        {"cured", "new_body = 'B\\r\\n', ['~applied_action'] = 4", false},
        {"repacked", "new_body = 'B\\r\\n', ['~applied_action'] = 1", true},
    };
    for (const auto& row : rows) {
        driver_env_t env;
        auto driver = env.start(std::string("local _ = ctx.message return {action = 'accept', modifications = {") +
                                row.modifications + "}}");
        env.feed(driver);
        ASSERT_EQ(env.collector.events.size(), 1u) << row.name;
        EXPECT_EQ(env.collector.events[0].repacked(), row.want) << row.name;
        EXPECT_EQ(env.collector.events[0].incident_text(), row.want ? "repacked" : "") << row.name;
    }
}

// The summary line ends in what the accept changed; a failed hook still
// writes one, after its error line, saying what became of the message.
// The record of a new message (summary line, statistics) waits for its save
// and says what the client was told: a failed save was answered 471.
TEST(SmtpDriver, RecordWaitsForTheSave)
{
    const std::string tail = " message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
                             "scanned 0/1 part";
    const auto failed = std::make_exception_ptr(std::runtime_error("Mail queue is not available"));
    // awaiting says whether the check step still has a save to wait for. A null store_error stands
    // for a save that succeeded. In the rows where the save fails, its error replaces the hook's
    // own outcome: after error('boom', 0) the record must speak of the mail queue, not of boom.
    struct row_t {
        const char* name;
        const char* hook;
        bool awaiting;
        std::exception_ptr store_error;
        std::string line;
        int want_status;
        std::string want_error;
        // The message is garbage once the hook returned (a failed hook's
        // thread still holds its frames; the check step ends a driver that
        // waits for nothing).
        bool want_released;
    };
    const row_t rows[] = {
        {"stored", "return {action = 'accept'}", true, nullptr, "1|SMTP client ID1: ACCEPT" + tail,
         ca::MailEvent::SMTP_ACCEPT, "", true},
        {"save failed after accept", "return {action = 'accept'}", true, failed,
         "2|SMTP client ID1: TEMPFAIL" + tail + " error=save: Mail queue is not available",
         ca::MailEvent::SMTP_TEMPFAIL, "Mail queue is not available", true},
        {"save failed after a hook error", "local _ = ctx.message error('boom', 0)", true, failed,
         "2|SMTP client ID1: TEMPFAIL" + tail + " error=save: Mail queue is not available",
         ca::MailEvent::SMTP_TEMPFAIL, "Mail queue is not available", false},
        {"resumed entry: nothing to wait for", "return {action = 'discard'}", false, nullptr,
         "2|SMTP client ID1: DISCARD" + tail, ca::MailEvent::SMTP_DISCARD, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        driver_env_t env;
        // Set before the driver is started, so that the flag is already in place whenever the hook
        // decides; a verdict given without it would have its record written at once.
        env.step.awaiting_store = row.awaiting;
        auto driver = env.start(row.hook);
        driver->on_connect(env.connect());
        driver->on_envelope(env.envelope());
        auto mail = env.mail("plain.eml");
        // A weak pointer watches the message without keeping it alive. The strong one is moved
        // into on_mail on the next line, so from then on the test holds no reference, and whether
        // the message expires depends on the driver and the Lua state alone.
        const std::weak_ptr<ks::memory::const_buffer_t> held = mail;
        driver->on_mail(std::move(mail));
        ASSERT_EQ(env.step.verdicts.size(), 1u);
        // The hook has decided: its ctx and the message it read are garbage
        // now, not only once the save is answered (every collection until
        // then would walk them).
        if (row.want_released) {
            // Forces a full collection in the hook's own state. If the driver still referred to
            // ctx or to the finished thread, the message would survive it and the check below
            // would fail.
            env.run("collectgarbage()");
            EXPECT_TRUE(held.expired()) << "the message is held until the save is answered";
        }
        // Counts lines that carry the message ID, leaving out the hook's error line, so that what
        // remains is the number of summaries. It is called twice: before the save is answered
        // there must be none, and afterwards exactly one, which catches both an early record and a
        // doubled one.
        const auto summaries = [&] {
            int n = 0;
            for (const auto& l : env.log.lines)
                n += l.find(" message ID <plain.1@example.org>") != std::string::npos &&
                     l.find("Error while") == std::string::npos;
            return n;
        };
        if (row.awaiting) {
            EXPECT_EQ(summaries(), 0) << "written before the save reported";
            EXPECT_TRUE(env.collector.events.empty());
            // Plays the end of the save: the flag is cleared, then the outcome is reported. This
            // call is what must release the summary, the event and the count. The row that waits
            // for nothing skips it and must have written them during on_mail.
            env.step.awaiting_store = false;
            driver->on_store_result(row.store_error);
        }
        EXPECT_TRUE(env.log.has(row.line)) << [&] {
            std::string all;
            for (const auto& l : env.log.lines)
                all += l + "\n";
            return all;
        }();
        EXPECT_EQ(summaries(), 1);
        ASSERT_EQ(env.collector.events.size(), 1u);
        EXPECT_EQ(env.collector.events[0].smtp_status(), row.want_status);
        EXPECT_EQ(env.collector.events[0].error_message(), row.want_error);
        ASSERT_EQ(env.collector.results.size(), 1u);
        // A failed save counts as an error even when the hook accepted the message, since the
        // client was told 471 and will send it again.
        EXPECT_EQ(std::holds_alternative<ks::lua::smtp::error_t>(env.collector.results[0]),
                  row.store_error != nullptr);
    }
}

TEST(SmtpDriver, SummaryLineSaysWhatChangedAndWhatFailed)
{
    const std::string tail = " message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
                             "scanned 0/1 part";
    struct row_t {
        const char* name;
        const char* hook;
        std::string line;
    };
    // The key at the end names the strongest change or the failing step. A rebuilt message gives
    // changed=message, but with applied action 1 it gives changed=repacked instead. A hook that
    // raised gives error=hook, and one that returned something unusable gives error=result.
    const row_t rows[] = {
        {"unchanged", "return {action = 'accept'}", "1|SMTP client ID1: ACCEPT" + tail},
        {"header added",
         "local _ = ctx.message return {action = 'accept', modifications = "
         "{added_fields = {{name = 'X-A', value = '1'}}}}",
         "1|SMTP client ID1: ACCEPT" + tail + " changed=message"},
        {"repacked",
         "local _ = ctx.message return {action = 'accept', modifications = "
         "{new_body = 'B\\r\\n', ['~applied_action'] = 1}}",
         "1|SMTP client ID1: ACCEPT" + tail + " changed=repacked"},
        {"recipients", "local _ = ctx.message return {action = 'accept', added_recipients = {'c@x'}}",
         "1|SMTP client ID1: ACCEPT" + tail + " changed=recipients"},
        {"hook error", "local _ = ctx.message error('boom')", "2|SMTP client ID1: TEMPFAIL" + tail + " error=hook"},
        {"wrong value", "local _ = ctx.message return 5", "2|SMTP client ID1: TEMPFAIL" + tail + " error=result"},
    };
    for (const auto& row : rows) {
        driver_env_t env;
        auto driver = env.start(row.hook);
        env.feed(driver);
        SCOPED_TRACE(row.name);
        ASSERT_EQ(env.step.verdicts.size(), 1u);
        std::string all;
        int summaries = 0;
        for (const auto& l : env.log.lines) {
            all += l + "\n";
            // Looks for the verdict word followed by " message", which the summary has and the
            // error line has not. A failed hook writes both lines, and this count makes sure that
            // exactly one of them is the summary.
            summaries +=
                l.find(": ACCEPT message") != std::string::npos || l.find(": TEMPFAIL message") != std::string::npos;
        }
        EXPECT_TRUE(env.log.has(row.line)) << "want " << row.line << "\ngot:\n" << all;
        EXPECT_EQ(summaries, 1) << all;
    }
}

// A field holding a NUL is written whole: cut at the NUL, the next field
// (here the one the hook adds) would join it.
TEST(SmtpDriver, FieldsHoldingANulAreRebuiltWhole)
{
    driver_env_t env;
    // The hook adds a field so that the header is written anew; an accept without changes would
    // relay the received file and the handling of the NUL would not be exercised.
    auto driver = env.start("local _ = ctx.message return {action = 'accept', modifications = {"
                            "added_fields = {{name = 'X-A', value = '1'}}}}");
    env.feed(driver, "overlong_nul.eml");
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
    ASSERT_TRUE(accept.message);
    const std::string received = file_text("overlong_nul.eml");
    // Points just past the CR LF of the last field and before the blank line, the place where an
    // added field belongs. The text on both sides of it is taken from the fixture, NUL included,
    // since std::string keeps its length and does not stop at a zero byte.
    const std::size_t blank = received.find("\r\n\r\n") + 2;
    EXPECT_EQ(text_of(*accept.message), received.substr(0, blank) + "X-A: 1\r\n" + received.substr(blank));
}

TEST(SmtpDriver, HeaderValuesCannotStartNewFields)
{
    driver_env_t env;
    // The doubled backslashes reach Lua as \r\n inside a quoted string, so the value really holds
    // a CR LF followed by what looks like a second field. Written as it is, it would add a Bcc
    // header to the message.
    auto driver = env.start("local _ = ctx.message return {action = 'accept', modifications = {"
                            "added_fields = {{name = 'X-Note', value = 'a\\r\\nBcc: victim@example.com'}}}}");
    env.feed(driver);
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
    ASSERT_TRUE(accept.message);
    // Searches for Bcc: at the start of a line. The words may still appear within the X-Note
    // value; what must not happen is that they begin a field of their own.
    EXPECT_EQ(text_of(*accept.message).find("\r\nBcc:"), std::string::npos) << text_of(*accept.message);
}

// Each value fits a line by itself but not behind its field name, so folding that measured the
// value alone would let the line through. 'word ' repeated 198 times is 990 bytes. With
// "X-Eighteen-Chars-1: " that makes 1010, and with "Subject: " 999, one byte past the limit of
// 998.
TEST(SmtpDriver, LongAddedAndChangedValuesAreFoldedWithTheirNames)
{
    struct row_t {
        const char* name;
        const char* field;  // the modifications entry, with VALUE for the long value
    };
    const row_t rows[] = {
        {"added", "added_fields = {{name = 'X-Eighteen-Chars-1', value = VALUE}}"},
        {"inserted", "inserted_fields = {{index = 1, name = 'X-Eighteen-Chars-1', value = VALUE}}"},
        {"changed", "changed_fields = {{index = 1, name = 'Subject', value = VALUE}}"},
    };
    for (const auto& row : rows) {
        driver_env_t env;
        std::string field = row.field;
        // The placeholder is replaced by a Lua expression without quotes, so the hook builds the
        // long value when it runs. The search is for capitals and does not stop at the key "value"
        // before it.
        field.replace(field.find("VALUE"), 5, "string.rep('word ', 198)");  // 990 bytes
        auto driver = env.start("local _ = ctx.message return {action = 'accept', modifications = {" + field + "}}");
        env.feed(driver);
        ASSERT_EQ(env.step.verdicts.size(), 1u) << row.name;
        ASSERT_TRUE(proc::is_accept(env.step.verdicts[0])) << row.name;
        const auto& accept = std::get<proc::accept_t>(env.step.verdicts[0]);
        ASSERT_TRUE(accept.message) << row.name;
        const std::string text = text_of(*accept.message);
        // The changed field is looked for with a CR LF in front, which pins it to the start of a
        // line. An inserted field may be the very first of the message, with nothing before it, so
        // the other rows are searched without one.
        EXPECT_NE(text.find(std::string(row.name) == "changed" ? "\r\nSubject: word" : "X-Eighteen-Chars-1: word"),
                  std::string::npos)
            << row.name;
        // RFC 5322 2.1.1 and 2.3: at most 998 bytes per line, every line ended by CR LF.
        std::size_t at = 0;
        // Walks the whole rebuilt message line by line. Lines are split at LF, the CR in front of
        // it is required and then removed, and the rest is measured, so the 998 bytes do not
        // include the line ending. The last piece, if it has no LF, is still measured before the
        // loop ends.
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (end != std::string::npos) {
                EXPECT_TRUE(!line.empty() && line.back() == '\r')
                    << row.name << ": bare LF after " << line.substr(0, 60);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
            }
            EXPECT_LE(line.size(), 998u) << row.name << ": got a line of " << line.size()
                                         << " bytes: " << line.substr(0, 60);
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
}

// An accept whose changes cannot be carried out must not let the message through unchanged. Both
// rows expect a tempfail that is counted as an error, with the reason in the event and no
// incident. In the first row the recipient change would have worked by itself, but it is dropped
// along with the failed rebuild.
TEST(SmtpDriver, FailedRebuildIsTheDefaultVerdict)
{
    struct row_t {
        const char* name;
        const char* hook;
        bool bad_dir;
        const char* want;
    };
    const row_t rows[] = {
        {"message directory missing",
         "local _ = ctx.message return {action = 'accept', added_recipients = {'x@y'}, "
         "modifications = {added_fields = {{name = 'X', value = '1'}}}}",
         true, "Failed to save modified message to "},
        {"modifications before the message",
         "return {action = 'accept', modifications = {added_fields = {{name = 'X', value = '1'}}}}", false,
         "Modifications returned before the message arrived"},
    };
    for (const auto& row : rows) {
        driver_env_t env;
        if (row.bad_dir)
            env.dir = "/nonexistent/ks-policy";
        // The directory is replaced before the start, so the driver meets the missing path when it
        // saves the rebuilt message; the received one is read from the fixture and is not
        // affected.
        auto driver = env.start(row.hook);
        env.feed(driver);
        ASSERT_EQ(env.step.verdicts.size(), 1u) << row.name;
        EXPECT_TRUE(proc::is_tempfail(env.step.verdicts[0])) << row.name;
        ASSERT_EQ(env.collector.events.size(), 1u);
        // Tests the start of the message alone, because the first row's text goes on with the path
        // that could not be written.
        EXPECT_EQ(env.collector.events[0].error_message().rfind(row.want, 0), 0u)
            << row.name << ": got " << env.collector.events[0].error_message();
        EXPECT_STREQ(result_name(env.collector.results.at(0)), "error");
        EXPECT_TRUE(env.collector.incidents.empty());
    }
}

TEST(SmtpDriver, IncidentAndEventFields)
{
    driver_env_t env;
    // Three recipients are the smallest number that shortens the log line: it names the first two
    // and counts the rest, 3 - 2 = 1. The incident and the event must still carry all three.
    env.recipients = {"r1@example.com", "r2@example.com", "r3@example.com"};
    auto driver = env.start("local _ = ctx.message return {action = 'discard'}");
    env.feed(driver);
    ASSERT_EQ(env.collector.incidents.size(), 1u);
    const auto& net = env.collector.incidents[0];
    EXPECT_EQ(net.origin(), 42);
    EXPECT_EQ(net.origin_pid(), ::getpid());
    const auto& incident = net.mail_incident();
    EXPECT_EQ(incident.socket().address(), "192.0.2.7");
    EXPECT_EQ(incident.socket().port(), 40000u);
    EXPECT_EQ(incident.mail_from(), "sender@example.org");
    EXPECT_EQ(incident.rcpt_to_size(), 3);
    EXPECT_EQ(incident.message_id(), "<plain.1@example.org>");
    EXPECT_TRUE(incident.has_other());
    EXPECT_EQ(incident.action(), zx::MailIncident::DISCARDED);

    ASSERT_EQ(env.collector.events.size(), 1u);
    const auto& event = env.collector.events[0];
    EXPECT_EQ(event.sender_ip(), "192.0.2.7");
    // The peer's name is not known for this connection, and ctx.sender.hostname reads nil for it
    // in ContextFields. The event must then leave the field out, not send an empty name.
    EXPECT_FALSE(event.has_sender_hostname());
    EXPECT_EQ(event.mail_from(), "sender@example.org");
    EXPECT_EQ(event.rcpt_to_size(), 3);
    EXPECT_EQ(event.message_id(), "<plain.1@example.org>");
    // The size reported is that of the message as received, which is the length of the fixture in
    // bytes.
    EXPECT_EQ(event.size(), file_text("plain.eml").size());
    EXPECT_TRUE(env.log.has("2|SMTP client ID1: DISCARD message ID <plain.1@example.org> from sender@example.org to "
                            "r1@example.com, r2@example.com (and 1 others); scanned 0/1 part"));
}

TEST(SmtpDriver, NoEventWhenStatisticsAreOff)
{
    driver_env_t env;
    // Switching statistics off may silence the events alone. The hook fails here on purpose, since
    // the error path writes an event too and still has to give its verdict.
    env.collector.enabled = false;
    auto driver = env.start("error('x')");
    env.feed(driver);
    EXPECT_EQ(env.step.verdicts.size(), 1u);
    EXPECT_TRUE(env.collector.events.empty());
}

// The check step may destroy the driver from within the verdict call, while the driver's own
// on_mail is still on the stack. After giving a verdict the driver must therefore not touch its
// members any more; a tool that detects use after free makes this test much stricter.
TEST(SmtpDriver, CheckStepDestroysTheDriverInsideTheVerdict)
{
    driver_env_t env;
    std::unique_ptr<ks::lua::smtp::driver_t> driver;
    env.step.inside_verdict = [&] { driver.reset(); };
    // The read of ctx.message is essential. It makes the hook wait, so start() returns and the
    // pointer is filled before the verdict comes. A verdict given inside the constructor would
    // reset a pointer that is still empty, and the driver would then be stored in it.
    driver = env.start("local _ = ctx.message return {action = 'discard'}");
    env.feed(driver);
    EXPECT_EQ(env.step.verdicts.size(), 1u);
    EXPECT_FALSE(driver);
}

TEST(SmtpDriver, DestroyedWhileWaiting)
{
    driver_env_t env;
    // The global variable keeps ctx reachable from Lua after the driver has gone, as a script that
    // stores its context would. The context must therefore hold up without the driver behind it.
    auto driver = env.start("kept = ctx\nlocal _ = ctx.message\nreturn {action = 'accept'}");
    driver->on_connect(env.connect());
    driver->on_envelope(env.envelope());
    driver.reset();
    EXPECT_TRUE(env.step.verdicts.empty()) << "no verdict for a driver that never decided";
    // The envelope did arrive before the destruction, yet reading a staged field now raises
    // "Context canceled" and does not wait for a driver that is gone. The session ID is tied to no
    // stage and stays readable.
    EXPECT_EQ(env.run("local ok, e = pcall(function() return kept.from end) return tostring(ok) .. ' ' .. tostring(e)"),
              "false Context canceled");
    EXPECT_EQ(env.run("return kept.session_id"), "ID1");
}

// The async task runs up to its wait on ctx.from before the hook reaches its own, so the task is
// first in the queue. Resuming them in another order would make the effects of such scripts depend
// on chance. Both lines appear during on_envelope, before the message is delivered.
TEST(SmtpDriver, TwoWaitersOfOneStageResumeInOrder)
{
    driver_env_t env;
    auto driver = env.start(R"(
        local z = require('zarnex')
        local task = z.async(function() local f = ctx.from z.info('task ' .. f) end)
        local f = ctx.from
        z.info('hook ' .. f)
        return {action = 'accept'})");
    driver->on_connect(env.connect());
    driver->on_envelope(env.envelope());
    std::vector<std::string> order;
    for (const auto& l : env.log.lines)
        if (l.find("Lua: task") != std::string::npos || l.find("Lua: hook") != std::string::npos)
            order.push_back(l.substr(l.find("Lua: ") + 5, 4));
    EXPECT_EQ(order, (std::vector<std::string>{"task", "hook"}));
    driver->on_mail(env.mail("plain.eml"));
    // The accept waits for the message and has its verdict by the end of this run, which also
    // finishes what the async task may have left on the io context.
    env.io.run();
    EXPECT_EQ(env.step.verdicts.size(), 1u);
}

// A message above the loop's parse limit reaches the hook once a worker has
// parsed it; a small one at once. Either way the hook reads the same message,
// and one without a header field is a body alone.
TEST(SmtpDriver, LargeMessagesAreParsedOffTheLoop)
{
    const std::string filler(ks::lua::policy::loop_parse_limit + 1024, 'x');
    std::string body;
    // Builds lines of 63 letters and a LF while moving on 64 bytes, so the body is at least as
    // long as the filler and stays above the parse limit. The lines have no colon, so the same
    // text also serves as the message without a header.
    for (std::size_t i = 0; i < filler.size(); i += 64)
        body += filler.substr(i, 63) + "\n";
    struct row_t {
        const char* name;
        std::string message;
        bool at_once;
        const char* line;  // the log line the hook's run ends with
    };
    const row_t rows[] = {
        {"small", "Subject: hello\nMessage-ID: <s@example.org>\n\nhi\n", true,
         "1|SMTP client ID1: Lua: hello 1"},
        {"large", "Subject: hello\nMessage-ID: <l@example.org>\n\n" + body, false, "1|SMTP client ID1: Lua: hello 1"},
        {"small without a header", "hello world\n", true, "1|SMTP client ID1: Lua: - 1"},
        {"large without a header", body, false, "1|SMTP client ID1: Lua: - 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        driver_env_t env;
        const auto path = env.dir / "message";
        std::ofstream(path.string(), std::ios::binary) << row.message;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto message = std::make_shared<ks::memory::const_buffer_t>(zx::util::scoped_fd_t(fd), row.message.size());
        auto driver = env.start("local m, n = ctx.message, 0\n"
                                "for _ in m.parts() do n = n + 1 end\n"
                                "require('zarnex').info((m.subject or '-') .. ' ' .. n)\n"
                                "return {action = 'accept'}");
        driver->on_connect(env.connect());
        driver->on_envelope(env.envelope());
        driver->on_mail(message);
        // The check that tells the two paths apart. A small message has its verdict when on_mail
        // returns; for a large one there must be none yet, because its hook is resumed only when
        // the io context runs the worker's answer.
        EXPECT_EQ(env.step.verdicts.size(), row.at_once ? 1u : 0u);
        env.io.run();
        ASSERT_EQ(env.step.verdicts.size(), 1u);
        EXPECT_TRUE(env.log.has(row.line)) << testing::PrintToString(env.log.lines);
    }

    // Destroyed while its message is being parsed: nothing comes back.
    driver_env_t env;
    auto driver = env.start("local _ = ctx.message return {action = 'accept'}");
    driver->on_connect(env.connect());
    driver->on_envelope(env.envelope());
    const auto path = env.dir / "message";
    std::ofstream(path.string(), std::ios::binary) << "Subject: x\n\n" << body;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The 12 is the length of "Subject: x" and its two line breaks, which were written in front of
    // the body.
    driver->on_mail(std::make_shared<ks::memory::const_buffer_t>(zx::util::scoped_fd_t(fd), body.size() + 12));
    // Destroys the driver before the worker's answer has been handled. The run below then
    // processes that answer, which has to notice that its driver is gone and do nothing; a plain
    // pointer kept for it would now dangle.
    driver.reset();
    env.io.run();
    EXPECT_TRUE(env.step.verdicts.empty());
}

// A message the worker parsed whole holds that thread's memory, which it
// takes back from frees on the loop only when it collects itself: once a
// message of many fields or many bytes is freed the worker gives its free
// memory back, once for all that one collection frees, and not for a
// message that built little.
TEST(SmtpDriver, WorkerGivesBackWhatLargeMessagesHeld)
{
    constexpr std::size_t fields = zx::lua::limits::worker_release_fields;
    const std::string line = std::string(76, 'z') + "\r\n";
    const auto body = [&](std::size_t bytes) {
        std::string text;
        while (text.size() < bytes)
            text += line;
        return text;
    };
    // Above the loop's parse limit in every row: each is built by the worker.
    const std::string filler = body(ks::lua::policy::loop_parse_limit + 1024);
    // Subject counts as one of the fields, so the generator is asked for one fewer: message(20,
    // ...) has Subject and 19 others. This exactness is what lets the rows sit right on the
    // release threshold and one below it.
    const auto message = [&](std::size_t field_count, const std::string& text) {
        return "Subject: s\r\n" + ks::test::many_fields(field_count - 1) + "\r\n" + text;
    };
    struct row_t {
        const char* name;
        std::string message;
        int at_once;
        std::uint64_t least, most;  // releases
    };
    // The threshold is inclusive: a message with one field fewer must not cause a release, one
    // with exactly that many must cause one. Fields are summed over the parts of a multipart
    // message, and the byte threshold works independently, as the row with just 20 fields shows.
    const row_t rows[] = {
        {"few fields and bytes", message(20, filler), 1, 0, 0},
        {"one field short", message(fields - 1, filler), 1, 0, 0},
        {"many fields", message(fields, filler), 1, 1, 1},
        {"many fields in parts", ks::test::fields_in_parts(fields + 2) + filler, 1, 1, 1},
        {"many bytes", message(20, body(zx::lua::limits::worker_release_bytes)), 1, 1, 1},
        // Some may be freed by the steps as the drivers end, the rest by the
        // idle collection's slices after: one release for each loop turn
        // that freed some, far fewer than the messages.
        {"40 of many fields", message(fields, filler), 40, 1, 10},
    };
    // Throws when the file cannot be opened, because gtest's ASSERT macros return without a value
    // and cannot be used in a lambda that returns a buffer.
    const auto file_buffer = [](const boost::filesystem::path& path, const std::string& text) {
        std::ofstream(path.string(), std::ios::binary) << text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path.string());
        return std::make_shared<ks::memory::const_buffer_t>(zx::util::scoped_fd_t(fd), text.size());
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        driver_env_t env;
        // The number goes into the file name. Messages of a row use 0 up to at_once - 1 and the
        // probe uses at_once, so no file is overwritten while an earlier buffer may still read
        // from it.
        const auto start = [&](const std::string& text, int n) {
            auto driver = env.start("require('zarnex').info(ctx.message.subject or '-') return {action = 'accept'}");
            driver->on_connect(env.connect());
            driver->on_envelope(env.envelope());
            driver->on_mail(file_buffer(env.dir / ("message" + std::to_string(n)), text));
            return driver;
        };
        std::vector<std::unique_ptr<ks::lua::smtp::driver_t>> drivers;
        for (int i = 0; i < row.at_once; ++i)
            drivers.push_back(start(row.message, i));
        env.io.run();
        env.io.restart();
        ASSERT_EQ(env.step.verdicts.size(), static_cast<std::size_t>(row.at_once));
        // The counter belongs to the process and also holds what earlier rows caused, so just the
        // difference counts. It is read while the drivers are still alive, before their end can
        // lead to a release.
        const std::uint64_t before = zx::lua::memory_releases();
        drivers.clear();
        env.io.run();  // the idle collection frees the messages
        env.io.restart();
        // A message that asks for a release: its parse runs on the worker
        // after any release the row's messages posted.
        auto probe = start(message(fields, filler), row.at_once);
        env.io.run();
        env.io.restart();
        ASSERT_EQ(env.step.verdicts.size(), static_cast<std::size_t>(row.at_once) + 1);
        // Read while the probe is still alive, so its own release is not in the number yet, while
        // those of the row are.
        const std::uint64_t released = zx::lua::memory_releases() - before;
        EXPECT_GE(released, row.least);
        EXPECT_LE(released, row.most);
        probe.reset();
        env.io.run();
        // The probe's release happens on the worker's thread after the loop has run out of work,
        // so it can only be polled for. The deadline keeps a missing release from hanging the
        // test. Expecting exactly one more also shows that nothing of the row's own was still
        // under way when the range was checked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (zx::lua::memory_releases() - before == released && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(zx::lua::memory_releases() - before, released + 1) << "the probe's own";
    }
}

// Counts the entries of /proc/self/fd. The descriptor that the iteration itself uses is among
// them, but it is there in each count and cancels out when two counts are compared.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++n;
    return n;
}

// CPU time of the calling thread, not wall-clock time, so neither other processes nor the parse
// workers are charged to the cost of ending a message.
double thread_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What a finished message leaves in the state is collected at the pace it
// was made: in a flow with 32 or with 256 messages in flight, ending one costs
// about the same (a full collection per message grew with them), and once the
// state is idle nothing of the flow is left open.
TEST(SmtpDriver, FlowOfMessagesLeavesNothingOpenAtAFlatCost)
{
    // Each message in flight holds two descriptors, and so may each finished
    // one that waits for the collector: more than a default soft limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to 4096 as far as the hard limit allows, and leaves a higher one
    // alone: a soft 1024 becomes 4096, or 2048 if that is the hard limit. It stays raised for the
    // rest of the process.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    driver_env_t env;
    std::size_t baseline = 0;
    // CPU seconds per message of ending messages while in_flight others are
    // under way: each new message starts as the oldest one ends.
    const auto flow = [&](std::size_t in_flight) {
        std::deque<std::unique_ptr<ks::lua::smtp::driver_t>> drivers;
        double spent = 0;
        std::size_t ended = 0;
        for (std::size_t i = 0; i < 3 * in_flight; ++i) {
            // The hook walks the fields of each part and adds one of its own, so a message leaves
            // many small objects in the state and is also rebuilt into a second file.
            drivers.push_back(env.start("local n = 0 for part in ctx.message.parts() do n = n + #part.header.field end "
                                        "ctx.modifier.add_header_field('X-Fields', tostring(n)) "
                                        "return {action = 'accept'}"));
            env.feed(drivers.back());
            EXPECT_EQ(env.step.verdicts.size(), 1u);
            // The recorded accept owns the rebuilt message and with it a descriptor. Left in the
            // list, these would add up over the flow and hide whether the driver and the state let
            // go of theirs.
            env.step.verdicts.clear();  // the rebuilt message
            if (drivers.size() <= in_flight)
                continue;
            if (i == 2 * in_flight) {
                EXPECT_GE(open_descriptors(), baseline + in_flight) << "each message in flight holds its file";
            }
            // Just the destruction of the oldest driver is timed. Work done when a message ends
            // falls into this span, while starting and parsing the new one stays outside it.
            const double start = thread_cpu_seconds();
            drivers.pop_front();
            if (i >= 2 * in_flight) {
                spent += thread_cpu_seconds() - start;
                ++ended;
            }
        }
        drivers.clear();
        return spent / static_cast<double>(ended);
    };
    flow(32);  // warm-up: what the libraries open once
    // Lets the idle collection free what the warm-up left, so that the baseline holds the lasting
    // descriptors alone. Without the restart a later run would return at once.
    env.io.run();
    env.io.restart();
    baseline = open_descriptors();
    // A loaded machine only adds to a run's cost, so the best of three
    // pairs is the one that tells.
    double few = 0, many = 0;
    // Keeps the pair with the smallest ratio and stops as soon as one is below 3. The first round
    // is taken unconditionally because few is still zero then and the ratio would be meaningless.
    // With eight times as many messages in flight, a cost that grew in proportion would come near
    // a ratio of 8, well above the bound.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double f = flow(32);
        const double m = flow(256);
        if (attempt == 0 || m / f < many / few) {
            few = f;
            many = m;
        }
        if (many < few * 3)
            break;
    }
    EXPECT_LT(many, few * 3) << "per message: " << many * 1e6 << " us with 256 in flight, " << few * 1e6
                             << " us with 32";
    env.io.run();
    // Equality, not an upper bound: after the idle collection the state may hold no descriptor of
    // any message that went through it.
    EXPECT_EQ(open_descriptors(), baseline);
    EXPECT_TRUE(boost::filesystem::is_empty(env.dir)) << "no spool file outlives its message";
}

// A backlog that drains is not marked over and over: with a full collection
// each time fewer remained in flight than had finished, draining 1,024
// messages ran one at 512, 256 and 128 left, each a mark of all those still
// waiting (50 ms here, against 0.4 ms for the longest end of a drain of 64).
TEST(SmtpDriver, DrainingBacklogRunsNoRepeatedFullCollections)
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Asks for room for four descriptors for each of the 1024 messages. Where the hard limit does
    // not give that, the test is skipped, since running out of descriptors would say nothing about
    // collections.
    if (files.rlim_cur < 4 * 1024)
        GTEST_SKIP() << "too few descriptors for the backlog";
    driver_env_t env;
    const std::size_t backlog = 1024;
    std::deque<std::unique_ptr<ks::lua::smtp::driver_t>> drivers;
    for (std::size_t i = 0; i < backlog; ++i) {
        drivers.push_back(env.start("local n = 0 for part in ctx.message.parts() do n = n + #part.header.field end "
                                    "ctx.modifier.add_header_field('X-Fields', tostring(n)) "
                                    "return {action = 'accept'}"));
        env.feed(drivers.back());
        env.step.verdicts.clear();
    }
    const std::size_t open_in_flight = open_descriptors();
    // Taken once the backlog is complete, so full collections that ran while it was being built
    // are left out of the comparison.
    const std::uint64_t before = ks::lua::policy::full_collections(env.L);
    // Ends 960 of the 1024 messages, passing the points at 512, 256 and 128 left, without running
    // the io context. Whatever collecting happens here is therefore done by the ending messages
    // themselves, and none of it may be a full collection.
    while (drivers.size() > 64)
        drivers.pop_front();
    EXPECT_EQ(ks::lua::policy::full_collections(env.L), before) << "while the backlog drains";
    // What it holds is still bounded by the busiest moment.
    EXPECT_LE(open_descriptors(), open_in_flight);
    drivers.clear();
    // Gives the idle collection its turn. The counter has to move now, which also proves that it
    // works and that the equality above was not met by a counter that stands still.
    env.io.run();
    EXPECT_GT(ks::lua::policy::full_collections(env.L), before) << "once the state is idle";
    EXPECT_TRUE(boost::filesystem::is_empty(env.dir)) << "no spool file outlives its message";
}

}  // namespace
