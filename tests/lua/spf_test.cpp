// ctx.spf over a fake checker: which checks run, what the result tables hold,
// the caching and the log lines.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/asio/post.hpp>

#include <map>
#include <string>
#include <vector>

#include "lua/kestrad.hpp"
#include "lua/spf.hpp"
#include "lua/zx/ip_address.hpp"
#include "tests/lua/script_env.hpp"

namespace {

struct answer_t {
    ks::spf::status_t status;
    std::string explanation;
};

// Notes each request in calls and answers it with the preset answer of its identity, so a test
// sets helo_answer or from_answer before it runs a script.
class fake_checker_t : public ks::lua::kestrad::spf_checker_t {
public:
    explicit fake_checker_t(boost::asio::io_context& io) : io_(io) {}
    void check(ks::spf::identity_t identity, const boost::asio::ip::address& client, std::string helo,
               std::string sender, callback_t completion) override
    {
        // One entry is identity, client, helo and sender joined by spaces. An empty sender leaves
        // a trailing space, as in "helo 2001:db8::1 mx.example.org ".
        calls.push_back(std::string(ks::spf::identity_name(identity)) + " " + client.to_string() + " " + helo + " " +
                        sender);
        // Copied here, so the posted handler does not depend on a later change of the presets.
        const answer_t answer = identity == ks::spf::helo ? helo_answer : from_answer;
        // The completion runs from the event loop, after check() has returned, so the script
        // really waits for its answer and run_hook() has work to drain.
        boost::asio::post(
            io_, [answer, completion = std::move(completion)] { completion(answer.status, answer.explanation); });
    }
    // Grows over the whole test and is not cleared between runs, so the sizes that tests expect
    // are running totals.
    std::vector<std::string> calls;
    answer_t helo_answer{ks::spf::none, ""};
    answer_t from_answer{ks::spf::none, ""};

private:
    boost::asio::io_context& io_;
};

class SpfScriptTest : public ::testing::Test {
protected:
    SpfScriptTest()
    {
        ks::lua::kestrad::init(env.L, nullptr, nullptr);
        ks::lua::kestrad::open_spf(env.L, &checker);
    }

    // A plain table standing in for the hook context, with `spf` as a global.
    void make_context(const char* ip, const char* helo, const char* from)
    {
        // A null argument leaves its field out, and a null ip leaves out the whole sender table,
        // while an empty string is stored as an empty field. Each call builds a new context and a
        // new spf table, so nothing cached under an earlier one is seen.
        lua_newtable(env.L);
        if (ip != nullptr) {
            lua_newtable(env.L);
            zx::lua::zarnex::push_ip_address(env.L, boost::asio::ip::make_address(ip));
            lua_setfield(env.L, -2, "ip");
            lua_setfield(env.L, -2, "sender");
        }
        if (helo != nullptr) {
            lua_pushstring(env.L, helo);
            lua_setfield(env.L, -2, "helo");
        }
        if (from != nullptr) {
            lua_pushstring(env.L, from);
            lua_setfield(env.L, -2, "from");
        }
        // The new table lies above the context: lua_setglobal takes it off and the lua_pop below
        // drops the context, which leaves the stack as it was.
        ks::lua::kestrad::push_spf_table(env.L, -1);
        lua_setglobal(env.L, "spf");
        lua_pop(env.L, 1);
    }

    // Joins the returned values with commas, a Lua nil showing as "nil", so a status without
    // explanation reads "pass,nil". A script that raised gives "error: " and its message instead,
    // which no expected value matches.
    std::string run(const std::string& code)
    {
        auto co = env.run_hook(code);
        if (co->errors != 0)
            return "error: " + co->error;
        std::string out;
        for (const auto& r : co->results)
            out += (out.empty() ? "" : ",") + r;
        return out;
    }

    // Compares whole lines, level included: "1|SPF check mailfrom" does not count "1|SPF check
    // mailfrom: fail (see here)".
    int count_lines(const std::string& line) const
    {
        int n = 0;
        for (const auto& l : env.log.lines)
            n += l == line;
        return n;
    }

    // Must stay above checker, whose initializer takes env.io; members are built in this order and
    // destroyed in reverse.
    ks::lua::test::script_env_t env;
    fake_checker_t checker{env.io};
};

// Only a fail with a non-empty text carries an explanation; the others give nil even if the
// checker sent one. The cast 9 is no named status and must come out as "undefined".
TEST_F(SpfScriptTest, ResultTables)
{
    struct row {
        const char* name;
        answer_t from;
        std::string want;
    };
    const std::vector<row> rows = {
        {"pass", {ks::spf::pass, ""}, "pass,nil"},
        {"fail with explanation", {ks::spf::fail, "not allowed"}, "fail,not allowed"},
        {"fail without explanation", {ks::spf::fail, ""}, "fail,nil"},
        {"softfail drops explanation", {ks::spf::softfail, "ignored"}, "softfail,nil"},
        {"permerror", {ks::spf::permerror, ""}, "permerror,nil"},
        {"out of range", {static_cast<ks::spf::status_t>(9), ""}, "undefined,nil"},
    };
    for (const auto& r : rows) {
        checker.from_answer = r.from;
        make_context("192.0.2.1", "mx.example.org", "a@example.org");
        const std::string got = run("local r = spf.from return r.status, r.explanation");
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
    EXPECT_EQ(checker.calls.back(), "mailfrom 192.0.2.1 mx.example.org a@example.org");
}

// The explanation is the sender domain's text with the sender's names
// expanded into it (%{l}, %{h}, %{p}): its bytes are the sender's to choose.
TEST_F(SpfScriptTest, FailureIsLoggedWithExplanation)
{
    struct row {
        std::string explanation;
        std::string line;
    };
    // Control bytes become \x and two hex digits, so CR LF in the text cannot start a second log
    // line. The length 3 is needed for the last text, which would otherwise end at its zero byte.
    const std::vector<row> rows = {
        {"see here", "1|SPF check mailfrom: fail (see here)"},
        {"a\r\n1|forged\x1b[2J\x7f", "1|SPF check mailfrom: fail (a\\x0D\\x0A1|forged\\x1B[2J\\x7F)"},
        {std::string("a\0b", 3), "1|SPF check mailfrom: fail (a\\x00b)"},
    };
    for (const auto& r : rows) {
        env.log.lines.clear();
        checker.from_answer = {ks::spf::fail, r.explanation};
        make_context("192.0.2.1", "mx.example.org", "a@example.org");
        EXPECT_EQ(run("return spf.from.status"), "fail");
        // The bare line, without a result, is logged once per check, apart from the line with the
        // verdict.
        EXPECT_EQ(count_lines("1|SPF check mailfrom"), 1);
        EXPECT_EQ(count_lines(r.line), 1) << r.line;
    }
}

TEST_F(SpfScriptTest, ResultIsCheckedOnceAndCached)
{
    checker.helo_answer = {ks::spf::pass, ""};
    make_context("2001:db8::1", "mx.example.org", "");
    // Tables compare by identity in Lua, so a == b holds only if both reads gave the same table,
    // not two equal ones.
    EXPECT_EQ(run("local a = spf.helo local b = spf.helo return a == b, a.status"), "true,pass");
    ASSERT_EQ(checker.calls.size(), 1u);
    EXPECT_EQ(checker.calls[0], "helo 2001:db8::1 mx.example.org ");
}

TEST_F(SpfScriptTest, NoCheckWithoutAddressOrNames)
{
    struct row {
        const char* name;
        const char* ip;
        const char* helo;
        const char* from;
        const char* line;
    };
    const std::vector<row> rows = {
        {"no sender", nullptr, "mx.example.org", "a@example.org", "1|SPF check mailfrom: no sender IP address"},
        {"both empty", "192.0.2.1", nullptr, "", "1|SPF check mailfrom: both helo and mailfrom are empty"},
    };
    for (const auto& r : rows) {
        env.log.lines.clear();
        make_context(r.ip, r.helo, r.from);
        // Reads the status twice while the log line is expected once: the "none" of a check that
        // was not made is kept as well.
        const std::string got = run("local a = spf.from.status local b = spf.from.status return a");
        EXPECT_EQ(got, "none") << r.name;
        EXPECT_EQ(count_lines(r.line), 1) << r.name;
    }
    EXPECT_TRUE(checker.calls.empty());
}

// The address and both names are present, so only the mailfrom result decides whether helo is
// checked. A pass ends it after one call, and the helo answer, a fail, must not show.
TEST_F(SpfScriptTest, CombinedCheckStopsAtMailFromVerdict)
{
    checker.from_answer = {ks::spf::pass, ""};
    checker.helo_answer = {ks::spf::fail, ""};
    make_context("192.0.2.1", "mx.example.org", "a@example.org");
    EXPECT_EQ(run("return spf.check()"), "pass");
    ASSERT_EQ(checker.calls.size(), 1u);
    EXPECT_EQ(count_lines("1|SPF check helo"), 0);

    // Neutral settles nothing, so the helo check follows and its fail is returned. That adds two
    // calls to the one above, hence three.
    checker.from_answer = {ks::spf::neutral, ""};
    make_context("192.0.2.1", "mx.example.org", "a@example.org");
    EXPECT_EQ(run("return spf.check()"), "fail");
    EXPECT_EQ(checker.calls.size(), 3u);
}

// Neither an integer key nor an unknown name may start a check or raise an error.
TEST_F(SpfScriptTest, OtherKeysAreNil)
{
    make_context("192.0.2.1", "mx.example.org", "a@example.org");
    EXPECT_EQ(run("return spf[1], spf.other"), "nil,nil");
    EXPECT_TRUE(checker.calls.empty());
}

}  // namespace
