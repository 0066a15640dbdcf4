// spamd_report_hook and rspamd_hook reading the anti-spam engine's report
// (ctx.message.spam) over a fake engine: what the engine is sent (envelope
// facts, bytes or a file range), how its verdict reaches the answer, the
// counts, incident, event and log line, and what the client gets when the
// engine fails or never answers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <iomanip>
#include <optional>
#include <sstream>

#include "foundation/memory/buffer.hpp"
#include "incident.pb.h"
#include "lua/services.hpp"
#include "policy/rspamd/driver.hpp"
#include "policy/spamd/driver.hpp"
#include "protocol_info.pb.h"
#include "spam_report.pb.h"
#include "tests/filters/milter_support.hpp"
#include "tests/policy/driver_env.hpp"
#include "tests/policy/spamd_rspamd_collector.hpp"

namespace {

using ks::lua::kestrad::async_operation_t;
using ks::lua::kestrad::operation_ptr_t;

// The fake engine searches the content it is handed for this text, so a body made of it takes the
// spam path and a body such as "hello" the legit one. The hooks put their threshold at 100,
// between the two scores the engine gives, 1000 and 3.
constexpr char gtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// The engine: GTUBE is spam (1000), anything else legit (3); or every check
// fails, or none is ever answered. Counts the operations still held.
struct engine_t final : ks::lua::kestrad::spam_scanner_t {
    // The mode has to be set before a request is started: silent is looked at when the check
    // begins, fail only when the posted handler runs.
    enum mode_t { answer, fail, silent };

    // A check in flight as the caller holds it. The count follows the object's lifetime, not its
    // completion: an answered operation still counts until its owner destroys it, which lets a
    // test see whether the Lua state has let go of it.
    struct op_t : async_operation_t<zx::SpamReport> {
        explicit op_t(int& held) : held(held) { ++held; }
        ~op_t() override
        {
            --held;
            *alive = false;
        }
        int& held;
        // Shared with the posted handler, which keeps its own reference and so can still read the
        // flag once the operation is gone. The raw pointer alone could not tell it that.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };

    explicit engine_t(boost::asio::io_context& io) : io(io) {}

    // The range is half open: end is the offset just past the last byte, so 39-76 means 37 bytes.
    // The content is copied out of the buffer at once, and the later handler does not need the
    // buffer.
    operation_ptr_t<zx::SpamReport> scan_file(const ase::ProtocolInfo& info,
                                              std::shared_ptr<const ks::memory::const_buffer_t> buffer,
                                              std::size_t start, std::size_t end) override
    {
        sent.push_back("file " + std::to_string(start) + "-" + std::to_string(end));
        return check(info, std::string(buffer->view().substr(start, end - start)));
    }
    // The bytes are copied into a string before this returns, since they are searched only when
    // the handler runs and the caller's pointer need not be good by then.
    operation_ptr_t<zx::SpamReport> scan_bytes(const ase::ProtocolInfo& info, const char* data,
                                               std::size_t size) override
    {
        sent.push_back("bytes " + std::to_string(size));
        return check(info, std::string(data, size));
    }
    // Both entry points end here. The operation is returned still pending and the outcome comes
    // later from the io context, so a hook has to wait for it as it would for a real engine.
    operation_ptr_t<zx::SpamReport> check(const ase::ProtocolInfo& info, std::string content)
    {
        infos.push_back(info.ShortDebugString());
        auto op = std::make_unique<op_t>(held);
        // Nothing is posted, so complete() is never called and only the driver's time limit can
        // end the request.
        if (mode == silent)
            return op;
        // The post never runs the handler inside this call, so the caller owns the operation
        // before it can complete. The handler holds only a raw pointer: ownership goes out with
        // the return value, and the alive flag covers an operation dropped in between.
        boost::asio::post(io, [this, raw = op.get(), alive = op->alive, content = std::move(content)] {
            if (!*alive)
                return;
            if (mode == fail) {
                raw->error = std::make_exception_ptr(std::runtime_error("Antispam: engine not ready"));
            } else {
                const bool spam = content.find(gtube) != std::string::npos;
                auto report = std::make_shared<zx::SpamReport>();
                report->mutable_score()->set_state(spam ? zx::SP_SPAM : zx::SP_LEGIT);
                report->mutable_score()->set_score(spam ? 1000 : 3);
                report->set_details(spam ? "GTUBE" : "");
                report->set_version("e1");
                raw->result = std::move(report);
            }
            // This comes after the error or the result is stored, because whoever it wakes may
            // read the outcome straight away.
            raw->complete();
        });
        return op;
    }

    boost::asio::io_context& io;
    mode_t mode = answer;
    // The number of operations that exist now, finished or not; zero means that no check is being
    // kept.
    int held = 0;
    std::vector<std::string> sent;   // "bytes N" or "file START-END"
    // One entry for each check, at the same index as its entry in sent. A check without envelope
    // facts adds an empty string, not nothing.
    std::vector<std::string> infos;  // the envelope facts of each check
};

using collector_t = ks::policy::test::request_collector_t;

// The report text packs type, score, reason and version into one string, so a single comparison
// shows that each field came through: "spam 1000 [GTUBE] e1", or "legit 3 [] e1" with an empty
// reason.
const char spamd_hook[] = R"(
local r = ctx.message.spam
return { score = r.score, threshold = 100, report = r.type .. " " .. r.score .. " [" .. r.reason .. "] " .. r.version })";

// An empty string is true in Lua, so the reason is compared with "" explicitly to turn it into a
// missing description. The symbol takes the normalized score, while the action and the total rest
// on the raw one.
const char rspamd_hook[] = R"(
local r = ctx.message.spam
return { score = r.score, threshold = 100, action = r.score >= 100 and "reject" or "no action",
         symbols = { { name = "ENGINE_" .. r.type, score = r.normalized_score,
                       description = r.reason ~= "" and r.reason or nil, options = { r.version } } } })";

// Runs whole requests through the real drivers against the fake engine. One object can serve
// several requests in turn, and then the engine's lists and the collector's records grow; a test
// that reuses it has to look at the last entry or at the total.
class env_t : public ks::policy::test::driver_env_t {
public:
    // The base class supplies the Lua state and the io context, and the engine is constructed
    // before this body runs, so its address is good when it is registered.
    env_t() { ks::lua::kestrad::set_services(L, {.spam_scanner = &engine}); }

    // The message in a file, as the sessions keep it, or in memory.
    ks::memory::const_buffer_t message(const std::string& body, bool in_file) const
    {
        // With the body "hello" and no mbox line this comes to 37 bytes: 12 for the subject line,
        // 16 for the sender line, 2 for the blank line and 7 for the body.
        const std::string text = mbox_line + "Subject: t\r\nFrom: a@b.test\r\n\r\n" + body + "\r\n";
        // The kind of buffer decides how the engine is called: a message in a file reaches
        // scan_file as a range, one in memory reaches scan_bytes.
        ks::memory::buffer_t buffer =
            in_file ? ks::memory::buffer_t(ks::memory::create_temp_file(dir / "m-%%%%.eml")) : ks::memory::buffer_t();
        buffer.append(text);
        return ks::memory::const_buffer_t(std::move(buffer));
    }

    // The line put in front binds the chunk's argument to ctx, which the hook texts use without
    // declaring it. It also moves the hook down by one line in Lua's error positions. Code that
    // does not load throws here and so cannot be mistaken for a hook error.
    void load(const char* name, const std::string& code)
    {
        if (zx::lua::load_chunk(L, name, "local ctx = ...\n" + code) != LUA_OK)
            throw std::runtime_error(zx::lua::error_text(L));
    }

    // "error: <text>" or "<spam|ham> score/threshold <report text>".
    std::string spamd(const std::string& body, const std::string& code = spamd_hook, bool in_file = true,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        load("=spamd_report_hook", code);
        ks::spamd::request_t request;
        request.message = message(body, in_file);
        // The collector is passed three times because it implements the three interfaces the
        // driver reports through: the request counts, the incidents and the statistics events.
        // "ID" turns up in the log prefix "Spamd client ID: ".
        auto driver = std::make_unique<ks::lua::spamd::report_driver_t>(io, L, c, c, c, std::move(request), "ID");
        driver->set_answer_time_limit(limit);
        std::optional<std::string> out;
        driver->run([&](std::exception_ptr error, ks::spamd::spam_status_t s, std::string text) {
            std::ostringstream line;
            line << (s.is_spam ? "spam " : "ham ") << s.score << "/" << s.threshold << " " << text;
            out = error ? "error: " + zx::util::exception_text(error) : line.str();
            // The driver is destroyed from inside its own completion callback. This has to stay
            // the last step, after the answer is stored, and the driver must not be used once the
            // wait below has succeeded.
            driver.reset();
        });
        ks::test::run_until(io, [&] { return out.has_value(); });
        // The fallback text makes a request that never called back fail the comparison with a
        // readable value.
        return out.value_or("no answer");
    }

    // "error: <text>" or "<spam|ham> score/threshold [action] {symbol score description options}".
    std::string rspamd(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {},
                       bool in_file = false, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        load("=rspamd_hook", rspamd_hook);
        ks::rspamd::request_t request;
        // Pairs are added one by one rather than assigned by name, so that "Rcpt" and "rcpt" both
        // reach the request as separate recipients.
        for (const auto& [name, value] : headers)
            request.headers.emplace(name, value);
        request.message = message(body, in_file);
        auto driver =
            std::make_unique<ks::lua::rspamd::driver_t>(io, L, c, c, c, std::move(request), "Rspamd client ", "ID");
        driver->set_answer_time_limit(limit);
        std::optional<std::string> out;
        driver->run([&](std::exception_ptr error, ks::rspamd::report_t r) {
            std::ostringstream line;
            line << (r.is_spam ? "spam " : "ham ") << r.score << "/" << r.required_score << " [" << r.action << "]";
            for (const auto& s : r.symbols) {
                // Three significant digits keep the normalized score comparable as text, as in
                // 0.979 and 0.0586. Stream precision is sticky, so the default of 6 is put back
                // for what follows. A missing description is written as "-".
                line << " {" << s.name << " " << std::setprecision(3) << s.score << std::setprecision(6) << " "
                     << s.description.value_or("-");
                for (const auto& o : s.options)
                    line << " " << o;
                line << "}";
            }
            out = error ? "error: " + zx::util::exception_text(error) : line.str();
            driver.reset();
        });
        ks::test::run_until(io, [&] { return out.has_value(); });
        return out.value_or("no answer");
    }

    engine_t engine{io};
    collector_t c;
    std::string mbox_line;  // put before the message
};

// The same two bodies go through both protocols. Besides the answer, each row checks the side
// effects, which must agree with it: a rejection brings one incident, a pass brings none, and both
// bring one event.
TEST(EngineReport, VerdictReachesTheAnswerCountsIncidentAndEvent)
{
    struct case_t {
        const char* name;
        bool rspamd;
        std::string body;
        std::string want;
        std::string result;
        int event_interface;
    };
    const std::vector<case_t> cases = {
        {"spamd spam", false, gtube, "spam 1000/100 spam 1000 [GTUBE] e1", "rejected spam", ca::MailEvent::SPAMD},
        {"spamd ham", false, "hello", "ham 3/100 legit 3 [] e1", "passed", ca::MailEvent::SPAMD},
        {"rspamd spam", true, gtube, "spam 1000/100 [reject] {ENGINE_spam 0.979 GTUBE e1}", "rejected spam",
         ca::MailEvent::RSPAMD},
        {"rspamd ham", true, "hello", "ham 3/100 [no action] {ENGINE_legit 0.0586 - e1}", "passed",
         ca::MailEvent::RSPAMD},
    };
    for (const auto& k : cases) {
        // A new environment for each row keeps the expected counts at one whatever ran before.
        env_t env;
        ks::test::milter::log_capture_t log;
        EXPECT_EQ(k.rspamd ? env.rspamd(k.body) : env.spamd(k.body), k.want) << k.name;
        EXPECT_EQ(env.c.requests, 1) << k.name;
        EXPECT_EQ(env.c.results, std::vector<std::string>{k.result}) << k.name;
        const bool spam = k.result != "passed";
        ASSERT_EQ(env.c.incidents.size(), spam ? 1u : 0u) << k.name;
        if (spam) {
            EXPECT_TRUE(env.c.incidents[0].mail_incident().has_spam()) << k.name;
        }
        ASSERT_EQ(env.c.events.size(), 1u) << k.name;
        const ca::MailEvent& event = env.c.events[0];
        EXPECT_EQ(event.interface(), k.event_interface) << k.name;
        EXPECT_EQ(event.spam_report().score().score(), spam ? 1000 : 3) << k.name;
        EXPECT_EQ(event.incident_text(), spam ? "spam" : "") << k.name;
        // One check, and the request's line names the engine's score.
        EXPECT_EQ(env.engine.sent.size(), 1u) << k.name;
        const std::string score = spam ? "1000" : "3";
        const std::string prefix = k.rspamd ? "Rspamd client ID: " : "Spamd client ID: ";
        EXPECT_TRUE(log.has("1 " + prefix + "Spam check: gained score of " + score))
            << ::testing::PrintToString(log.lines);
        bool line = false;
        // The search at position 0 is a starts-with test. The verdict and the score must stand in
        // the same line, which begins with "2 " for spam and "1 " for ham.
        for (const auto& l : log.lines)
            line = line || (l.rfind(std::string(spam ? "2 " : "1 ") + prefix + (spam ? "SPAM (" : "OK ("), 0) == 0 &&
                            l.find("gained spam score of " + score) != std::string::npos);
        EXPECT_TRUE(line) << k.name << ::testing::PrintToString(log.lines);
    }
}

TEST(EngineReport, WhatTheEngineIsSent)
{
    const std::string body = "hello";
    const std::size_t size = std::string("Subject: t\r\nFrom: a@b.test\r\n\r\nhello\r\n").size();
    {
        // rspamd: the request's envelope headers, angle brackets stripped.
        env_t env;
        // The recipient header comes in two spellings and with and without angle brackets, and
        // both values are expected in order. Hostname is sent too, but adds nothing to the
        // expected facts.
        env.rspamd(body, {{"From", "<s@x.test>"},
                          {"Rcpt", "<r1@y.test>"},
                          {"rcpt", "r2@y.test"},
                          {"Helo", "mx.test"},
                          {"IP", "192.0.2.9"},
                          {"Hostname", "host.test"}});
        EXPECT_EQ(env.engine.infos,
                  std::vector<std::string>{R"(helo: "mx.test" inet: "192.0.2.9" mailfrom: "s@x.test" )"
                                           R"(rcptto: "r1@y.test" rcptto: "r2@y.test")"});
        EXPECT_EQ(env.engine.sent, std::vector<std::string>{"bytes " + std::to_string(size)});
        // An IP header that is no address still goes as it stands; no header, no field.
        env_t odd;
        // "<>" is a sender that is present but empty, so mailfrom is expected with an empty value,
        // whereas the headers not given leave no field at all.
        odd.rspamd(body, {{"IP", "not an address"}, {"From", "<>"}});
        EXPECT_EQ(odd.engine.infos, std::vector<std::string>{R"(inet: "not an address" mailfrom: "")"});
    }
    {
        // spamd: no envelope facts; a message in its file goes as the file's range.
        env_t env;
        env.spamd(body);
        EXPECT_EQ(env.engine.infos, std::vector<std::string>{""});
        EXPECT_EQ(env.engine.sent, std::vector<std::string>{"file 0-" + std::to_string(size)});
        env.rspamd(body, {}, true);
        EXPECT_EQ(env.engine.sent.back(), "file 0-" + std::to_string(size));
        // A leading mbox line is not part of the message the engine judges.
        env.mbox_line = "From a@b.test Sat Dec 26 10:00:00 2026\n";
        // The mbox line is 39 bytes long, so the range moves from 0-37 to 39-76. In memory the
        // engine gets just the 37 bytes after the line.
        const std::string skip = std::to_string(env.mbox_line.size());
        env.spamd(body);
        EXPECT_EQ(env.engine.sent.back(), "file " + skip + "-" + std::to_string(env.mbox_line.size() + size));
        env.rspamd(body);
        EXPECT_EQ(env.engine.sent.back(), "bytes " + std::to_string(size));
    }
}

TEST(EngineReport, FailingOrSilentEngine)
{
    {
        env_t env;
        env.engine.mode = engine_t::fail;
        ks::test::milter::log_capture_t log;
        EXPECT_EQ(env.spamd(gtube), "error: Error while executing spamd hook: Antispam: engine not ready");
        EXPECT_EQ(env.rspamd(gtube), "error: Error while executing rspamd hook: Antispam: engine not ready");
        EXPECT_EQ(env.c.results, (std::vector<std::string>{"error", "error"}));
        EXPECT_TRUE(env.c.incidents.empty());
        ASSERT_EQ(env.c.events.size(), 2u);
        // The event carries the bare engine error, without the "Error while executing" text the
        // client sees, and has no spam report because none was ever produced.
        for (const auto& event : env.c.events) {
            EXPECT_EQ(event.incident_text(), "hook error");
            EXPECT_EQ(event.error_message(), "Antispam: engine not ready");
            EXPECT_FALSE(event.has_spam_report());
        }
        EXPECT_TRUE(log.has("4 Spamd client ID: Spam check: Antispam: engine not ready"))
            << ::testing::PrintToString(log.lines);
        EXPECT_TRUE(log.has("4 Rspamd client ID: Spam check: Antispam: engine not ready"));
        // A hook that catches the failure answers as it likes; the check is not repeated.
        EXPECT_EQ(env.spamd(gtube, "local ok, e = pcall(function() return ctx.message.spam end)\n"
                                   "local again = pcall(function() return ctx.message.spam end)\n"
                                   "return { score = 0, threshold = 100, report = tostring(ok or again) }"),
                  "ham 0/100 false");
        EXPECT_EQ(env.c.results.back(), "passed");
        EXPECT_EQ(env.engine.sent.size(), 3u);
        // The finished checks go with the collection that runs once the state is idle.
        EXPECT_TRUE(ks::test::run_until(env.io, [&] { return env.engine.held == 0; })) << env.engine.held;
    }
    {
        // No answer: the time limit answers. The abandoned hook's thread goes
        // after the driver's own collection, so the check it waits on is
        // dropped at the next one, never kept.
        env_t env;
        env.engine.mode = engine_t::silent;
        // The limit is cut from the default ten seconds to 100 ms, since the silent engine makes
        // the request last exactly as long as the limit allows.
        EXPECT_EQ(env.spamd(gtube, spamd_hook, true, std::chrono::milliseconds(100)),
                  "error: Error while executing spamd hook: Hook did not answer within 100 ms");
        EXPECT_EQ(env.rspamd(gtube, {}, false, std::chrono::milliseconds(100)),
                  "error: Error while executing rspamd hook: Hook did not answer within 100 ms");
        EXPECT_EQ(env.c.results, (std::vector<std::string>{"error", "error"}));
        EXPECT_EQ(env.engine.sent.size(), 2u);
        lua_gc(env.L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(env.engine.held, 0);
    }
}

}  // namespace
