// Reception and pairing of the outbound client (sender, receiver,
// negotiator), its command queue and its link, over an in-memory socket that
// the test feeds: groups, round trips, split and surplus replies, partial
// writes, failures and destruction with operations pending.
#include "client_support.hpp"

#include "smtp/client/client_limits.hpp"
#include "smtp/client/client_link.hpp"
#include "smtp/client/command_queue.hpp"
#include "smtp/client/negotiator.hpp"

#include "foundation/buffer_reader.hpp"
#include "foundation/zx/log.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ks::smtp::client {
namespace {

using test::fake_socket_t;
using test::recording_dumper_t;
using test::run_until;
using test::string_reader_t;
using test::wire_t;
namespace cmd = proto::cmd;

// Feeds scripted server replies through an in-memory wire and records what comes back as strings
// in one list, so the order across callbacks can be compared directly. NegotiatorTest is the
// delegate of a negotiator_t, which works through a fixed queue of commands and their reply
// callbacks; LinkTest is the delegate of an ipc_t, which reads the greeting and then takes
// commands as they are sent. A typical test runs the io_context until a read is waiting, pushes
// replies, and runs it again until the expected number of events is there. Tests that check for
// silence drain the context once more afterwards.
class NegotiatorTest : public ::testing::Test, public negotiator_t::delegate_t {
protected:
    // The event is recorded before the reset, which destroys the negotiator from inside its own
    // call; only the fixture may be touched after that.
    void on_negotiator_finished() override
    {
        events.push_back("finished");
        if (destroy_on_finish)
            negotiator.reset();
    }
    void on_error(std::exception_ptr e) override { events.push_back("error " + zx::util::exception_text(e)); }

    // Four entries of one mail transaction; each reply is recorded as an event.
    std::deque<negotiator_t::entry_t> transaction()
    {
        std::deque<negotiator_t::entry_t> entries;
        // The label is captured by value because the callback runs long after this function has
        // returned. Of a reply with several lines only the last is recorded.
        auto add = [&](std::unique_ptr<cmd::basic_cmd_t> c, const std::string& label) {
            entries.push_back({std::move(c), [this, label](proto::raw_reply_t r) {
                                   events.push_back(label + " " + r.code.c_str() + " " + r.lines.back());
                               }});
        };
        add(std::make_unique<cmd::mail_from_t>(sender), "mail");
        add(std::make_unique<cmd::rcpt_to_t>(rcpt1), "rcpt");
        add(std::make_unique<cmd::rcpt_to_t>(rcpt2), "rcpt");
        add(std::make_unique<cmd::data_t>(), "data");
        return entries;
    }

    // Constructing the negotiator already starts its first write, so the wire has to be set up
    // before this call. Pointing the dumper at events puts its "sent" traces into the same list as
    // the callbacks.
    void make(bool pipelining, std::deque<negotiator_t::entry_t> entries)
    {
        dumper.events = &events;
        negotiator.emplace(*this, dumper, socket, pipelining, std::move(entries));
    }

    // Declared ahead of the socket and the negotiator, so it is destroyed after them.
    boost::asio::io_context io;
    std::shared_ptr<wire_t> wire = std::make_shared<wire_t>();
    fake_socket_t socket{io, wire};
    recording_dumper_t dumper;
    // Optional, so that a test can destroy it with work pending or build another one.
    std::optional<negotiator_t> negotiator;
    std::vector<std::string> events;
    bool destroy_on_finish = false;
    std::string sender = "<s@x.test>";
    std::string rcpt1 = "<a@y.test>";
    // The text behind the address is a parameter of the command and is expected on the wire
    // unchanged.
    std::string rcpt2 = "<b@y.test> NOTIFY=NEVER";
};

TEST_F(NegotiatorTest, PipelinedGroupIsOneWriteAndOneRead)
{
    make(true, transaction());
    // A read is counted when it starts, so this waits until the group is written and the
    // negotiator is listening for replies.
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    const std::string group =
        "MAIL FROM:<s@x.test>\r\nRCPT TO:<a@y.test>\r\nRCPT TO:<b@y.test> NOTIFY=NEVER\r\nDATA\r\n";
    EXPECT_EQ(wire->writes, std::vector<std::string>{group});
    EXPECT_EQ(dumper.sent, std::vector<std::string>{group});
    // All four replies arrive in one piece and are matched to the commands in order. The 450 for
    // the second recipient does not stop the DATA reply from being handed on.
    wire->push("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n450 busy\r\n354 go\r\n");
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 6; }));
    // Finished before the first posted callback has run.
    EXPECT_EQ(events, (std::vector<std::string>{"sent " + group, "finished", "mail 250 2.1.0 Ok", "rcpt 250 2.1.5 Ok",
                                                "rcpt 450 busy", "data 354 go"}));
    // Although they came in a single read, the replies are traced one by one.
    EXPECT_EQ(dumper.received,
              (std::vector<std::string>{"250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n", "450 busy\r\n", "354 go\r\n"}));
}

TEST_F(NegotiatorTest, WithoutPipeliningEachCommandWaitsForTheReplyBefore)
{
    make(false, transaction());
    const std::vector<std::string> lines{"MAIL FROM:<s@x.test>\r\n", "RCPT TO:<a@y.test>\r\n",
                                         "RCPT TO:<b@y.test> NOTIFY=NEVER\r\n", "DATA\r\n"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Read i + 1 starts once command i is out, so at this point exactly i + 1 writes may have
        // happened.
        ASSERT_TRUE(run_until(io, [&] { return wire->reads == static_cast<int>(i + 1); })) << i;
        EXPECT_EQ(wire->writes.size(), i + 1) << "written before the reply to the one before";
        EXPECT_EQ(wire->writes.back(), lines[i]);
        // The fourth command is DATA, which is answered with 354 and not 250.
        wire->push(i == 3 ? "354 go\r\n" : "250 ok\r\n");
    }
    // The traces of the single writes lie between the replies here, so this waits for the two
    // closing events instead of a total.
    ASSERT_TRUE(run_until(io, [&] {
        return std::count(events.begin(), events.end(), std::string("finished")) == 1 && events.back() == "data 354 go";
    }));
    EXPECT_EQ(wire->written, lines[0] + lines[1] + lines[2] + lines[3]);
}

TEST_F(NegotiatorTest, ReplySplitOverReads)
{
    const std::string text = "250-first\r\n250 second\r\n";
    // Tries each of the 22 places where the 23 bytes can be cut, including between CR and LF. A
    // cut at 11 delivers a complete first line, but its dash says that more follows, so no reply
    // may be reported yet.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        events.clear();
        wire = std::make_shared<wire_t>();
        // The fixture's own socket still holds the earlier wire, so each cut gets a socket of its
        // own on a fresh one.
        fake_socket_t s(io, wire);
        std::deque<negotiator_t::entry_t> entries;
        entries.push_back({std::make_unique<cmd::quit_t>(), [this](proto::raw_reply_t r) {
                               events.push_back(std::to_string(r.lines.size()) + " " + r.lines[0] + " " + r.lines[1]);
                           }});
        std::optional<negotiator_t> n;
        // Built without make, so the dumper is not tied to events and just "finished" and the
        // reply are recorded.
        n.emplace(*this, dumper, s, false, std::move(entries));
        wire->push(text.substr(0, cut));
        // A second read means that the first part was taken in and found incomplete.
        ASSERT_TRUE(run_until(io, [&] { return wire->reads == 2; })) << cut;
        EXPECT_TRUE(events.empty()) << cut;
        wire->push(text.substr(cut));
        ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; })) << cut;
        EXPECT_EQ(events, (std::vector<std::string>{"finished", "2 first second"})) << "split at " << cut;
        // The negotiator goes first, then what is left in the context is drained while the socket
        // still exists. Without the restart a context that had run out of work would return from
        // poll at once.
        n.reset();
        io.restart();
        io.poll();
    }
}

TEST_F(NegotiatorTest, SurplusAfterTheLastReply)
{
    struct row_t {
        const char* name;
        std::string input;
        std::vector<std::string> want;
    };
    // An unfinished reply behind the last expected one is ignored, a complete one is an error. The
    // error quotes the surplus with quotes and backslashes escaped and its lines joined by a
    // newline. The callback of the proper reply was posted earlier and still runs, after the
    // error.
    const std::vector<row_t> rows{
        {"start of a further reply is dropped", "221 bye\r\n25", {"sent QUIT\r\n", "finished", "quit 221 bye"}},
        {"a further complete reply is an error",
         "221 bye\r\n250 ok\r\n",
         {"sent QUIT\r\n", "error unexpected reply: \"250 ok\"", "quit 221 bye"}},
        {"multi-line surplus quoted",
         "221 bye\r\n250-a\r\n250 say \"hi\" \\o/\r\n",
         {"sent QUIT\r\n", "error unexpected reply: \"250-a\n250 say \\\"hi\\\" \\\\o/\"", "quit 221 bye"}},
    };
    for (const auto& row : rows) {
        events.clear();
        std::deque<negotiator_t::entry_t> entries;
        entries.push_back({std::make_unique<cmd::quit_t>(), [this](proto::raw_reply_t r) {
                               events.push_back(std::string("quit ") + r.code.c_str() + " " + r.lines[0]);
                           }});
        make(true, std::move(entries));
        wire->push(row.input);
        // Waits for the expected count and then drains the context, so that an event too many
        // shows up in the comparison.
        ASSERT_TRUE(run_until(io, [&] { return events.size() == row.want.size(); })) << row.name;
        io.restart();
        io.poll();
        EXPECT_EQ(events, row.want) << row.name;
        negotiator.reset();
        // The socket and its wire are shared by the rows, so leftover input and the read count
        // must be cleared for the next one.
        wire->incoming.clear();
        wire->reads = 0;
    }
}

TEST_F(NegotiatorTest, ParseErrorAfterAReplyKeepsThePostedCallback)
{
    make(true, transaction());
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    // The first reply is sound; the second has a letter in its code.
    wire->push("250 ok\r\n2x0 bad\r\n");
    // The write's trace, the error, and the callback of the first reply, which was already posted
    // when parsing failed.
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 3; }));
    EXPECT_EQ(events[1], "error invalid SMTP return code");
    EXPECT_EQ(events[2], "mail 250 ok");
    EXPECT_EQ(wire->reads, 1) << "no read after the error";
}

TEST_F(NegotiatorTest, ServerClosesWhileAReplyIsAwaited)
{
    make(true, transaction());
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    wire->close_from_peer();
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; }));
    // Compares the beginning only, since the exception text may go on after the message.
    EXPECT_EQ(events[1].rfind("error End of file", 0), 0u) << events[1];
}

TEST_F(NegotiatorTest, WriteFailure)
{
    // Set before make, because the first write starts during construction.
    wire->write_error = boost::asio::error::broken_pipe;
    make(true, transaction());
    // The group is traced before its write has succeeded, so the trace precedes the error.
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; }));
    EXPECT_EQ(events[1].rfind("error Broken pipe", 0), 0u) << events[1];
    EXPECT_EQ(wire->reads, 0);
}

TEST_F(NegotiatorTest, PartialWritesContinueWithoutASecondTrace)
{
    // The group is 81 bytes long, so at five bytes a time it takes 17 writes.
    wire->max_write = 5;
    make(true, transaction());
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    EXPECT_EQ(wire->written,
              "MAIL FROM:<s@x.test>\r\nRCPT TO:<a@y.test>\r\nRCPT TO:<b@y.test> NOTIFY=NEVER\r\nDATA\r\n");
    EXPECT_GT(wire->writes.size(), 10u);
    // The trace belongs to the rendered group, not to the single writes that carry it.
    EXPECT_EQ(dumper.sent.size(), 1u);
}

TEST_F(NegotiatorTest, BodyGoesChunkByChunkAndItsReplyIsReadAfterTheLast)
{
    // Three chunks, the dot to stuff inside the second.
    const std::string as(client::body_chunk_size + 476, 'a'), bs(client::body_chunk_size - 24, 'b');
    // The total is two chunks and 454 bytes. The newline lies at offset body_chunk_size + 476 and
    // the dot right behind it, well within the second chunk.
    const std::string body = as + "\n." + bs;
    std::deque<negotiator_t::entry_t> entries;
    entries.push_back({std::make_unique<cmd::message_body_t>(std::make_unique<string_reader_t>(body)),
                       [this](proto::raw_reply_t r) { events.push_back(std::string("body ") + r.code.c_str()); }});
    make(false, std::move(entries));
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    // The terminating dot line travels with the last chunk and takes no write of its own.
    EXPECT_EQ(wire->writes.size(), 3u);
    EXPECT_EQ(dumper.sent.size(), 3u);
    // The dot at the start of a line is doubled, even after a bare newline, which itself stays as
    // it is. The final line end is added because the body does not finish with one.
    EXPECT_EQ(wire->written, as + "\n.." + bs + "\r\n.\r\n");
    wire->push("250 queued\r\n");
    // Three traces, "finished" and the reply.
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 5; }));
    EXPECT_EQ(events.back(), "body 250");
}

TEST_F(NegotiatorTest, BodyInMemoryGoesInOneStepThroughPartialWrites)
{
    // Bytes sent where they lie: one rendering step for all of them, the
    // views kept valid across writes that take a little at a time.
    const std::string as(client::body_chunk_size + 476, 'a'), bs(client::body_chunk_size - 24, 'b');
    // Read in place, so it has to stay alive until the last byte is written; this local lives
    // until the reply has come.
    const std::string body = as + "\n." + bs;
    // Far less than the body, so the one rendered step needs many writes.
    wire->max_write = 4096;
    std::deque<negotiator_t::entry_t> entries;
    entries.push_back({std::make_unique<cmd::message_body_t>(
                           std::make_unique<ks::util::raw_buffer_reader_t>(body.data(), body.size())),
                       [this](proto::raw_reply_t r) { events.push_back(std::string("body ") + r.code.c_str()); }});
    make(false, std::move(entries));
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    EXPECT_EQ(dumper.sent.size(), 1u);
    // At 4096 bytes a write the body alone fills this many; the stuffed dot and the terminator
    // come on top.
    EXPECT_GT(wire->writes.size(), body.size() / 4096);
    EXPECT_EQ(wire->written, as + "\n.." + bs + "\r\n.\r\n");
    wire->push("250 queued\r\n");
    ASSERT_TRUE(run_until(io, [&] { return !events.empty() && events.back() == "body 250"; }));
}

TEST_F(NegotiatorTest, DestroyedWithOperationsPending)
{
    // Read pending: its completion must do nothing.
    make(true, transaction());
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    negotiator.reset();
    // Gives the outstanding read something to complete with after its owner is gone.
    wire->push("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n");
    // poll does nothing on a stopped context, so the check below would prove nothing without this.
    io.restart();
    io.poll();
    EXPECT_EQ(events.size(), 1u);  // only the trace of the write

    // Write pending.
    events.clear();
    // The write is started and traced during construction, so the reset comes before its
    // completion has had a chance to run.
    make(true, transaction());
    negotiator.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(events.size(), 1u);
    // Still the one read of the first half: the finished write did not go on to read replies.
    EXPECT_EQ(wire->reads, 1);
}

TEST_F(NegotiatorTest, MayBeDestroyedInsideFinished)
{
    destroy_on_finish = true;
    make(true, transaction());
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    wire->push("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n");
    // The reply callbacks were posted before "finished" and do not depend on the negotiator, so
    // all four still run after its destruction.
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 6; }));
    EXPECT_FALSE(negotiator);
    EXPECT_EQ(events.back(), "data 354 go");
}

// ---- queue and link

class LinkTest : public ::testing::Test, public ipc_t::delegate_t {
protected:
    // A template because each command has its own reply type; code and lines are all it needs from
    // them.
    template <typename R>
    void record(const char* label, const R& r)
    {
        std::string text = std::string(label) + " " + r.code.c_str();
        for (const auto& l : r.lines)
            text += " " + l;
        events.push_back(text);
        // Called last, with the event already stored, so the handler may send the next command,
        // destroy the link or throw without losing the record.
        if (on_reply)
            on_reply(label);
    }
    void on_greeting(const proto::reply::greeting_t& r) override { record("greeting", r); }
    void on_ehlo(const proto::reply::ehlo_t& r) override { record("ehlo", r); }
    void on_helo(const proto::reply::helo_t& r) override { record("helo", r); }
    void on_xforward(const proto::reply::xforward_t& r) override { record("xforward", r); }
    void on_starttls(const proto::reply::starttls_t& r) override { record("starttls", r); }
    void on_tls_handshake() override { events.push_back("handshake"); }
    void on_auth(const proto::reply::auth_t& r) override { record("auth", r); }
    void on_mail_from(const proto::reply::mail_from_t& r) override { record("mail", r); }
    void on_rcpt_to(const proto::reply::rcpt_to_t& r) override { record("rcpt", r); }
    void on_data(const proto::reply::data_t& r) override { record("data", r); }
    void on_message_body(const proto::reply::message_body_t& r) override { record("body", r); }
    void on_quit(const proto::reply::quit_t& r) override { record("quit", r); }
    void on_error(std::exception_ptr e) override { events.push_back("error " + zx::util::exception_text(e)); }

    // Uses the wire held at the time of the call, so a test that wants a fresh one must replace it
    // first. An earlier link is destroyed by emplace.
    void connect()
    {
        link.emplace(*this, dumper);
        link->connect(std::make_unique<fake_socket_t>(io, wire));
    }
    // Leaves the link ready for commands with an empty event list. The greeting has used up read
    // number one, so the tests count later reads from two.
    void greet()
    {
        connect();
        wire->push("220 mx.test\r\n");
        ASSERT_TRUE(run_until(io, [&] { return !events.empty(); }));
        events.clear();
    }
    // Just hands the four commands to the link; whether they go out together or one by one depends
    // on pipelining and on an open batch.
    void send_transaction()
    {
        link->send_mail_from(std::make_unique<cmd::mail_from_t>(sender));
        link->send_rcpt_to(std::make_unique<cmd::rcpt_to_t>(rcpt));
        link->send_rcpt_to(std::make_unique<cmd::rcpt_to_t>(rcpt));
        link->send_data(std::make_unique<cmd::data_t>());
    }

    boost::asio::io_context io;
    std::shared_ptr<wire_t> wire = std::make_shared<wire_t>();
    recording_dumper_t dumper;
    // Optional, because some tests destroy the link while it is reading or from inside one of its
    // handlers.
    std::optional<ipc_t> link;
    std::vector<std::string> events;
    std::function<void(const char*)> on_reply;
    std::string sender = "<s@x.test>";
    std::string rcpt = "<r@y.test>";
    std::string host = "relay.test";
};

TEST_F(LinkTest, GreetingOfSeveralLinesArrivesOnce)
{
    connect();
    // The split falls right behind the code and dash of the second line, so that line has to be
    // put together from two pushes.
    wire->push("220-mx.test ESMTP\r\n220-");
    wire->push("second\r\n220 third\r\n");
    ASSERT_TRUE(run_until(io, [&] { return !events.empty(); }));
    // Drains the context to show that the three lines do not lead to a second greeting event.
    io.restart();
    io.poll();
    EXPECT_EQ(events, std::vector<std::string>{"greeting 220 mx.test ESMTP second third"});
}

TEST_F(LinkTest, NegativeGreetingIsStillAGreeting)
{
    connect();
    // A refusal is a well-formed reply, so it goes to the greeting handler and not to the error
    // handler, and the code is left to the delegate to judge.
    wire->push("554 go away\r\n");
    ASSERT_TRUE(run_until(io, [&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"greeting 554 go away"});
}

TEST_F(LinkTest, GreetingFailures)
{
    struct row_t {
        const char* name;
        std::string input;
        std::string want;
    };
    // An empty input stands for a peer that closes without a word.
    const std::vector<row_t> rows{
        {"closed", "", "error End of file"},
        {"malformed", "hello\r\n", "error invalid SMTP return code"},
    };
    for (const auto& row : rows) {
        events.clear();
        wire = std::make_shared<wire_t>();
        connect();
        if (row.input.empty())
            wire->close_from_peer();
        else
            wire->push(row.input);
        ASSERT_TRUE(run_until(io, [&] { return !events.empty(); })) << row.name;
        // Compares just the start, as the text of the error may continue.
        EXPECT_EQ(events[0].substr(0, row.want.size()), row.want) << row.name;
    }
}

TEST_F(LinkTest, DestroyedWhileTheGreetingIsRead)
{
    connect();
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 1; }));
    link.reset();
    // Either the socket was closed, or it is gone and the fixture holds the last reference to the
    // wire.
    EXPECT_TRUE(wire->closed || wire.use_count() == 1) << "connection released";
    // Bytes arriving after the destruction must not reach the delegate.
    wire->push("220 late\r\n");
    io.restart();
    io.poll();
    EXPECT_TRUE(events.empty());
}

TEST_F(LinkTest, WithoutPipeliningOneCommandPerRoundTrip)
{
    greet();
    link->begin_batch();  // pipelining off: no effect
    send_transaction();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(run_until(io, [&] { return wire->writes.size() == static_cast<std::size_t>(i + 1); })) << i;
        // The greeting was read number one, so command i waits for its reply in read i + 2.
        ASSERT_TRUE(run_until(io, [&] { return wire->reads == i + 2; }));
        // Checked again once the read has begun: nothing more went out while the reply was
        // awaited.
        EXPECT_EQ(wire->writes.size(), static_cast<std::size_t>(i + 1));
        wire->push(i == 3 ? "354 go\r\n" : "250 ok\r\n");
    }
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 4; }));
    EXPECT_EQ(events, (std::vector<std::string>{"mail 250 ok", "rcpt 250 ok", "rcpt 250 ok", "data 354 go"}));
}

TEST_F(LinkTest, WithPipeliningABatchTravelsTogether)
{
    greet();
    // Comes before begin_batch, which has no effect as long as pipelining is off.
    link->enable_pipelining();
    link->begin_batch();
    send_transaction();
    // One write for the four commands, and the second read, after the greeting's, waiting for
    // their replies.
    ASSERT_TRUE(run_until(io, [&] { return wire->writes.size() == 1 && wire->reads == 2; }));
    EXPECT_EQ(wire->writes[0], "MAIL FROM:<s@x.test>\r\nRCPT TO:<r@y.test>\r\nRCPT TO:<r@y.test>\r\nDATA\r\n");
    // The refusal belongs to the first recipient alone; the replies behind it keep their places.
    wire->push("250 ok\r\n550 no\r\n250 ok\r\n354 go\r\n");
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 4; }));
    EXPECT_EQ(events, (std::vector<std::string>{"mail 250 ok", "rcpt 550 no", "rcpt 250 ok", "data 354 go"}));
}

TEST_F(LinkTest, BatchDuringANegotiationWaitsForItsEnd)
{
    greet();
    link->enable_pipelining();
    link->send_ehlo(std::make_unique<cmd::ehlo_t>(host));  // starts at once
    link->begin_batch();                                   // a negotiation runs: nothing posted
    send_transaction();
    ASSERT_TRUE(run_until(io, [&] { return wire->reads == 2; }));
    // The transaction sent meanwhile stays in the queue while EHLO waits for its reply.
    EXPECT_EQ(wire->writes, std::vector<std::string>{"EHLO relay.test\r\n"});
    // This reply ends the running negotiation, and what has gathered in the queue then leaves as
    // one group.
    wire->push("250 PIPELINING\r\n");
    ASSERT_TRUE(run_until(io, [&] { return wire->writes.size() == 2; }));
    EXPECT_EQ(wire->writes[1], "MAIL FROM:<s@x.test>\r\nRCPT TO:<r@y.test>\r\nRCPT TO:<r@y.test>\r\nDATA\r\n");
}

TEST_F(LinkTest, NextCommandFromAReplyHandlerStartsAtOnce)
{
    greet();
    // Calls back into the link while it is still delivering a reply. The function object belongs
    // to the fixture, so it outlives the link it resets.
    on_reply = [this](const char* label) {
        if (std::string(label) == "ehlo")
            link->send_quit(std::make_unique<cmd::quit_t>());
        if (std::string(label) == "quit")
            link.reset();  // the session's owner destroys it in its last handler
    };
    link->send_ehlo(std::make_unique<cmd::ehlo_t>(host));
    wire->push("250 ok\r\n");
    // The second write comes from the handler alone; the test itself sends nothing after EHLO.
    ASSERT_TRUE(run_until(io, [&] { return wire->writes.size() == 2; }));
    EXPECT_EQ(wire->writes[1], "QUIT\r\n");
    wire->push("221 bye\r\n");
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; }));
    EXPECT_FALSE(link);
}

TEST_F(LinkTest, ExceptionOutOfAHandlerBecomesTheError)
{
    greet();
    // The exception passes through the delegate's handler into the link, which reports it to
    // on_error instead of letting it escape from the io_context.
    on_reply = [](const char*) { throw std::runtime_error("handler broke"); };
    link->send_ehlo(std::make_unique<cmd::ehlo_t>(host));
    wire->push("250 ok\r\n");
    // The EHLO reply was recorded before the throw, so the error is the second event.
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; }));
    EXPECT_EQ(events[1], "error handler broke");
}

}  // namespace
}  // namespace ks::smtp::client
