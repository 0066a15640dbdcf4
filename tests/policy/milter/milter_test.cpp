// The milter policy driver with real hooks, fed as the milter session feeds it:
// stage answers, the final answer with its modifications, counts, incidents,
// events and log lines; the milter result table's own texts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

#include "policy/milter/driver.hpp"
#include "tests/policy/driver_env.hpp"

namespace {

namespace m = ks::milter;
using ks::lua::milter::driver_t;

// Turns an action into the word that the expected answers use. The table is indexed by the
// variant's alternative number, so its order must match the order of alternatives in m::action_t.
// A new or moved alternative would otherwise give wrong words or read past the six entries.
const char* action_name(const m::action_t& a)
{
    // Position 1 must stay "continue": stage() below compares the index with 1 to tell whether the
    // message goes on.
    static const char* names[] = {"accept", "continue", "discard", "reject", "tempfail", "replycode"};
    return names[a.index()];
}

// Writes one modification as a short word and its data, so that a whole list can be compared as
// one string. Changed and inserted fields also show their index, as in "chgheader 1 Subject=s"; an
// added field has none to show.
std::string modification_text(const m::modification_t& mod)
{
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // The test is made at compile time, so a branch may use members that just its own type
            // has. The last branch takes whatever is left: a new modification type with index,
            // name and value would be printed as "insheader" unless it gets a branch of its own.
            if constexpr (std::is_same_v<T, m::addrcpt_t>)
                return "addrcpt " + x.recipient;
            else if constexpr (std::is_same_v<T, m::delrcpt_t>)
                return "delrcpt " + x.recipient;
            else if constexpr (std::is_same_v<T, m::replbody_t>)
                return "replbody " + x.body;
            else if constexpr (std::is_same_v<T, m::addheader_t>)
                return "addheader " + x.name + "=" + x.value;
            else if constexpr (std::is_same_v<T, m::chgheader_t>)
                return "chgheader " + std::to_string(x.index) + " " + x.name + "=" + x.value;
            else
                return "insheader " + std::to_string(x.index) + " " + x.name + "=" + x.value;
        },
        mod);
}

// Records what the driver reports. One object plays all three roles, and the driver must refer to
// it, not to a copy, for the tests to see the records afterwards. The outcome calls share one
// list, so a message counted twice, or both passed and failed, shows up as a list of the wrong
// size.
struct milter_collector_t : driver_t::stat_collector_t, driver_t::incident_sender_t, driver_t::mail_event_sender_t {
    int requests = 0;
    std::vector<std::string> results;
    std::vector<zx::NetIncident> incidents;
    std::vector<ca::MailEvent> events;
    void count_request() override { ++requests; }
    void count_passed() override { results.push_back("passed"); }
    // The space is written even when the reason is empty, which is why the tests expect "rejected
    // " with a trailing space.
    void count_rejected(const std::string& reason) override { results.push_back("rejected " + reason); }
    void count_repacked(const std::string& reason) override { results.push_back("repacked " + reason); }
    void count_error() override { results.push_back("error"); }
    void send_incident(const zx::NetIncident& incident) override { incidents.push_back(incident); }
    // Events are on for all tests here, so a finished message can be checked by its single entry
    // in events.
    bool mail_events_enabled() override { return true; }
    void send_mail_event(const ca::MailEvent& event) override { events.push_back(event); }
};

// Holds the loop, the Lua state and the collector that the driver works with, and plays the
// session's part towards it. Declare the environment before the driver in a test: locals are
// destroyed in reverse order, so the driver then goes first, while the things it refers to still
// exist.
class milter_env_t : public ks::policy::test::driver_env_t {
public:
    // Compiles the hook text and hands it to the driver by way of the Lua stack. The wrapper is
    // pushed first and the compiled chunk second, so the call takes the chunk as its one argument
    // and leaves one result on top, the hook for the driver to use. A hook that does not compile
    // throws with Lua's own message.
    std::unique_ptr<driver_t> start_milter(const std::string& code)
    {
        zx::lua::registry_get(L, ks::lua::names::make_modifications_wrapper);
        if (zx::lua::load_chunk(L, "=milter_hook", "local ctx = ...\n" + code) != LUA_OK)
            throw std::runtime_error(zx::lua::error_text(L));
        lua_call(L, 1, 1);
        return std::make_unique<driver_t>(io, L, mc, mc, mc, dir, "ID1");
    }

    // Makes the callback for one stage: it appends an entry such as "mail:continue" to answers and
    // notes whether the message is over. It keeps the environment's address and the name pointer,
    // not copies, so the environment must outlive the callback and the name should be a literal.
    // The exception pointer is ignored.
    driver_t::stage_callback_t stage(const char* name)
    {
        return [this, name](std::exception_ptr, m::action_t a) {
            answers.push_back(std::string(name) + ":" + action_name(a));
            // Anything but "continue" ends the message. The steps in run_envelope() and run_rest()
            // look at this flag before they feed the next stage.
            ended = a.index() != 1;
        };
    }

    // Feeds one message as the session does, running the loop after each
    // stage, and stops where the session would end the message.
    void run_message(std::unique_ptr<driver_t>& driver, const std::string& fixture = "plain.eml")
    {
        run_envelope(driver);
        std::ifstream in(ks::lua::test::fixture_path(fixture), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        // The search finds the CRLF of the last field followed by the empty line. Taking end + 2
        // characters keeps that last CRLF with the fields, and the body starts at end + 4, after
        // the empty line.
        const auto end = text.find("\r\n\r\n");
        std::vector<m::header_t> headers;
        std::istringstream lines(text.substr(0, end + 2));
        std::string line;
        while (std::getline(lines, line)) {
            // getline removes just the LF, so the CR of the CRLF is still at the end of the line.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A line starting with a space or tab continues the field before it. Its line break
            // and leading blank are kept in the value, so a folded field arrives still folded. The
            // first line of a fixture must therefore be a field, as there is nothing yet to
            // continue.
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
                headers.back().value += "\r\n" + line;
            else if (const auto colon = line.find(':'); colon != std::string::npos)
                headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
        }
        run_rest(driver, std::move(headers), text.substr(end + 4));
    }

    // Connect, HELO, MAIL and RCPT.
    void run_envelope(std::unique_ptr<driver_t>& driver)
    {
        m::connect_info_t info;
        info.host = "client.example";
        info.family = '4';
        info.port = 40000;
        info.address = "192.0.2.7";
        driver->on_connect(info);
        driver->on_helo("helo.example");
        io.poll();
        // Feeds one stage and runs the handlers that are ready. The restart is needed because a
        // poll that runs out of work leaves the context stopped, and later polls would return at
        // once without running anything. After a final answer the step does nothing, as a reject
        // at MAIL means that no recipients are sent.
        const auto step = [&](auto feed) {
            if (ended)
                return;
            feed();
            io.restart();
            io.poll();
        };
        step([&] { driver->on_mail_from({"sender@example.org", {}}, stage("mail")); });
        step([&] {
            std::vector<m::recipient_t> list;
            for (const auto& r : recipients)
                list.push_back({r, {}});
            driver->on_recipients(std::move(list), stage("rcpt"));
        });
    }

    // The header section and the body as the MTA hands them over, after MAIL
    // and RCPT.
    void run_rest(std::unique_ptr<driver_t>& driver, std::vector<m::header_t> headers, std::string text)
    {
        const auto step = [&](auto feed) {
            if (ended)
                return;
            feed();
            io.restart();
            io.poll();
        };
        // The text moves into a member, so the pointer given to on_body_chunk stays valid after
        // this function returns, until the next message replaces it.
        body = std::move(text);
        step([&] { driver->on_headers(headers, stage("eoh")); });
        step([&] { driver->on_body_chunk(body.data(), body.size(), stage("body")); });
        step([&] {
            // The whole body went in as one chunk, so the end of body brings no further bytes. Its
            // callback differs from the stage callbacks in that it also gets the modifications,
            // which are appended in the order received, each in brackets.
            driver->on_end_of_body("", 0,
                                   [this](std::exception_ptr, std::vector<m::modification_t> mods, m::action_t a) {
                                       std::string text = std::string("eob:") + action_name(a);
                                       for (const auto& mod : mods)
                                           text += " [" + modification_text(mod) + "]";
                                       answers.push_back(text);
                                       ended = true;
                                   });
        });
    }

    // Joins the answers with single spaces, so one comparison checks the stages reached, their
    // order and that nothing was answered twice.
    std::string joined() const
    {
        std::string text;
        for (const auto& a : answers)
            text += (text.empty() ? "" : " ") + a;
        return text;
    }

    milter_collector_t mc;
    std::vector<std::string> answers;
    std::string body;
    // Set by a final answer. To run a second message in the same environment, set it back to false
    // first, or the steps are all skipped.
    bool ended = false;
};

// Runs one message per row and checks the same decision from all sides: answers to the session,
// counters, incident, event and log line. The rows differ above all in when the answer comes and
// in what kind of outcome is counted.
TEST(MilterDriver, Answers)
{
    struct row_t {
        const char* name;
        const char* hook;
        const char* answers;
        const char* result;
        int action;  // incident action, 0 for none
        int status;
        const char* incident_text;
        const char* line;
    };
    // Timing depends on what the hook returns as well as on what it reads. A plain discard is held
    // until the end of body, whereas an accept with an empty modifications table is answered at
    // MAIL. A recipient list delays the answer even when empty. Bad return values and hook errors
    // become tempfail, counted as "error" and without an incident, while a deliberate 451 also has
    // tempfail status but counts as rejected and sends one.
    const row_t rows[] = {
        {"accept at end of body", "local _ = ctx.message return {action = 'accept'}",
         "mail:continue rcpt:continue eoh:continue body:continue eob:accept", "passed", 0, ca::MailEvent::MILTER_ACCEPT,
         "",
         "1|Milter client ID1: ACCEPT message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part"},
        {"reject decided at once", "return {action = 'reject', modifications = {}}", "mail:reject", "rejected ", 2,
         ca::MailEvent::MILTER_REJECT, "rejected", "2|Milter client ID1: REJECT message"},
        {"reject with a message", "local _ = ctx.message return {action = 'reject', message = 'go away'}",
         "mail:continue rcpt:continue eoh:continue body:continue eob:replycode", "rejected ", 2,
         ca::MailEvent::MILTER_REJECT, "rejected",
         "2|Milter client ID1: REPLYCODE 541 go away message ID <plain.1@example.org> from sender@example.org to "
         "rcpt@example.com; scanned 0/1 part"},
        {"discard", "return {action = 'discard'}", "mail:continue rcpt:continue eoh:continue body:continue eob:discard",
         "rejected ", 3, ca::MailEvent::MILTER_DISCARD, "discarded", nullptr},
        {"replycode 451", "return {action = 'replycode', code = '451', text = 'later', modifications = {}}",
         "mail:replycode", "rejected ", 2, ca::MailEvent::MILTER_TEMPFAIL, "tempfail",
         "2|Milter client ID1: REPLYCODE 451 later message"},
        {"replycode 250 is refused", "return {action = 'replycode', code = '250', text = 'ok', modifications = {}}",
         "mail:tempfail", "error", 0, ca::MailEvent::MILTER_TEMPFAIL, "invalid value returned",
         "4|Milter client ID1: Invalid value returned from milter hook: Field \"code\" has to be a 4xx or 5xx reply "
         "code, got 250"},
        {"wrong value", "return 5", "mail:tempfail", "error", 0, ca::MailEvent::MILTER_TEMPFAIL,
         "invalid value returned",
         "4|Milter client ID1: Invalid value returned from milter hook: Expected table, got number"},
        {"raise at end of body", "local _ = ctx.message error('x')",
         "mail:continue rcpt:continue eoh:continue body:continue eob:tempfail", "error", 0,
         ca::MailEvent::MILTER_TEMPFAIL, "hook error",
         "4|Milter client ID1: Error while executing milter hook for message ID <plain.1@example.org>; scanned 0/1 "
         "part: "
         "milter_hook:2: x"},
        {"empty modifications decided early", "return {action = 'accept', modifications = {}}", "mail:accept", "passed",
         0, ca::MailEvent::MILTER_ACCEPT, "", nullptr},
        {"recipients present early", "return {action = 'accept', added_recipients = {}, modifications = {}}",
         "mail:continue rcpt:continue eoh:continue body:continue eob:accept", "passed", 0, ca::MailEvent::MILTER_ACCEPT,
         "", nullptr},
        {"changes named after the summary",
         "local _ = ctx.message return {action = 'accept', added_recipients = {'x@y'}, "
         "modifications = {added_fields = {{name = 'X-A', value = '1'}}}}",
         "mail:continue rcpt:continue eoh:continue body:continue eob:accept [addrcpt x@y] [addheader X-A=1]", "passed",
         0, ca::MailEvent::MILTER_ACCEPT, "",
         "1|Milter client ID1: ACCEPT message ID <plain.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/1 part changed=message,recipients"},
    };
    for (const auto& row : rows) {
        // A fresh environment per row keeps counts, events and log lines of earlier rows out of
        // the checks, which expect exactly one request, one result and one event.
        milter_env_t env;
        auto driver = env.start_milter(row.hook);
        env.run_message(driver);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(env.joined(), row.answers);
        EXPECT_EQ(env.mc.requests, 1);
        // ASSERT stops the test here if the size is wrong, because the next check reads the first
        // element.
        ASSERT_EQ(env.mc.results.size(), 1u);
        EXPECT_EQ(env.mc.results[0], row.result);
        EXPECT_EQ(env.mc.incidents.size(), row.action ? 1u : 0u);
        if (row.action && !env.mc.incidents.empty()) {
            EXPECT_EQ(static_cast<int>(env.mc.incidents[0].mail_incident().action()), row.action);
        }
        ASSERT_EQ(env.mc.events.size(), 1u);
        EXPECT_EQ(env.mc.events[0].interface(), ca::MailEvent::MILTER);
        EXPECT_EQ(static_cast<int>(env.mc.events[0].milter_status()), row.status);
        EXPECT_EQ(env.mc.events[0].incident_text(), row.incident_text);
        if (row.line) {
            bool found = false;
            // Matches only at position 0, so a row may give just the start of the line it wants.
            // Rows with a null line skip the search.
            for (const auto& l : env.log.lines)
                found |= l.rfind(row.line, 0) == 0;
            EXPECT_TRUE(found) << "want a line starting " << row.line << ", last " << env.log.lines.back();
        }
    }
}

// A recipient list is read through its metamethods, after the hook
// returned: one that never ends must not hold the loop (nor fill memory).
TEST(MilterDriver, ResultReadUnderTheRunLimit)
{
    // The first list yields an address for whatever index is asked, so reading it never meets a
    // nil that would end it. The second never returns from its first lookup. Both must end at the
    // run limit, as a bad return value and not as a hook that failed.
    const char* const hooks[] = {
        "return {action = 'accept', added_recipients = setmetatable({}, {__index = function() return 'x@y' end})}",
        "return {action = 'accept', deleted_recipients = setmetatable({}, {__index = function() while true do end "
        "end})}",
    };
    for (const char* hook : hooks) {
        SCOPED_TRACE(hook);
        milter_env_t env;
        auto driver = env.start_milter(hook);
        env.run_message(driver);
        // Recipient changes wait for the end of the body.
        EXPECT_EQ(env.joined(), "mail:continue rcpt:continue eoh:continue body:continue eob:tempfail");
        ASSERT_EQ(env.mc.results.size(), 1u);
        EXPECT_EQ(env.mc.results[0], "error");
        // Stays empty if no such line was logged, and the search below then fails the test.
        std::string line;
        for (const auto& l : env.log.lines)
            if (l.find("Invalid value returned from milter hook: ") != std::string::npos)
                line = l;
        EXPECT_NE(line.find("Script ran longer than"), std::string::npos) << line;
    }
}

// The hook's table names new_body first, yet the answer has it last: recipients come first, then
// added, changed and inserted fields, then the body. The inserted value holds a line break
// followed by "Bcc: x@y"; it must come out with a space in place of the break, so it stays one
// field and cannot start a second.
TEST(MilterDriver, ModificationsInSendingOrder)
{
    milter_env_t env;
    auto driver = env.start_milter(R"(local _ = ctx.message
        return {action = 'accept', added_recipients = {'new@x'}, deleted_recipients = {'rcpt@example.com'},
          modifications = {new_body = 'B', added_fields = {{name = 'X-A', value = '1'}},
            changed_fields = {{index = 1, name = 'Subject', value = 's'}},
            inserted_fields = {{index = 0, name = 'X-I', value = 'i\r\nBcc: x@y'}}}})");
    env.run_message(driver);
    // The whole string is compared, so a changed order or an extra modification fails the test.
    EXPECT_EQ(env.answers.back(),
              "eob:accept [addrcpt new@x] [delrcpt rcpt@example.com] [addheader X-A=1] [chgheader 1 Subject=s] "
              "[insheader 0 X-I=i Bcc: x@y] [replbody B]");
    ASSERT_EQ(env.mc.events.size(), 1u);
    EXPECT_FALSE(env.mc.events[0].repacked()) << "a new body is not a repacked message";
    EXPECT_FALSE(env.mc.events[0].has_incident_text());
}

// The MTA keeps the message and applies the changes: a message without
// header fields reaches the hook whole as its body, and an added field is
// an added field alone, never a new body cut from the old one.
TEST(MilterDriver, MessageWithoutHeaderFieldsKeepsItsBody)
{
    // The empty line inside the body matters. If this text were parsed as a message of its own,
    // the first two lines would be taken for a header section and the hook would see only the
    // third paragraph as the body.
    const std::string body = "first line\r\nsecond line\r\n\r\nthird paragraph\r\n";
    const struct {
        const char* name;
        std::vector<m::header_t> headers;
    } rows[] = {
        {"no header field", {}},
        {"header fields", {{"Subject", "s"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        milter_env_t env;
        // The hook compares the body itself and reports the outcome as the value of the added
        // field, so one answer shows both things: "true" means the body arrived whole, and the
        // absence of a replbody entry means it was not replaced.
        auto driver = env.start_milter(
            "local whole = ctx.message.body.decoded == 'first line\\r\\nsecond line\\r\\n\\r\\nthird paragraph\\r\\n' "
            "return {action = 'accept', modifications = {added_fields = {{name = 'X-Aud', value = tostring(whole)}}}}");
        env.run_envelope(driver);
        env.run_rest(driver, row.headers, body);
        EXPECT_EQ(env.answers.back(), "eob:accept [addheader X-Aud=true]");
    }
}

// The event's repacked mark and its "repacked" text follow what the modifier
// did, as at the SMTP entrance: header edits, a new body and cures change the
// message too.
TEST(MilterDriver, RepackedMarkOnlyForRepackedMessages)
{
    struct row_t {
        const char* name;
        const char* modifications;
        bool want;
        const char* changed;  // of the summary line
    };
    // The last three rows send the same new body and differ only in the '~applied_action' entry:
    // absent, 4 or 1. Just the value 1 sets the repacked mark; the others are logged as a plain
    // message change.
    const row_t rows[] = {
        {"header added", "added_fields = {{name = 'X-A', value = '1'}}", false, " changed=message"},
        {"new body", "new_body = 'B\\r\\n'", false, " changed=message"},
        {"cured", "new_body = 'B\\r\\n', ['~applied_action'] = 4", false, " changed=message"},
        {"repacked", "new_body = 'B\\r\\n', ['~applied_action'] = 1", true, " changed=repacked"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        milter_env_t env;
        auto driver = env.start_milter(std::string("local _ = ctx.message return {action = 'accept', "
                                                   "modifications = {") +
                                       row.modifications + "}}");
        env.run_message(driver);
        ASSERT_EQ(env.mc.events.size(), 1u);
        EXPECT_EQ(env.mc.events[0].repacked(), row.want);
        EXPECT_EQ(env.mc.events[0].incident_text(), row.want ? "repacked" : "");
        bool found = false;
        // The summary is picked out by " message " and must end with the wanted text. Checking the
        // end also shows that nothing, such as a recipient change, is listed after it.
        for (const auto& l : env.log.lines)
            found |= l.find(" message ") != std::string::npos && l.ends_with(row.changed);
        EXPECT_TRUE(found) << testing::PrintToString(env.log.lines);
    }
}

// Checks the values a hook reads from ctx against those fed by the session, then lists what the
// table itself holds.
TEST(MilterDriver, ContextSeesTheSessionsData)
{
    milter_env_t env;
    env.recipients = {"a@x", "b@x"};
    // The values are read before the pairs loop, which lists only fields that are really stored in
    // ctx. session_id was read too, yet must be missing from that list. The keys are sorted
    // because pairs gives no fixed order, and table.concat takes only strings and numbers, hence
    // the tostring calls.
    auto driver = env.start_milter(R"(
        local s = ctx.sender
        local msg = ctx.message
        require('zarnex').info(table.concat({ctx.session_id, tostring(ctx.helo), s.hostname, s.family,
          tostring(s.port), tostring(s.ip), ctx.from, #ctx.to, ctx.to[2], msg.subject}, '|'))
        local keys = {}
        for k in pairs(ctx) do keys[#keys + 1] = k end
        table.sort(keys)
        require('zarnex').info(table.concat(keys, ','))
        return {action = 'accept'})");
    env.run_message(driver);
    EXPECT_TRUE(env.log.has("1|Milter client ID1: Lua: ID1|helo.example|client.example|4|40000|192.0.2.7|"
                            "sender@example.org|2|b@x|Invoice for you: http://example.com/pay"))
        << env.log.lines.back();
    EXPECT_TRUE(env.log.has("1|Milter client ID1: Lua: from,helo,message,sender,to")) << "session_id is never stored";
    EXPECT_EQ(env.answers.back(), "eob:accept");
}

TEST(MilterDriver, WaitingCoroutineEndsWithContextCanceled)
{
    milter_env_t env;
    // The hook decides at MAIL while its coroutine still waits for a message that will now never
    // come. The wait must end with an error, which pcall catches. The outcome goes into a global,
    // since a local would be out of reach of the later env.run().
    auto driver = env.start_milter(R"(
        require('zarnex').async(function()
          local ok, e = pcall(function() return ctx.message end)
          late = tostring(ok) .. ' ' .. tostring(e)
        end)
        return {action = 'discard', modifications = {}})");
    env.run_message(driver);
    EXPECT_EQ(env.joined(), "mail:discard");
    // The driver still exists here, so it is the final answer that ends the wait, not the driver's
    // destruction.
    EXPECT_EQ(env.run("return late"), "false Context canceled");
}

TEST(MilterDriver, HookBusyHoldsTheAnswer)
{
    milter_env_t env;
    // Reading ctx.to suspends the hook until the recipients are known, and this test never feeds
    // them.
    auto driver = env.start_milter("local _ = ctx.to return {action = 'accept'}");
    m::connect_info_t info;
    info.address = "192.0.2.7";
    driver->on_connect(info);
    driver->on_mail_from({"s@x", {}}, env.stage("mail"));
    EXPECT_TRUE(env.answers.empty()) << "answers are posted, never given inside the session's call";
    env.io.poll();
    EXPECT_EQ(env.joined(), "mail:continue") << "the hook waits for the recipients";
    // Destroys the driver while its hook is still waiting. The loop is run once more so that
    // anything left in its queue would show up as an extra answer.
    driver.reset();
    env.io.restart();
    env.io.poll();
    EXPECT_EQ(env.joined(), "mail:continue") << "a destroyed driver answers nothing";
}

// No header field, or none the message format knows (a field without a
// name): the text is the body of a message with an empty header section,
// and the hook decides on it.
TEST(MilterDriver, MessageWithoutHeaderFieldsReachesTheHook)
{
    const std::vector<std::pair<const char*, std::vector<m::header_t>>> rows = {
        {"no header field", {}},
        {"a field without a name", {{"", "no name"}}},
    };
    for (const auto& [name, headers] : rows) {
        SCOPED_TRACE(name);
        milter_env_t env;
        // Logs the subject and the size of the raw message, then rejects only if there is no
        // subject. A reject at the end therefore proves that the hook ran on the message.
        auto driver = env.start_milter("local m = ctx.message\n"
                                       "require('zarnex').info(tostring(m.subject) .. ' ' .. #m.raw)\n"
                                       "return {action = m.subject == nil and 'reject' or 'accept'}");
        driver->on_mail_from({"s@x", {}}, env.stage("mail"));
        env.io.poll();
        driver->on_recipients({{"r@x", {}}}, env.stage("rcpt"));
        env.io.restart();
        env.io.poll();
        driver->on_headers(headers, env.stage("eoh"));
        env.io.restart();
        env.io.poll();
        const std::string body = "just a body\r\n";
        // The body comes with the end of body here, without an earlier chunk, so no "body" answer
        // is expected.
        driver->on_end_of_body(body.data(), body.size(),
                               [&](std::exception_ptr, std::vector<m::modification_t>, m::action_t a) {
                                   env.answers.push_back(std::string("eob:") + action_name(a));
                               });
        env.io.restart();
        env.io.poll();
        EXPECT_EQ(env.joined(), "mail:continue rcpt:continue eoh:continue eob:reject");
        EXPECT_EQ(env.mc.results, (std::vector<std::string>{"rejected "}));
        // The raw size is the header section plus the 13 bytes of the body. Without fields the
        // section is just the empty line, 2 bytes, giving 15. The nameless field is kept in the
        // raw text as ": no name" with its CRLF, 11 bytes, plus the empty line, giving 26.
        EXPECT_TRUE(env.log.has("1|Milter client ID1: Lua: nil " +
                                std::to_string((headers.empty() ? 2 : 13) + body.size())))
            << testing::PrintToString(env.log.lines);
    }
}

// A message above the loop's parse limit is parsed on a worker: the hook
// gets it once the loop hears back, a small one inside the end of body, and
// a large one without a header field is a body alone as a small one is.
TEST(MilterDriver, LargeMessagesAreParsedOffTheLoop)
{
    std::string large;
    // Adds lines of 64 bytes until the size is over the limit, so the text ends up 1 to 64 bytes
    // above it, whatever the limit is.
    while (large.size() <= ks::lua::policy::loop_parse_limit)
        large += std::string(62, 'x') + "\r\n";
    struct row_t {
        const char* name;
        std::vector<m::header_t> headers;
        std::string body;
        bool at_once;  // the hook read the message inside on_end_of_body
        const char* answers;
        const char* line;
    };
    const row_t rows[] = {
        {"small", {{"Subject", "hello"}}, "hi\r\n", true, "eoh:continue eob:accept",
         "1|Milter client ID1: Lua: hello"},
        {"large", {{"Subject", "hello"}}, large, false, "eoh:continue eob:accept", "1|Milter client ID1: Lua: hello"},
        {"large without a name", {{"", "no name"}}, large, false, "eoh:continue eob:accept",
         "1|Milter client ID1: Lua: none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        milter_env_t env;
        auto driver = env.start_milter("local m = ctx.message require('zarnex').info(m.subject or 'none') "
                                       "return {action = 'accept'}");
        driver->on_mail_from({"s@x", {}}, env.stage("mail"));
        driver->on_recipients({{"r@x", {}}}, env.stage("rcpt"));
        // One poll serves both stages, as their handlers are queued by then. The two answers are
        // dropped next, so the expected texts start at the header stage.
        env.io.poll();
        env.answers.clear();
        driver->on_headers(row.headers, env.stage("eoh"));
        env.io.restart();
        env.io.poll();
        driver->on_end_of_body(row.body.data(), row.body.size(),
                               [&](std::exception_ptr, std::vector<m::modification_t>, m::action_t a) {
                                   env.answers.push_back(std::string("eob:") + action_name(a));
                               });
        // Looks at the log before the loop runs again. A small message must already have reached
        // the hook inside the call; a large one must not, because its parsed form comes back
        // through the loop.
        EXPECT_EQ(env.log.has("1|Milter client ID1: Lua: hello"), row.at_once);
        env.io.restart();
        // poll would return without waiting for the worker. run_for waits for it and returns as
        // soon as no work is left, so ten seconds is only an upper bound.
        env.io.run_for(std::chrono::seconds(10));
        EXPECT_EQ(env.joined(), row.answers);
        EXPECT_TRUE(env.log.has(row.line)) << testing::PrintToString(env.log.lines);
    }
}

// Running out of Lua memory must end one message with tempfail and leave the Lua state usable. The
// second half runs another hook in the same state to prove it.
TEST(MilterDriver, MemoryExhaustedHookIsAHookError)
{
    struct row_t {
        const char* hook;
        const char* want;  // the answers of the stages
    };
    // The first hook fills memory before anything is answered, so MAIL gets the tempfail. The
    // second reads the message first, so its failure comes at the end of body.
    const row_t rows[] = {
        {"local t = {} while true do t[#t + 1] = {} end", "mail:tempfail"},
        {"local _ = ctx.message local t = {} while true do t[#t + 1] = {#t} end",
         "mail:continue rcpt:continue eoh:continue body:continue eob:tempfail"},
    };
    for (const auto& [hook, want] : rows) {
        milter_env_t env;
        // The limit is 8 MiB above what the state uses now, so it does not depend on how much the
        // setup needed. LUA_GCCOUNT reports kilobytes, hence the factor of 1024.
        zx::lua::set_memory_limit(env.L, std::size_t(lua_gc(env.L, LUA_GCCOUNT, 0)) * 1024 + (std::size_t(8) << 20));
        auto driver = env.start_milter(hook);
        env.run_message(driver);
        EXPECT_EQ(env.joined(), want) << hook;
        EXPECT_EQ(env.mc.results, (std::vector<std::string>{"error"})) << hook;
        ASSERT_EQ(env.mc.events.size(), 1u) << hook;
        EXPECT_EQ(env.mc.events[0].incident_text(), "hook error") << hook;
        EXPECT_EQ(env.mc.events[0].error_message(), "not enough memory") << hook;
        // The first driver goes before the next starts, and the flag is cleared because the
        // tempfail had set it. The collector is not cleared, which is why its counts are checked
        // before this point.
        driver.reset();
        env.answers.clear();
        env.ended = false;
        auto next = env.start_milter("local _ = ctx.message return {action = 'discard'}");
        env.run_message(next);
        EXPECT_EQ(env.joined(), "mail:continue rcpt:continue eoh:continue body:continue eob:discard") << hook;
    }
}

// A hook returning 5 is answered with tempfail at MAIL when the loop runs. Here the driver is gone
// by then, so the queued answer must be dropped and not reach the session's callback.
TEST(MilterDriver, DestroyedBeforeThePostedAnswer)
{
    milter_env_t env;
    auto driver = env.start_milter("return 5");
    driver->on_mail_from({"s@x", {}}, env.stage("mail"));
    driver.reset();
    env.io.poll();
    EXPECT_TRUE(env.answers.empty());
}

// Calls the result parser directly, without a driver or message. A row's wanted text is either the
// verdict as it is written to the log or the error text of the exception.
TEST(MilterResult, Texts)
{
    struct row_t {
        const char* name;
        const char* code;
        const char* want;  // verdict name, or the error text
    };
    // A reject with a message becomes a reply with code 541. A reply code is checked for type,
    // then length, then value, so '55' fails on length and 'abc' on value. Line breaks and NUL
    // bytes in reply texts are refused, while another control byte is accepted and only escaped
    // when printed: Lua's \27 shows as \x1B.
    const row_t rows[] = {
        {"reject", "return {action = 'reject'}", "REJECT"},
        {"reject with message", "return {action = 'reject', message = 'no'}", "REPLYCODE 541 no"},
        {"reject message not a string", "return {action = 'reject', message = 5}",
         "Value of invalid type found at key \"message\": Expected string, got number"},
        {"replycode", "return {action = 'replycode', code = '550', text = 'bad'}", "REPLYCODE 550 bad"},
        {"replycode two characters", "return {action = 'replycode', code = '55', text = 't'}",
         "Field \"replycode\" has to be string of 3 characters"},
        {"replycode four characters", "return {action = 'replycode', code = '5500', text = 't'}",
         "Field \"replycode\" has to be string of 3 characters"},
        {"replycode number", "return {action = 'replycode', code = 550, text = 't'}",
         "Value of invalid type found at key \"code\": Expected string, got number"},
        {"replycode letters", "return {action = 'replycode', code = 'abc', text = 't'}",
         "Field \"code\" has to be a 4xx or 5xx reply code, got abc"},
        {"replycode 2xx", "return {action = 'replycode', code = '250', text = 't'}",
         "Field \"code\" has to be a 4xx or 5xx reply code, got 250"},
        {"replycode without text", "return {action = 'replycode', code = '421'}",
         "Value of invalid type found at key \"text\": Expected string, got nil"},
        {"capitals", "return {action = 'ACCEPT'}", "Unknown action: ACCEPT"},
        {"discard", "return {action = 'discard'}", "DISCARD"},
        {"tempfail", "return {action = 'tempfail'}", "TEMPFAIL"},
        {"accept", "return {action = 'accept'}", "ACCEPT"},
        {"recipient not a string", "return {action = 'accept', added_recipients = {1}}",
         "Key \"added_recipients\": Index 1: Expected string, got number"},
        // Reply texts are one line at the MTA; addresses one path.
        {"reject message with CR LF and a reply",
         "return {action = 'reject', message = '5.7.1 x\\r\\n250 2.0.0 Ok: queued'}",
         "Value with a line break or NUL byte found at key \"message\""},
        {"reject message with LF", "return {action = 'reject', message = 'a\\nb'}",
         "Value with a line break or NUL byte found at key \"message\""},
        {"reject message with NUL", "return {action = 'reject', message = 'a\\0b'}",
         "Value with a line break or NUL byte found at key \"message\""},
        {"replycode text with CR", "return {action = 'replycode', code = '550', text = 'a\\rb'}",
         "Value with a line break or NUL byte found at key \"text\""},
        {"replycode text with NUL", "return {action = 'replycode', code = '550', text = 'a\\0b'}",
         "Value with a line break or NUL byte found at key \"text\""},
        {"replycode text with another control byte, escaped in the line",
         "return {action = 'replycode', code = '550', text = 'a\\27[31mb'}", "REPLYCODE 550 a\\x1B[31mb"},
        {"added recipient with CR LF", "return {action = 'accept', added_recipients = {'x@y\\r\\nRSET'}}",
         "Key \"added_recipients\": Index 1: Invalid address (control byte in address)"},
        {"added recipient with a bracket", "return {action = 'accept', added_recipients = {'a@b', 'x@y>'}}",
         "Key \"added_recipients\": Index 2: Invalid address (angle bracket in address)"},
        {"deleted recipient with NUL", "return {action = 'accept', deleted_recipients = {'x\\0@y'}}",
         "Key \"deleted_recipients\": Index 1: Invalid address (control byte in address)"},
        {"deleted recipient with a space", "return {action = 'accept', deleted_recipients = {'x y@z'}}",
         "Key \"deleted_recipients\": Index 1: Invalid address (space outside a quoted local part)"},
        {"header value with NUL",
         "return {action = 'accept', modifications = {added_fields = {{name = 'X-A', value = 'a\\0b'}}}}",
         "Key \"added_fields\": Index 1: Value with a NUL byte found at key \"value\""},
    };
    milter_env_t env;
    for (const auto& row : rows) {
        // All rows share one Lua state, and a row that throws may leave its table on the stack.
        // Emptying it first lets the check for zero after a good parse mean that this row's table
        // was popped.
        lua_settop(env.L, 0);
        ASSERT_EQ(ks::lua::test::run(env.L, row.code, 1), "");
        std::string got;
        try {
            std::ostringstream out;
            ks::lua::milter::verdict_name(out, ks::lua::milter::parse_result(env.L));
            got = out.str();
            EXPECT_EQ(lua_gettop(env.L), 0) << row.name << ": the table is popped";
        } catch (const std::runtime_error& e) {
            // Only runtime_error is taken as a refusal to compare. An exception of another kind is
            // left to the test framework and fails the test.
            got = e.what();
        }
        EXPECT_EQ(got, row.want) << row.name << ": got \"" << got << "\", want \"" << row.want << "\"";
    }
}

// An empty list and a missing one must stay distinct, because a list that is present makes the
// driver hold an accept until the end of body even when it names nobody, as a row of the Answers
// test shows.
TEST(MilterResult, RecipientListsAbsentOrEmpty)
{
    milter_env_t env;
    lua_settop(env.L, 0);
    ASSERT_EQ(ks::lua::test::run(env.L, "return {action = 'accept', added_recipients = {}}", 1), "");
    const auto v = ks::lua::milter::parse_result(env.L);
    // std::get throws if the result is another verdict, so the action is checked here too. The
    // reference points into v, which must stay alive while it is used.
    const auto& accept = std::get<ks::lua::milter::accept_t>(v);
    ASSERT_TRUE(accept.added_recipients);
    EXPECT_TRUE(accept.added_recipients->empty());
    EXPECT_FALSE(accept.deleted_recipients);
}

}  // namespace
