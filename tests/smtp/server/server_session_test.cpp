// The inbound session against a client over a socketpair: exact replies,
// pipelined and byte-split input, the DATA body and its answer, XFORWARD,
// STARTTLS, time limits and the ways a session ends.
#include "smtp/server/server_session.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/log.hpp"
#include "tests/foundation/io_test_support.hpp"
#include "smtp/address_text.hpp"
#include "smtp/server/command_parser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks::smtp::server {
namespace {

using local = boost::asio::local::stream_protocol;

// Each EHLO line but the last has a dash after 250, the mark of a continued SMTP reply. This form
// is expected where config->xforward is on and facts.address is unset or loopback; the XFORWARD
// line is the only difference from the plain form.
const std::string ehlo_reply_xforward = "250-mx.test\r\n250-XFORWARD NAME ADDR PROTO HELO IDENT SOURCE PORT\r\n"
                                        "250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 PIPELINING\r\n";
// Also the answer to EHLO once TLS is running with xforward off, because STARTTLS is then no
// longer listed.
const std::string ehlo_reply_plain = "250-mx.test\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 PIPELINING\r\n";

// Records what the session hands over; can fail on the Nth data call.
struct fake_handler_t : session_t::data_handler_t {
    // Points at the fixture's own list, which delegate_t also appends to, so one sequence shows
    // how handler calls and delegate calls interleave. The handler does not own it and must not
    // outlive it.
    std::vector<std::string>* events;
    connect_t facts;
    envelope_t envelope;
    std::string body;
    int pieces = 0;
    int fail_on_data = 0;  // 1-based; 0 never
    std::function<void()> on_begin;
    std::function<void()> on_end;

    explicit fake_handler_t(std::vector<std::string>* events) : events(events) {}
    void begin(connect_t f, envelope_t&& e) override
    {
        // Facts and envelope are stored and the event recorded before on_begin runs, so a hook
        // that answers from inside begin() already sees a complete handler.
        facts = std::move(f);
        envelope = std::move(e);
        events->push_back("begin");
        if (on_begin)
            on_begin();
    }
    void data(const void* bytes, std::size_t size) override
    {
        // The count goes up before the comparison: with fail_on_data = 2 the first piece is stored
        // and the second throws before it reaches body. The count is at least 1 here, so a limit
        // of 0 never matches.
        if (++pieces == fail_on_data)
            throw std::runtime_error("buffer cannot grow");
        body.append(static_cast<const char*>(bytes), size);
    }
    void end() override
    {
        events->push_back("end");
        if (on_end)
            on_end();
    }
    void error(std::exception_ptr e) override
    {
        // If the text has no " [", find returns npos and substr keeps the whole text, so messages
        // without a location pass through unchanged.
        auto text = zx::util::exception_text(e);
        events->push_back("error: " + text.substr(0, text.find(" [")));  // without the source location
    }
};

// Passes everything to the socket it wraps and counts the writes.
struct counting_socket_t final : ks::util::stream_socket_t {
    // The counter is held by reference and belongs to the fixture, so a test can set it to zero
    // between inputs while the session keeps the socket.
    counting_socket_t(std::unique_ptr<ks::util::stream_socket_t> inner, std::size_t& writes)
        : inner(std::move(inner)), writes(writes)
    {}
    void close() override { inner->close(); }
    executor_type get_executor() override { return inner->get_executor(); }
    void async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                         io_completion_t completion) override
    {
        inner->async_read_some(std::move(buffers), std::move(completion));
    }
    void async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers,
                          io_completion_t completion) override
    {
        // Counts calls, not bytes or replies: several replies gathered into one buffer sequence
        // add 1, while a write the socket takes only in part adds another for the rest.
        ++writes;
        inner->async_write_some(std::move(buffers), std::move(completion));
    }
    std::unique_ptr<ks::util::stream_socket_t> inner;
    std::size_t& writes;
};

// Runs the session and its client in one thread on one io_context. start() connects the two ends,
// send() writes as the client and lets the loop run dry, and drain() gathers the session's bytes
// in output. The delegate and the fake handler log their calls in events, so a test usually
// compares those two strings. Flags and strings carry over from one start() to the next unless the
// test clears them.
class SessionTest : public ::testing::Test {
protected:
    // The session owns its delegate, which holds a plain pointer back to the fixture. After
    // on_finished the fixture's session pointer is null, so a test must not call through it once
    // the session has ended.
    struct delegate_t : session_t::delegate_t {
        SessionTest* test;
        explicit delegate_t(SessionTest* t) : test(t) {}
        void on_data() override
        {
            // Recorded before attach(), because set_data_handler may call begin() at once; the
            // other way round "begin" would come before "on_data" in the list.
            test->events.push_back("on_data");
            if (test->attach_in_on_data)
                test->attach();
        }
        void on_finished() override
        {
            test->events.push_back("on_finished");
            ++test->finished;
            test->session.reset();  // the owner lets go inside the call
        }
    };

    void SetUp() override
    {
        config = std::make_shared<config_t>();
        config->hostname = "mx.test";
        config->xforward = true;
        facts.proto = "SMTP";
        // The replaced log function is kept and put back in TearDown, since the new one captures
        // this and would be left pointing at a destroyed fixture.
        previous_log = zx::util::exchange_log_function(
            [this](zx::util::log_level_t, const std::string& line) { log_lines.push_back(line); });
    }
    void TearDown() override
    {
        // The session goes before the handler, and both go before the log function is restored, so
        // lines logged while they are torn down still land in log_lines.
        session.reset();
        handler.reset();
        loop.poll();
        zx::util::exchange_log_function(previous_log);
        // ProtocolTrace turns this on and it is not part of the fixture, so it has to be switched
        // off here or the next test would start with tracing enabled.
        debug_ipc = false;
        trace_content = false;
    }

    // Building the session is enough to get it going: the greeting appears once the loop runs. A
    // test that calls this in a loop must close client first, because connect_pair puts a new
    // descriptor into it and fails on a socket that is still open. Changes to config belong before
    // this call.
    void start()
    {
        local::socket server(loop);
        boost::asio::local::connect_pair(server, client);
        // drain() reads until there is nothing left. On a blocking socket that last read would
        // stop the only thread, and the session with it.
        client.non_blocking(true);
        // The session sees the counting wrapper, so writes covers everything it sends from the
        // greeting on.
        auto socket = std::make_unique<counting_socket_t>(
            std::make_unique<ks::util::local_stream_socket_t>(std::move(server)), writes);
        session =
            std::make_shared<session_t>(std::make_unique<delegate_t>(this), std::make_shared<const std::string>("S1"),
                                        facts, std::move(socket), config);
    }

    // A new handler attached to the session; kept by the test until the body ended.
    void attach()
    {
        // The hooks are set before the handler is handed over, since begin() may run inside
        // set_data_handler and would miss an on_begin that was added later.
        handler = std::make_shared<fake_handler_t>(&events);
        if (prepare_handler)
            prepare_handler(*handler);
        // The session is given a weak pointer, so the fixture's handler member is what keeps the
        // object alive; resetting it is how a test makes the receiving side disappear.
        session->set_data_handler(handler);
    }

    // Polls until three rounds in a row find nothing to run; any handler that runs sets the count
    // back to 0. Draining between rounds makes room in the socket, so a session held up by a full
    // buffer can write on. Polling does not wait, so a timer that is not yet due does not fire
    // here.
    void settle()
    {
        loop.restart();
        for (int idle = 0; idle < 3;) {
            if (loop.poll() == 0)
                ++idle;
            else
                idle = 0;
            // An io_context that has run out of work stays stopped, and further polls would return
            // 0 without looking for work, so it is restarted before each round.
            loop.restart();
            drain();
        }
    }
    void drain()
    {
        // Appends whatever is there to output. Would-block and other errors simply end the loop;
        // only end of file is remembered, as the sign that the session closed its side.
        char buf[65536];
        boost::system::error_code ec;
        for (;;) {
            std::size_t n = client.read_some(boost::asio::buffer(buf), ec);
            if (ec || n == 0) {
                if (ec == boost::asio::error::eof)
                    client_eof = true;
                return;
            }
            output.append(buf, n);
        }
    }
    // Writes the bytes in pieces of chunk and settles after each one, so that the session reads
    // every piece separately: "QUIT\r\n" with chunk 1 makes six writes. A chunk of 0 sends all at
    // once, and empty input does nothing, not even settle. A piece must fit the socket buffer,
    // since the client does not block and the error is ignored.
    void send(const std::string& bytes, std::size_t chunk = 0)
    {
        if (chunk == 0)
            chunk = bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            boost::system::error_code ec;  // a session that has closed gets no more input
            boost::asio::write(client, boost::asio::buffer(bytes.data() + at, std::min(chunk, bytes.size() - at)), ec);
            settle();
        }
    }
    // Runs until the output ends with `tail` (true) or the time is up.
    bool wait_for_output(const std::string& tail, std::chrono::milliseconds limit = std::chrono::seconds(3))
    {
        // Unlike settle() this lets real time pass, in slices of 5 ms, so deadlines of the session
        // can fire. Only the end of output is compared, so the tail has to be text that does not
        // already end the output from an earlier step.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output.size() >= tail.size() && output.compare(output.size() - tail.size(), tail.size(), tail) == 0)
                return true;
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
            drain();
        }
        return false;
    }
    std::string take_output()
    {
        std::string out;
        out.swap(output);
        return out;
    }
    std::string joined_events() const
    {
        std::string s;
        for (const auto& e : events)
            s += (s.empty() ? "" : ", ") + e;
        return s;
    }

    // Declared first and so destroyed last: the client socket and the session's socket both refer
    // to this loop.
    boost::asio::io_context loop;
    std::size_t writes = 0;  // the session's writes to its socket
    local::socket client{loop};
    std::shared_ptr<config_t> config;
    connect_t facts;
    std::shared_ptr<session_t> session;
    std::shared_ptr<fake_handler_t> handler;
    // Applied to each new handler by attach() and kept until a test changes it, so a loop that
    // needs different hooks per message must set or clear it itself.
    std::function<void(fake_handler_t&)> prepare_handler;
    // When false, on_data is only recorded and the test calls attach() itself, which leaves the
    // session waiting between DATA and its 354.
    bool attach_in_on_data = true;
    std::vector<std::string> events;
    std::vector<std::string> log_lines;
    std::string output;
    bool client_eof = false;
    int finished = 0;
    zx::util::log_function_t previous_log;
};

struct dialogue_t {
    const char* name;
    std::string input;
    std::string want;
};

// Command dialogues without a body, fed whole and one byte at a time.
TEST_F(SessionTest, CommandReplies)
{
    // Makes a MAIL line far too long to be accepted. The whole line must cost one 500 reply, with
    // the NOOP behind it answered as usual, so the excess may not be read as further commands.
    const std::string big(5000, 'x');
    // The rows fix exact texts as well as order. DATA shows why state matters: without a
    // transaction it is answered 503, but inside one that has no accepted recipient it is 554.
    // After QUIT nothing more is answered, and a line may end in a bare LF.
    const std::vector<dialogue_t> rows{
        {"quit", "QUIT\r\n", "221 2.0.0. Bye.\r\n"},
        {"ehlo", "EHLO client\r\n", ehlo_reply_xforward},
        {"helo", "HELO client\r\n", "250 mx.test\r\n"},
        {"before ehlo", "MAIL FROM:<a@b>\r\nRCPT TO:<a>\r\nDATA\r\nXFORWARD NAME=a\r\nRSET\r\nMAIL FROM:<a@b>\r\n",
         "503 5.5.1 Need EHLO command\r\n503 5.5.1 Need MAIL command\r\n503 5.5.1 Need RCPT command\r\n"
         "503  Mail transaction in progress\r\n250 2.0.0 Ok\r\n250 2.1.0 Ok\r\n"},
        {"mail parameters",
         "EHLO x\r\nMAIL FROM:<> body=8bitmime\r\nMAIL FROM:<a>\r\nRSET\r\nMAIL FROM:<a> SIZE=10\r\n"
         "MAIL FROM:<a> BODY=7BIT SIZE=1\r\nMAIL FROM:<\"a>\r\nMAIL FROM:\r\n",
         ehlo_reply_xforward + "250 2.1.0 Ok\r\n503 5.5.1 Nested MAIL command\r\n250 2.0.0 Ok\r\n"
                               "555 5.5.4 Unsupported option\r\n555 5.5.4 Unsupported option\r\n"
                               "501 5.1.7 Bad sender address syntax\r\n250 2.1.0 Ok\r\n"},
        {"recipients", "HELO x\r\nMAIL FROM:<a>\r\nDATA\r\nRCPT TO:<a> NOTIFY=NEVER\r\nRCPT TO:<\"x>\r\nRCPT TO:\r\n",
         "250 mx.test\r\n250 2.1.0 Ok\r\n554 5.5.1 No valid recipients\r\n555 5.5.4 Unsupported option\r\n"
         "501 5.1.7 Bad recipient address syntax\r\n553 5.1.3 Recipient address cannot be relayed\r\n"},
        {"unsupported and noop", "VRFY x\r\nNOOP hi\r\nBDAT 1 LAST\r\n\r\nMAIL FROM:<" + big + ">\r\nNOOP\r\n",
         "502 5.5.2 Unsupported command\r\n250 2.0.0 Ok\r\n502 5.5.2 Unsupported command\r\n"
         "502 5.5.2 Unsupported command\r\n500 5.5.0 Line too long\r\n250 2.0.0 Ok\r\n"},
        {"xforward", "EHLO x\r\nXFORWARD NAME=a+zz\r\nXFORWARD NAME=a\r\nMAIL FROM:<>\r\nXFORWARD PORT=1\r\n",
         ehlo_reply_xforward +
             "501 5.1.7 Bad command syntax\r\n250 2.0.0 Ok\r\n250 2.1.0 Ok\r\n503  Mail transaction in progress\r\n"},
        {"starttls without a context", "STARTTLS\r\nNOOP\r\n", "454 4.0.0 TLS not available\r\n250 2.0.0 Ok\r\n"},
        {"bytes after quit", "QUIT\r\nNOOP\r\n", "221 2.0.0. Bye.\r\n"},
        {"bare lf lines", "HELO x\nNOOP\n", "250 mx.test\r\n250 2.0.0 Ok\r\n"},
    };
    // The same output is expected for one large read and for reads of a single byte, so no reply
    // may depend on where the input happens to be cut.
    for (std::size_t chunk : {std::size_t(0), std::size_t(1)}) {
        for (const auto& row : rows) {
            events.clear();
            output.clear();
            start();
            send(row.input, chunk);
            settle();
            const std::string want = "220 mx.test\r\n" + row.want;
            EXPECT_EQ(output, want) << row.name << " (chunk " << chunk << ")";
            // The old session and the client end are dropped and the loop is run once more, so
            // that cancelled operations are finished before the next row opens a new pair.
            session.reset();
            client.close();
            settle();
        }
    }
}

// The relay's client refuses to write some addresses (sending_fault); each
// such form is refused where it arrives, at MAIL (5.1.7) or RCPT (5.1.3),
// so that the sending MTA keeps the message. Every refusal reason has a row;
// forms the client can write keep their 250.
TEST_F(SessionTest, AddressesTheRelayCannotWriteAreRefusedAtMailAndRcpt)
{
    // A sender and a recipient with the same fault differ only in the enhanced code, 5.1.7 against
    // 5.1.3, and in the wording; both are permanent 553 refusals.
    const std::string mail_ok = "250 2.1.0 Ok", mail_refused = "553 5.1.7 Sender address cannot be relayed";
    const std::string rcpt_ok = "250 2.5.1 Ok", rcpt_refused = "553 5.1.3 Recipient address cannot be relayed";
    struct row_t {
        const char* name;
        std::string address;  // between the angle brackets
        const char* reason;   // null: the client writes it
        std::string mail_reply;
        std::string rcpt_reply;
    };
    const char* const angle = "angle bracket in address";
    const char* const space = "space outside a quoted local part";
    // Quoting protects a blank only in a local part followed by a domain: "a b"@x passes, while "a
    // b" alone is refused. Angle brackets are refused even inside quotes. The empty address is
    // fine as a sender, where it is the null return path, but not as a recipient.
    const std::vector<row_t> rows{
        {"closing bracket in a quoted local part", "\"a>b\"@x", angle, mail_refused, rcpt_refused},
        {"parameter forged in a quoted local part", "\"x> NOTIFY=NEVER\"@y", angle, mail_refused, rcpt_refused},
        {"opening bracket in a quoted local part", "\"a<b\"@x", angle, mail_refused, rcpt_refused},
        {"blank without a domain", "a b", space, mail_refused, rcpt_refused},
        {"quoted blank without a domain", "\"a b\"", space, mail_refused, rcpt_refused},
        {"blank in the domain", "a@b c", space, mail_refused, rcpt_refused},
        {"quote left open without a domain", "\"\\\"abc\"", "unterminated quoted local part", mail_refused,
         rcpt_refused},
        {"empty", "", "empty address", mail_ok, rcpt_refused},
        // The parser refuses control bytes before they are judged.
        {"control byte in a quoted pair", "\"a\\\x1b\"@c", "control byte in address",
         "501 5.1.7 Bad sender address syntax", "501 5.1.7 Bad recipient address syntax"},
        {"quoted blank", "\"a b\"@x", nullptr, mail_ok, rcpt_ok},
        {"quoted quote", "\"a\\\"b\"@x", nullptr, mail_ok, rcpt_ok},
        {"quoted specials", "\"a,b;c:d\"@x", nullptr, mail_ok, rcpt_ok},
        {"source route", "@a:b@c", nullptr, mail_ok, rcpt_ok},
        {"plain", "a.b+c@example.org", nullptr, mail_ok, rcpt_ok},
    };
    // Walks the list of reasons itself, so adding a reason without a row here fails the test.
    for (const char* reason : address_fault_texts) {
        const bool covered = std::any_of(rows.begin(), rows.end(), [&](const row_t& r) {
            // The null check comes first because a std::string must not be built from a null
            // pointer, and the conversion makes this a comparison of text instead of addresses.
            return r.reason != nullptr && std::string(r.reason) == reason;
        });
        EXPECT_TRUE(covered) << "no row for the client's refusal \"" << reason << "\"";
    }
    for (const auto& row : rows) {
        events.clear();
        output.clear();
        log_lines.clear();
        start();
        // Tries the address first as sender, then as recipient. RSET closes the transaction that
        // an accepted MAIL has opened, as the next MAIL would otherwise be refused as nested; the
        // null sender then opens the one RCPT needs. The replies in between are thus the same for
        // all rows.
        send("HELO x\r\nMAIL FROM:<" + row.address + ">\r\nRSET\r\nMAIL FROM:<>\r\nRCPT TO:<" + row.address +
                 ">\r\n",
             0);
        settle();
        EXPECT_EQ(output, "220 mx.test\r\n250 mx.test\r\n" + row.mail_reply + "\r\n250 2.0.0 Ok\r\n250 2.1.0 Ok\r\n" +
                              row.rcpt_reply + "\r\n")
            << row.name;
        // Rows refused by the parser with 501 are left out, since they never reach this check. A
        // row with this reply must have a reason, because the search below uses it unchecked.
        if (row.rcpt_reply == rcpt_refused) {
            const bool logged = std::any_of(log_lines.begin(), log_lines.end(), [&](const std::string& l) {
                return l.find("Bad RCPT TO: ") != std::string::npos && l.find(row.reason) != std::string::npos;
            });
            EXPECT_TRUE(logged) << row.name << ": the refusal is logged with its reason";
        }
        session.reset();
        client.close();
        settle();
    }
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// A client that keeps making errors, or keeps talking without sending a
// message, is answered 421 and closed; one that sends messages in between
// is not.
TEST_F(SessionTest, ErrorAndJunkCommandLimits)
{
    const std::string unsupported = "502 5.5.2 Unsupported command\r\n";
    const std::string ok = "250 2.0.0 Ok\r\n";
    const std::string message = "MAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\nbody\r\n.\r\n";
    const std::string message_replies =
        "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n354 Terminate data with <CRLF>.<CRLF>\r\n250 Ok\r\n";
    const std::string too_many_errors = "421 4.7.0 mx.test Error: too many errors\r\n";
    const std::string too_many_commands = "421 4.7.0 mx.test Error: too many commands\r\n";
    // The rows are built from the defaults, so they follow a changed limit. They need an error
    // limit divisible by 4 and an even junk limit: with 20 errors, for example, 5 rounds of four
    // bad commands reach it exactly, whereas 22 would fall two short. The junk limit may not be
    // below the error limit either.
    const std::size_t errors = default_max_errors;
    const std::size_t junk = default_max_junk_commands;
    struct row_t {
        const char* name;
        std::string input;
        std::string want;  // after the greeting
        bool closed;
    };
    // The junk limit counts answered commands: that many NOOPs get their 250 and the next one gets
    // 421 instead. HELO, EHLO and RSET count like NOOP. A complete message starts the count again,
    // so a full run of NOOPs is answered after it. Input behind the 421 gets no reply.
    const std::vector<row_t> rows{
        {"unknown commands", repeated("VRFY x\r\n", errors) + "NOOP\r\n",
         repeated(unsupported, errors) + too_many_errors, true},
        {"one error short", repeated("VRFY x\r\n", errors - 1) + "NOOP\r\n",
         repeated(unsupported, errors - 1) + ok, false},
        {"errors of every kind",
         "HELO x\r\n" + repeated("MAIL FROM:<\"x>\r\nRCPT TO:<b>\r\nDATA\r\nXFORWARD NAME=a+zz\r\n", errors / 4) +
             "NOOP\r\n",
         "250 mx.test\r\n" + repeated("501 5.1.7 Bad sender address syntax\r\n503 5.5.1 Need MAIL command\r\n"
                  "503 5.5.1 Need RCPT command\r\n501 5.1.7 Bad command syntax\r\n",
                  errors / 4) +
             too_many_errors,
         true},
        {"noops", repeated("NOOP\r\n", junk + 1) + "HELO x\r\n", repeated(ok, junk) + too_many_commands, true},
        {"helo, ehlo and rset",
         repeated("HELO x\r\n", junk / 2) + repeated("RSET\r\n", junk / 2) + "EHLO x\r\nNOOP\r\n",
         repeated("250 mx.test\r\n", junk / 2) + repeated(ok, junk / 2) + too_many_commands, true},
        {"a message in between",
         repeated("NOOP\r\n", junk - 1) + "HELO x\r\n" + message + repeated("NOOP\r\n", junk + 1) + "QUIT\r\n",
         repeated(ok, junk - 1) + "250 mx.test\r\n" + message_replies + repeated(ok, junk) + too_many_commands, true},
        {"messages between errors and junk",
         "HELO x\r\n" + repeated("VRFY x\r\n", errors - 1) + repeated("NOOP\r\n", junk - errors) + message +
             repeated("VRFY x\r\n", errors - 1) + repeated("NOOP\r\n", junk - errors) + message + "NOOP\r\n",
         "250 mx.test\r\n" + repeated(unsupported, errors - 1) + repeated(ok, junk - errors) + message_replies +
             repeated(unsupported, errors - 1) + repeated(ok, junk - errors) + message_replies + ok,
         false},
        {"too many recipients is no error",
         "HELO x\r\nMAIL FROM:<a>\r\n" + repeated("RCPT TO:<b>\r\n", 2 * errors) + "NOOP\r\n",
         "250 mx.test\r\n250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n" +
             repeated("452 4.5.3 Too many recipients\r\n", 2 * errors - 1) + ok,
         false},
    };
    // One recipient is enough for the message used in the rows, and makes each further RCPT in the
    // last row a 452. Twice the error limit of RCPT commands then shows that these refusals do not
    // count as errors.
    config->max_recipients = 1;
    prepare_handler = [this](fake_handler_t& h) { h.on_end = [this] { session->reply("250", "Ok"); }; };
    for (const auto& row : rows) {
        output.clear();
        // start() leaves these flags alone; a value left from a row that was closed would make the
        // next row's checks meaningless.
        finished = 0;
        client_eof = false;
        start();
        send(row.input);
        settle();
        EXPECT_EQ(output, "220 mx.test\r\n" + row.want) << row.name;
        EXPECT_EQ(client_eof, row.closed) << row.name;
        EXPECT_EQ(finished, row.closed ? 1 : 0) << row.name;
        session.reset();
        handler.reset();
        client.close();
        settle();
    }
}

TEST_F(SessionTest, RecipientLimit)
{
    config->max_recipients = 2;
    start();
    // Three recipients against a limit of two: the third is refused with a temporary 452, yet DATA
    // goes ahead for the two already accepted.
    send("HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<1>\r\nRCPT TO:<2>\r\nRCPT TO:<3>\r\nDATA\r\n.\r\n");
    handler->on_end = [this] { session->reply("250", "Ok"); };
    settle();
    EXPECT_EQ(handler->envelope.recipients.size(), 2u);
    EXPECT_NE(output.find("250 2.5.1 Ok\r\n250 2.5.1 Ok\r\n452 4.5.3 Too many recipients\r\n354 "), std::string::npos)
        << output;
}

struct body_row_t {
    const char* name;
    std::string sent;  // after DATA, up to and including the end-of-data line
    std::string want;  // what the handler receives
};

TEST_F(SessionTest, BodyTransparency)
{
    // The body ends only at a dot line with CRLF on both sides. Dot removal is wider and also
    // applies after a bare LF: "a\n.\r\nb\r\n" loses its dot but goes on, giving "a\n\r\nb\r\n".
    // The binary row passes lengths, 8 bytes sent and 5 wanted, because a string built from the
    // literal alone would stop at the zero byte.
    const std::vector<body_row_t> rows{
        {"plain", "Subject: x\r\n\r\nhello\r\n.\r\n", "Subject: x\r\n\r\nhello\r\n"},
        {"empty", ".\r\n", ""},
        {"dot stuffing", "..a\r\n.x\r\n..\r\n.\r\n", ".a\r\nx\r\n.\r\n"},
        {"bare lf dot line is content, its dot removed", "a\n.\nb\r\n.\r\n", "a\n\nb\r\n"},
        {"dot bare lf after crlf", "a\r\n.\nb\r\n.\r\n", "a\r\n\nb\r\n"},
        {"dot after bare lf removed, no end", "a\n.\r\nb\r\n.\r\n", "a\n\r\nb\r\n"},
        {"dot cr other", "a\r\n.\rx\r\n.\r\n", "a\r\n\rx\r\n"},
        {"dot cr cr lf", "a\r\n.\r\r\n.\r\n", "a\r\n\r\r\n"},
        {"no final crlf before dot", "a.\r\n.\r\n", "a.\r\n"},
        {"binary", std::string("\0\x80\xff\r\n.\r\n", 8), std::string("\0\x80\xff\r\n", 5)},
    };
    // Pieces of 1 and 3 bytes cut the five-byte CRLF dot CRLF sequence at different places, so the
    // scanner must carry its state from one read to the next.
    for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
        for (const auto& row : rows) {
            events.clear();
            output.clear();
            start();
            prepare_handler = [this](fake_handler_t& h) { h.on_end = [this] { session->reply("250", "Ok"); }; };
            // The commands go out in one piece and chunk is used for the body alone. The handler
            // exists after this call, as on_data attaches it while DATA is being handled.
            send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
            ASSERT_TRUE(handler) << row.name;
            send(row.sent, chunk);
            EXPECT_EQ(handler->body, row.want) << row.name << " (chunk " << chunk << ")";
            EXPECT_EQ(joined_events(), "on_data, begin, end") << row.name;
            EXPECT_EQ(output, "220 mx.test\r\n" + ehlo_reply_xforward +
                                  "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n354 Terminate data with <CRLF>.<CRLF>\r\n250 Ok\r\n")
                << row.name;
            session.reset();
            handler.reset();
            client.close();
            settle();
        }
    }
}

TEST_F(SessionTest, EnvelopeAndFactsReachTheHandler)
{
    facts.address = boost::asio::ip::make_address("127.0.0.1");
    facts.port = 4000;
    start();
    // The same recipient is given twice on purpose: the envelope keeps both entries, in order, and
    // does not merge them.
    send("EHLO client.example\r\nMAIL FROM:<a@b> BODY=8BITMIME\r\nRCPT TO:<c@d>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->envelope.mail.sender, "a@b");
    EXPECT_EQ(handler->envelope.mail.esmtp, std::vector<std::string>{"BODY=8BITMIME"});
    ASSERT_EQ(handler->envelope.recipients.size(), 2u);
    EXPECT_EQ(handler->envelope.recipients[1].recipient, "c@d");
    // The whole structure is compared, so the HELO name must be the only thing the session has
    // added to the facts it was given.
    connect_t want = facts;
    want.helo = "client.example";
    EXPECT_TRUE(handler->facts == want);
}

TEST_F(SessionTest, XforwardFactsReplaceTheSessionsForOneTransaction)
{
    struct row_t {
        const char* name;
        std::string commands;
        connect_t want;
    };
    // Built from an empty connect_t and not from facts: once an XFORWARD is accepted, the
    // session's own HELO name "x" must not show through in the fields that were not forwarded.
    connect_t only_addr;
    only_addr.address = boost::asio::ip::make_address("192.0.2.1");
    only_addr.xforwarded = true;
    connect_t name_and_port;
    name_and_port.name = "a";
    name_and_port.port = 25;
    name_and_port.xforwarded = true;
    connect_t only_port;
    only_port.port = 25;
    only_port.xforwarded = true;
    connect_t own = facts;
    own.helo = "x";
    // Accepted XFORWARD commands add up until RSET forgets them. A refused one changes nothing at
    // all: in NAME=b PORT=x the name is valid, but the bad port rejects the command whole and the
    // earlier PORT=25 stays.
    const std::vector<row_t> rows{
        {"address only", "XFORWARD ADDR=192.0.2.1\r\n", only_addr},
        {"adds up", "XFORWARD NAME=a\r\nXFORWARD PORT=25\r\n", name_and_port},
        {"rset forgets", "XFORWARD NAME=a\r\nRSET\r\nXFORWARD PORT=25\r\n", only_port},
        {"refused keeps", "XFORWARD PORT=25\r\nXFORWARD NAME=b PORT=x\r\n", only_port},
        {"none", "", own},
    };
    for (const auto& row : rows) {
        events.clear();
        start();
        send("EHLO x\r\n" + row.commands + "MAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n");
        ASSERT_TRUE(handler) << row.name;
        EXPECT_TRUE(handler->facts == row.want) << row.name;
        session.reset();
        handler.reset();
        client.close();
        settle();
    }
}

TEST_F(SessionTest, XforwardOnlyFromLocalAndLoopbackClients)
{
    // SetUp has left xforward on, so the address alone decides here. The command is not merely
    // refused but unknown, in line with the EHLO answer that does not list it.
    facts.address = boost::asio::ip::make_address("192.0.2.7");
    start();
    send("EHLO x\r\nXFORWARD NAME=a\r\n");
    EXPECT_EQ(output, "220 mx.test\r\n" + ehlo_reply_plain + "502 5.5.2 Unsupported command\r\n");
}

TEST_F(SessionTest, XforwardOffForTheEntrance)
{
    // The counterpart of the address test: the client is as acceptable as in the other tests, and
    // the setting alone removes the command.
    config->xforward = false;
    start();
    send("EHLO x\r\nXFORWARD NAME=a\r\n");
    EXPECT_EQ(output, "220 mx.test\r\n" + ehlo_reply_plain + "502 5.5.2 Unsupported command\r\n");
}

TEST_F(SessionTest, PipelinedGroupWaitsForTheHandler)
{
    attach_in_on_data = false;
    start();
    send("EHLO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n");
    // The replies to MAIL and RCPT go out although DATA, from the same read, cannot be answered
    // yet.
    EXPECT_EQ(output, "220 mx.test\r\n" + ehlo_reply_xforward + "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n");
    // The body arrives early, before 354: it is kept until the handler comes.
    send("early\r\n.\r\nQUIT\r\n");
    // Neither the early body nor the QUIT behind it may cause a call or a reply while the handler
    // is missing; both have to be processed in order after attach().
    EXPECT_EQ(joined_events(), "on_data");
    prepare_handler = [this](fake_handler_t& h) { h.on_end = [this] { session->reply("250", "Ok"); }; };
    attach();
    settle();
    ASSERT_TRUE(wait_for_output("221 2.0.0. Bye.\r\n"));
    EXPECT_EQ(handler->body, "early\r\n");
    EXPECT_EQ(output, "220 mx.test\r\n" + ehlo_reply_xforward +
                          "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n354 Terminate data with <CRLF>.<CRLF>\r\n250 Ok\r\n"
                          "221 2.0.0. Bye.\r\n");
    EXPECT_EQ(finished, 1);
}

TEST_F(SessionTest, DataAnswerTiming)
{
    struct row_t {
        const char* name;
        std::function<void(session_t&)> during_begin;  // before the body ends
        bool reply_after_end;
        std::string want_answer;
    };
    // A null during_begin means the answer comes from outside, after the body. The other rows
    // answer inside begin(), where the answer is only stored until the body has ended; until then
    // a second reply overwrites the first.
    const std::vector<row_t> rows{
        {"after end", nullptr, true, "250 Ok\r\n"},
        {"stored early", [](session_t& s) { s.reply("471", "Try again later"); }, false, "471 Try again later\r\n"},
        {"second replaces first",
         [](session_t& s) {
             s.reply("250", "Ok");
             s.reply("471", "Try again later");
         },
         false, "471 Try again later\r\n"},
    };
    for (const auto& row : rows) {
        events.clear();
        output.clear();
        start();
        // Captures the row by reference, so it is valid for this pass of the loop only; it is
        // cleared before the second message.
        prepare_handler = [&](fake_handler_t& h) {
            if (row.during_begin)
                h.on_begin = [this, &row] { row.during_begin(*session); };
        };
        send("HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\nbody\r\n.\r\n");
        const std::string before = "220 mx.test\r\n250 mx.test\r\n250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n"
                                   "354 Terminate data with <CRLF>.<CRLF>\r\n";
        if (row.reply_after_end) {
            // With the body complete and no answer given, the output must stop at the 354 line.
            // The session may not invent a result of its own.
            EXPECT_EQ(output, before) << row.name << ": answered before the pipeline did";
            session->reply("250", "Ok");
            settle();
        }
        // The session is ready again with an empty envelope; a stored answer
        // is not written for the next message.
        handler.reset();
        // Without this the second message would answer in its begin() too, and the check for a
        // leftover answer would prove nothing.
        prepare_handler = nullptr;
        // Nobody answers this message, so its replies must end with 354. An answer left over from
        // the first message would show up behind it.
        send("MAIL FROM:<c>\r\nRCPT TO:<d>\r\nDATA\r\nx\r\n.\r\n");
        EXPECT_EQ(output, before + row.want_answer +
                              "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n"
                              "354 Terminate data with <CRLF>.<CRLF>\r\n")
            << row.name;
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->envelope.mail.sender, "c") << row.name;
        EXPECT_EQ(handler->envelope.recipients.size(), 1u) << row.name;
        session.reset();
        handler.reset();
        client.close();
        settle();
    }
}

// The pipeline may decide before the body arrives: while the session waits
// for its handler, inside a begin made by set_data_handler, or inside a begin
// made from on_data. Each answer waits for the body and its end-of-data line.
TEST_F(SessionTest, AnswerBeforeTheBodyWaitsForIt)
{
    struct row_t {
        const char* name;
        bool attach_in_on_data;
        bool reply_before_attach;
        bool reply_in_begin;
    };
    const row_t rows[] = {
        {"while waiting for the handler", false, true, false},
        {"in a begin from set_data_handler", false, false, true},
        {"in a begin from on_data", true, false, true},
    };
    for (const auto& row : rows) {
        events.clear();
        output.clear();
        attach_in_on_data = row.attach_in_on_data;
        prepare_handler = [&](fake_handler_t& h) {
            if (row.reply_in_begin)
                h.on_begin = [this] { session->reply("250", "Ok"); };
        };
        start();
        send("HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n");
        // Only these rows leave the session waiting for its handler; in the other one attach() has
        // already run inside send().
        if (!row.attach_in_on_data) {
            if (row.reply_before_attach)
                session->reply("250", "Ok");
            attach();
            settle();
        }
        const std::string before = "220 mx.test\r\n250 mx.test\r\n250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n"
                                   "354 Terminate data with <CRLF>.<CRLF>\r\n";
        // An answer that is already stored neither replaces the 354 nor follows it at once, since
        // the client has yet to send its body.
        EXPECT_EQ(output, before) << row.name << ": got " << output;
        // The NOOP behind the body shows that the stored answer is written once, ahead of the next
        // reply, and that the session is reading commands again.
        send("body\r\n.\r\nNOOP\r\n");
        EXPECT_EQ(output, before + "250 Ok\r\n250 2.0.0 Ok\r\n") << row.name;
        ASSERT_TRUE(handler) << row.name;
        EXPECT_EQ(handler->body, "body\r\n") << row.name;
        EXPECT_EQ(joined_events(), "on_data, begin, end") << row.name;
        session.reset();
        handler.reset();
        client.close();
        settle();
    }
}

TEST_F(SessionTest, RsetForgetsTheStoredAnswer)
{
    start();
    prepare_handler = [this](fake_handler_t& h) { h.on_begin = [this] { session->reply("471", "Try again later"); }; };
    send("HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n");
    // The client drops the transaction; the later answer must not leak into the next one.
    send("x\r\n.\r\n");
    // Drops the replies to the first message, its 471 among them, so the comparison below covers
    // the second transaction alone.
    output.clear();
    handler.reset();
    prepare_handler = [this](fake_handler_t& h) { h.on_end = [this] { session->reply("250", "Ok"); }; };
    send("RSET\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\ny\r\n.\r\n");
    EXPECT_EQ(output, "250 2.0.0 Ok\r\n250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n354 Terminate data with <CRLF>.<CRLF>\r\n"
                      "250 Ok\r\n");
}

TEST_F(SessionTest, TaskThatNeverAttachesAnswersData)
{
    attach_in_on_data = false;
    start();
    send("HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n");
    // The task failed to make its message file: it answers, then goes.
    session->reply("471", "Try again later");
    // An empty weak pointer tells the session that no handler will come. The stored answer is then
    // sent in place of 354, and the transaction is over: the next MAIL gets 250 and not the
    // refusal of a nested one.
    session->set_data_handler(std::weak_ptr<session_t::data_handler_t>());
    settle();
    send("MAIL FROM:<a>\r\n");
    EXPECT_EQ(output, "220 mx.test\r\n250 mx.test\r\n250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n471 Try again later\r\n"
                      "250 2.1.0 Ok\r\n");
}

TEST_F(SessionTest, HowSessionsEnd)
{
    struct row_t {
        const char* name;
        std::string input;
        bool shutdown_write;  // the client closes its side after the input
        std::string want_events;
    };
    // A client that goes away between commands, in a partial line or inside an open transaction
    // just ends the session. Once begin() has been called, the handler must also be told, with
    // error() before on_finished, because it holds an unfinished body.
    const std::vector<row_t> rows{
        {"silent client", "", true, "on_finished"},
        {"clean after exchange", "HELO x\r\nNOOP\r\n", true, "on_finished"},
        {"partial line after exchange", "HELO x\r\nNOO", true, "on_finished"},
        {"inside transaction", "HELO x\r\nMAIL FROM:<a>\r\n", true, "on_finished"},
        {"mid data", "HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\nhalf a bo", true,
         "on_data, begin, error: End of file, on_finished"},
        {"quit", "QUIT\r\n", false, "on_finished"},
    };
    for (const auto& row : rows) {
        events.clear();
        finished = 0;
        client_eof = false;
        start();
        send(row.input);
        // Closes the sending direction only: the session reads end of file, while the client could
        // still receive a reply.
        if (row.shutdown_write)
            client.shutdown(local::socket::shutdown_send);
        settle();
        EXPECT_EQ(joined_events(), row.want_events) << row.name;
        EXPECT_EQ(finished, 1) << row.name;
        EXPECT_FALSE(session) << row.name;
        // Here the client has closed nothing, so end of file on its side can come only from the
        // session closing its own socket after the 221.
        if (!row.shutdown_write) {
            EXPECT_TRUE(client_eof) << row.name << ": socket not closed after QUIT";
        }
        handler.reset();
        client.close();
        settle();
    }
}

TEST_F(SessionTest, HandlerThatThrowsEndsTheSession)
{
    start();
    prepare_handler = [](fake_handler_t& h) { h.fail_on_data = 2; };
    send("HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n");
    // The two lines are sent apart so that the handler gets them in separate data() calls and the
    // second call is the one that throws.
    send("line one\r\n");
    // The loop runs inside send(), so an exception the session failed to catch would come out
    // here. It has to reach the handler's error() instead, and end() must not follow.
    EXPECT_NO_THROW(send("line two\r\n"));
    EXPECT_EQ(joined_events(), "on_data, begin, error: buffer cannot grow, on_finished");
    EXPECT_EQ(finished, 1);
}

TEST_F(SessionTest, TimeLimits)
{
    struct row_t {
        const char* name;
        std::string input;
        std::string want_events;
    };
    // Each row stops in a different state: waiting for a command, inside the body, waiting for the
    // answer. The handler hears of the timeout only in the second, where its body is unfinished;
    // in the third it has already had its end().
    const std::vector<row_t> rows{
        {"silent after greeting", "", "on_finished"},
        {"silent inside the body", "HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\npart",
         "on_data, begin, error: SMTP session timed out, on_finished"},
        {"no answer from the pipeline", "HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n.\r\n",
         "on_data, begin, end, on_finished"},
    };
    config->command_timeout = std::chrono::milliseconds(60);
    config->data_block_timeout = std::chrono::milliseconds(60);
    config->answer_timeout = std::chrono::milliseconds(60);
    prepare_handler = [this](fake_handler_t& h) {
        // Posted so that the handler is released after end() has returned, not from within its own
        // callback. The session is then left waiting for an answer nobody will give.
        h.on_end = [this] { boost::asio::post(loop, [this] { handler.reset(); }); };
    };
    for (const auto& row : rows) {
        events.clear();
        output.clear();
        finished = 0;
        start();
        send(row.input);
        ASSERT_TRUE(wait_for_output("421 4.4.2 mx.test Error: timeout exceeded\r\n")) << row.name << ": " << output;
        settle();
        // The 421 can reach the client before the session has finished closing, so on_finished
        // gets up to two more seconds of loop time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (finished == 0 && std::chrono::steady_clock::now() < deadline) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(joined_events(), row.want_events) << row.name;
        EXPECT_EQ(finished, 1) << row.name;
        handler.reset();
        client.close();
        settle();
    }
}

// A client that sends a byte at a time, more often than the limit: a
// command line must end within the command limit, and a body that arrives
// slower than the minimum rate runs out of time too.
TEST_F(SessionTest, DribbledBytesDoNotRenewTheDeadline)
{
    struct row_t {
        const char* name;
        std::string prelude;
        std::string dribbled;
    };
    // Neither text contains a line end, so the session never gets a complete line out of the
    // dribbled bytes.
    const std::vector<row_t> rows{
        {"command line", "HELO x\r\n", "NOOP NOOP NOOP NOOP NOOP NOOP NOOP NOOP"},
        {"body", "HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n", "body bytes, one at a time, never a line"},
    };
    // Ten times the pause between bytes. A deadline renewed by each byte would never be reached,
    // while one that stands fires after about ten bytes.
    config->command_timeout = std::chrono::milliseconds(300);
    config->data_block_timeout = std::chrono::milliseconds(300);
    for (const auto& row : rows) {
        output.clear();
        start();
        send(row.prelude);
        const auto started = std::chrono::steady_clock::now();
        bool timed_out = false;
        for (char c : row.dribbled) {
            send(std::string(1, c));
            if (wait_for_output("421 4.4.2 mx.test Error: timeout exceeded\r\n", std::chrono::milliseconds(30))) {
                timed_out = true;
                break;
            }
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(timed_out) << row.name << ": got " << output;
        // 40 bytes at one per 30 ms or more would take over 1.2 s.
        EXPECT_LT(took, std::chrono::milliseconds(900)) << row.name;
        handler.reset();
        client.close();
        settle();
    }
}

// A client that pipelines far more than the reply queue holds and reads
// late still gets every reply, in order.
TEST_F(SessionTest, RepliesOfOneReadShareAWrite)
{
    // All rows run in order on a single session, and each is one send and therefore meant as one
    // read. The third ends in the middle of a command that the fourth completes, so they cannot be
    // reordered or run alone.
    struct row_t {
        const char* input;
        std::string want;
        std::size_t writes;
    };
    const std::vector<row_t> rows{
        {"NOOP\r\n", "250 2.0.0 Ok\r\n", 1},
        {"MAIL FROM:<a>\r\nRCPT TO:<b>\r\nRCPT TO:<c>\r\nNOOP\r\n",
         "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n250 2.5.1 Ok\r\n250 2.0.0 Ok\r\n", 1},
        // An unfinished line waits; its reply goes with the next read's.
        {"RSET\r\nNO", "250 2.0.0 Ok\r\n", 1},
        {"OP\r\nQUIT\r\n", "250 2.0.0 Ok\r\n221 2.0.0. Bye.\r\n", 1},
    };
    start();
    send("EHLO x\r\n");
    take_output();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        // Set to zero for each row, so the writes for the greeting and the EHLO answer are not
        // counted.
        writes = 0;
        send(row.input);
        EXPECT_EQ(take_output(), row.want);
        EXPECT_EQ(writes, row.writes);
    }
    EXPECT_EQ(finished, 1);
}

TEST_F(SessionTest, BoundedReplyQueueKeepsOrder)
{
    // Four places for 3002 replies, counting the greeting and the answer to QUIT, so the queue
    // must fill and empty many times without losing one.
    config->max_queued_replies = 4;
    config->max_junk_commands = 10000;  // the NOOPs only fill the queue here
    start();
    // Used in the next call as the size of the client's receive buffer, the side that reads the
    // replies.
    int sndbuf = 4096;
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    std::string input;
    std::string want = "220 mx.test\r\n";
    for (int i = 0; i < 3000; ++i) {
        // The number only makes the commands differ; the replies are all alike. Together they are
        // just under 32 KB of input, sent in a single write, so the session gets far ahead of what
        // its queue can hold.
        input += "NOOP " + std::to_string(i) + "\r\n";
        want += "250 2.0.0 Ok\r\n";
    }
    input += "QUIT\r\n";
    want += "221 2.0.0. Bye.\r\n";
    send(input);
    ASSERT_TRUE(wait_for_output("221 2.0.0. Bye.\r\n"));
    EXPECT_EQ(output, want);
    EXPECT_EQ(finished, 1);
}

TEST_F(SessionTest, ProtocolTrace)
{
    debug_ipc = true;
    const int previous_level = zx::util::get_log_level();
    zx::util::set_log_level(0);
    start();
    send("EHLO a\tb\r\nMAIL FROM: <x@y>\r\nVRFY z\r\nRSET\r\nMAIL FROM:<a> SIZE=1\r\n");
    // Put back straight after the exchange, before anything is compared, so that a failed check
    // cannot leave the level changed for other tests.
    zx::util::set_log_level(previous_level);
    // One entry per reply, with its lines joined by LF and no line end at the close, and control
    // characters in a command shown escaped, as with the tab. An unsupported command leaves only
    // its reply in the log. A refused parameter adds a line with the reason, between the command
    // and the reply.
    const std::vector<std::string> want{
        "SMTP server S1: --> 220 mx.test",
        "SMTP server S1: <-- EHLO a\\tb",
        "SMTP server S1: --> 250-mx.test\n250-XFORWARD NAME ADDR PROTO HELO IDENT SOURCE PORT\n"
        "250-ENHANCEDSTATUSCODES\n250-8BITMIME\n250 PIPELINING",
        "SMTP server S1: <-- MAIL FROM: <x@y>",
        "SMTP server S1: --> 250 2.1.0 Ok",
        "SMTP server S1: --> 502 5.5.2 Unsupported command",
        "SMTP server S1: <-- RSET",
        "SMTP server S1: --> 250 2.0.0 Ok",
        "SMTP server S1: <-- MAIL FROM:<a> SIZE=1",
        "SMTP server S1: Bad MAIL FROM: <a> SIZE=1: Unsupported option",
        "SMTP server S1: --> 555 5.5.4 Unsupported option",
    };
    EXPECT_EQ(log_lines, want);
}

// Fail each socket operation of a whole pipelined transaction in turn: the
// session always ends once, a body that was begun is ended or failed, never
// both, and nothing escapes the event loop.
TEST_F(SessionTest, FaultCount)
{
    const std::string transcript = "EHLO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n";
    // Like the receive step, the handler is gone once it has its end (the
    // session holds it for the length of the call).
    prepare_handler = [this](fake_handler_t& h) {
        h.on_end = [this] {
            session->reply("250", "Ok");
            handler.reset();
        };
    };
    int total = 0;
    // Has no upper bound in its head; it ends when a run performs fewer than n operations. If the
    // dialogue took 12, the run with n = 13 would count 12, stop the loop and leave total at 12.
    for (int n = 1;; ++n) {
        events.clear();
        output.clear();
        finished = 0;
        int count = 0;
        // Does by hand what start() does, because the session needs the failing socket in place of
        // the counting one. That socket holds a pointer to count, a local of this pass, so the
        // session has to be gone before the pass ends.
        local::socket server(loop);
        boost::asio::local::connect_pair(server, client);
        client.non_blocking(true);
        auto socket = std::make_unique<ks::test::failing_socket_t>(
            std::make_unique<ks::util::local_stream_socket_t>(std::move(server)), n, &count);
        session =
            std::make_shared<session_t>(std::make_unique<delegate_t>(this), std::make_shared<const std::string>("S1"),
                                        facts, std::move(socket), config);
        // Pieces of 5 bytes make the session read many times, which gives more distinct places to
        // fail than a single large read would.
        EXPECT_NO_THROW(send(transcript, 5)) << "failing operation " << n;
        settle();
        EXPECT_EQ(finished, 1) << "failing operation " << n << ": " << joined_events();
        const std::string e = joined_events();
        const bool began = e.find("begin") != std::string::npos;
        // The leading comma ties the match to an event of its own, so the word inside an error
        // text, or "End of file" with its capital, is not taken for end().
        const bool ended = e.find(", end") != std::string::npos;
        const bool failed = e.find("error:") != std::string::npos;
        EXPECT_FALSE(ended && failed) << "failing operation " << n << ": " << e;
        // A fault before DATA leaves no handler to tell, so the demand for an end or an error
        // applies only after begin().
        if (began) {
            EXPECT_TRUE(ended || failed) << "failing operation " << n << ": " << e;
        }
        session.reset();
        handler.reset();
        client.close();
        settle();
        if (count < n) {  // the whole dialogue ran without reaching the Nth operation
            total = n - 1;
            break;
        }
    }
    // Guards the test itself: if the dialogue shrank to a few operations, the loop would still
    // pass but would no longer cover the transaction.
    EXPECT_GE(total, 8) << "the transcript should take several reads and writes";
}

// ---- STARTTLS

class TlsSessionTest : public SessionTest {
protected:
    // The base must run first, since it creates the config that the context is added to. With a
    // context present, EHLO lists STARTTLS and the command is accepted.
    void SetUp() override
    {
        SessionTest::SetUp();
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(KS_SOURCE_DIR "/tests/smtp/certs/server.crt");
        context->use_private_key_file(KS_SOURCE_DIR "/tests/smtp/certs/server.key", boost::asio::ssl::context::pem);
        config->ssl_context = context;
    }

    // Moves the client socket under TLS and runs the handshake.
    bool client_handshake()
    {
        // The TLS stream refers to the fixture's client socket and does not take it over. From
        // here on settle(), send() and drain() must not be used, as drain() would read encrypted
        // bytes away from the stream.
        tls = std::make_unique<boost::asio::ssl::stream<local::socket&>>(client, client_context);
        bool done = false;
        boost::system::error_code result;
        // Asynchronous, because the session's half of the handshake runs on the same loop in the
        // same thread; a blocking handshake would wait for a peer that cannot run.
        tls->async_handshake(boost::asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) {
            result = ec;
            done = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
        }
        return done && !result;
    }
    // Sends the input over TLS and returns what arrives until it ends with tail. After 3 seconds
    // it returns whatever has come, so the caller's comparison shows the partial answer. The tail
    // must not match the end of an earlier reply in the same exchange, or the result is cut short.
    std::string tls_exchange(const std::string& input, const std::string& tail)
    {
        // The buffer only refers to input, which therefore has to stay alive while the loop below
        // runs.
        boost::asio::async_write(*tls, boost::asio::buffer(input),
                                 [](const boost::system::error_code&, std::size_t) {});
        std::string got;
        char buf[4096];
        bool pending = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline &&
               !(got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0)) {
            // Keeps to one read at a time, since all reads share buf. The loop condition is
            // checked before another is started, so when the tail is found no read is left that
            // refers to the local variables.
            if (!pending) {
                pending = true;
                tls->async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
                    pending = false;
                    if (!ec)
                        got.append(buf, n);
                });
            }
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
        }
        return got;
    }

    boost::asio::ssl::context client_context{boost::asio::ssl::context::tls_client};
    // Declared after client_context and in the derived class, so it is destroyed before both the
    // context and the client socket it refers to.
    std::unique_ptr<boost::asio::ssl::stream<local::socket&>> tls;
};

TEST_F(TlsSessionTest, StartTlsResetsTheSessionAndIsNotOfferedAgain)
{
    // Leaves STARTTLS as the one extra line in the first EHLO answer, so that the answer after the
    // handshake can be compared with the plain form.
    config->xforward = false;
    start();
    send("EHLO x\r\nMAIL FROM:<a>\r\nSTARTTLS\r\n");
    EXPECT_EQ(output, "220 mx.test\r\n250-mx.test\r\n250-STARTTLS\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n"
                      "250 PIPELINING\r\n250 2.1.0 Ok\r\n220 2.0.0 Ready to start TLS\r\n");
    ASSERT_TRUE(client_handshake());
    // Nothing learnt before TLS counts: no HELO name, no transaction.
    EXPECT_EQ(tls_exchange("MAIL FROM:<a>\r\n", "\r\n"), "503 5.5.1 Need EHLO command\r\n");
    // The multi-line EHLO answer also ends in CRLF, so a bare line end could match too early;
    // "active" appears only in the last reply.
    EXPECT_EQ(tls_exchange("EHLO x\r\nSTARTTLS\r\n", "active\r\n"),
              ehlo_reply_plain + "554 5.5.1 Error: TLS already active\r\n");
    prepare_handler = [this](fake_handler_t& h) { h.on_end = [this] { session->reply("250", "Ok"); }; };
    EXPECT_EQ(tls_exchange("MAIL FROM:<s>\r\nRCPT TO:<r>\r\nDATA\r\nsecret\r\n.\r\n", "250 Ok\r\n"),
              "250 2.1.0 Ok\r\n250 2.5.1 Ok\r\n354 Terminate data with <CRLF>.<CRLF>\r\n250 Ok\r\n");
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->body, "secret\r\n");
    EXPECT_EQ(handler->envelope.recipients.size(), 1u);
    EXPECT_EQ(handler->facts.helo, std::optional<std::string>("x"));  // the name given over TLS
}

TEST_F(TlsSessionTest, CommandsBehindStartTlsEndTheSession)
{
    start();
    // The second EHLO arrives in clear in the same write as STARTTLS. It may be run neither before
    // nor after the handshake: the client still sees the 220, and then the session ends.
    send("EHLO x\r\nSTARTTLS\r\nEHLO injected\r\n");
    settle();
    EXPECT_NE(output.find("220 2.0.0 Ready to start TLS\r\n"), std::string::npos);
    EXPECT_EQ(output.find("injected"), std::string::npos);
    EXPECT_EQ(finished, 1);
}

TEST_F(TlsSessionTest, FailedHandshakeEndsTheSession)
{
    start();
    send("EHLO x\r\nSTARTTLS\r\n");
    // These bytes arrive where a TLS hello is expected. The handshake fails, and the session must
    // report its end exactly once, without falling back to reading commands in clear.
    send("this is not a TLS hello\r\n\r\n");
    settle();
    EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace ks::smtp::server
