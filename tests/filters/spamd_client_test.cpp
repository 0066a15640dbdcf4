// The spamd session behind fake drivers: the reply of each command and
// version, driver and factory failures, time limits for clients that stall,
// a client that leaves, long replies, and no callback into a dead session.
#include "filters/spamd/client.hpp"

#include "compress_support.hpp"
#include "session_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <functional>
#include <optional>

namespace {

using namespace ks::spamd;
using ks::test::sessions::owner_t;
using ks::test::sessions::peer_t;

// What the fake driver will answer. The constructor is not explicit and has defaults, so the
// tables can write {spam, "r"} for an answer, {{}, "", "boom"} for a failure and {} where no
// driver is expected.
struct answer_t {
    answer_t(spam_status_t s = {}, std::string t = {}, std::string e = {}) : status(s), text(t), error(e) {}
    spam_status_t status;
    std::string text;
    std::string error;  // non-empty: the driver fails with it
    bool hold = false;  // never answers
};

// Builds fake drivers and records what the session asked of it. Drivers keep a reference to the
// factory, so it has to outlive the session; the tests declare it before the owner for that
// reason.
class factory_t : public driver_factory_t {
public:
    explicit factory_t(boost::asio::io_context& loop) : loop(loop) {}

    // One type stands in for both kinds of driver, so the counters in the make functions are what
    // tells which kind the session chose.
    struct driver_t : report_driver_t, process_driver_t {
        driver_t(factory_t& f, request_t r) : factory(f), request(std::move(r)) {}
        void run(driver_callback_t callback) override
        {
            // Recorded before any answer, even a held one, so an empty list means that no driver
            // was run.
            factory.requests.push_back(ks::spamd::command_name(request.command) + std::string(" ") +
                                       std::string(request.message.view()));
            // A copy, because the posted handler runs later and must not depend on the factory's
            // answer staying as it is.
            const answer_t a = factory.answer;
            if (a.hold) {
                // The callback moves to the factory and so outlives this driver. A test can wait
                // for it to become non-null as the sign that the request arrived, and call it
                // whenever it likes.
                factory.held = std::move(callback);
                return;
            }
            // The answer comes from a later turn of the loop, never from inside run. The handler
            // owns copies of the callback and the answer and does not use this, so it stays valid
            // if the driver is destroyed first.
            boost::asio::post(factory.loop, [callback, a] {
                if (!a.error.empty())
                    callback(std::make_exception_ptr(std::runtime_error(a.error)), {}, {});
                else
                    callback(nullptr, a.status, a.text);
            });
        }
        factory_t& factory;
        request_t request;
    };

    std::unique_ptr<process_driver_t> make_process_driver(request_t request, const std::string&) override
    {
        ++process_drivers;
        return std::make_unique<driver_t>(*this, std::move(request));
    }
    std::unique_ptr<report_driver_t> make_report_driver(request_t request, const std::string&) override
    {
        // Thrown before the counter is raised, so a failed attempt does not count as a driver
        // made.
        if (throw_on_make)
            throw std::runtime_error("no hook");
        ++report_drivers;
        return std::make_unique<driver_t>(*this, std::move(request));
    }

    boost::asio::io_context& loop;
    answer_t answer;
    bool throw_on_make = false;
    int process_drivers = 0;
    int report_drivers = 0;
    std::vector<std::string> requests;
    driver_callback_t held;
};

// The order of the members matters: the peer and the factory refer to the loop, and the session
// refers to the factory. Destruction runs in reverse, so the session goes first and the loop last.
class SpamdClient : public ::testing::Test {
protected:
    SpamdClient() : peer(loop), factory(loop) {}
    void start() { owner.start(peer.make_pair(), factory, boost::filesystem::path("/nonexistent-spool"), "ID"); }

    boost::asio::io_context loop;
    peer_t peer;
    factory_t factory;
    owner_t<client_t> owner;
};

// Builds a complete request whose length matches its body: req("CHECK", "m") declares 1 and ends
// with the single byte m. Requests with a wrong or missing part are written out by hand in the
// tests.
std::string req(const std::string& command, const std::string& body, const std::string& version = "1.5")
{
    return command + " SPAMC/" + version + "\r\nContent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(SpamdClient, Replies)
{
    // The last two numbers are the drivers the factory made. PROCESS and HEADERS need the message
    // back and go to a process driver; CHECK, REPORT, REPORT_IFSPAM and SYMBOLS go to a report
    // driver. A bad request, TELL, PING and SKIP must leave both at 0.
    struct case_t {
        const char* name;
        std::string request;
        answer_t answer;
        std::string want;
        int report_drivers;
        int process_drivers;
    };
    const spam_status_t spam{true, 7.25, 5};
    // Scores are printed with six significant digits, so 1.0 / 3 becomes 0.333333 and 1234567
    // becomes 1.23457e+06. The version shapes the reply: 1.2 says "No" where later ones say
    // "False", 1.02 is answered like the later ones, and 1.0 gets the message without any Spam
    // line. Content-length counts the text really sent: for HEADERS "A: b\n\r\n" is 4 + 1 + 2 = 7
    // bytes, the blank line included, and "Subject: s\r\n" is 12 because the cut comes before the
    // line that is no field.
    const std::vector<case_t> cases = {
        {"check", req("CHECK", "m"), {spam, "r"}, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.25 / 5\r\n\r\n", 1, 0},
        {"third of a point",
         req("CHECK", "m"),
         {{false, 1.0 / 3, 1234567}, ""},
         "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.333333 / 1.23457e+06\r\n\r\n",
         1,
         0},
        {"report",
         req("REPORT", "m"),
         {spam, "why"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 3\r\nSpam: True ; 7.25 / 5\r\n\r\nwhy",
         1,
         0},
        {"report if spam, ham",
         req("REPORT_IFSPAM", "m", "1.2"),
         {{false, 1, 5}, "dropped"},
         "SPAMD/1.1 0 EX_OK\r\nSpam: No ; 1 / 5\r\n\r\n",
         1,
         0},
        {"symbols whatever the text",
         req("SYMBOLS", "m"),
         {spam, "ignored"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 13\r\nSpam: True ; 7.25 / 5\r\n\r\nZARNEX_SYMBOL",
         1,
         0},
        {"process 1.02 counts as above 1.2",
         req("PROCESS", "msg", "1.02"),
         {{false, 0, 1}, "msg"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 3\r\nSpam: False ; 0 / 1\r\n\r\nmsg",
         0,
         1},
        {"process 1.0", req("PROCESS", "msg", "1.0"), {{false, 0, 1}, "msg"}, "SPAMD/1.0 0 EX_OK\r\nmsg", 0, 1},
        {"headers without blank line stay whole",
         req("HEADERS", "A: b"),
         {{false, 0, 1}, "A: b"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 4\r\nSpam: False ; 0 / 1\r\n\r\nA: b",
         0,
         1},
        {"headers cut at a mixed blank line",
         req("HEADERS", "x"),
         {{false, 0, 1}, "A: b\n\r\nbody"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 7\r\nSpam: False ; 0 / 1\r\n\r\nA: b\n\r\n",
         0,
         1},
        {"headers of a message without header fields: the blank line alone",
         req("HEADERS", "x"),
         {{false, 0, 1}, "\r\nbody: not a field\r\n\r\nmore"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 2\r\nSpam: False ; 0 / 1\r\n\r\n\r\n",
         0,
         1},
        {"headers of a message without header fields, bare LF",
         req("HEADERS", "x"),
         {{false, 0, 1}, "\nbody\n\nmore"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: False ; 0 / 1\r\n\r\n\n",
         0,
         1},
        {"headers of a message whose first line is no field: none, whatever blank line its body has",
         req("HEADERS", "x"),
         {{false, 0, 1}, "first line\r\nsecond line\r\n\r\nthird paragraph\r\n"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\nSpam: False ; 0 / 1\r\n\r\n",
         0,
         1},
        {"headers up to a line that is no field, which starts the body",
         req("HEADERS", "x"),
         {{false, 0, 1}, "Subject: s\r\nno field\r\nX-Foo: a\r\n\r\nbody\r\n"},
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 12\r\nSpam: False ; 0 / 1\r\n\r\nSubject: s\r\n",
         0,
         1},
        {"driver error", req("CHECK", "m"), {{}, "", "boom"}, "SPAMD/1.1 70 EX_SOFTWARE\r\n", 1, 0},
        {"bad request", "CHECK SPAMC/1.5\r\nA:b\r\n", {}, "SPAMD/1.1 65 EX_DATAERR\r\n", 0, 0},
        {"tell reaches no driver", req("TELL", "m"), {}, "SPAMD/1.1 69 EX_UNAVAILABLE\r\n", 0, 0},
        {"ping", "PING SPAMC/1.5\r\n\r\n", {}, "SPAMD/1.1 0 PONG\r\n", 0, 0},
        {"skip", "SKIP SPAMC/1.5\r\n\r\n", {}, "", 0, 0},
    };
    for (const auto& c : cases) {
        // Each case has a loop, peer, factory and session of its own, so the counters start at 0
        // and a failing case cannot disturb the next.
        boost::asio::io_context loop;
        peer_t p(loop);
        factory_t f(loop);
        f.answer = c.answer;
        owner_t<client_t> o;
        o.start(p.make_pair(), f, boost::filesystem::path("/nonexistent-spool"), "ID");
        p.send(c.request);
        // Waiting for the close also checks that the session ends after one request. SKIP is the
        // case where it closes without writing a byte.
        EXPECT_EQ(p.read_until_closed(), c.want) << c.name;
        EXPECT_EQ(o.finished, 1) << c.name;
        EXPECT_EQ(f.report_drivers, c.report_drivers) << c.name;
        EXPECT_EQ(f.process_drivers, c.process_drivers) << c.name;
    }
}

TEST_F(SpamdClient, FactoryThatThrowsGivesDataError)
{
    // An exception while the driver is being made is answered with 65, unlike an error reported by
    // a running driver, which gives 70 in the Replies table.
    factory.throw_on_make = true;
    start();
    peer.send(req("CHECK", "m"));
    EXPECT_EQ(peer.read_until_closed(), "SPAMD/1.1 65 EX_DATAERR\r\n");
}

// A request that ends with the client's stream (spamc shuts its sending side
// after the body) reaches the driver whole, over more than one read, and is
// answered; one cut short is refused.
TEST_F(SpamdClient, MessageEndedByTheStreamReachesTheDriver)
{
    struct case_t {
        const char* name;
        std::vector<std::string> chunks;  // each read in turn, then the half-close
        std::string want;
        std::vector<std::string> requests;
    };
    const std::string answered = "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7 / 5\r\n\r\n";
    // The length decides what the end of the stream means. With length 0 nothing is outstanding,
    // so even a header section without its empty line is accepted; with length 3 and only "ab"
    // received, one byte is missing and the request is refused.
    const std::vector<case_t> cases = {
        {"last body byte with the end",
         {"CHECK SPAMC/1.5\r\nContent-length: 3\r\n\r\nab", "c"},
         answered,
         {"CHECK abc"}},
        {"length 0, the bytes ending at the empty line",
         {"CHECK SPAMC/1.5\r\nContent-length: 0\r\n\r\n"},
         answered,
         {"CHECK "}},
        {"length 0, the header section ended by the stream",
         {"CHECK SPAMC/1.5\r\nContent-length: 0\r\n"},
         answered,
         {"CHECK "}},
        {"body cut short by the end",
         {"CHECK SPAMC/1.5\r\nContent-length: 3\r\n\r\nab"},
         "SPAMD/1.1 65 EX_DATAERR\r\n",
         {}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context loop;
        peer_t p(loop);
        factory_t f(loop);
        f.answer = {{true, 7, 5}, ""};
        owner_t<client_t> o;
        o.start(p.make_pair(), f, boost::filesystem::path("/nonexistent-spool"), "ID");
        for (const auto& chunk : c.chunks) {
            p.send(chunk);
            // Lets the session read this chunk before the next is sent; otherwise the socket could
            // hand over both in one read and the split would go untested.
            ks::test::run_ready(loop);
        }
        p.shutdown_send();
        EXPECT_EQ(p.read_until_closed(), c.want) << c.name;
        // The refused case expects an empty list, so the partial body must not have reached a
        // driver.
        EXPECT_EQ(f.requests, c.requests) << c.name;
        EXPECT_EQ(o.finished, 1) << c.name;
    }
}

TEST_F(SpamdClient, StallingClientsAreDropped)
{
    // The limits are static and shared by all sessions, so the values are put back at the end for
    // the tests that follow. The checks in between are EXPECT, which lets a failing run get that
    // far.
    const auto saved = client_t::time_limits;
    // The idle limit lies well above the 50 ms between two bytes of the slow client below, so that
    // only the request limit can end it.
    client_t::time_limits.idle = std::chrono::milliseconds(150);
    client_t::time_limits.request = std::chrono::milliseconds(400);
    {
        // Silent: dropped at the idle limit, without a reply.
        start();
        const auto t0 = std::chrono::steady_clock::now();
        // The read would also return an empty string after its own limit of 5 seconds, so the
        // elapsed time and the finished count are what show that the session really closed.
        EXPECT_EQ(peer.read_until_closed(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_EQ(owner.finished, 1);
    }
    {
        // One byte every 50 ms never idles but runs out of request time.
        boost::asio::io_context loop2;
        peer_t slow(loop2);
        factory_t f(loop2);
        owner_t<client_t> o;
        o.start(slow.make_pair(), f, boost::filesystem::path("/nonexistent-spool"), "ID");
        // The request is 17 + 21 + 2 + 100 = 140 bytes, about 7 seconds at this pace. The 400 ms
        // run out after some eight bytes, still within the request line.
        const std::string request = req("CHECK", std::string(100, 'x'));
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < request.size() && o.alive(); ++i) {
            slow.send(request.substr(i, 1));
            // The condition is never true, so this runs the loop for the full 50 ms and gives the
            // session's timers the chance to fire.
            ks::test::run_until(
                loop2, [] { return false; }, std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(o.alive());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_EQ(f.report_drivers, 0);
    }
    client_t::time_limits = saved;
}

// The idle limit passing in the turn whose read completes the request: the
// request was in time, so it is answered.
TEST(SpamdClientLimits, ExpiryInTheTurnOfTheReadIsStale)
{
    const auto saved = client_t::time_limits;
    client_t::time_limits.idle = std::chrono::milliseconds(20);
    // The helper is given the same idle value it has to outwait: it sends the request, lets the
    // limit and 5 ms more go by without running the loop, and only then lets the session see both
    // events.
    const std::string got = ks::test::sessions::answer_when_the_limit_passes_with_the_read<client_t, factory_t>(
        [](factory_t& f) { f.answer = {{true, 7, 5}, ""}; }, client_t::time_limits.idle, req("CHECK", "m"));
    client_t::time_limits = saved;
    EXPECT_EQ(got, "SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7 / 5\r\n\r\n");
}

// The body file: in a usable spool directory an unlinked 0600 file with its
// Debug line and nothing left standing in the directory; else the Error
// line, and the request goes on in memory.
TEST(SpamdClientSpool, BodyFile)
{
    using namespace ks::test::sessions;
    for (const bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "usable spool" : "unusable spool");
        // The held answer keeps the session, and with it the body file, open while the helper
        // looks at the descriptors and the directory. With an answer the session would end and
        // there would be nothing to inspect.
        const auto run = run_to_the_driver<client_t, factory_t>(
            usable, [](factory_t& f) { f.answer.hold = true; }, [](const factory_t& f) { return f.held != nullptr; },
            req("CHECK", "m"));
        EXPECT_EQ(run.open_unlinked_modes, usable ? std::vector<unsigned>{0600} : std::vector<unsigned>{});
        EXPECT_EQ(run.entries, 0u);
        if (usable) {
            // Only both ends of the line are compared; what stands between "ID-" and ".eml" in the
            // file name is left open.
            EXPECT_TRUE(has_line(run.lines, "0 Spamd client ID: Message will be dumped to: \"" + run.spool + "/ID-",
                                 ".eml\""))
                << testing::PrintToString(run.lines);
        } else {
            EXPECT_TRUE(has_line(run.lines, "4 Spamd client ID: Unable dump message to \"/nonexistent-spool/ID-",
                                 ".eml\": No such file or directory"))
                << testing::PrintToString(run.lines);
        }
    }
}

// The raw request and response lines come with the debug switch alone.
TEST(SpamdClientSpool, DebugLinesFollowTheSwitch)
{
    using namespace ks::test::sessions;
    // Both settings run the same request, and the result is compared with the switch itself: the
    // lines must be there when it is on and absent when it is off.
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        const auto lines = ks::test::sessions::lines_of_one_request<client_t, factory_t>(
            debug, [](factory_t& f) { f.answer = {{true, 7, 5}, ""}; }, req("CHECK", "m"));
        EXPECT_EQ(has_line(lines, "0 Spamd client ID: request:\nCHECK SPAMC/1.5"), debug)
            << testing::PrintToString(lines);
        EXPECT_EQ(has_line(lines, "0 Spamd client ID: Response:\nSPAMD/1.1 0 EX_OK"), debug)
            << testing::PrintToString(lines);
    }
}

// A fault in any read or write ends the session cleanly, with no reply.
TEST(SpamdClientFaults, FailingAnySocketOperationEndsTheSessionCleanly)
{
    using namespace ks::test::sessions;
    expect_clean_end_at_every_fault(
        [](int n) {
            // The header and the one body byte are sent apart, so the session needs two reads
            // before it can write its reply. Each of those operations gets its turn to fail, and
            // the run whose fault number is never reached must give the full answer.
            return run_with_fault<client_t, factory_t>(
                n,
                [](factory_t& f) {
                    f.answer = {{true, 7, 5}, "why"};
                },
                "REPORT SPAMC/1.5\r\nContent-length: 1\r\n\r\n", "m");
        },
        [](const std::string& got) {
            EXPECT_EQ(got, "SPAMD/1.1 0 EX_OK\r\nContent-length: 3\r\nSpam: True ; 7 / 5\r\n\r\nwhy");
        },
        [](const std::string& got) { EXPECT_EQ(got, ""); });
}

TEST_F(SpamdClient, ClientLeavingMidRequestEndsTheSession)
{
    start();
    // Only 4 of the 100 announced bytes are sent, and the loop runs once so that the session has
    // taken them and is waiting for more when the socket closes.
    peer.send("CHECK SPAMC/1.5\r\nContent-length: 100\r\n\r\npart");
    ks::test::run_ready(loop);
    peer.close();
    EXPECT_TRUE(ks::test::run_until(
        loop, [&] { return owner.finished == 1; }, std::chrono::seconds(2)));
    // The missing body must not be passed off as a short message, so no driver may have been made.
    EXPECT_EQ(factory.report_drivers, 0);
}

TEST_F(SpamdClient, LongReplyIsWrittenWhole)
{
    // Three MiB take many reads on the client's side, so the session has to carry on after partial
    // writes until the last byte is out.
    const std::string message(3 * 1024 * 1024, 'b');
    factory.answer = {{false, 0, 1}, message};
    start();
    peer.send(req("PROCESS", "m"));
    const std::string got = peer.read_until_closed(std::chrono::seconds(10));
    const std::string head =
        "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(message.size()) + "\r\nSpam: False ; 0 / 1\r\n\r\n";
    // Fatal on purpose: with a reply shorter than the head, the substr below would throw instead
    // of reporting a failure.
    ASSERT_EQ(got.size(), head.size() + message.size());
    EXPECT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(head.size()), message);
}

TEST_F(SpamdClient, AnswerAfterTheSessionIsGoneDoesNothing)
{
    factory.answer.hold = true;
    start();
    peer.send(req("CHECK", "m"));
    // The session may be destroyed only after the driver has handed over its callback, or there
    // would be nothing left to call late.
    ASSERT_TRUE(ks::test::run_until(loop, [&] { return factory.held != nullptr; }));
    // Destroying the session from outside does not go through on_finished, so the count must stay
    // at 0 both now and after the late answer.
    owner.destroy();
    factory.held(nullptr, {true, 1, 1}, "late");
    // Runs anything the late callback may have posted, so that a use of the dead session would
    // show up here and not pass unnoticed.
    ks::test::run_ready(loop);
    EXPECT_EQ(owner.finished, 0);
}

// A request waiting for its share waits under its request limit: while
// others hold the total, it is closed unanswered once the limit passes, and
// leaves the queue.
TEST(SpamdClientShare, RequestWaitingForItsShareEndsAtItsLimit)
{
    const char* const commands[] = {"CHECK", "PROCESS"};
    const auto saved = client_t::time_limits;
    client_t::time_limits.request = std::chrono::seconds(1);
    // The same pool the sessions draw on, taken by reference so that the test sees their claims
    // and can use it up itself.
    auto& pool = ks::filters::held_bytes_t::entrances();
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        owner_t<client_t> owner;
        ks::filters::held_bytes_t::share_t others;
        // Takes the whole total, so that no request can get a share. It is granted at once, which
        // is why the callback has nothing to do. The second command's pass can take it again only
        // because the first one's share has been given back.
        ASSERT_TRUE(others.take(pool, pool.total(), [] {}));
        owner.start(peer.make_pair(), factory, boost::filesystem::path("/nonexistent-spool"), "ID");
        // The body of 4 bytes is never sent: the session asks for its share once it has the header
        // section, and the wait is reached without it.
        peer.send(std::string(command) + " SPAMC/1.5\r\nContent-length: 4\r\n\r\n");
        ASSERT_TRUE(ks::test::run_until(loop, [&] { return pool.waiting() == 1; }));
        // The 30 seconds are only a ceiling for the test; the session's own limit of one second is
        // what closes it.
        EXPECT_EQ(peer.read_until_closed(std::chrono::seconds(30)), "");
        EXPECT_EQ(owner.finished, 1);
        EXPECT_EQ(pool.waiting(), 0u);
        // What is held afterwards must be the test's own share alone, so the request that gave up
        // has left nothing counted.
        EXPECT_EQ(pool.held(), others.bytes());
    }
    client_t::time_limits = saved;
}

// A request that came whole in its first read is taken at once for what it
// carries: a small compressed one is not counted as the largest message, so
// it does not hold back the requests that wait for their share.
TEST(SpamdClientShare, RequestWholeInItsFirstReadCountsWhatItCarries)
{
    struct case_t {
        const char* name;
        std::string request;
        std::size_t want;
    };
    const std::string message = "Subject: s\r\n\r\nbody\r\n";
    const std::string packed = ks::test::zlib_compress(message);
    const auto compressed = [&](const std::string& command) {
        return command + " SPAMC/1.5\r\nContent-length: " + std::to_string(packed.size()) +
               "\r\nCompress: zlib\r\n\r\n" + packed;
    };
    const std::size_t header = limits::max_header_bytes;
    // The message is 12 + 2 + 6 = 20 bytes, so PROCESS counts 3 * 20 = 60 and CHECK 20, each with
    // the header limit on top. The compressed requests use the unpacked size as well, so
    // compressed and plain PROCESS come to the same figure.
    const std::vector<case_t> cases = {
        {"PROCESS", req("PROCESS", message), 3 * message.size() + header},
        {"compressed PROCESS", compressed("PROCESS"), 3 * message.size() + header},
        {"compressed CHECK", compressed("CHECK"), message.size() + header},
    };
    auto& pool = ks::filters::held_bytes_t::entrances();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        // The session keeps its share while the driver has the request, so holding the answer
        // gives a steady moment to read the pool.
        factory.answer.hold = true;
        owner_t<client_t> owner;
        owner.start(peer.make_pair(), factory, boost::filesystem::path("/nonexistent-spool"), "ID");
        peer.send(c.request);
        ASSERT_TRUE(ks::test::run_until(loop, [&] { return factory.held != nullptr; }));
        EXPECT_EQ(pool.held(), c.want);
        owner.destroy();
        // Destroying the session gives its share back at once. The next case relies on that, since
        // it compares the pool's whole count with its own figure.
        EXPECT_EQ(pool.held(), 0u);
    }
}

}  // namespace
