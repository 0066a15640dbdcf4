// The two rspamd sessions behind a fake driver: the text protocol's reply
// lines, the HTTP session's JSON documents and status codes, kept-alive and
// pipelined requests, failures, time limits and a client that leaves.
#include "filters/rspamd/client.hpp"
#include "filters/rspamd/legacy_client.hpp"

#include "compress_support.hpp"
#include "session_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cmath>
#include <limits>
#include <thread>

namespace {

using namespace ks::rspamd;
using ks::test::sessions::owner_t;
using ks::test::sessions::peer_t;

// Stands in for the real checker in the session tests. A session gets its driver from make_driver,
// and the driver's run writes down what it was asked and then reports, fails or parks the
// callback, as the public fields say. Drivers keep a reference to the factory and post to its
// loop, so both have to outlive them. Set the fields before the loop runs the request, since they
// are read at the moment a driver is made or run.
class factory_t : public driver_factory_t {
public:
    explicit factory_t(boost::asio::io_context& loop) : loop(loop) {}

    struct fake_t : driver_t {
        fake_t(factory_t& f, request_t r) : factory(f), request(std::move(r)) {}
        // Turns the request into one line of text that the tests can compare: the command, a
        // space, the message, then the sender if a "from" header is found. A text request "CHECK"
        // with body "abc" and From: <a> gives "CHECK abc from=<a>"; for HTTP the command is the
        // target, as in "/checkv2 m1 from=<f>". An empty body leaves the space, "CHECK ".
        void run(driver_callback_t callback) override
        {
            std::string line = request.command + " " + std::string(request.message.view());
            if (const std::string* from = find_header(request.headers, "from"))
                line += " from=" + *from;
            // Recorded ahead of the hold branch, so a parked request can be seen in the list while
            // it is still unanswered.
            factory.requests.push_back(line);
            // Parks the callback, and the request stays open until the test calls held itself.
            // There is room for one callback, so a second held request would overwrite the first.
            if (factory.hold) {
                factory.held = std::move(callback);
                return;
            }
            // The error and report are copied here and captured by value, so the posted handler
            // needs neither this driver nor the factory's fields, and a later change to them does
            // not alter an answer already on its way.
            auto error = factory.error;
            auto report = factory.report;
            // The answer is posted and not given from inside run, so the session has returned from
            // starting the driver before its callback is called.
            boost::asio::post(factory.loop, [callback, error, report] {
                // An error comes as an exception pointer with an empty report, and a report comes
                // with a null pointer. The text of the error is what the HTTP session puts in its
                // 503 document.
                if (!error.empty())
                    callback(std::make_exception_ptr(std::runtime_error(error)), {});
                else
                    callback(nullptr, report);
            });
        }
        factory_t& factory;
        request_t request;
    };

    // Throws before anything is recorded, so after a failed make both prefixes and requests stay
    // empty. The last parameter is ignored.
    std::unique_ptr<driver_t> make_driver(request_t request, const std::string& prefix, const std::string&) override
    {
        if (throw_on_make)
            throw std::runtime_error("no hook");
        // Kept so that a test can check both the log prefix the session hands over and, by the
        // length of the list, how many drivers it asked for.
        prefixes.push_back(prefix);
        return std::make_unique<fake_t>(*this, std::move(request));
    }

    boost::asio::io_context& loop;
    report_t report;
    // Empty means that the driver succeeds with report; any other text makes it fail with that
    // text.
    std::string error;
    bool hold = false;
    bool throw_on_make = false;
    std::vector<std::string> requests;
    std::vector<std::string> prefixes;
    // Non-null means that a request has reached the driver and is waiting. Tests use this as the
    // condition to run the loop on, so it has to be set back to null before waiting for a second
    // request.
    driver_callback_t held;
};

// One symbol has neither description nor options and the other has both, so the optional keys of
// the JSON document are tested present and absent. The reserved score is not set and shows up as
// 0.00 in the text reply.
report_t sample_report()
{
    report_t r;
    r.is_spam = true;
    r.score = 12;
    r.required_score = 10;
    r.action = "reject";
    // 3 and -1.25 are exact in binary, so the expected texts "3.00", "-1.25", "3.0" and "-1.25" do
    // not hang on rounding.
    r.symbols = {{"A", 3, std::nullopt, {}}, {"B", -1.25, std::string("bad"), {"x", "y"}}};
    return r;
}

// The directory does not exist, so no body file can be created and the requests are handled in
// memory. The tests that use it leave nothing on disk.
const boost::filesystem::path spool("/nonexistent-spool");

// Pins the text of the reply that the other tests build by calling make_reply. Scores have two
// decimals, so 12.3 becomes 12.30, and stand in the order score, required, reserved. An empty
// action still gets its line, and a symbol's description and options are left out.
TEST(RspamdLegacyClient, ReplyLines)
{
    report_t plain;
    plain.score = 5;
    plain.required_score = 12.3;
    plain.reserved_score = -1.5;
    const std::vector<std::pair<report_t, std::string>> cases = {
        {sample_report(), "RSPAMD/1.3 0 EX_OK\r\nMetric: default; True; 12.00 / 10.00 / 0.00\r\nAction: reject\r\n"
                          "Symbol: A(3.00)\r\nSymbol: B(-1.25)\r\n"},
        {plain, "RSPAMD/1.3 0 EX_OK\r\nMetric: default; False; 5.00 / 12.30 / -1.50\r\nAction: \r\n"},
    };
    for (const auto& [report, want] : cases)
        EXPECT_EQ(legacy_client_t::make_reply(report), want);
}

// Checks how the text session finds the end of a request and what it sends back. It answers a good
// check once and closes; a driver error, a command it does not check and a body longer than
// declared are all closed without a byte.
TEST(RspamdLegacyClient, Requests)
{
    struct case_t {
        const char* name;
        std::string request;
        // Needed when the request has no Content-Length, as then only the end of the client's
        // stream tells the session that the body is complete. The reply still comes back over the
        // other direction.
        bool half_close;
        std::string error;
        // Everything the client receives up to the close; an empty string means that the session
        // closed without answering.
        std::string want;
        // The lines the fake driver should have recorded. An empty list means that the request was
        // turned away before a driver ran.
        std::vector<std::string> requests;
    };
    const std::string reply = legacy_client_t::make_reply(sample_report());
    const std::vector<case_t> cases = {
        {"length: answered without the stream's end",
         "CHECK RSPAMC/1.3\r\nContent-Length: 3\r\nFrom: <a>\r\n\r\nabc",
         false,
         "",
         reply,
         {"CHECK abc from=<a>"}},
        {"no length: the end of the stream ends it",
         "SYMBOLS RSPAMC/1.3\r\n\r\nuntil end",
         true,
         "",
         reply,
         {"SYMBOLS until end"}},
        {"length 0 at the end of a read",
         "CHECK RSPAMC/1.3\r\nContent-Length: 0\r\n\r\n",
         false,
         "",
         reply,
         {"CHECK "}},
        {"driver error: no answer", "CHECK RSPAMC/1.3\r\nContent-Length: 1\r\n\r\nx", false, "boom", "", {"CHECK x"}},
        {"ping: no answer", "PING RSPAMC/1.3\r\n\r\n", false, "", "", {}},
        {"too long: no answer", "CHECK RSPAMC/1.3\r\nContent-Length: 1\r\n\r\nxy", false, "", "", {}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        factory.report = sample_report();
        factory.error = c.error;
        owner_t<legacy_client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        peer.send(c.request);
        if (c.half_close)
            peer.shutdown_send();
        EXPECT_EQ(peer.read_until_closed(), c.want) << c.name;
        EXPECT_EQ(factory.requests, c.requests) << c.name;
        EXPECT_EQ(owner.finished, 1) << c.name;
        // Without a request no driver is expected, so the prefix is only compared in the other
        // cases. Comparing with a list of one also shows that a connection made just one driver.
        if (!c.requests.empty()) {
            EXPECT_EQ(factory.prefixes, std::vector<std::string>{"Rspamd legacy client "}) << c.name;
        }
    }
}

TEST(RspamdLegacyClient, StallingAndLeavingClients)
{
    // The limits are static and shared by every session in the process, so they are saved here and
    // put back at the end; otherwise later tests would run with 150 ms.
    const auto saved = legacy_client_t::time_limits;
    legacy_client_t::time_limits.idle = std::chrono::milliseconds(150);
    {
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        owner_t<legacy_client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        // The header lacks its blank line and nothing follows, so only the idle limit can end this
        // session. It is 150 ms, and the bound of 1500 ms below leaves room for a slow machine
        // while still telling it from a much longer limit.
        peer.send("CHECK RSPAMC/1.3\r\n");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(peer.read_until_closed(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    }
    {
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        owner_t<legacy_client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        // Nine bytes are declared and two are sent, so the session is in the middle of the body
        // when the client goes.
        peer.send("CHECK RSPAMC/1.3\r\nContent-Length: 9\r\n\r\nab");
        // Lets the session take in the header and the two bytes before the close, so that the
        // close meets a read of the body.
        ks::test::run_ready(loop);
        peer.close();
        EXPECT_TRUE(ks::test::run_until(
            loop, [&] { return owner.finished == 1; }, std::chrono::seconds(2)));
    }
    legacy_client_t::time_limits = saved;
}

// A fault in any read or write ends the session cleanly, with no reply.
TEST(RspamdLegacyClient, FailingAnySocketOperationEndsTheSessionCleanly)
{
    using namespace ks::test::sessions;
    // The first callable makes one run with the fault at operation n, and the other two judge what
    // the client got. The text session has just two permitted outcomes, the whole reply or nothing
    // at all; a part of a reply would fail both.
    expect_clean_end_at_every_fault(
        [](int n) {
            return run_with_fault<legacy_client_t, factory_t>(
                n, [](factory_t& f) { f.report = sample_report(); }, "CHECK RSPAMC/1.3\r\nContent-Length: 1\r\n\r\n",
                "m");
        },
        [](const std::string& got) { EXPECT_EQ(got, legacy_client_t::make_reply(sample_report())); },
        [](const std::string& got) { EXPECT_EQ(got, ""); });
}

// The limit passing in the turn whose read completes the request: the request
// was in time, so both sessions answer it.
TEST(RspamdClients, ExpiryInTheTurnOfTheReadIsStale)
{
    using ks::test::sessions::answer_when_the_limit_passes_with_the_read;
    const auto set_report = [](factory_t& f) { f.report = sample_report(); };
    // The same value goes into the sessions' limits and into the helper, which has to know when
    // the limit passes. If the two differed, the expiry and the read would no longer fall into one
    // turn of the loop.
    const std::chrono::milliseconds limit(20);
    const auto saved_legacy = legacy_client_t::time_limits;
    const auto saved_http = client_t::time_limits;
    // The sessions are bounded by different fields in this test: the text session by its idle
    // limit, the HTTP session by the limit on a whole request.
    legacy_client_t::time_limits.idle = limit;
    client_t::time_limits.request = limit;
    const std::string legacy = answer_when_the_limit_passes_with_the_read<legacy_client_t, factory_t>(
        set_report, limit, "CHECK RSPAMC/1.3\r\nContent-Length: 1\r\n\r\nm");
    const std::string http = answer_when_the_limit_passes_with_the_read<client_t, factory_t>(
        set_report, limit, "POST /checkv2 HTTP/1.1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nm");
    // Both limits are static, so they are put back as soon as the two runs are over, before the
    // results are looked at.
    legacy_client_t::time_limits = saved_legacy;
    client_t::time_limits = saved_http;
    EXPECT_EQ(legacy, legacy_client_t::make_reply(sample_report()));
    // rfind with position 0 can only match at the very start, so this is a test for a prefix. The
    // status line is enough here, as the documents are compared in full by other tests.
    EXPECT_EQ(http.rfind("HTTP/1.1 200", 0), 0u) << http;
}

// The body file of both sessions: in a usable spool directory an unlinked
// 0600 file with its Debug line and nothing left standing in the directory;
// else the Error line, and the request goes on in memory.
TEST(RspamdClients, BodyFile)
{
    using namespace ks::test::sessions;
    // A driver that never answers keeps the session and its body file alive while the helper looks
    // at the open files and the directory.
    const auto hold = [](factory_t& f) { f.hold = true; };
    // Tells the helper when the request has got as far as the driver, by which time the message
    // has been taken in and the attempt at the body file has been made.
    const auto held = [](const factory_t& f) { return f.held != nullptr; };
    const std::string legacy_request = "CHECK RSPAMC/1.3\r\nContent-Length: 1\r\n\r\nm";
    const std::string http_request = "POST /checkv2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nm";
    for (const bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "usable spool" : "unusable spool");
        const auto legacy = run_to_the_driver<legacy_client_t, factory_t>(usable, hold, held, legacy_request);
        const auto http = run_to_the_driver<client_t, factory_t>(usable, hold, held, http_request);
        // Both sessions are held to the same lines but for the prefix and the separator before the
        // system's error text: the text session writes ".eml\":No such file" and the HTTP session
        // ".eml\": No such file".
        for (const auto& [run, prefix, separator] :
             {std::tuple(legacy, "Rspamd legacy client ID: ", ":"), std::tuple(http, "Rspamd client ID: ", ": ")}) {
            SCOPED_TRACE(prefix);
            // Exactly one open file without a name and with mode 0600 is expected in a usable
            // directory, so a second or a more widely readable one fails. With no usable directory
            // there must be none.
            EXPECT_EQ(run.open_unlinked_modes, usable ? std::vector<unsigned>{0600} : std::vector<unsigned>{});
            EXPECT_EQ(run.entries, 0u);
            if (usable) {
                // The name between "/ID-" and ".eml" is not known in advance, so a line is matched
                // by its beginning and its end. The leading digit is the level: 0 for the Debug
                // line, 4 for the Error line in the other branch.
                EXPECT_TRUE(has_line(run.lines,
                                     std::string("0 ") + prefix + "Message will be dumped to: \"" + run.spool + "/ID-",
                                     ".eml\""))
                    << testing::PrintToString(run.lines);
            } else {
                EXPECT_TRUE(has_line(run.lines,
                                     std::string("4 ") + prefix + "Unable dump message to \"/nonexistent-spool/ID-",
                                     std::string(".eml\"") + separator + "No such file or directory"))
                    << testing::PrintToString(run.lines);
            }
        }
    }
}

// The raw request and response lines come with the debug switch alone.
TEST(RspamdClients, DebugLinesFollowTheSwitch)
{
    using namespace ks::test::sessions;
    const auto setup = [](factory_t& f) { f.report = sample_report(); };
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug" : "no debug");
        const auto legacy = lines_of_one_request<legacy_client_t, factory_t>(
            debug, setup, "CHECK RSPAMC/1.3\r\nContent-Length: 1\r\n\r\nm");
        // Comparing with debug checks both directions at once: the line has to be there with the
        // switch on and has to be missing with it off.
        EXPECT_EQ(has_line(legacy, "0 Rspamd legacy client ID: request:\nCHECK RSPAMC/1.3"), debug)
            << testing::PrintToString(legacy);
        EXPECT_EQ(has_line(legacy, "0 Rspamd legacy client ID: response:\nRSPAMD/1.3 0 EX_OK"), debug)
            << testing::PrintToString(legacy);
        const auto http = lines_of_one_request<client_t, factory_t>(
            debug, setup, "POST /checkv2 HTTP/1.1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nm");
        EXPECT_EQ(has_line(http, "0 Rspamd client ID: Response:\nHTTP/1.1 200 OK"), debug)
            << testing::PrintToString(http);
    }
}

// Pins the JSON text that the other HTTP tests build by calling report_document. Keys come in
// alphabetical order, whole numbers keep a decimal as in 10.0, and the "symbols" key is left out
// when there are none. A symbol carries "description" and "options" only if it has them.
TEST(RspamdHttpClient, Documents)
{
    report_t skipped;
    skipped.is_skipped = true;
    skipped.required_score = 15;
    skipped.action = "reject";
    report_t twice;
    // The same name twice. The document keys symbols by name, so one entry remains and the later
    // one wins: score 2.0 with the description "later".
    twice.symbols = {{"S", 1, std::nullopt, {}}, {"S", 2, std::string("later"), {}}};
    report_t odd;
    // JSON has no infinity, so the score is written as null and the document stays parseable.
    odd.score = std::numeric_limits<double>::infinity();
    odd.required_score = 1e20;
    // 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes ef bf bd, and the quotes
    // are escaped. The rest of the action is kept.
    odd.action = "bad \xff utf8 \"q\"";
    const std::vector<std::pair<report_t, std::string>> cases = {
        {sample_report(), R"({"action":"reject","is_skipped":false,"is_spam":true,"required_score":10.0,)"
                          R"("score":12.0,"symbols":{"A":{"name":"A","score":3.0},"B":{"description":"bad",)"
                          R"("name":"B","options":["x","y"],"score":-1.25}}})"},
        {skipped, R"({"action":"reject","is_skipped":true,"is_spam":false,"required_score":15.0,"score":0.0})"},
        {twice, R"({"action":"","is_skipped":false,"is_spam":false,"required_score":0.0,"score":0.0,)"
                R"("symbols":{"S":{"description":"later","name":"S","score":2.0}}})"},
        {odd, "{\"action\":\"bad \xef\xbf\xbd utf8 \\\"q\\\"\",\"is_skipped\":false,\"is_spam\":false,"
              "\"required_score\":1e+20,\"score\":null}"},
    };
    for (const auto& [report, want] : cases)
        EXPECT_EQ(client_t::report_document(report), want);
    // Only the length of this document is pinned here. The tests below take the text itself from
    // error_document, both for the body and for the Content-Length.
    EXPECT_EQ(client_t::error_document("invalid command", "protocol-error").size(), 59u);
}

// Builds a request whose Content-Length is the size of the body given, even if that body is itself
// cut short. Each line in headers has to bring its own "\r\n", because the blank line is appended
// straight after it; without it the header would not end.
std::string post(const std::string& target, const std::string& body, const std::string& headers = {},
                 const std::string& version = "1.1")
{
    return "POST " + target + " HTTP/" + version + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           headers + "\r\n" + body;
}

// The exact bytes of a response, down to the order of its fields. There is no Connection field,
// even when the session closes after the answer. A status other than 200 and 400 gets the reason
// that belongs to 503, so another status needs its own reason here.
std::string answer(int status, const std::string& body)
{
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Service Unavailable";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The response without its body, as a HEAD request gets it.
std::string head_of(const std::string& response)
{
    // The 4 keeps the blank line, which a HEAD answer still has. The Content-Length inside stays
    // that of the body left out. The argument must contain a blank line, or find returns npos and
    // the sum wraps round to 3.
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

std::string malformed(const std::string& what)
{
    return answer(400, client_t::error_document("malformed request: " + what, "protocol-error"));
}

// Sends a whole stream of requests at once and compares every byte that comes back up to the
// close. This fixes the order of the answers, which request made the session close, and that
// nothing follows the last answer.
TEST(RspamdHttpClient, Requests)
{
    struct case_t {
        const char* name;
        std::string input;
        std::string error;
        // Makes the factory fail before there is a driver. The client should get the same kind of
        // 503 as for a driver that reports an error, but no request is recorded.
        bool throw_on_make;
        std::string want;
        std::vector<std::string> requests;
    };
    const std::string doc = client_t::report_document(sample_report());
    const std::string invalid = client_t::error_document("invalid command", "protocol-error");
    // Ends in its own line break so that it can be handed to post or joined to other fields. It is
    // also what lets most of the successful cases come to an end, since the test reads until the
    // session closes.
    const std::string close = "Connection: close\r\n";
    // Every case has to end in a close, by Connection: close, by HTTP/1.0 or by a refusal that
    // ends the connection, or the read would wait. An unknown target whose body has come is
    // answered and the connection kept, and "/checkv2/" counts as unknown. A broken header or
    // chunk ends the connection, so the "n" pipelined after the gzip request is never run. In the
    // cut zstd cases 5000 bytes are packed and cut to 9: the HTTP body is complete at its declared
    // 9 bytes, and only the unpacking finds the end missing.
    const std::vector<case_t> cases = {
        {"kept alive, then closed by the second",
         post("/checkv2", "m1", "From: <f>\r\n") + post("/check", "m2", close),
         "",
         false,
         answer(200, doc) + answer(200, doc),
         {"/checkv2 m1 from=<f>", "/check m2"}},
        {"HTTP/1.0 closes", post("/checkv2", "m", "", "1.0"), "", false, answer(200, doc), {"/checkv2 m"}},
        {"other target, connection kept",
         post("/checkv2/", "m") + post("/checkv2", "n", close),
         "",
         false,
         answer(400, invalid) + answer(200, doc),
         {"/checkv2 n"}},
        {"driver error",
         post("/checkv2", "m", close),
         "T \"q\"",
         false,
         answer(503, client_t::error_document("T \"q\"", "task-error")),
         {"/checkv2 m"}},
        {"factory that throws",
         post("/checkv2", "m", close),
         "",
         true,
         answer(503, client_t::error_document("no hook", "task-error")),
         {}},
        {"chunked body",
         "POST /checkv2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "",
         false,
         answer(200, doc),
         {"/checkv2 abcde"}},
        {"zstd body",
         post("/checkv2", ks::test::zstd_compress("packed"), "Compression: Zstd\r\n" + close),
         "",
         false,
         answer(200, doc),
         {"/checkv2 packed"}},
        {"failed body finish is answered",
         post("/checkv2", ks::test::zstd_compress(std::string(5000, 'z')).substr(0, 9), "Compression: zstd\r\n"),
         "",
         false,
         answer(400, client_t::error_document("Incomplete zstd stream", "protocol-error")),
         {}},
        {"bad compression: 400 and the close",
         post("/checkv2", "m", "Compression: gzip\r\n") + post("/checkv2", "n"),
         "",
         false,
         malformed("bad value"),
         {}},
        {"header over 8 KiB: 400 and the close",
         post("/checkv2", "m", "X: " + std::string(9000, 'a') + "\r\n"),
         "",
         false,
         malformed("header limit exceeded"),
         {}},
        {"not HTTP: 400 and the close", "CHECK RSPAMC/1.3\r\n\r\n", "", false, malformed("bad target"), {}},
        {"bad chunk size: 400 and the close",
         "POST /checkv2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
         "",
         false,
         malformed("bad chunk"),
         {}},
        {"HEAD: the fields alone, the connection kept",
         "HEAD /checkv2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nh" + post("/checkv2", "n", close),
         "",
         false,
         head_of(answer(200, doc)) + answer(200, doc),
         {"/checkv2 h", "/checkv2 n"}},
        {"HEAD of another target",
         "HEAD /other HTTP/1.1\r\n\r\n" + post("/checkv2", "n", close),
         "",
         false,
         head_of(answer(400, invalid)) + answer(200, doc),
         {"/checkv2 n"}},
        // Each answer follows its own request's method, whichever road it takes.
        {"HEAD with a body that cannot be finished: the fields alone",
         "HEAD /checkv2 HTTP/1.1\r\nContent-Length: 9\r\nCompression: zstd\r\n\r\n" +
             ks::test::zstd_compress(std::string(5000, 'z')).substr(0, 9),
         "",
         false,
         head_of(answer(400, client_t::error_document("Incomplete zstd stream", "protocol-error"))),
         {}},
        {"a body that cannot be finished after a HEAD: the whole answer",
         "HEAD /checkv2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nh" +
             post("/checkv2", ks::test::zstd_compress(std::string(5000, 'z')).substr(0, 9), "Compression: zstd\r\n"),
         "",
         false,
         head_of(answer(200, doc)) + answer(400, client_t::error_document("Incomplete zstd stream", "protocol-error")),
         {"/checkv2 h"}},
        {"100-continue to another target after a HEAD: the whole answer",
         "HEAD /checkv2 HTTP/1.1\r\nContent-Length: 1\r\n\r\nh"
         "POST /other HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
         "",
         false,
         head_of(answer(200, doc)) + answer(400, invalid),
         {"/checkv2 h"}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        factory.report = sample_report();
        factory.error = c.error;
        factory.throw_on_make = c.throw_on_make;
        owner_t<client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        peer.send(c.input);
        // A leftover method from an earlier request would show here: an answer to a POST after a
        // HEAD must carry its body again, and an answer to a HEAD must not, also when it is an
        // error.
        EXPECT_EQ(peer.read_until_closed(), c.want) << c.name;
        EXPECT_EQ(factory.requests, c.requests) << c.name;
        EXPECT_EQ(owner.finished, 1) << c.name;
    }
}

// A header with a bad byte that never completes: the client hears the same
// refusal whether its bytes came in one read or one byte a read.
TEST(RspamdHttpClient, ABadHeaderIsRefusedHoweverItIsSplit)
{
    struct case_t {
        const char* name;
        std::string input;
        std::string want;
    };
    // The first three have a byte or character that is not allowed where it stands, and the
    // refusal names the part it was found in. The last is valid as far as it goes, so when the
    // stream ends there is nothing to refuse and the session closes without an answer.
    const std::vector<case_t> cases = {
        {"bad target", "GET /ping\xe5\xb7P/1.1\r*\r\n", malformed("bad target")},
        {"bad method", "PO(ST /checkv2 HTTP/1.1\r\n", malformed("bad method")},
        {"bad field name", "POST /checkv2 HTTP/1.1\r\nX\x01Y: z\r\n", malformed("bad field")},
        {"cut short", "POST /checkv2 HTTP/1.1\r\nX: y\r\n", ""},
    };
    for (const auto& c : cases) {
        // Both ways have to give the same bytes. Parsing must therefore not depend on a complete
        // header, or on where one read ends and the next begins.
        for (const bool bytewise : {false, true}) {
            boost::asio::io_context loop;
            peer_t peer(loop);
            factory_t factory(loop);
            owner_t<client_t> owner;
            owner.start(peer.make_pair(), factory, spool, "ID");
            if (bytewise) {
                for (const char byte : c.input) {
                    peer.send(std::string(1, byte));
                    // Runs the session after each byte, so that it reads that byte alone. Without
                    // this the bytes would gather in the socket and arrive in one read, the same
                    // as in the other branch.
                    ks::test::run_ready(loop);
                }
            } else {
                peer.send(c.input);
            }
            // Ends the client's side, which is what finishes the "cut short" case; the answer can
            // still be read.
            peer.shutdown_send();
            EXPECT_EQ(peer.read_until_closed(), c.want) << c.name << (bytewise ? ", a byte a read" : ", whole");
            EXPECT_TRUE(factory.requests.empty()) << c.name;
        }
    }
}

// A client that sends "Expect: 100-continue" holds its body back until it
// hears either the interim line or the final answer.
TEST(RspamdHttpClient, ExpectContinueIsAnsweredBeforeTheBody)
{
    struct case_t {
        const char* name;
        std::string header;
        std::string before_body;  // what comes before the client sends on
        std::string body;
        // What follows once the body has been sent, up to the close. For the refused request it is
        // empty: the 400 has already been read and nothing may come after it.
        std::string after;
        std::vector<std::string> requests;
    };
    const std::string doc = client_t::report_document(sample_report());
    const std::string invalid = client_t::error_document("invalid command", "protocol-error");
    const std::string expect = "Expect: 100-continue\r\n";
    // The two roads after an Expect header. A check gets the interim line, then its body is read
    // and answered. Another target is refused with the final answer in place of the interim line,
    // although four bytes were declared and never sent; the session then closes instead of waiting
    // for them.
    const std::vector<case_t> cases = {
        {"a check",
         "POST /checkv2 HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n" + expect + "\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n",
         "body",
         answer(200, doc),
         {"/checkv2 body"}},
        {"another target: the answer at once, then the close",
         "POST /other HTTP/1.1\r\nContent-Length: 4\r\n" + expect + "\r\n",
         answer(400, invalid),
         "",
         "",
         {}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        factory.report = sample_report();
        owner_t<client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        peer.send(c.header);
        // Reads just the expected number of bytes before any of the body is sent. A session that
        // waited for the body first would leave the client with nothing here.
        EXPECT_EQ(peer.read(c.before_body.size()), c.before_body) << c.name;
        if (!c.body.empty())
            peer.send(c.body);
        EXPECT_EQ(peer.read_until_closed(), c.after) << c.name;
        EXPECT_EQ(factory.requests, c.requests) << c.name;
        EXPECT_EQ(owner.finished, 1) << c.name;
    }
}

TEST(RspamdHttpClient, PipelinedRequestsWaitForTheAnswerBefore)
{
    boost::asio::io_context loop;
    peer_t peer(loop);
    factory_t factory(loop);
    // Holding the first check open is what makes the order visible: the second request is already
    // in the socket while the first has no answer.
    factory.hold = true;
    owner_t<client_t> owner;
    owner.start(peer.make_pair(), factory, spool, "ID");
    peer.send(post("/checkv2", "first") + post("/checkv2", "second", "Connection: close\r\n"));
    ASSERT_TRUE(ks::test::run_until(loop, [&] { return factory.held != nullptr; }));
    // The condition is never true, so this just runs the loop for 50 ms. It gives the session time
    // to start the second request too early, which the next line would then see.
    ks::test::run_until(
        loop, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(factory.requests, std::vector<std::string>{"/checkv2 first"});
    report_t ham;
    ham.action = "first";
    // The callback is moved out and the field set to null before the call, because answering the
    // first request lets the session start the second, which fills held again. Clearing it after
    // the call could throw that new callback away and the next wait would fail.
    auto callback = std::move(factory.held);
    factory.held = nullptr;
    callback(nullptr, ham);
    ASSERT_TRUE(ks::test::run_until(loop, [&] { return factory.held != nullptr; }));
    EXPECT_EQ(factory.requests, (std::vector<std::string>{"/checkv2 first", "/checkv2 second"}));
    ham.action = "second";
    factory.held(nullptr, ham);
    const std::string got = peer.read_until_closed();
    // The two reports differ in their action, so the positions in the stream show that the answers
    // came in the order of the requests.
    EXPECT_LT(got.find("\"action\":\"first\""), got.find("\"action\":\"second\"")) << got;
}

// A client that pipelines checks and never reads: the session writes one
// answer at a time and reads the next request only once that one has gone,
// so nothing queues on the client's behalf.
TEST(RspamdHttpClient, ClientThatNeverReadsGetsOneAnswerAtATime)
{
    using local_t = boost::asio::local::stream_protocol;
    boost::asio::io_context loop;
    // A plain socket is used in place of peer_t, so the test decides alone when anything is read
    // from the client's end.
    local_t::socket client(loop);
    local_t::socket ours(loop);
    boost::asio::local::connect_pair(ours, client);
    local_t::socket::send_buffer_size kernel;
    // What the kernel will take without a reader, used below to work out how many answers can have
    // gone out.
    ours.get_option(kernel);
    factory_t factory(loop);
    factory.report = sample_report();
    // Makes each answer larger than 1 MiB, so that a few of them, or a single one, fill the socket
    // and the session has to wait in its write.
    factory.report.action = std::string(1 << 20, 'a');
    owner_t<client_t> owner;
    owner.start(std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), factory, spool, "ID");
    const std::size_t checks = 40;
    std::string all;
    // Writes 39 requests that keep the connection, and the one after the loop asks for the close,
    // which ends the session after the fortieth answer.
    for (std::size_t i = 0; i + 1 < checks; ++i)
        all += post("/checkv2", "m");
    all += post("/checkv2", "m", "Connection: close\r\n");
    // A blocking write before the loop has run, so it has to fit into the socket's buffer. It does
    // with 39 requests of 46 bytes and one of 65, 1859 bytes in all; far more or larger requests
    // would block here for good.
    boost::asio::write(client, boost::asio::buffer(all));
    // Nothing reads: once the socket's buffer is full the loop runs dry.
    while (loop.poll() != 0) {
    }
    const std::size_t answer_size = answer(200, client_t::report_document(factory.report)).size();
    // The quotient is the number of whole answers the buffer can swallow, and the 2 allows for
    // those at its edge, such as the one still being written. With a buffer smaller than one
    // answer the quotient is 0, and at most 2 of the 40 requests may have reached the driver.
    EXPECT_LE(factory.requests.size(), static_cast<std::size_t>(kernel.value()) / answer_size + 2);
    std::size_t read = 0;
    // Reads in a thread of its own because the reads block and this thread has to run the loop
    // that writes. The count is a plain variable, so the main thread must not look at it before
    // the join.
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        boost::system::error_code ec;
        // Runs until the read fails, which at the end of the session is the end of the stream;
        // that last call adds 0.
        while (!ec)
            read += client.read_some(boost::asio::buffer(buffer), ec);
    });
    EXPECT_TRUE(ks::test::run_until(
        loop, [&] { return owner.finished == 1; }, std::chrono::seconds(60)));
    if (owner.finished != 1)
        client.shutdown(local_t::socket::shutdown_both);  // or the reader waits for ever
    reader.join();
    // Every request was answered in the end, so the waiting held them back without losing any. The
    // byte count below shows that no answer was cut or sent twice.
    EXPECT_EQ(factory.requests.size(), checks);
    EXPECT_EQ(read, checks * answer_size);
}

TEST(RspamdHttpClient, StallingAndLeavingClients)
{
    const auto saved = client_t::time_limits;
    // Bounds a request as a whole, unlike an idle limit: the bytes sent every 50 ms below must not
    // push it back.
    client_t::time_limits.request = std::chrono::milliseconds(300);
    {
        // A byte every 50 ms of a header that never ends.
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        owner_t<client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        const auto t0 = std::chrono::steady_clock::now();
        const std::string slow = "POST /checkv2 HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
        // The text is 232 bytes long, so sending it all at 50 ms a byte would take over 11
        // seconds. With a limit of 300 ms the session should be gone after about six bytes, and
        // the loop stops as soon as it is.
        for (std::size_t i = 0; i < slow.size() && owner.alive(); ++i) {
            peer.send(slow.substr(i, 1));
            ks::test::run_until(
                loop, [] { return false; }, std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(owner.alive());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    }
    {
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        owner_t<client_t> owner;
        owner.start(peer.make_pair(), factory, spool, "ID");
        // Four bytes of a declared fifty. The request is incomplete when the client goes, so no
        // driver may have been run for it.
        peer.send("POST /checkv2 HTTP/1.1\r\nContent-Length: 50\r\n\r\npart");
        ks::test::run_ready(loop);
        peer.close();
        EXPECT_TRUE(ks::test::run_until(
            loop, [&] { return owner.finished == 1; }, std::chrono::seconds(2)));
        EXPECT_TRUE(factory.requests.empty());
    }
    client_t::time_limits = saved;
}

// The same for the HTTP session over one request that asks for the close:
// a fault before the answer is written leaves the client without one.
TEST(RspamdHttpClient, FailingAnySocketOperationEndsTheSessionCleanly)
{
    using namespace ks::test::sessions;
    // The request asks for the close, so that a run without a failure ends as well. A failed run
    // is judged less strictly than in the text protocol: bytes may have arrived, but no report
    // among them.
    expect_clean_end_at_every_fault(
        [](int n) {
            return run_with_fault<client_t, factory_t>(
                n, [](factory_t& f) { f.report = sample_report(); },
                "POST /checkv2 HTTP/1.1\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", "m");
        },
        [](const std::string& got) {
            EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
            EXPECT_NE(got.find("\"action\":\"reject\""), std::string::npos) << got;
        },
        [](const std::string& got) { EXPECT_EQ(got.find("\"action\""), std::string::npos) << got; });
}

TEST(RspamdHttpClient, AnswerAfterTheSessionIsGoneDoesNothing)
{
    boost::asio::io_context loop;
    peer_t peer(loop);
    factory_t factory(loop);
    factory.hold = true;
    owner_t<client_t> owner;
    owner.start(peer.make_pair(), factory, spool, "ID");
    peer.send(post("/checkv2", "m"));
    ASSERT_TRUE(ks::test::run_until(loop, [&] { return factory.held != nullptr; }));
    // The session is destroyed while the driver's callback is still parked in the factory, as
    // happens when an owner goes during a check. The callback then has to notice that its session
    // is gone and touch nothing of it.
    owner.destroy();
    factory.held(nullptr, sample_report());
    ks::test::run_ready(loop);
    // finished counts sessions that reported their own end. This one was removed by its owner, so
    // the late answer must not produce such a report.
    EXPECT_EQ(owner.finished, 0);
}

// Both sessions under the entrances' total of held bytes: while others hold
// it, a request whose header has come waits unread for its share (a
// 100-continue is not answered) and is read and answered once it fits; a
// request that came whole is taken at once; every share goes back with its
// request, and the next request on a kept connection asks again.
TEST(RspamdClients, RequestsWaitForTheirShareOfTheEntrancesTotal)
{
    using ks::filters::held_bytes_t;
    enum class kind_t { legacy, http };
    struct case_t {
        const char* name;
        kind_t kind;
        std::string header;
        std::string before_body;  // what the client gets before it sends the body, once admitted
        std::string body;
        // For a request that has to wait, the body it may bring plus the largest header. A
        // declared length of 4 costs 4 + header_bytes; a chunked or compressed body, whose final
        // size is not known from the header, costs max_message_size + header_bytes.
        std::size_t want_cost;  // asked of the total; 0: taken at once
        std::string want_start;
    };
    const std::size_t header_bytes = limits::max_header_bytes;
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string zstd_body = ks::test::zstd_compress("body");
    const std::vector<case_t> cases = {
        {"text protocol, declared length", kind_t::legacy, "CHECK RSPAMC/1.3\r\nContent-Length: 4\r\n\r\n", "",
         "body", 4 + header_bytes, "RSPAMD/1.3 0 EX_OK"},
        {"HTTP, declared length", kind_t::http,
         "POST /checkv2 HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", "", "body", 4 + header_bytes,
         "HTTP/1.1 200 "},
        {"HTTP, 100-continue after the share", kind_t::http,
         "POST /checkv2 HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n" + expect + "\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n", "body", 4 + header_bytes, "HTTP/1.1 200 "},
        {"HTTP, chunked counts as the largest", kind_t::http,
         "POST /checkv2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", "",
         "4\r\nbody\r\n0\r\n\r\n", limits::max_message_size + header_bytes, "HTTP/1.1 200 "},
        {"HTTP, compressed counts as the largest", kind_t::http,
         "POST /checkv2 HTTP/1.1\r\nContent-Length: " + std::to_string(zstd_body.size()) +
             "\r\nCompression: zstd\r\nConnection: close\r\n\r\n",
         "", zstd_body, limits::max_message_size + header_bytes, "HTTP/1.1 200 "},
        {"HTTP, whole in the first read", kind_t::http,
         "POST /checkv2 HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody", "", "", 0,
         "HTTP/1.1 200 "},
    };
    // One total for the whole process, shared by both kinds of session and by all tests here. A
    // share that was not given back would upset the sums of every case after it, which is why each
    // case ends by checking that nothing is held.
    auto& pool = held_bytes_t::entrances();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        factory.report = sample_report();
        // Both owners exist in each case but only one is started. The other's count stays 0, so
        // the sum of the two can be checked without asking which kind it was.
        owner_t<legacy_client_t> legacy;
        owner_t<client_t> http;
        // Others hold all but what the smallest request would need.
        held_bytes_t::share_t others;
        // Leaves header_bytes free. The smallest waiting request asks for 4 + header_bytes, four
        // bytes too many, so it has to wait. The empty callback is enough because this share is
        // granted at once.
        ASSERT_TRUE(others.take(pool, pool.total() - header_bytes, [] {}));
        if (c.kind == kind_t::legacy)
            legacy.start(peer.make_pair(), factory, spool, "ID");
        else
            http.start(peer.make_pair(), factory, spool, "ID");
        peer.send(c.header);
        // The request that came whole skips this block: it must be answered while the others still
        // hold their part, which is not given up until after its answer.
        if (c.want_cost != 0) {
            ASSERT_TRUE(ks::test::run_until(loop, [&] { return pool.waiting() == 1; }));
            // Runs what else is ready after the request has joined the queue, so that a 100
            // Continue or an answer sent too early would have arrived before the next check.
            ks::test::run_ready(loop);
            EXPECT_EQ(peer.received(), "") << "nothing answered while it waits";
            EXPECT_EQ(pool.held(), others.bytes());
            // Giving the share back admits the waiting request within this very call: the next
            // line finds its cost held although the loop has not run in between.
            others.reset();
            EXPECT_EQ(pool.held(), c.want_cost);
        }
        // For cases without an interim line this reads nothing and passes. With 100-continue it
        // shows that the line comes after the share was granted and before the body is sent.
        EXPECT_EQ(peer.read(c.before_body.size()), c.before_body);
        peer.send(c.body);
        const std::string got = peer.read_until_closed();
        EXPECT_EQ(got.rfind(c.want_start, 0), 0u) << got;
        EXPECT_EQ(legacy.finished + http.finished, 1);
        EXPECT_EQ(pool.waiting(), 0u);
        // Matters for the request that was taken at once, where the others have held their share
        // until now. In the other cases the share was already given back and this changes nothing.
        others.reset();
        EXPECT_EQ(pool.held(), 0u) << "the share goes back with the session";
    }

    // A kept connection: the second request asks again once the first has
    // given its share back.
    boost::asio::io_context loop;
    peer_t peer(loop);
    factory_t factory(loop);
    factory.report = sample_report();
    owner_t<client_t> http;
    http.start(peer.make_pair(), factory, spool, "ID");
    held_bytes_t::share_t others;
    ASSERT_TRUE(others.take(pool, pool.total() - header_bytes, [] {}));
    // Header and body come in one piece, so the request is taken although just header_bytes are
    // free. It keeps the connection, which the second part needs.
    peer.send("POST /checkv2 HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst");
    // Reads exactly one answer's length, because the connection stays open and a read up to the
    // close would not return.
    const std::string first = peer.read(answer(200, client_t::report_document(sample_report())).size());
    EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
    // Waits until the first request's share is back, with only the others' part held. Sending the
    // second header earlier would mix the two requests in the sums.
    ASSERT_TRUE(ks::test::run_until(loop, [&] { return pool.held() == others.bytes(); }));
    // The header alone, with six bytes to come. It needs 6 + header_bytes and header_bytes are
    // free, so the session has to queue again, which shows that the first admission does not carry
    // over to the next request.
    peer.send("POST /checkv2 HTTP/1.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(ks::test::run_until(loop, [&] { return pool.waiting() == 1; }));
    others.reset();
    peer.send("second");
    EXPECT_EQ(peer.read_until_closed().rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_EQ(factory.requests, (std::vector<std::string>{"/checkv2 first", "/checkv2 second"}));
    EXPECT_EQ(pool.held(), 0u);
}

// A request waiting for its share waits under its request limit: while
// others hold the total, it is closed unanswered once the limit passes, and
// leaves the queue.
TEST(RspamdClients, RequestWaitingForItsShareEndsAtItsLimit)
{
    using ks::filters::held_bytes_t;
    struct case_t {
        const char* name;
        bool http;
        std::string header;
    };
    const std::vector<case_t> cases = {
        {"text protocol", false, "CHECK RSPAMC/1.3\r\nContent-Length: 4\r\n\r\n"},
        {"HTTP", true, "POST /checkv2 HTTP/1.1\r\nContent-Length: 4\r\n\r\n"},
        {"HTTP, 100-continue", true, "POST /checkv2 HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"},
    };
    const auto saved_legacy = legacy_client_t::time_limits;
    const auto saved_http = client_t::time_limits;
    // Here both sessions are bounded by the request limit. The second has to be long enough for
    // the request to be seen in the queue before it runs out.
    legacy_client_t::time_limits.request = std::chrono::seconds(1);
    client_t::time_limits.request = std::chrono::seconds(1);
    auto& pool = held_bytes_t::entrances();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        owner_t<legacy_client_t> legacy;
        owner_t<client_t> http;
        held_bytes_t::share_t others;
        // Takes the total down to the last byte and does not give it back during the case, so a
        // grant cannot end the wait; only the limit can.
        ASSERT_TRUE(others.take(pool, pool.total(), [] {}));
        if (c.http)
            http.start(peer.make_pair(), factory, spool, "ID");
        else
            legacy.start(peer.make_pair(), factory, spool, "ID");
        peer.send(c.header);
        ASSERT_TRUE(ks::test::run_until(loop, [&] { return pool.waiting() == 1; }));
        // The 30 seconds are just the patience of the test. The session should close after about
        // one, with neither an answer nor the 100 Continue.
        EXPECT_EQ(peer.read_until_closed(std::chrono::seconds(30)), "");
        EXPECT_EQ(legacy.finished + http.finished, 1);
        // The request has to leave the queue when its session ends, or a share given back later
        // would go to a session that no longer exists. The held total still equals the others'
        // part, so the request neither took nor returned anything.
        EXPECT_EQ(pool.waiting(), 0u);
        EXPECT_EQ(pool.held(), others.bytes());
    }
    legacy_client_t::time_limits = saved_legacy;
    client_t::time_limits = saved_http;
}

// A request that came whole in the reads of its header is taken at once for
// what it carries: a small compressed one is not counted as the largest
// message.
TEST(RspamdClients, RequestWholeInItsFirstReadCountsWhatItCarries)
{
    const std::string message = "Subject: s\r\n\r\nbody\r\n";
    const std::string packed = ks::test::zstd_compress(message);
    // The message is 20 bytes long, so 20 + max_header_bytes is expected: the size after
    // unpacking, not the packed size, and not the largest message that a compressed request is
    // counted as when it has to wait.
    const std::size_t want = message.size() + limits::max_header_bytes;
    const std::string legacy_request = "CHECK RSPAMC/1.3\r\nContent-Length: " + std::to_string(packed.size()) +
                                       "\r\nCompression: zstd\r\n\r\n" + packed;
    const std::string http_request = "POST /checkv2 HTTP/1.1\r\nContent-Length: " + std::to_string(packed.size()) +
                                     "\r\nCompression: zstd\r\nConnection: close\r\n\r\n" + packed;
    auto& pool = ks::filters::held_bytes_t::entrances();
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "HTTP" : "text protocol");
        boost::asio::io_context loop;
        peer_t peer(loop);
        factory_t factory(loop);
        // Keeps the request at the driver, so its share is still held when the total is read. With
        // an immediate answer the share could already be back.
        factory.hold = true;
        owner_t<legacy_client_t> legacy;
        owner_t<client_t> http_owner;
        if (http)
            http_owner.start(peer.make_pair(), factory, spool, "ID");
        else
            legacy.start(peer.make_pair(), factory, spool, "ID");
        peer.send(http ? http_request : legacy_request);
        ASSERT_TRUE(ks::test::run_until(loop, [&] { return factory.held != nullptr; }));
        EXPECT_EQ(pool.held(), want);
        // Destroying the session has to return its share even though the driver has not answered.
        // Both owners are told to, and for the one never started it does nothing.
        legacy.destroy();
        http_owner.destroy();
        EXPECT_EQ(pool.held(), 0u);
    }
}

}  // namespace
