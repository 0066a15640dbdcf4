// milter_hook behind the real milter session: an MTA's packets over a socket
// pair in, the replies and message changes out, two messages on one
// connection, each with its own driver; changes the MTA did not allow are
// counted and reported as the TEMPFAIL it gets.
#include <gtest/gtest.h>

#include "filters/milter/client.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "policy/milter/driver.hpp"
#include "tests/filters/milter_support.hpp"
#include "tests/policy/driver_env.hpp"

namespace {

using namespace ks::test::milter;
using ks::lua::milter::driver_t;
using packets_t = std::vector<std::string>;

// One object stands in for all three interfaces the driver reports to. It keeps the outcomes as
// words in the order they come, so a test can compare the whole sequence over several messages.
struct counting_t : driver_t::stat_collector_t, driver_t::incident_sender_t, driver_t::mail_event_sender_t {
    std::vector<std::string> results;
    int incidents = 0;
    int requests = 0;
    std::vector<ca::MailEvent> events;
    void count_request() override { ++requests; }
    void count_passed() override { results.push_back("passed"); }
    void count_rejected(const std::string&) override { results.push_back("rejected"); }
    void count_repacked(const std::string&) override { results.push_back("repacked"); }
    void count_error() override { results.push_back("error"); }
    void send_incident(const zx::NetIncident&) override { ++incidents; }
    bool mail_events_enabled() override { return true; }
    void send_mail_event(const ca::MailEvent& event) override { events.push_back(event); }
};

// The fixture is also the session's delegate and its driver factory, so it owns the client and
// builds a driver for each message the client takes up.
class MilterHookSession : public ::testing::Test,
                          public ks::milter::client_t::delegate_t,
                          public ks::milter::client_t::driver_factory_t {
protected:
    std::unique_ptr<ks::milter::client_t::driver_t> make_driver(const std::string& id, std::uint32_t actions) override
    {
        lua_State* L = env.L;
        // The wrapper goes on the stack first and the hook second, as the function and its one
        // argument. The call replaces both by the wrapped hook, which is on top when the driver is
        // built. The hook comes from the registry because this runs once per message.
        zx::lua::registry_get(L, ks::lua::names::make_modifications_wrapper);
        zx::lua::registry_get(L, "test.milter_hook");
        lua_call(L, 1, 1);
        return std::make_unique<driver_t>(env.io, L, counts, counts, counts, env.dir, id, actions);
    }
    void on_finished() override { client.reset(); }

    // actions: what the MTA offers at negotiation.
    void start(const std::string& hook, std::uint32_t actions = 0x1FF)
    {
        // The chunk is compiled once per start, and each message calls the same function with its
        // own ctx as the argument.
        ASSERT_EQ(zx::lua::load_chunk(env.L, "=milter_hook", "local ctx = ...\n" + hook), LUA_OK);
        zx::lua::registry_set(env.L, "test.milter_hook");
        mta = std::make_unique<mta_end_t>(env.io);
        // The fixture is passed twice, as delegate and as factory. The MTA's end has to exist
        // already, since it makes the socket pair and hands over the client's half.
        client = std::make_unique<ks::milter::client_t>(
            *this, std::make_unique<ks::util::local_stream_socket_t>(mta->make_pair()), *this, "S1");
        mta->send(optneg(6, actions, 0x1FFFFF));
        mta->send(connect4("client.example", 4711, "192.0.2.9"));
        mta->send(helo("client.example"));
        // Negotiation, connect and HELO each get a reply. They are taken off here, or the first
        // step would read them as its own. An assertion in a helper leaves only the helper, so the
        // test body still goes on after a failure.
        ASSERT_EQ(mta->replies(3).size(), 3u);
    }
    packets_t step(const std::string& packet, std::size_t replies)
    {
        mta->send(packet);
        auto got = mta->replies(replies);
        // Collects whatever arrives beyond the expected number. If one "c" is expected and an "a"
        // follows it, the result holds both and the comparison fails.
        auto late = mta->settle();
        got.insert(got.end(), late.begin(), late.end());
        return got;
    }
    void TearDown() override { client.reset(); }

    // Declared first and so destroyed last: the drivers inside the client work on its loop and Lua
    // state and report to counts.
    ks::policy::test::driver_env_t env;
    counting_t counts;
    std::unique_ptr<mta_end_t> mta;
    std::unique_ptr<ks::milter::client_t> client;
};

TEST_F(MilterHookSession, TwoMessagesDecidedByTheHook)
{
    start(R"(
        local m = ctx.message
        if m.subject == 'drop' then return {action = 'discard'} end
        return {action = 'accept', added_recipients = {'copy@example.org'},
                modifications = {added_fields = {{name = 'X-Checked', value = 'yes'}}}})");
    struct row_t {
        std::string packet;
        packets_t want;
    };
    const row_t first[] = {
        {mail("<a@example.org>"), {"c"}},
        {rcpt("<b@example.net>"), {"c"}},
        {header("Subject", "hello"), {"c"}},
        {"N", {"c"}},
        {body("text\r\n"), {"c"}},
        {eob(), {"+" + cstr("copy@example.org"), "h" + cstr("X-Checked") + cstr("yes"), "a"}},
    };
    for (const auto& row : first)
        EXPECT_EQ(step(row.packet, row.want.size()), row.want) << "after " << row.packet;
    // The same connection goes on with MAIL and no new negotiation. No body packet is sent; the
    // subject is all the hook needs to discard.
    const row_t second[] = {
        {mail("<a@example.org>"), {"c"}},
        {rcpt("<b@example.net>"), {"c"}},
        {header("Subject", "drop"), {"c"}},
        {"N", {"c"}},
        {eob(), {"d"}},
    };
    for (const auto& row : second)
        EXPECT_EQ(step(row.packet, row.want.size()), row.want) << "after " << row.packet;
    // A discard is counted as rejected, and it alone raises an incident; the accept with changes
    // raises none.
    EXPECT_EQ(counts.results, (std::vector<std::string>{"passed", "rejected"}));
    EXPECT_EQ(counts.incidents, 1);
    EXPECT_TRUE(
        env.log.has("2|Milter client S1: DISCARD message from a@example.org to b@example.net; scanned 0/1 part"))
        << env.log.lines.back();
}

TEST_F(MilterHookSession, EndOfHeadersWithoutRecipientsStillHandsThemOver)
{
    // This hook never touches ctx.message, so its answer comes at the end of the headers and not
    // at the end of the body. The logged 0 shows that ctx.to is an empty list here, not nil.
    start("require('zarnex').info('rcpts ' .. #ctx.to) return {action = 'tempfail', modifications = {}}");
    // An MTA that sends no RCPT before the header section (smfi protocol
    // options or a proxy) still gets its recipients to the hook first.
    EXPECT_EQ(step(mail("<a@example.org>"), 1), packets_t{"c"});
    const auto got = step("N", 1);
    EXPECT_EQ(got, packets_t{"t"});
    EXPECT_TRUE(env.log.has("1|Milter client S1: Lua: rcpts 0")) << env.log.lines.back();
}

TEST_F(MilterHookSession, ChangesTheMtaDidNotAllowAreCountedAsItsTempfail)
{
    struct row_t {
        const char* name;
        std::uint32_t actions;  // offered at negotiation
        const char* result;     // the hook's table
        packets_t eob;          // the replies to end of body
        const char* count;
        const char* line;  // the log line before the verdict, or none
        const char* verdict;
    };
    // The offered bits follow libmilter: 0x01 adds headers, 0x02 replaces the body, 0x04 adds
    // recipients. 0x1D is 0x10 + 0x08 + 0x04 + 0x01 and so lacks 0x02. In the first row the header
    // alone would be allowed, yet the only reply is "t": no part of the changes is sent.
    const row_t rows[] = {
        {"recipient without ADDRCPT",
         0x01,
         "{action = 'accept', added_recipients = {'copy@example.org'}, "
         "modifications = {added_fields = {{name = 'X-Checked', value = 'yes'}}}}",
         {"t"},
         "error",
         "3|Milter client S1: ADDRCPT action is not allowed by the client",
         "2|Milter client S1: TEMPFAIL"},
        {"new body without CHGBODY",
         0x1D,
         "{action = 'accept', modifications = {new_body = 'new\\r\\n'}}",
         {"t"},
         "error",
         "3|Milter client S1: REPLBODY action is not allowed by the client",
         "2|Milter client S1: TEMPFAIL"},
        {"header with ADDHDRS",
         0x01,
         "{action = 'accept', modifications = {added_fields = {{name = 'X-Checked', "
         "value = 'yes'}}}}",
         {"h" + cstr("X-Checked") + cstr("yes"), "a"},
         "passed",
         nullptr,
         "1|Milter client S1: ACCEPT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Assigned in place, so the object the drivers are given stays the same while its counts
        // start again for each row.
        counts = counting_t();
        env.log.lines.clear();
        // Reading ctx.message makes the hook wait for the whole message. Without it the verdict
        // could come at "N", and the steps below that expect "c" would fail.
        start(std::string("local _ = ctx.message return ") + row.result, row.actions);
        for (const auto& packet : {mail("<a@example.org>"), rcpt("<b@example.net>"), header("Subject", "hi"),
                                   std::string("N"), body("text\r\n")})
            ASSERT_EQ(step(packet, 1), packets_t{"c"}) << "after " << packet;
        EXPECT_EQ(step(eob(), row.eob.size()), row.eob);
        EXPECT_EQ(counts.results, std::vector<std::string>{row.count});
        EXPECT_EQ(counts.incidents, 0);
        ASSERT_EQ(counts.events.size(), 1u);
        const bool refused = row.line != nullptr;
        // The event reports what the MTA was told, not the accept the hook returned.
        EXPECT_EQ(counts.events[0].milter_status(),
                  refused ? ca::MailEvent::MILTER_TEMPFAIL : ca::MailEvent::MILTER_ACCEPT);
        EXPECT_EQ(counts.events[0].incident_text(), refused ? "invalid value returned" : "");
        std::vector<std::string> said;
        // Keeps only the refusal and verdict lines. A verdict is cut before " message from "; a
        // refusal has no such text, so find gives npos and the line stays whole.
        for (const auto& l : env.log.lines)
            if (l.find(" action is not allowed") != std::string::npos || l.find(" message from ") != std::string::npos)
                said.push_back(l.substr(0, l.find(" message from ")));
        std::vector<std::string> want;
        if (refused)
            want.push_back(row.line);
        want.push_back(row.verdict);
        EXPECT_EQ(said, want);
        // Ends this session before the next start replaces the MTA's end of the socket pair.
        client.reset();
    }
}

}  // namespace
