// The milter session over a socket pair with a scripted driver: negotiation,
// macros, every command, the modification replies, commands out of state,
// and the MTA going away mid-message.
#include "filters/milter/client.hpp"
#include "filters/milter/protocol.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"

#include "fake_driver.hpp"
#include "milter_support.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace ks::test::milter;
using namespace ks::milter;

using packets_t = std::vector<std::string>;

// Acts as the session's delegate and holds both ends: mta_ plays the mail server, factory hands
// out fake drivers that write down each call, and log keeps the log lines. A test starts a
// session, sends packets through mta_, runs the shared loop until replies come, then compares
// three records: the reply packets, factory.calls and the session's state. The fixture owns the
// session, and it is gone once on_finished() ran, so client must not be used after a test has made
// the session end.
class MilterSession : public ::testing::Test, public client_t::delegate_t {
protected:
    MilterSession() : factory(loop) {}

    // A new session on a new socket pair.
    void start()
    {
        // The old session goes before its peer is replaced, so it never runs against a socket pair
        // whose other end is already gone. finished, factory.calls and the log are left as they
        // are; tests that run several sessions clear them on their own.
        client.reset();
        mta_ = std::make_unique<mta_end_t>(loop);
        client = std::make_unique<client_t>(*this, std::make_unique<ks::util::local_stream_socket_t>(mta_->make_pair()),
                                            factory, "id");
    }
    void on_finished() override
    {
        ++finished;
        // Destroys the session from within its own callback, so client_t must not touch its
        // members after it has called the delegate. The counter goes up first and lets tests tell
        // one call from two.
        client.reset();
    }
    void TearDown() override
    {
        client.reset();
        // Resetting the session must release its driver too, whatever state the test left it in. A
        // live count above zero here means something else still holds the driver.
        EXPECT_EQ(factory.live, 0) << "a driver outlived its session";
    }

    // Negotiated with every action, connected, greeted.
    void greet(std::uint32_t actions = 0x1FF)
    {
        start();
        mta_->send(optneg(6, actions, 0x1FFFFF));
        mta_->send(macro('C', {{"j", "mx.local"}, {"v", "Postfix 3.7.11"}}));
        mta_->send(connect4("client.example", 4711, "192.0.2.9"));
        mta_->send(macro('H', {{"{tls_version}", "TLSv1.3"}}));
        mta_->send(helo("client.example"));
        // Five packets bring three replies: negotiation, connect and helo are answered, the two
        // macro packets are not. The assertion returns from greet() alone, so after a failure the
        // calling test still runs on.
        ASSERT_EQ(mta_->replies(3).size(), 3u);
    }
    // Sends one packet and returns the replies it brought.
    packets_t step(const std::string& packet, std::size_t replies = 1)
    {
        mta_->send(packet);
        auto got = mta_->replies(replies);
        // Waiting for the expected number would hide a surplus reply. Settling afterwards picks up
        // late ones and appends them, so a command answered twice fails the comparison. Pass 0 for
        // packets that get no answer, such as macros.
        auto late = mta_->settle();
        got.insert(got.end(), late.begin(), late.end());
        return got;
    }
    bool logged(const std::string& text) const { return log.has(text); }

    // Declared first because factory and the socket ends are built on it, and so destroyed last.
    // client comes after factory, mta_ and log, so it would be destroyed before them even without
    // TearDown().
    boost::asio::io_context loop;
    std::unique_ptr<mta_end_t> mta_;
    fake_factory_t factory;
    log_capture_t log;
    std::unique_ptr<client_t> client;
    int finished = 0;
};

TEST_F(MilterSession, NegotiatesMaskedActionsAndNoProtocolFlags)
{
    start();
    // The reply repeats version 6 and cuts the offered actions down: 0x1FF masked with 0x1F leaves
    // 0x1F. All offered protocol flags are turned down with 0, so the MTA skips no stage and
    // expects the usual replies.
    EXPECT_EQ(step(optneg(6, 0x1FF, 0x1FFFFF)), packets_t{"O" + u32(6) + u32(0x1F) + u32(0)});
    EXPECT_EQ(client->actions(), 0x1Fu);
    EXPECT_EQ(client->state(), client_t::STATE_CONNECT);
}

TEST_F(MilterSession, WholeMessageStageByStage)
{
    greet();
    struct row_t {
        std::string packet;
        packets_t want;
    };
    // Macro packets have an empty want, the rest one reply. Both RCPT packets get their "c" before
    // the driver has heard of any recipient, since the session collects them first.
    const row_t rows[] = {
        {macro('M', {{"i", "4F1x"}}), {}},
        {mail("<a@example.org>", {"SIZE=100"}), {"c"}},
        {macro('R', {{"{rcpt_addr}", "b@example.net"}}), {}},
        {rcpt("<b@example.net>"), {"c"}},
        {rcpt("c@example.net"), {"c"}},
        {"U" + cstr("XFOO"), {"c"}},
        {"T", {"c"}},
        {header("From", "a@example.org"), {"c"}},
        {header("Subject", "hello"), {"c"}},
        {"N", {"c"}},
        {body("line one\r\n"), {"c"}},
        {body("line two\r\n"), {"c"}},
        {eob(), {"a"}},
    };
    for (const auto& row : rows) {
        const auto got = step(row.packet, row.want.size());
        EXPECT_EQ(got, row.want) << "after packet " << row.packet;
    }
    // Recipients arrive as one call at DATA and fields as one call at end of headers, while body
    // chunks are passed on one by one: "line one" plus CR LF is 10 bytes, twice makes the total of
    // 20. Addresses come without angle brackets, and the unknown command XFOO leaves no trace
    // here. The driver is dropped once the end of body is answered.
    EXPECT_EQ(factory.calls, (std::vector<std::string>{
                                 "new driver",
                                 "macros C j=mx.local v=Postfix 3.7.11",
                                 "connect client.example 4 4711 192.0.2.9",
                                 "macros H {tls_version}=TLSv1.3",
                                 "helo client.example",
                                 "macros M i=4F1x",
                                 "mail a@example.org SIZE=100",
                                 "macros R {rcpt_addr}=b@example.net",
                                 "recipients b@example.net,c@example.net",
                                 "headers From=a@example.org|Subject=hello",
                                 "body 10",
                                 "body 10",
                                 "eob 0 total 20",
                                 "driver gone",
                             }));
    // Back to STATE_MAIL and not to STATE_HELO: the greeting stays valid, and the MTA may send
    // another message on the same connection.
    EXPECT_EQ(client->state(), client_t::STATE_MAIL);
    // The mail macros went with the message; the 'R' batch was never stored.
    EXPECT_TRUE(client->mail_macros().empty());
    EXPECT_EQ(client->helo_macros().size(), 1u);
}

TEST_F(MilterSession, NextMessageGetsNewDriverWithReplay)
{
    factory.script.answers["mail"] = reject_t{};
    greet();
    EXPECT_EQ(step(mail("<spam@x>")), packets_t{"r"});
    // A final answer at MAIL ends the message at once, so the driver is released before the next
    // packet comes in.
    EXPECT_EQ(factory.live, 0);
    EXPECT_EQ(client->state(), client_t::STATE_MAIL);
    factory.calls.clear();
    factory.script.answers.clear();
    step(macro('M', {{"i", "Q2"}}), 0);
    EXPECT_EQ(step(mail("<ok@x>")), packets_t{"c"});
    // The second driver never saw the connection, so the session replays what it stored: connect
    // macros, connect, helo macros, helo. Only then come the macros and sender of the new message.
    // Nothing of the rejected message, such as its sender, may show up here.
    EXPECT_EQ(factory.calls, (std::vector<std::string>{
                                 "new driver",
                                 "macros C j=mx.local v=Postfix 3.7.11",
                                 "connect client.example 4 4711 192.0.2.9",
                                 "macros H {tls_version}=TLSv1.3",
                                 "helo client.example",
                                 "macros M i=Q2",
                                 "mail ok@x",
                             }));
    EXPECT_EQ(factory.made, 2);
}

TEST_F(MilterSession, MailWithoutHeloStillGivesAGreetingStage)
{
    start();
    mta_->send(optneg(2, 0x1F, 0));
    mta_->send(connect4("h", 25, "192.0.2.1"));
    // Takes the negotiation and connect replies off the socket, so the step() below returns the
    // answer to MAIL alone.
    mta_->replies(2);
    factory.script.answers["mail"] = reject_t{};
    EXPECT_EQ(step(mail("<>")), packets_t{"r"});
    // The next message's driver is made at MAIL and gets the empty greeting too.
    EXPECT_EQ(step(mail("<a@x>")), packets_t{"r"});
    // The first driver follows the live session: no 'H' or 'M' macros came, so it gets no such
    // calls. The second is fed from the stored data, where each stage is handed over even with an
    // empty macro map, hence the bare "macros H" and "macros M". In both cases helo comes before
    // mail.
    EXPECT_EQ(factory.calls,
              (std::vector<std::string>{"new driver", "macros C", "connect h 4 25 192.0.2.1", "helo ", "mail ",
                                        "driver gone", "new driver", "macros C", "connect h 4 25 192.0.2.1", "macros H",
                                        "helo ", "macros M", "mail a@x", "driver gone"}));
}

TEST_F(MilterSession, SecondHeloResetsTheMessage)
{
    greet();
    step(mail("<a@x>"));
    step(rcpt("<b@x>"));
    factory.calls.clear();
    EXPECT_EQ(step(helo("again")), packets_t{"c"});
    EXPECT_EQ(client->state(), client_t::STATE_MAIL);
    // A HELO in the middle of a message drops the driver along with its sender and recipient, then
    // builds a new one. No new 'H' macros came with it, so those of the first greeting are
    // replayed ahead of the new name.
    EXPECT_EQ(factory.calls,
              (std::vector<std::string>{"driver gone", "new driver", "macros C j=mx.local v=Postfix 3.7.11",
                                        "connect client.example 4 4711 192.0.2.9", "macros H {tls_version}=TLSv1.3",
                                        "helo again"}));
}

TEST_F(MilterSession, RecipientsReachTheDriverWithoutData)
{
    struct row_t {
        const char* name;
        std::vector<std::string> packets;  // after RCPT
        std::vector<std::string> want_calls;
        packets_t want_replies;
    };
    const row_t rows[] = {
        {"first header hands them over",
         {header("Subject", "s"), header("To", "t"), "N"},
         {"recipients b@x", "headers Subject=s|To=t"},
         {"c", "c", "c"}},
        // EOH with neither DATA nor a field: recipients first, one reply.
        {"end of headers alone", {"N"}, {"recipients b@x", "headers"}, {"c"}},
    };
    for (const auto& row : rows) {
        greet();
        step(mail("<a@x>"));
        step(rcpt("<b@x>"));
        // Leaves out the calls made by the greeting and MAIL, so each row lists just what its own
        // packets set off. RCPT adds nothing to the list, as recipients are held back.
        factory.calls.clear();
        packets_t got;
        for (const auto& p : row.packets) {
            auto r = step(p);
            got.insert(got.end(), r.begin(), r.end());
        }
        EXPECT_EQ(got, row.want_replies) << row.name;
        EXPECT_EQ(factory.calls, row.want_calls) << row.name;
        EXPECT_EQ(client->state(), client_t::STATE_BODY) << row.name;
        client.reset();
    }
}

TEST_F(MilterSession, EndOfHeadersAloneRefusedAtRecipientsIsAnsweredOnce)
{
    factory.script.answers["recipients"] = tempfail_t{};
    greet();
    step(mail("<a@x>"));
    step(rcpt("<b@x>"));
    factory.calls.clear();
    EXPECT_EQ(step("N"), packets_t{"t"});
    // One packet drives two stages here. The tempfail from the recipients stage already answers
    // it, so the headers stage must not run; otherwise the MTA would get two replies to a single
    // "N" and lose step.
    EXPECT_EQ(factory.calls, (std::vector<std::string>{"recipients b@x", "driver gone"}));
}

TEST_F(MilterSession, MacroNameLivesInTheLatestStage)
{
    start();
    step(optneg(6, 0x1F, 0));
    step(macro('C', {{"i", "1"}, {"j", "mx"}, {"b", "x"}}), 0);
    step(connect4("h", 25, "192.0.2.1"));
    step(macro('H', {{"j", "helo-stage"}}), 0);
    step(helo("h"));
    step(macro('M', {{"i", "2"}, {"a", "z"}}), 0);
    step(macro('T', {{"t", "dropped"}}), 0);
    // Each later stage takes a name away from the earlier ones: 'C' brought i, j and b, then 'H'
    // claimed j and 'M' claimed i, which leaves b alone in the connect map. Without this, a lookup
    // could find the stale i=1 next to i=2.
    EXPECT_EQ(client->connect_macros(), (macro_map_t{{"b", "x"}}));
    EXPECT_EQ(client->helo_macros(), (macro_map_t{{"j", "helo-stage"}}));
    EXPECT_EQ(client->mail_macros(), (macro_map_t{{"a", "z"}, {"i", "2"}}));
    // Macros for 'T' go straight to the current driver although the session stores them in none of
    // its three maps.
    EXPECT_EQ(factory.calls.back(), "macros T t=dropped");
}

TEST_F(MilterSession, ModificationRepliesFollowTheNegotiatedActions)
{
    const std::vector<modification_t> all = {
        addrcpt_t{"<n@x>"},
        delrcpt_t{"<b@x>"},
        replbody_t{"new body\r\n"},
        addheader_t{"X-Checked", "yes"},
        chgheader_t{1, "Subject", "[spam] s"},
        insheader_t{0, "X-First", "1"},
    };
    struct row_t {
        const char* name;
        std::uint32_t actions;
        std::vector<modification_t> mods;
        action_t final_action;
        packets_t want;
        std::string warning;
    };
    // Replies keep the order of the modifications, and the final action follows them. A
    // modification whose bit was not negotiated stops the list and turns the final action into
    // tempfail: with 0x01 the added header still goes out, ADDRCPT fails, and the header change
    // behind it is never sent. 0x1D lacks bit 0x02 for the body, and 0x1E lacks 0x01, which
    // inserting a header needs as well as adding one.
    const row_t rows[] = {
        {"all allowed",
         0x1F,
         all,
         accept_t{},
         {"+" + cstr("<n@x>"), "-" + cstr("<b@x>"), "bnew body\r\n", "h" + cstr("X-Checked") + cstr("yes"),
          "m" + u32(1) + cstr("Subject") + cstr("[spam] s"), "i" + u32(0) + cstr("X-First") + cstr("1"), "a"},
         ""},
        {"add headers only",
         0x01,
         {addheader_t{"X-A", "1"}, addrcpt_t{"<n@x>"}, chgheader_t{1, "Subject", "s"}},
         accept_t{},
         {"h" + cstr("X-A") + cstr("1"), "t"},
         "3 Milter client id: ADDRCPT action is not allowed by the client"},
        {"body not allowed",
         0x1D,
         {replbody_t{"b"}},
         discard_t{},
         {"t"},
         "3 Milter client id: REPLBODY action is not allowed by the client"},
        {"insert needs the add bit",
         0x1E,
         {insheader_t{0, "X", "y"}},
         accept_t{},
         {"t"},
         "3 Milter client id: INSHEADER action is not allowed by the client"},
        {"no modifications, reject", 0, {}, reject_t{}, {"r"}, ""},
    };
    for (const auto& row : rows) {
        factory.script.modifications = row.mods;
        factory.script.answers["eob"] = row.final_action;
        greet(row.actions);
        for (const auto& p :
             {mail("<a@x>"), rcpt("<b@x>"), std::string("T"), header("Subject", "s"), std::string("N"), body("x")})
            step(p);
        const auto got = step(eob(), row.want.size());
        EXPECT_EQ(got, row.want) << row.name;
        if (!row.warning.empty()) {
            EXPECT_TRUE(logged(row.warning)) << row.name;
        }
        EXPECT_EQ(client->state(), client_t::STATE_MAIL) << row.name;
        client.reset();
        // Without this, a warning logged by an earlier row could satisfy the check of a later one.
        log.lines.clear();
    }
}

TEST_F(MilterSession, StageAnswersOtherThanContinueEndTheMessage)
{
    struct row_t {
        const char* stage;
        action_t answer;
        std::string want;
    };
    replycode_t code{{'5', '5', '0'}, "5.7.1 go away"};
    const row_t rows[] = {
        {"mail", reject_t{}, "r"},
        {"recipients", tempfail_t{}, "t"},
        {"headers", discard_t{}, "d"},
        {"body", accept_t{}, "a"},
        {"body", code, "y550 " + cstr("5.7.1 go away")},
    };
    for (const auto& row : rows) {
        factory.script.answers.clear();
        factory.script.answers[row.stage] = row.answer;
        greet();
        std::string reply;
        // Stops at the first reply that isn't "c", which is the answer of the scripted stage. A
        // recipients answer shows up at "T" and a headers answer at "N", because the driver is
        // asked there and not when the single packets arrive.
        for (const auto& p : {mail("<a@x>"), rcpt("<b@x>"), std::string("T"), std::string("N"), body("x")}) {
            auto got = step(p);
            ASSERT_EQ(got.size(), 1u) << row.stage;
            reply = got[0];
            if (reply != "c")
                break;
        }
        EXPECT_EQ(reply, row.want) << row.stage;
        EXPECT_EQ(client->state(), client_t::STATE_MAIL) << row.stage;
        EXPECT_EQ(factory.live, 0) << row.stage;
        client.reset();
    }
}

TEST_F(MilterSession, ReplyCodesThatPostfixTakes)
{
    struct row_t {
        const char* name;
        std::string version;
        replycode_t code;
        std::string want;
    };
    // An old Postfix gets a status code put in front of the text unless there is one. Codes
    // outside the accepted form never reach the wire and become a tempfail: a 2xx code, a letter
    // among the digits, or a 550 whose text begins with the class 4 status 4.7.1.
    const row_t rows[] = {
        {"new postfix as is", "Postfix 3.7.11", {{'5', '5', '0'}, "spam"}, "y550 " + cstr("spam")},
        {"old postfix gets a status code", "Postfix 2.8.4", {{'5', '5', '0'}, "spam"}, "y550 " + cstr("5.0.0 spam")},
        {"old postfix, code present", "Postfix 2.8.4", {{'4', '5', '1'}, "4.7.1 later"}, "y451 " + cstr("4.7.1 later")},
        {"2xx is no reply Postfix takes", "Postfix 3.7.11", {{'2', '5', '0'}, "ok"}, "t"},
        {"status class differs from code", "Postfix 3.7.11", {{'5', '5', '0'}, "4.7.1 x"}, "t"},
        {"code not digits", "Postfix 3.7.11", {{'5', 'x', '0'}, "x"}, "t"},
    };
    for (const auto& row : rows) {
        factory.script.answers["mail"] = row.code;
        start();
        step(optneg(6, 0x1F, 0));
        step(macro('C', {{"v", row.version}}), 0);
        step(connect4("h", 25, "192.0.2.1"));
        EXPECT_EQ(step(mail("<a@x>")), packets_t{row.want}) << row.name;
        client.reset();
    }
}

// An MTA that sends its next packet only after a reply came.
class mta_socket_t final : public ks::util::stream_socket_t {
public:
    mta_socket_t(boost::asio::io_context& loop, std::vector<std::string> frames)
        : loop_(loop), frames_(std::move(frames))
    {}
    void close() override {}
    executor_type get_executor() override { return loop_.get_executor(); }
    // Stores the read as a closure and lets it go at once in three cases: a reply has come, the
    // current frame is only partly delivered, or nothing was sent yet. Otherwise
    // async_write_some() releases it. The first frame needs its own case because the session
    // doesn't speak first. Only one read can be parked at a time.
    void async_read_some(ks::util::buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                         io_completion_t completion) override
    {
        parked_ = [this, b = buffers.front(), completion = std::move(completion)]() mutable {
            boost::system::error_code ec;
            std::size_t n = 0;
            if (next_ == frames_.size() && at_ == 0) {
                ec = boost::asio::error::eof;
            } else {
                const std::string& f = frames_[next_];
                // Copies at most what is left of the current frame, so a small buffer takes
                // several reads and one read never spans two frames. Once the frame is used up,
                // answered_ is cleared and the next one has to wait for a write.
                n = std::min(b.size(), f.size() - at_);
                std::memcpy(b.data(), f.data() + at_, n);
                at_ += n;
                if (at_ == f.size())
                    ++next_, at_ = 0, answered_ = false;
            }
            // Completions are posted and not called in place, as Asio handlers must not run inside
            // the function that starts the operation.
            boost::asio::post(loop_, [completion, ec, n] { completion(ec, n); });
        };
        // The next packet goes out once the last one was answered.
        if (answered_ || at_ != 0 || next_ == 0)
            release();
    }
    void async_write_some(ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers,
                          io_completion_t completion) override
    {
        std::size_t n = 0;
        for (const auto& b : buffers)
            n += b.size();
        // Set before release(), and kept if no read is parked yet; the next async_read_some() then
        // finds it and goes ahead. The write's completion is posted before the released read's, so
        // it is queued first.
        answered_ = true;
        boost::asio::post(loop_, [completion, n] { completion({}, n); });
        release();
    }

private:
    void release()
    {
        if (!parked_)
            return;
        auto run = std::move(parked_);
        // A moved-from std::function is in an unspecified state, so the member is cleared by hand.
        // Otherwise the test at the top could pass again and run a closure that was already used.
        parked_ = nullptr;
        run();
    }
    boost::asio::io_context& loop_;
    std::vector<std::string> frames_;
    std::size_t next_ = 0, at_ = 0;
    bool answered_ = false;
    std::function<void()> parked_;
};

TEST_F(MilterSession, FailingAnySocketOperationEndsTheSessionCleanly)
{
    factory.script.modifications = {addheader_t{"X-A", "1"}, replbody_t{"new"}};
    std::vector<std::string> frames;
    for (const auto& p :
         {optneg(6, 0x1F, 0), connect4("h", 25, "192.0.2.1"), helo("h"), mail("<a@x>"), rcpt("<b@x>"), std::string("T"),
          header("Subject", "s"), std::string("N"), body("x"), eob(), std::string("Q")})
        frames.push_back(frame(p));
    int clean_ops = 0;
    // Runs the same transcript again and again, with the fault one socket operation later each
    // time, until the session gets through to its quit before the fault is reached. The bound of
    // 40 keeps the loop finite if that never happens.
    for (int n = 1;; ++n) {
        finished = 0;
        int ops = 0;
        auto socket =
            std::make_unique<ks::test::failing_socket_t>(std::make_unique<mta_socket_t>(loop, frames), n, &ops);
        client = std::make_unique<client_t>(*this, std::move(socket), factory, "id");
        ASSERT_TRUE(ks::test::run_until(loop, [&] { return finished == 1; })) << "fault at operation " << n;
        // Lets handlers that are still queued run, so a second on_finished() or a touch of the
        // destroyed session would show up before the counts are checked.
        ks::test::run_ready(loop);
        EXPECT_EQ(finished, 1) << "fault at operation " << n;
        EXPECT_EQ(factory.live, 0) << "fault at operation " << n;
        if (n > 40 || logged("1 Milter client id: client quit; closing connection")) {
            clean_ops = n;
            break;
        }
        EXPECT_TRUE(logged("1 Milter client id: closing connection")) << "fault at operation " << n;
        log.lines.clear();
    }
    // The transcript has 11 frames and each takes at least one read, so a run without a fault
    // needs n above 11. A smaller value would mean the quit message was logged too early.
    EXPECT_GT(clean_ops, 11) << "the transcript never ran to its end";
    EXPECT_LE(clean_ops, 40);
}

TEST(MilterReplyText, OldPostfixAndStatusCodes)
{
    struct version_row_t {
        std::string v;
        bool old;
    };
    // The cut-off differs by release branch: 2.5.14, 2.7.5 and 2.8.4 are old, while 2.5.15, 2.7.6
    // and 2.8.5 are not. Letter case and extra spaces don't matter, and a missing patch level, as
    // in 2.7, is accepted. A suffix such as -RC1 or a number too large to hold gives false.
    const version_row_t versions[] = {
        {"Postfix 2.8.4", true},      {"Postfix 2.8.5", false},  {"Postfix 2.4.0", false},
        {"postfix 2.7", true},        {"POSTFIX  2.5.14", true}, {"Postfix 2.5.15", false},
        {"Postfix 2.6.11", true},     {"Postfix 2.7.5", true},   {"Postfix 2.7.6", false},
        {"Postfix 1.1.12", true},     {"Postfix 0.9", true},     {"Postfix 3.4.13", false},
        {"Postfix 2.8.4-RC1", false}, {"Sendmail 8.15", false},  {"Postfix 2.99999999999999999999.1", false},
    };
    for (const auto& row : versions)
        EXPECT_EQ(client_t::is_old_postfix({{"v", row.v}}), row.old) << row.v;
    // The version is read from macro v alone; the same text under another name doesn't count.
    EXPECT_FALSE(client_t::is_old_postfix({{"j", "Postfix 2.8.4"}}));

    struct text_row_t {
        const char* code;
        std::string text, want;
    };
    // The first digit of the code picks the status: 554 gives 5.0.0 and 250 gives 2.0.0, while 350
    // has no status class and leaves the text alone. Empty text yields the status without a
    // trailing space. "5.7.1x" isn't taken for a status because a letter follows directly, so it
    // gets a prefix.
    const text_row_t texts[] = {
        {"554", "Not wanted", "5.0.0 Not wanted"},
        {"550", "", "5.0.0"},
        {"550", "5.7.1 blocked", "5.7.1 blocked"},
        {"451", "4.3.0", "4.3.0"},
        {"250", "fine", "2.0.0 fine"},
        {"350", "go on", "go on"},
        {"550", "5.7.1x", "5.0.0 5.7.1x"},
    };
    for (const auto& row : texts)
        EXPECT_EQ(client_t::fix_reply_text(row.code, row.text), row.want) << row.code << " " << row.text;
}

TEST_F(MilterSession, CommandsOutOfStateCloseTheConnection)
{
    struct row_t {
        const char* name;
        std::vector<std::string> before;  // each answered
        std::string bad;
        std::string want;
    };
    const auto o = optneg(6, 0x1F, 0);
    const auto c = connect4("h", 25, "192.0.2.1");
    // "Must follow" and "must precede" in the MAIL rows are strict bounds: MAIL is refused in
    // STATE_CONNECT and in STATE_RCPT, but allowed in the states between, which is why it may come
    // right after connect without a HELO. The last two rows reach the same close through a bad
    // command byte and a string without its zero terminator.
    const row_t rows[] = {
        {"connect first", {}, c, "Bad state: must equal STATE_CONNECT, not STATE_OPTNEG"},
        {"helo first", {}, helo("x"), "Bad state: must follow STATE_CONNECT but is STATE_OPTNEG"},
        {"optneg twice", {o}, o, "Bad state: must equal STATE_OPTNEG, not STATE_CONNECT"},
        {"abort before connect", {o}, "A", "Bad state: must follow STATE_CONNECT but is STATE_CONNECT"},
        {"helo before connect", {o}, helo("x"), "Bad state: must follow STATE_CONNECT but is STATE_CONNECT"},
        {"mail before connect", {o}, mail("<a>"), "Bad state: must follow STATE_CONNECT but is STATE_CONNECT"},
        {"unknown before connect", {o}, "U" + cstr("X"), "Bad state: must follow STATE_CONNECT but is STATE_CONNECT"},
        {"connect twice", {o, c}, c, "Bad state: must equal STATE_CONNECT, not STATE_HELO"},
        {"rcpt before mail", {o, c}, rcpt("<a>"), "Bad state: must equal STATE_RCPT, not STATE_HELO"},
        {"data before mail", {o, c}, "T", "Bad state: must equal STATE_RCPT, not STATE_HELO"},
        {"header before mail", {o, c}, header("a", "b"), "Bad state: must equal STATE_RCPT, not STATE_HELO"},
        {"eoh before mail", {o, c}, "N", "Bad state: must follow STATE_RCPT but is STATE_HELO"},
        {"body before eoh",
         {o, c, mail("<a>"), rcpt("<b>")},
         body("x"),
         "Bad state: must equal STATE_BODY, not STATE_RCPT"},
        {"eob before eoh", {o, c, mail("<a>"), rcpt("<b>")}, eob(), "Bad state: must equal STATE_BODY, not STATE_RCPT"},
        {"mail in a message", {o, c, mail("<a>")}, mail("<b>"), "Bad state: must precede STATE_RCPT but is STATE_RCPT"},
        {"header after data needs header state",
         {o, c, mail("<a>"), rcpt("<b>"), "T", "N"},
         header("a", "b"),
         "Bad state: must equal STATE_HEADER, not STATE_BODY"},
        {"eoh twice",
         {o, c, mail("<a>"), rcpt("<b>"), "N"},
         "N",
         "Bad state: must precede STATE_BODY but is STATE_BODY"},
        {"unknown command byte", {o}, "K", "Unknown milter command with code 'K'"},
        {"short packet", {o, c}, "H", "No zero terminator found in C style string"},
    };
    for (const auto& row : rows) {
        start();
        for (const auto& p : row.before)
            ASSERT_EQ(step(p).size(), 1u) << row.name << ": " << p;
        finished = 0;
        mta_->send(row.bad);
        EXPECT_TRUE(mta_->wait_closed()) << row.name;
        // A protocol error is never answered, not even with a tempfail; the connection just
        // closes.
        EXPECT_TRUE(mta_->settle().empty()) << row.name << ": a reply went out";
        EXPECT_EQ(finished, 1) << row.name;
        EXPECT_TRUE(logged("1 Milter client id: " + row.want)) << row.name;
        EXPECT_TRUE(logged("1 Milter client id: closing connection")) << row.name;
        EXPECT_EQ(factory.live, 0) << row.name;
        log.lines.clear();
    }
}

TEST_F(MilterSession, WhatAPeerMayMakeTheSessionHoldIsBounded)
{
    struct row_t {
        const char* name;
        // Called after greet() has made a new session, so mta_ is looked up through the fixture
        // then and means the current socket, not the one from when the table was built.
        std::function<void()> flood;
        std::string want;
    };
    const row_t rows[] = {
        {"recipients",
         [&] {
             std::string bytes;
             // The <= sends one more than the limit allows. All packets go out in one write
             // without waiting for replies, which works because the session answers RCPT itself
             // and no reply stays pending on the driver.
             for (std::size_t i = 0; i <= ks::milter::limits::max_recipients; ++i)
                 bytes += frame(rcpt("<r" + std::to_string(i) + "@x>"));
             mta_->write_raw(bytes);
         },
         "Too many recipients"},
        {"macro names",
         [&] {
             std::vector<std::pair<std::string, std::string>> pairs;
             for (std::size_t i = 0; i <= ks::milter::limits::max_macros; ++i)
                 pairs.emplace_back("m" + std::to_string(i), "v");
             mta_->send(macro('M', pairs));
         },
         "Too many macros"},
        {"header bytes",
         [&] {
             mta_->send("T");
             mta_->replies(1);
             // Each field in a packet of its own below the largest packet.
             const std::string big(1000000, 'h');
             // The division rounds down, so one more field is sure to pass the limit: a limit of
             // 2,500,000 would give 3 fields of 1,000,000 bytes. The last one is sent outside the
             // loop because it closes the connection and brings no reply to wait for.
             const std::size_t fields = ks::milter::limits::max_header_bytes / big.size() + 1;
             for (std::size_t i = 0; i + 1 < fields; ++i) {
                 mta_->send(header("X-Big", big));
                 mta_->replies(1);
             }
             mta_->send(header("X-Big", big));
         },
         "Header section too large"},
    };
    for (const auto& row : rows) {
        greet();
        step(mail("<a@x>"));
        finished = 0;
        row.flood();
        EXPECT_TRUE(mta_->wait_closed()) << row.name;
        EXPECT_EQ(finished, 1) << row.name;
        EXPECT_TRUE(logged("1 Milter client id: " + row.want)) << row.name;
        log.lines.clear();
    }
}

TEST_F(MilterSession, CommandWhileReplyPendingIsRefused)
{
    // The fake driver keeps the callback for a held stage in factory.held and doesn't answer,
    // which leaves the session waiting with its state still at STATE_MAIL.
    factory.script.hold = {"mail"};
    greet();
    mta_->send(mail("<a@x>"));
    EXPECT_TRUE(mta_->settle().empty());
    mta_->send(rcpt("<b@x>"));
    EXPECT_TRUE(mta_->wait_closed());
    EXPECT_TRUE(logged("1 Milter client id: Bad state: command received while a reply is pending in STATE_MAIL"));
    // The held answer arrives after the session is gone and does nothing.
    ASSERT_EQ(factory.held.size(), 1u);
    factory.held[0](nullptr, continue_t{});
    EXPECT_EQ(finished, 1);
}

TEST_F(MilterSession, AbortResetsWithoutReplyAndSilencesTheOldDriver)
{
    factory.script.hold = {"body"};
    greet();
    for (const auto& p : {mail("<a@x>"), rcpt("<b@x>"), std::string("T"), std::string("N")})
        step(p);
    mta_->send(body("x"));
    EXPECT_TRUE(mta_->settle().empty());
    // Abort is accepted while the body answer is still pending, where RCPT in that position closes
    // the connection. It drops the driver and gets no reply.
    EXPECT_TRUE(step("A", 0).empty());
    EXPECT_EQ(client->state(), client_t::STATE_MAIL);
    EXPECT_EQ(factory.live, 0);
    ASSERT_EQ(factory.held.size(), 1u);
    factory.held[0](nullptr, reject_t{});
    EXPECT_TRUE(mta_->settle().empty()) << "an answer of the aborted message went out";
    factory.script.hold.clear();
    // The session is still usable after the late answer: had that reject been counted for the new
    // message, this reply would not be a single "c".
    EXPECT_EQ(step(mail("<c@x>")), packets_t{"c"});
}

TEST_F(MilterSession, QuitAndDisconnectEndTheSession)
{
    greet();
    mta_->send("Q");
    EXPECT_TRUE(mta_->wait_closed());
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(logged("1 Milter client id: client quit; closing connection"));

    finished = 0;
    log.lines.clear();
    factory.script.hold = {"body"};
    greet();
    for (const auto& p : {mail("<a@x>"), rcpt("<b@x>"), std::string("T"), std::string("N")})
        step(p);
    mta_->send(body(std::string(1000, 'x')));
    // Gives the session time to read the body and hand it to the driver, so the MTA goes away
    // while the session is waiting for an answer and not while a packet is half read.
    mta_->settle();
    mta_->close();
    EXPECT_TRUE(ks::test::run_until(loop, [&] { return finished == 1; }));
    EXPECT_TRUE(logged("1 Milter client id: disconnected"));
    EXPECT_TRUE(logged("1 Milter client id: closing connection"));
    EXPECT_EQ(factory.live, 0);
}

TEST_F(MilterSession, DriverErrorEndsTheSession)
{
    // An error from the driver differs from a tempfail answer: its text is logged and the
    // connection closes without any reply to "N".
    factory.script.failures["headers"] = "script state lost";
    greet();
    for (const auto& p : {mail("<a@x>"), rcpt("<b@x>"), std::string("T")})
        step(p);
    mta_->send("N");
    EXPECT_TRUE(mta_->wait_closed());
    EXPECT_TRUE(mta_->settle().empty());
    EXPECT_TRUE(logged("1 Milter client id: script state lost"));
    EXPECT_EQ(finished, 1);
}

TEST_F(MilterSession, LargeReplacedBodyGoesInPieces)
{
    factory.script.modifications = {replbody_t{std::string(200000, 'z')}};
    greet();
    for (const auto& p : {mail("<a@x>"), rcpt("<b@x>"), std::string("T"), std::string("N")})
        step(p);
    // Each packet holds at most 65536 bytes including its letter 'b', so up to 65535 bytes of
    // body. Three of them carry 196605, short of 200000, so a fourth is needed, and the accept
    // makes five replies.
    const auto got = step(eob("x"), 5);
    ASSERT_EQ(got.size(), 5u);
    std::string body;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i][0], 'b');
        EXPECT_LE(got[i].size(), 65536u);
        body += got[i].substr(1);
    }
    EXPECT_EQ(body, std::string(200000, 'z'));
    EXPECT_EQ(got[4], "a");
}

}  // namespace
