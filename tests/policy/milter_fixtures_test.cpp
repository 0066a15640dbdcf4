// Every mail fixture through the milter driver as Postfix hands a message
// over (header fields without the blank after the colon, folds as bare LF,
// the body in chunks): the hook reads the same message, parts and links that
// the fixture parses to on its own, and the run ends in one accept.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "event.pb.h"
#include "incident.pb.h"
#include "lua/names.hpp"
#include "policy/milter/driver.hpp"
#include "tests/lua/message_env.hpp"

namespace {

namespace m = ks::milter;
using ks::lua::milter::driver_t;

// Takes all three reporting roles of the driver, so a test passes the same object three times and
// reads the outcome in one place. The results stay in the order of the calls, so a run counted
// twice shows up as two entries.
struct recorder_t : driver_t::stat_collector_t, driver_t::incident_sender_t, driver_t::mail_event_sender_t {
    std::vector<std::string> results;
    int incidents = 0;
    std::vector<std::string> event_texts;
    // Left out of results, which holds only how a run ended.
    void count_request() override {}
    void count_passed() override { results.push_back("passed"); }
    void count_rejected(const std::string&) override { results.push_back("rejected"); }
    void count_repacked(const std::string&) override { results.push_back("repacked"); }
    void count_error() override { results.push_back("error"); }
    void send_incident(const zx::NetIncident&) override { ++incidents; }
    // Has to be true for the test to get its event, since the hook's view of the message travels
    // in the event's incident text.
    bool mail_events_enabled() override { return true; }
    void send_mail_event(const ca::MailEvent& event) override { event_texts.push_back(event.incident_text()); }
};

// Binary mode keeps CR LF and odd bytes as they are on disk. A file that cannot be opened gives an
// empty string.
std::string file_text(const std::string& fixture) {
    std::ifstream in(ks::lua::test::fixture_path(fixture), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The header fields and the body of a message text as an MTA's milter
// client sends them.
void split_message(const std::string& text, std::vector<m::header_t>& headers, std::string& body) {
    // pos is always the start of the next unread line, so when the loop stops at the blank line it
    // already points at the body.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a line feed ends at the end of the text; pos then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        // A fold is joined to the field before it with a bare line feed and keeps its own blank:
        // "Subject: a" followed by " b" gives the value "a", line feed, " b". With no field yet
        // there is nothing to join, and the line is handled as a field of its own.
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            headers.back().value += "\n" + line;
            continue;
        }
        // A line without a colon becomes a field whose name is the whole line and whose value is
        // empty, since substr(0, npos) takes everything.
        const auto colon = line.find(':');
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        // Just one blank goes; a second one belongs to the value, so "X:  y" gives " y".
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        headers.push_back({line.substr(0, colon), value});
    }
    // The test on pos is needed because substr throws when the start lies beyond the end, as it
    // does after an unterminated last line.
    body = pos < text.size() ? text.substr(pos) : std::string();
}

// What a script sees of a message object m.
const char* const describe_message = R"(
local out = {"subject=" .. tostring(m.subject), "id=" .. tostring(m.message_id), "from=" .. tostring(m.from)}
for p, path in m.parts() do
  out[#out + 1] = path .. ":" .. tostring(p.name) .. ":" .. tostring(p.content_type.type)
end
for u in m.urls() do out[#out + 1] = tostring(u) end
return table.concat(out, "|"))";

// The parameter is the file name of a fixture. A test feeds the driver one stage at a time and
// calls wait_answer after each, which turns the loop until that stage's callback has stored its
// text.
class MilterFixtures : public ::testing::TestWithParam<const char*> {
protected:
    MilterFixtures() {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/ks-mpol-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    ~MilterFixtures() override {
        // The driver was given dir, so it goes before the directory is removed.
        driver.reset();
        // The overload with an error code reports a failure without throwing, which a destructor
        // must not do.
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }

    // Runs the loop until the stage's answer came; the answer, "" for none.
    std::string wait_answer(const std::string& name) {
        // Stops at a new answer, when a callback has dropped the driver, or after 100 rounds of at
        // most 50 ms waiting, about 5 s. An io_context that ran out of work stays stopped, hence
        // the restart in each round.
        for (int i = 0; i < 100 && answers.size() <= answered && driver; ++i) {
            env.io.restart();
            env.io.run_one_for(std::chrono::milliseconds(50));
        }
        if (answers.size() <= answered)
            return name + ":-";
        // Answers are handed out in order of arrival and name does not select one, so an answer
        // from the wrong stage shows up as a mismatch in the caller.
        return answers[answered++];
    }
    driver_t::stage_callback_t stage(const std::string& name) {
        // Index 1 lets the session go on; an error or any other action ends it, and the driver is
        // dropped as a session would do. The answer is stored first, because dropping the driver
        // may destroy this callback together with its captured name.
        return [this, name](std::exception_ptr error, m::action_t action) {
            answers.push_back(name + ":" + (error ? std::string("error") : std::to_string(action.index())));
            if (error || action.index() != 1)
                driver.reset();
        };
    }

    ks::lua::test::message_env_t env;
    recorder_t recorder;
    boost::filesystem::path dir;
    // Declared after env, recorder and dir, which it was built with, so it is also destroyed
    // before them.
    std::unique_ptr<driver_t> driver;
    std::vector<std::string> answers;
    // How many answers wait_answer has handed out, and so the index of the next one.
    std::size_t answered = 0;
};

// The same Lua description runs twice, once on the fixture parsed directly and once inside the
// hook on the message rebuilt from the milter stages. The two texts must be equal.
TEST_P(MilterFixtures, HookReadsTheMessageAsSent) {
    const std::string fixture = GetParam();
    // The fixture parsed on its own.
    env.load(fixture);
    const std::string want = ks::lua::test::eval(env.L, describe_message);
    // A failed script yields text that begins with "error"; without this check the same failure on
    // both sides could pass for agreement.
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;

    // The description ends in a return of its own, so it is wrapped in a function; otherwise it
    // would end the hook before the verdict. It reads the local m set just above.
    const std::string hook = std::string("local ctx = ...\nlocal m = ctx.message\nlocal seen = (function() ") +
                             describe_message + " end)()\nreturn {action = 'accept', incident = seen}";
    // The wrapper goes on the stack first and the compiled hook above it, so the call takes the
    // hook as its one argument and leaves one result for the driver built next.
    zx::lua::registry_get(env.L, ks::lua::names::make_modifications_wrapper);
    ASSERT_EQ(zx::lua::load_chunk(env.L, "=milter_hook", hook), LUA_OK) << zx::lua::error_text(env.L);
    lua_call(env.L, 1, 1);
    driver = std::make_unique<driver_t>(env.io, env.L, recorder, recorder, recorder, dir, "ID1");

    std::vector<m::header_t> headers;
    std::string body;
    split_message(file_text(fixture), headers, body);
    driver->on_connect({"client.example", '4', 40000, "192.0.2.7"});
    driver->on_helo("client.example");
    driver->on_mail_from({"sender@example.org", {}}, stage("mail"));
    ASSERT_EQ(wait_answer("mail"), "mail:1");
    driver->on_recipients({{"rcpt@example.com", {}}}, stage("rcpt"));
    ASSERT_EQ(wait_answer("rcpt"), "rcpt:1");
    driver->on_headers(headers, stage("eoh"));
    ASSERT_EQ(wait_answer("eoh"), "eoh:1");
    // Chunks that cut lines and CR LF pairs apart.
    constexpr std::size_t chunk = 37;
    // substr cuts the last piece short, so 80 bytes go out as 37, 37 and 6. An empty body sends no
    // chunk at all.
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        // The answer is awaited before the next round, so piece outlives the stage that was given
        // its pointer.
        driver->on_body_chunk(piece.data(), piece.size(), stage("body"));
        ASSERT_EQ(wait_answer("body"), "body:1") << "at " << at;
    }
    // No bytes are left to send here. Any modification adds " with changes" to the text, so the
    // plain "eom:0" expected below also proves that the message stays unchanged.
    driver->on_end_of_body(nullptr, 0, [&](std::exception_ptr error, std::vector<m::modification_t> mods,
                                           m::action_t action) {
        answers.push_back(std::string("eom:") + (error ? "error" : std::to_string(action.index())) +
                          (mods.empty() ? "" : " with changes"));
        driver.reset();
    });
    EXPECT_EQ(wait_answer("eom"), "eom:0");
    EXPECT_EQ(driver, nullptr);

    // The hook's view went out as the incident text of its one event.
    EXPECT_EQ(recorder.results, std::vector<std::string>{"passed"});
    // Comparing the whole vector also checks that exactly one event went out.
    EXPECT_EQ(recorder.event_texts, std::vector<std::string>{want});
    EXPECT_EQ(recorder.incidents, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MilterFixtures,
                         ::testing::Values("plain.eml", "alternative.eml", "mixed_attachment.eml",
                                           "nested_rfc822.eml", "encoded_names.eml", "eight_bit_headers.eml",
                                           "broken_mime.eml", "base64_padding.eml", "overlong_nul.eml",
                                           "attachment_only.eml", "related_inline.eml"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "plain.eml" becomes "plain_eml".
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
