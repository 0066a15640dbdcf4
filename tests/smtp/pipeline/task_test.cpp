// Message tasks end to end inside one process: a real server session over a
// socket pair, the real mail queue client and store against an in-process
// queue service, a scripted policy driver and a recording performer.
#include "smtp/pipeline/task.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/memory/buffer.hpp"
#include "smtp/pipeline/pipeline_limits.hpp"
#include "smtp/proto/reply_code.hpp"
#include "smtp/server/server_session.hpp"
#include "tests/smtp/pipeline/pipeline_support.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace ks::smtp::test {
namespace {

using proc::accept_t;
using proc::discard_t;
using proc::tempfail_t;
using proc::verdict_t;
using when_t = script_t::when_t;

// In milliseconds: 60 seconds, which is also the first step of the back-off in the tables below.
constexpr std::uint64_t retry_ms = 60000;

// Wall-clock time cut to whole seconds, the unit of the queue's time stamps. Tests take it before
// and after a task and expect the due time between the two values plus the delay, so a slow run
// does not fail them.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Holds all that a task needs in one process and on one loop. A message from a client goes through
// open() and the session's delegate, which makes a task for each DATA command; an entry from the
// queue goes through queued() straight to start_fresh() or start_accepted(). The settings below
// are read when make_task() runs, so a test has to set them before that. The loop is declared
// first because the other members work on it.
class entrance_t : public ::testing::Test {
protected:
    boost::asio::io_context loop;
    log_capture_t log;
    queue_service_t queue{loop};
    driver_factory_t drivers{loop};
    performer_t performer{loop};
    temp_dir_t spool;
    task_owner_t owner;
    // Sessions and new tasks share this identifier, and the expected log lines are built from it.
    std::shared_ptr<const std::string> id = std::make_shared<const std::string>("abcdef-ghijkl-mnopqr");
    std::optional<std::uint64_t> time_limit;
    verdict_t timeout_verdict = discard_t{};
    std::optional<std::chrono::milliseconds> check_limit;
    std::uint64_t retry = retry_ms;  // smtp_retry_interval
    // Kept apart from spool, so that a test can send the message file to a missing directory while
    // the final check still counts files in the real one.
    std::filesystem::path spool_dir;

    std::shared_ptr<server::session_t> session;
    bool session_finished = false;
    int client = -1;
    std::string replies;

    void SetUp() override { spool_dir = spool.path; }

    // Lets go of the client and the session first, then gives the loop time to finish what that
    // sets off. The checks after it are part of each test: a step or a queue entry that is still
    // held fails the test even if its own expectations passed.
    void TearDown() override
    {
        // A test that closes the client itself sets it to -1, so that the number, which may belong
        // to another file by now, is not closed twice.
        if (client >= 0)
            ::close(client);
        session.reset();
        settle(loop, 10ms);
        // Every task has ended, and every step with it.
        EXPECT_EQ(owner.tasks.size(), 0u) << log.all();
        // A removal or an update the queue refused keeps its entry in use until a later link confirms it.
        EXPECT_EQ(queue.store.in_use_count(), queue.store.unconfirmed_removals() + queue.store.unconfirmed_updates())
            << "queue entries still held";
        // The message file never shows in the spool directory.
        EXPECT_EQ(spool.files(), 0u);
    }

    // Registers a task with the owner but does not start it; the caller picks start_new(),
    // start_fresh() or start_accepted(). The owner's entry keeps the task alive, so callers may
    // drop the returned pointer at once.
    std::shared_ptr<proc::task_t> make_task(std::shared_ptr<const std::string> task_id)
    {
        auto& entry = owner.tasks.add();
        auto task = std::make_shared<proc::task_t>(entry, loop, drivers, performer, retry, time_limit, timeout_verdict,
                                                   std::move(task_id), mq::SMTP_FRESH, mq::SMTP_ACCEPTED);
        entry.job = task;
        // Set before the start and only where a test asks for it; otherwise the task keeps its own
        // limit.
        if (check_limit)
            task->set_check_time_limit(*check_limit);
        return task;
    }

    // Plays the service that owns the session: it starts a task for each message and drops the
    // session when it has finished. The session owns the delegate, so the delegate must not count
    // on living past the session.
    class delegate_t : public server::session_t::delegate_t {
    public:
        explicit delegate_t(entrance_t& test) : test_(test) {}
        // Runs once per DATA command, so two messages on one connection give two tasks with the
        // same identifier and the same session.
        void on_data() override
        {
            auto task = test_.make_task(test_.id);
            task->start_new(test_.queue.store, boost::filesystem::path(test_.spool_dir.string()), test_.session,
                            test_.session);
        }
        void on_finished() override
        {
            // A session of an earlier case may end late (its client closed,
            // the loop busy): it must not take the current one with it.
            if (test_.session.get() != own)
                return;
            test_.session_finished = true;
            // The owner lets go of its session here, as the services do.
            boost::asio::post(test_.loop, [&t = test_, own = own] {
                // Asked again, since a test may have opened the next session between the post and
                // this moment.
                if (t.session.get() == own)
                    t.session.reset();
            });
        }

        // An address to compare with and never to dereference. It can be set only after the
        // session is built, because the delegate is moved into the session's constructor.
        const server::session_t* own = nullptr;

    private:
        entrance_t& test_;
    };

    // Replaces session and client without closing the old descriptor and leaves replies as it is.
    // A caller that sends several messages has to close the client and clear replies in between.
    void open(connect_t facts = {})
    {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // sv[0] becomes the server's end. The client's end is set non-blocking on the next line,
        // because both ends run on this one thread: a send that blocked would stop the loop that
        // has to read from the other side.
        client = sv[1];
        ::fcntl(client, F_SETFL, O_NONBLOCK);
        boost::asio::local::stream_protocol::socket socket(loop);
        socket.assign(boost::asio::local::stream_protocol(), sv[0]);
        auto config = std::make_shared<server::config_t>();
        config->hostname = "mx.test";
        if (!facts.proto)
            facts.proto = "SMTP";
        auto delegate = std::make_unique<delegate_t>(*this);
        // The plain pointer stays valid after the move, as the session then owns the delegate.
        auto* own = delegate.get();
        session_finished = false;
        session = std::make_shared<server::session_t>(
            std::move(delegate), id, facts, std::make_unique<ks::util::local_stream_socket_t>(std::move(socket)),
            config);
        own->own = session.get();
    }

    // Closes the client's end and waits until its session has ended.
    void end_session()
    {
        if (::close(client) == 0)
            client = -1;
        // session turns null through the handler that on_finished posts, so the wait covers the
        // whole way from the closed socket to the released session.
        EXPECT_TRUE(run_until(loop, [&] { return session == nullptr; }, wait_limit)) << log.all();
    }

    // Sends all the bytes, however few the socket takes at once. A full socket buffer is emptied
    // only by the session, so the loop runs for a moment before the next try.
    void write(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed session into an error code; otherwise SIGPIPE
            // would end the test program.
            ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // Any other error stops the test's write, since repeating it would loop for ever. The
            // assertion leaves only this function, not the test that called it.
            ASSERT_EQ(errno, EAGAIN);
            settle(loop, 1ms);
        }
    }

    // Takes whatever has arrived without waiting and without running the loop. Nothing to read, a
    // closed peer and an error all just end the reading.
    void pump()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return;
            replies.append(buf, static_cast<std::size_t>(n));
        }
    }

    // How long a wait for an event may take on a loaded machine.
    static constexpr std::chrono::milliseconds wait_limit = 30000ms;

    // Looks for the text anywhere in all replies so far. An earlier reply with the same text
    // therefore satisfies it at once, so replies has to be cleared before the wait for a second
    // "354 " or "250 Ok".
    bool wait_reply(const std::string& line, std::chrono::milliseconds limit = wait_limit)
    {
        return run_until(
            loop,
            [&] {
                pump();
                return replies.find(line) != std::string::npos;
            },
            limit);
    }

    // Sends one message on a new session and waits for the answer to DATA.
    // Returns the answer line ("" when none came).
    std::string send_message(const std::string& body, std::vector<std::string> rcpts = {"b@example.net"},
                             bool wait = true)
    {
        open();
        // The commands are sent without waiting for their replies; only the go-ahead after DATA is
        // awaited, because the body must not be sent before it.
        write("EHLO client.example\r\nMAIL FROM:<a@example.org> BODY=8BITMIME\r\n");
        for (const auto& r : rcpts)
            write("RCPT TO:<" + r + ">\r\n");
        write("DATA\r\n");
        EXPECT_TRUE(wait_reply("354 ")) << replies;
        // The final dot counts only at the start of a line, so a body has to be empty or end in
        // CRLF. Leading dots are not doubled here; the caller has to do that.
        write(body + ".\r\n");
        if (!wait)
            return "";
        return data_answer();
    }

    // Returns the line after the go-ahead, or an empty string when the limit passes first, so a
    // missing answer shows up as a failed comparison.
    std::string data_answer(std::chrono::milliseconds limit = wait_limit)
    {
        run_until(
            loop,
            [&] {
                pump();
                return answer_after_354().has_value();
            },
            limit);
        return answer_after_354().value_or("");
    }

    // Gives the reply that follows the first 354 line, once it is complete. For "354 go" CRLF "250
    // Ok" CRLF, eol is 6 and next is 14, so the result is the 6 characters from 8, "250 Ok". Until
    // the second CRLF is there it returns nothing, so that half a line is never taken for the
    // answer.
    std::optional<std::string> answer_after_354() const
    {
        auto at = replies.find("354 ");
        if (at == std::string::npos)
            return std::nullopt;
        auto eol = replies.find("\r\n", at);
        if (eol == std::string::npos)
            return std::nullopt;
        auto next = replies.find("\r\n", eol + 2);
        if (next == std::string::npos)
            return std::nullopt;
        return replies.substr(eol + 2, next - eol - 2);
    }

    // Every task has ended and the queue has answered everything they asked
    // (the entry step does not wait for its last update or removal).
    bool all_ended(std::chrono::milliseconds limit = wait_limit)
    {
        // The loop has to run for the tasks to end, so this is a wait and not just a question.
        // Tests call it before they look at the queue, whose last update may still be on its way
        // when the tasks are gone.
        return run_until(
            loop, [&] { return owner.tasks.size() == 0 && queue.mailq.pending() == 0; }, limit);
    }

    // A queued entry as a queue would hand it out: stored through the real
    // store, with the given status and receive time.
    ks::mailq::entry_t queued(mq::Status status, const std::string& bytes, std::optional<std::int64_t> received_ts,
                              const std::string& address = "192.0.2.7", std::uint32_t attempts = 0)
    {
        // The fields are filled in by hand so that a test can leave some out: no receive time and
        // no attempt count are different from values written into the record.
        mq::Entry record;
        record.set_session_id("resumed-000000-000001");
        if (attempts > 0)
            record.set_attempts(attempts);
        if (received_ts)
            record.set_received_ts(static_cast<std::uint64_t>(*received_ts));
        record.mutable_smtp_connect()->set_helo("relay.example");
        // Stored as text without a check, which lets a test put in an address that cannot be
        // parsed.
        record.mutable_smtp_connect()->set_address(address);
        record.mutable_smtp_connect()->set_port(2525);
        record.mutable_smtp_sender()->set_sender("a@example.org");
        auto* r = record.add_smtp_recipient();
        r->set_recipient("b@example.net");
        r->add_esmtp("NOTIFY=NEVER");
        auto buffer = std::make_shared<ks::memory::buffer_t>();
        // Moved to a file before the bytes are appended, because the queue takes a message as a
        // file. The percent signs are replaced, so that each buffer gets a name of its own.
        buffer->move_to_temp_file(boost::filesystem::path((spool.path / "queued-%%%%.eml").string()));
        buffer->append(bytes);
        // Filled by the callback while the loop runs below. The callback refers to this local,
        // which is why the function waits for it before it returns.
        std::optional<ks::mailq::entry_t> out;
        queue.store.new_entry(status, record, buffer, [&](boost::variant<std::exception_ptr, ks::mailq::entry_t> r) {
            if (auto* e = boost::get<ks::mailq::entry_t>(&r))
                out.emplace(std::move(*e));
        });
        EXPECT_TRUE(run_until(loop, [&] { return out.has_value(); }));
        return std::move(*out);
    }
};

// The DATA answer comes only once the message is stored, and the message
// reaches the next hop only after that, even when the verdict came first.
TEST_F(entrance_t, AnsweredAndSentOnlyAfterTheSave)
{
    // With on_mail the driver decides as soon as it has the message, while the held put keeps the
    // save open. The verdict therefore really comes first, which the check of answered confirms.
    drivers.script = {when_t::on_mail, verdict_t(accept_t{})};
    queue.hold_puts = true;
    send_message("Subject: hi\r\n\r\n..dot-stuffed line\r\nbody\r\n", {"b@example.net"}, false);
    // Waits until the queue has received the put. Only from then on is the quiet that follows a
    // result of the held answer and not of a slow start.
    ASSERT_TRUE(
        run_until(loop, [&] { return queue.served[mq::Kestrad2MailQuarantineMessage::PUT_ENTRY_REQUEST] == 1; }));
    // Time for a wrong early answer or delivery to show itself. Nothing can be waited for here,
    // since nothing is meant to happen.
    settle(loop, 50ms);
    pump();
    EXPECT_FALSE(answer_after_354().has_value()) << "answered before the save: " << replies;
    EXPECT_TRUE(performer.sent.empty()) << "relayed before the save";
    EXPECT_TRUE(drivers.fed.at(0)->answered);

    queue.release_puts();
    EXPECT_EQ(data_answer(), "250 Ok");
    ASSERT_TRUE(all_ended()) << log.all();
    ASSERT_EQ(performer.sent.size(), 1u);
    const auto& sent = performer.sent[0];
    // The client sent two dots at the start of the line; the server takes off the one added for
    // transport, so one is left.
    EXPECT_EQ(sent.bytes, "Subject: hi\r\n\r\n.dot-stuffed line\r\nbody\r\n");
    EXPECT_EQ(*sent.context.id, *id);
    ASSERT_TRUE(sent.context.connect);
    EXPECT_EQ(sent.context.connect->helo, std::optional<std::string>("client.example"));
    EXPECT_EQ(sent.context.envelope->mail, (mail_t{"a@example.org", {"BODY=8BITMIME"}}));
    // Stored as received, marked accepted, then removed once delivered.
    ASSERT_EQ(queue.entries.size(), 1u);
    const auto& stored = queue.entries.begin()->second;
    EXPECT_EQ(stored.bytes, sent.bytes);
    EXPECT_EQ(stored.entry.session_id(), *id);
    EXPECT_EQ(stored.status, mq::SMTP_ACCEPTED);
    EXPECT_TRUE(stored.removed);
    EXPECT_TRUE(log.has("Entry " + *id + ": Message is sent")) << log.all();
}

// Whatever the check asks of the entry before the queue has it runs once it is there.
TEST_F(entrance_t, VerdictBeforeTheSaveWaitsForTheEntry)
{
    // A tempfail asks for an update that counts the attempt, and a discard asks for a removal.
    // Both need the entry, which does not exist while the put is held, so neither request may
    // reach the queue before the release.
    struct row_t {
        const char* name;
        verdict_t verdict;
        bool want_removed;
        int want_attempts;
    };
    const row_t rows[] = {
        {"tempfail", tempfail_t{}, false, 1},
        {"discard after the body", discard_t{}, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        drivers.reset({when_t::on_mail, row.verdict});
        queue.entries.clear();
        replies.clear();
        queue.hold_puts = true;
        send_message("x\r\n", {"b@example.net"}, false);
        // Needs the reset above: the size is 1 only if the drivers of the previous row are
        // forgotten.
        ASSERT_TRUE(run_until(loop, [&] { return drivers.fed.size() == 1 && drivers.fed[0]->answered; }));
        settle(loop, 20ms);
        // Counts updates and removals together, so the same check fits both rows.
        EXPECT_EQ(queue.served[mq::Kestrad2MailQuarantineMessage::UPDATE_ENTRY_REQUEST] +
                      queue.served[mq::Kestrad2MailQuarantineMessage::REMOVE_ENTRY_REQUEST],
                  0);
        queue.release_puts();
        EXPECT_EQ(data_answer(), "250 Ok");
        ASSERT_TRUE(all_ended()) << log.all();
        const auto& s = queue.entries.begin()->second;
        EXPECT_EQ(s.removed, row.want_removed);
        EXPECT_EQ(static_cast<int>(s.entry.attempts()), row.want_attempts);
        EXPECT_TRUE(performer.sent.empty());
        // The next row expects no update or removal before its own release, so the counts of this
        // row must not carry over.
        queue.served.clear();
        if (::close(client) == 0)
            client = -1;
        // Lets the closed session end before the next row puts a new one in its place.
        settle(loop, 5ms);
    }
}

TEST_F(entrance_t, DriverThatNeverAnswersFailsInTime)
{
    // Short enough for the test, and read when the task is made, so it has to be set before the
    // message is sent.
    check_limit = 50ms;
    drivers.script = {when_t::manual, verdict_t(accept_t{})};
    // The client still gets its 250: the message is stored, and a check that runs out of time
    // defers the entry instead of refusing the message.
    EXPECT_EQ(send_message("x\r\n"), "250 Ok");
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(drivers.fed.at(0)->destroyed);
    EXPECT_TRUE(performer.sent.empty());
    EXPECT_EQ(queue.only().entry.attempts(), 1u);
    EXPECT_TRUE(log.has("Check " + *id + ": Driver error: Policy driver did not answer in time")) << log.all();
}

// The answer is temporary because nothing was stored: the client keeps the message and can send it
// again. An accept that is already there must not lead to a delivery, or that second try would
// make a duplicate.
TEST_F(entrance_t, FailedSaveIsAnsweredTemporarilyAndNothingIsSent)
{
    // The verdict (ACCEPT) arrives before the queue fails the save.
    drivers.script = {when_t::on_mail, verdict_t(accept_t{})};
    // Counted from 1, so the first request, the put, fails.
    queue.fail_at = 1;
    EXPECT_EQ(send_message("Subject: lost?\r\n\r\nno\r\n"), "471 Try again later");
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(performer.sent.empty());
    EXPECT_TRUE(queue.live().empty());
    EXPECT_EQ(log.starting("Entry " + *id + ": "),
              std::vector<std::string>{"Entry " + *id + ": Aborting due to save error: Disk full"});
    EXPECT_EQ(log.starting("Apply " + *id + ": "),
              std::vector<std::string>{"Apply " + *id + ": Aborting due to save error: Disk full"});
}

// Here the driver has not decided when the save fails. The check gives up and passes the error on,
// so the apply step names a check error, whereas after an accept it names the save error itself.
TEST_F(entrance_t, SaveFailureWhileCheckingAbortsTheCheck)
{
    drivers.script = {when_t::manual, verdict_t(accept_t{})};
    queue.fail_at = 1;
    EXPECT_EQ(send_message("x\r\n"), "471 Try again later");
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(drivers.fed.at(0)->destroyed);
    // The record shows a driver that was destroyed while still undecided, not one whose late
    // answer was ignored.
    EXPECT_FALSE(drivers.fed.at(0)->answered);
    const std::string t = ": Aborting due to save error: Disk full";
    EXPECT_TRUE(log.has("Entry " + *id + t)) << log.all();
    EXPECT_TRUE(log.has("Check " + *id + t)) << log.all();
    EXPECT_TRUE(log.has("Apply " + *id + ": Aborting due to check error: Disk full")) << log.all();
    EXPECT_TRUE(performer.sent.empty());
}

// What each verdict does to the message and its queue entry.
TEST_F(entrance_t, VerdictsDecideWhatIsSentAndWhatStays)
{
    // File-backed, as the queue can only take a message file.
    auto replacement = std::make_shared<ks::memory::buffer_t>();
    replacement->move_to_temp_file(boost::filesystem::path((spool.path / "new-%%%%.eml").string()));
    replacement->append(std::string_view("Subject: changed\r\n\r\nnew\r\n"));
    // Replaces all three parts, so the first row that uses it shows them travelling together.
    accept_t changed;
    changed.sender = std::make_shared<const mail_t>(mail_t{"new@example.org", {"SMTPUTF8"}});
    changed.recipients = std::make_shared<const std::vector<rcpt_t>>(
        std::vector<rcpt_t>{{"x@example.net", {}}, {"y@example.net", {"NOTIFY=NEVER"}}});
    changed.message = replacement;
    // Leaves sender and message null, which means as received.
    accept_t only_rcpts;
    only_rcpts.recipients = changed.recipients;
    // A pointer to an empty list is not the same as a null pointer: it replaces the recipients
    // with none, while null keeps those received.
    accept_t no_rcpts;
    no_rcpts.recipients = std::make_shared<const std::vector<rcpt_t>>();

    // One row is one message, from the client's connection to the queue entry left behind. The
    // sent_ fields count only where sent is true.
    struct row_t {
        const char* name;
        script_t script;
        // Null lets the delivery succeed. Otherwise it makes the error with which the performer
        // fails, after it has recorded the delivery; that is why "send fails" still has sent set.
        std::function<std::exception_ptr()> send_failure;
        // Wanted: what was relayed, the queue entry afterwards.
        bool sent;
        std::string sent_sender;
        std::vector<std::string> sent_rcpts;
        std::string sent_body;
        bool removed;
        // The status at the end, also for entries that were removed: a delivered message was
        // marked accepted first, while a discarded one goes straight from fresh.
        mq::Status status;
        int attempts;
        std::vector<std::string> queued_rcpts;
        std::string log_line;  // after "<Step> <id>: "
    };
    const std::string body = "Subject: s\r\n\r\nb\r\n";
    auto refused = [] { return std::make_exception_ptr(std::runtime_error("451 4.3.0 Try later")); };
    // Three endings recur. An entry that was delivered or discarded is removed, one that could not
    // be decided stays fresh with one attempt, and one that was accepted but not delivered stays
    // accepted with one attempt, so its retry does not repeat the check. The rows differ mainly in
    // when and how the driver answers.
    const row_t rows[] = {
        {"accept as received",
         {when_t::after_mail, verdict_t(accept_t{})},
         nullptr,
         true,
         "a@example.org",
         {"b@example.net", "c@example.net"},
         body,
         true,
         mq::SMTP_ACCEPTED,
         0,
         {"b@example.net", "c@example.net"},
         "Entry: Message is sent"},
        {"accept with every change",
         {when_t::after_mail, verdict_t(changed)},
         nullptr,
         true,
         "new@example.org",
         {"x@example.net", "y@example.net"},
         "Subject: changed\r\n\r\nnew\r\n",
         true,
         mq::SMTP_ACCEPTED,
         0,
         {"x@example.net", "y@example.net"},
         "Entry: Message is sent"},
        {"accept with recipients only",
         {when_t::on_envelope, verdict_t(only_rcpts)},
         nullptr,
         true,
         "a@example.org",
         {"x@example.net", "y@example.net"},
         body,
         true,
         mq::SMTP_ACCEPTED,
         0,
         {"x@example.net", "y@example.net"},
         "Entry: Message is sent"},
        // Neither sent nor stored as a replacement: the entry ends.
        {"accept that leaves no recipient",
         {when_t::after_mail, verdict_t(no_rcpts)},
         nullptr,
         false,
         "",
         {},
         "",
         true,
         mq::SMTP_FRESH,
         0,
         {"b@example.net", "c@example.net"},
         "Check: DISCARD: the accept leaves no recipient"},
        {"discard",
         {when_t::after_mail, verdict_t(discard_t{})},
         nullptr,
         false,
         "",
         {},
         "",
         true,
         mq::SMTP_FRESH,
         0,
         {"b@example.net", "c@example.net"},
         ""},
        {"tempfail",
         {when_t::after_mail, verdict_t(tempfail_t{})},
         nullptr,
         false,
         "",
         {},
         "",
         false,
         mq::SMTP_FRESH,
         1,
         {"b@example.net", "c@example.net"},
         ""},
        {"tempfail before the body",
         {when_t::on_envelope, verdict_t(tempfail_t{})},
         nullptr,
         false,
         "",
         {},
         "",
         false,
         mq::SMTP_FRESH,
         1,
         {"b@example.net", "c@example.net"},
         ""},
        {"discard after the body",
         {when_t::on_mail, verdict_t(discard_t{})},
         nullptr,
         false,
         "",
         {},
         "",
         true,
         mq::SMTP_FRESH,
         0,
         {"b@example.net", "c@example.net"},
         ""},
        {"driver error",
         {when_t::after_mail, std::string("hook failed")},
         nullptr,
         false,
         "",
         {},
         "",
         false,
         mq::SMTP_FRESH,
         1,
         {"b@example.net", "c@example.net"},
         "Entry: Deferring entry due to check error: hook failed"},
        {"driver throws",
         {when_t::throws_on_mail, verdict_t(accept_t{})},
         nullptr,
         false,
         "",
         {},
         "",
         false,
         mq::SMTP_FRESH,
         1,
         {"b@example.net", "c@example.net"},
         "Check: Driver error: script raised"},
        {"no driver",
         {when_t::factory_throws, verdict_t(accept_t{})},
         nullptr,
         false,
         "",
         {},
         "",
         false,
         mq::SMTP_FRESH,
         1,
         {"b@example.net", "c@example.net"},
         "Check: Driver error: No hook loaded"},
        {"send fails",
         {when_t::after_mail, verdict_t(accept_t{})},
         refused,
         true,
         "a@example.org",
         {"b@example.net", "c@example.net"},
         body,
         false,
         mq::SMTP_ACCEPTED,
         1,
         {"b@example.net", "c@example.net"},
         "Entry: Deferring due to send error: 451 4.3.0 Try later"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        drivers.reset();
        drivers.script = row.script;
        performer.sent.clear();
        performer.failure = row.send_failure;
        queue.entries.clear();
        log.lines.clear();
        replies.clear();

        // Taken before the message is sent, as the lower bound for the due time.
        auto before = now_seconds();
        // The same answer in each row: it reports that the message is stored, and neither the
        // verdict nor the delivery changes it.
        EXPECT_EQ(send_message(body, {"b@example.net", "c@example.net"}), "250 Ok");
        ASSERT_TRUE(all_ended()) << log.all();
        // Stops the test on a wrong count, since the first element is read next.
        ASSERT_EQ(performer.sent.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            const auto& d = performer.sent[0];
            EXPECT_EQ(d.context.envelope->mail.sender, row.sent_sender);
            std::vector<std::string> rcpts;
            for (const auto& r : d.context.envelope->recipients)
                rcpts.push_back(r.recipient);
            EXPECT_EQ(rcpts, row.sent_rcpts);
            EXPECT_EQ(d.bytes, row.sent_body);
        }
        ASSERT_EQ(queue.entries.size(), 1u);
        const auto& s = queue.entries.begin()->second;
        EXPECT_EQ(s.removed, row.removed);
        EXPECT_EQ(s.status, row.status);
        EXPECT_EQ(static_cast<int>(s.entry.attempts()), row.attempts);
        // Read from the stored entry and not from the delivery: changed recipients have to be in
        // the queue as well, or a retry would go to the old ones.
        std::vector<std::string> queued_rcpts;
        for (const auto& r : s.entry.smtp_recipient())
            queued_rcpts.push_back(r.recipient());
        EXPECT_EQ(queued_rcpts, row.queued_rcpts);
        if (row.attempts > 0) {
            // Deferred by the retry interval, in whole seconds.
            auto due = static_cast<std::int64_t>(s.entry.next_access_ts());
            // 60 is the retry interval of 60000 ms in seconds. The upper bound uses the time after
            // the task, so the time the task took is allowed for.
            EXPECT_GE(due, before + 60);
            EXPECT_LE(due, now_seconds() + 60);
        }
        if (!row.log_line.empty()) {
            std::string line = row.log_line;
            // Splits at the first colon and puts the identifier in front of it: "Entry: Message is
            // sent" becomes "Entry", a space, the identifier, then ": Message is sent". Later
            // colons stay in the text.
            auto colon = line.find(':');
            EXPECT_TRUE(log.has(line.substr(0, colon) + " " + *id + line.substr(colon))) << log.all();
        }
        // A replaced message travels with the accepting update.
        if (row.sent && row.status == mq::SMTP_ACCEPTED) {
            EXPECT_EQ(s.bytes, row.sent_body);
        }
        settle(loop, 5ms);
        // Ends this row's session before the next one is opened; the pauses around it let the loop
        // finish the work on both sides.
        if (::close(client) == 0)
            client = -1;
        settle(loop, 5ms);
    }
}

// A replacement the queue cannot take must not leave the original marked accepted.
TEST_F(entrance_t, ReplacementInMemoryKeepsTheEntryFresh)
{
    // The replacement is never moved to a file, so it can be relayed but not handed to the queue.
    accept_t replaced;
    {
        ks::memory::buffer_t b;
        b.append(std::string_view("Subject: cleaned\r\n\r\n"));
        replaced.message = std::make_shared<ks::memory::buffer_t>(std::move(b));
    }
    drivers.script = {when_t::after_mail, verdict_t(replaced)};
    // The delivery has to fail, as a success would remove the entry and leave nothing to look at.
    performer.failure = [] { return std::make_exception_ptr(std::runtime_error("next hop gone")); };
    EXPECT_EQ(send_message("Subject: infected\r\n\r\n"), "250 Ok");
    ASSERT_TRUE(all_ended()) << log.all();
    ASSERT_EQ(performer.sent.size(), 1u);
    EXPECT_EQ(performer.sent[0].bytes, "Subject: cleaned\r\n\r\n");
    const auto& s = queue.only();
    // The queue still holds the original bytes. Marked accepted, they would be relayed on the
    // retry without the replacement; left fresh, they go through the check again.
    EXPECT_EQ(s.status, mq::SMTP_FRESH) << "a retry checks the message again";
    EXPECT_EQ(s.bytes, "Subject: infected\r\n\r\n");
    EXPECT_EQ(s.entry.attempts(), 1u);
}

TEST_F(entrance_t, RecipientsRefusedTemporarilyStayDeferred)
{
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    performer.failure = [] {
        return std::make_exception_ptr(proc::partial_delivery_error_t(
            "Recipient refused: 452 4.2.2 Mailbox full", std::vector<rcpt_t>{{"c@example.net", {"NOTIFY=NEVER"}}}));
    };
    EXPECT_EQ(send_message("x\r\n", {"b@example.net", "c@example.net"}), "250 Ok");
    ASSERT_TRUE(all_ended()) << log.all();
    const auto& s = queue.only();
    EXPECT_EQ(s.status, mq::SMTP_ACCEPTED);
    EXPECT_EQ(s.entry.attempts(), 1u);
    ASSERT_EQ(s.entry.smtp_recipient_size(), 1);
    EXPECT_EQ(s.entry.smtp_recipient(0).recipient(), "c@example.net");
    // The client gave no parameters for its recipients, so this one can come only from the list
    // inside the error: recipients are stored with their parameters and not just by address.
    EXPECT_EQ(s.entry.smtp_recipient(0).esmtp(0), "NOTIFY=NEVER");
    EXPECT_TRUE(log.has("Entry " + *id + ": Deferring due to send error: Recipient refused: 452 4.2.2 Mailbox full"));
}

// A message without a single byte is still a message: it is stored, deferred and delivered like
// any other, and is not mistaken for a missing body.
TEST_F(entrance_t, EmptyMessageIsStoredAndResumable)
{
    drivers.script = {when_t::after_mail, verdict_t(tempfail_t{})};
    EXPECT_EQ(send_message(""), "250 Ok");
    ASSERT_TRUE(all_ended()) << log.all();
    const auto& s = queue.only();
    EXPECT_EQ(s.bytes, "");
    // The recorded size has to agree with the empty file.
    EXPECT_EQ(s.entry.message_size(), 0u);
    EXPECT_EQ(s.entry.attempts(), 1u);

    // Back from the queue (here stored again as the queue would hand it out).
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    // This is a second entry, made by queued(), and takes the route of an entry that returns from
    // the queue, without a session.
    make_task(id)->start_fresh(queued(mq::SMTP_FRESH, "", now_seconds()));
    ASSERT_TRUE(all_ended()) << log.all();
    ASSERT_EQ(performer.sent.size(), 1u);
    EXPECT_EQ(performer.sent[0].bytes, "");
}

// The driver decides on the envelope alone, so the save can be skipped altogether. The client
// still sends its body and gets 250, because a discard is not shown to the sender.
TEST_F(entrance_t, DiscardBeforeTheBodyStoresNothing)
{
    drivers.script = {when_t::after_envelope, verdict_t(discard_t{})};
    EXPECT_EQ(send_message("Subject: spam\r\n\r\nspam\r\n"), "250 Ok");
    ASSERT_TRUE(all_ended()) << log.all();
    // Counts the requests as well as the entries: a put followed by a removal would also be wrong.
    EXPECT_EQ(queue.served[mq::Kestrad2MailQuarantineMessage::PUT_ENTRY_REQUEST], 0);
    EXPECT_TRUE(queue.entries.empty());
    EXPECT_TRUE(performer.sent.empty());
    EXPECT_TRUE(log.has("Entry " + *id + ": Message was discarded before its body was received")) << log.all();
}

TEST_F(entrance_t, MissingSpoolDirectoryFailsTheMessageOnly)
{
    // Never created, so the receive step cannot make its file.
    spool_dir = spool.path / "missing";
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    open();
    write("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n");
    // The refusal answers DATA itself, before a single byte of the body is sent. The next line
    // from the client is therefore read as a command, which the NOOP at the end relies on.
    ASSERT_TRUE(wait_reply("471 Try again later")) << replies;
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(performer.sent.empty());
    EXPECT_TRUE(queue.entries.empty());
    auto lines =
        log.starting("Receive " + *id + ": Unable to dump message to \"" + spool_dir.string() + "/" + *id + "-");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find(".eml\": No such file or directory"), std::string::npos) << lines[0];
    // The save step ends because of the receive step's error, and says so once.
    EXPECT_EQ(log.starting("Save " + *id + ": Aborting due to receiver error: No such file or directory").size(), 1u)
        << log.all();
    // The session is still usable.
    write("NOOP\r\n");
    EXPECT_TRUE(wait_reply("250 2.0.0 Ok")) << replies;
}

// The spool fills up while the body arrives: the message fails with the
// temporary reply at its end, the session goes on, nothing is kept or sent.
TEST_F(entrance_t, FullSpoolFailsTheMessageOnly)
{
    // Makes writes fail for as long as it lives by lowering the largest file size the process may
    // write. The destructor puts back the limit and the signal handler, so the rest of the tests
    // run as before.
    struct limit_t {
        limit_t()
        {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            // A write beyond the limit raises SIGXFSZ, which by default ends the process. With the
            // signal ignored the write fails instead, with the "File too large" expected below.
            previous = ::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            // 262144 bytes. Only the soft limit is lowered, since a process without privileges
            // could not raise the hard limit again.
            small.rlim_cur = 256 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~limit_t()
        {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, previous);
        }
        rlimit saved{};
        sighandler_t previous;
    };
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    std::string body;
    // 20000 lines of 72 bytes are 1440000 bytes, well over the limit, so the failure comes in the
    // middle of the body.
    for (int i = 0; i < 20000; ++i)
        body += "0123456789012345678901234567890123456789012345678901234567890123456789\r\n";
    std::string answer;
    {
        // The limit covers the whole process, so it is kept to the sending of this one message.
        limit_t limit;
        answer = send_message(body);
    }
    // Comes at the final dot: the rest of the body is read and dropped, or its lines would be
    // taken for commands.
    EXPECT_EQ(answer, "471 Try again later");
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(queue.entries.empty());
    EXPECT_TRUE(performer.sent.empty());
    auto lines = log.starting("Receive " + *id + ": Unable to dump message to ");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find("File too large"), std::string::npos) << lines[0];
    write("NOOP\r\n");
    EXPECT_TRUE(wait_reply("250 2.0.0 Ok")) << replies;
}

TEST_F(entrance_t, ClientGoneMidDataAbortsWithoutQueueEntry)
{
    // The driver never answers, so the abort can come only from the lost connection.
    drivers.script = {when_t::manual, verdict_t(accept_t{})};
    open();
    write("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n");
    ASSERT_TRUE(wait_reply("354 ")) << replies;
    write("Subject: half\r\n\r\npart of a bo");
    // Lets the session read the half line first, so that the connection is lost with part of the
    // body already received.
    settle(loop, 20ms);
    ::close(client);
    client = -1;
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(queue.entries.empty());
    EXPECT_TRUE(performer.sent.empty());
    EXPECT_EQ(log.starting("Receive " + *id + ": Server session error: ").size(), 1u) << log.all();
    // The steps that abort after it say so at debug: one error line in all.
    std::size_t errors = 0;
    for (const auto& line : log.lines)
        errors += line.level == zx::util::log_level_t::error;
    EXPECT_EQ(errors, 1u) << log.all();
    // The wording of the session's error is not fixed here. It is cut out of the receive step's
    // own line, by the length of the prefix, and the save step has to repeat it exactly.
    EXPECT_TRUE(log.has("Save " + *id + ": Aborting due to receiver error: " +
                        log.starting("Receive " + *id + ": Server session error: ")
                            .at(0)
                            .substr(("Receive " + *id + ": Server session error: ").size())))
        << log.all();
    EXPECT_TRUE(drivers.fed.at(0)->destroyed);
}

// The second message gets its own task, file and delivery, although the identifier is the same for
// both.
TEST_F(entrance_t, TwoMessagesOnOneConnectionShareTheIdentifier)
{
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    open();
    const std::string txn = "MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n";
    write("EHLO c\r\n" + txn);
    ASSERT_TRUE(wait_reply("354 "));
    write("one\r\n.\r\n");
    ASSERT_TRUE(wait_reply("250 Ok"));
    // Otherwise the 354 of the first message would satisfy the next wait at once, and the body
    // would be sent too early.
    replies.clear();
    write(txn);
    ASSERT_TRUE(wait_reply("354 "));
    // QUIT follows without waiting for the answer, so the session is asked to end while the second
    // message may still be in progress.
    write("two\r\n.\r\nQUIT\r\n");
    ASSERT_TRUE(wait_reply("221 "));
    ASSERT_TRUE(all_ended()) << log.all();
    ASSERT_EQ(performer.sent.size(), 2u);
    EXPECT_EQ(performer.sent[0].bytes, "one\r\n");
    EXPECT_EQ(performer.sent[1].bytes, "two\r\n");
    auto files = log.starting("Receive " + *id + ": Message will be dumped to ");
    ASSERT_EQ(files.size(), 2u);
    // The names share the identifier and differ in the suffix after it; the equal lengths show
    // that the suffix has a fixed size.
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(files[0].size(), files[1].size());
}

// There is no session for an entry from the queue, so the driver has to be fed from the stored
// record. Connection, envelope and message are all checked, because a verdict given on less could
// differ from the first one.
TEST_F(entrance_t, FreshEntryIsCheckedAgain)
{
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    make_task(id)->start_fresh(queued(mq::SMTP_FRESH, "Subject: again\r\n\r\n", now_seconds()));
    ASSERT_TRUE(all_ended()) << log.all();
    // Stops the test if no driver was made, as its record is read next.
    ASSERT_EQ(drivers.made, 1);
    const auto& fed = *drivers.fed[0];
    ASSERT_TRUE(fed.connect && fed.envelope && fed.message);
    EXPECT_EQ(fed.connect->helo, std::optional<std::string>("relay.example"));
    EXPECT_EQ(fed.connect->port, std::optional<std::uint16_t>(2525));
    EXPECT_EQ(fed.connect->address->to_string(), "192.0.2.7");
    EXPECT_EQ(fed.envelope->recipients, (std::vector<rcpt_t>{{"b@example.net", {"NOTIFY=NEVER"}}}));
    ASSERT_EQ(performer.sent.size(), 1u);
    EXPECT_EQ(performer.sent[0].bytes, "Subject: again\r\n\r\n");
    EXPECT_TRUE(queue.live().empty());
}

// The driver answers tempfail in each row, so an entry can leave the queue only through the
// timeout verdict. The limit is in milliseconds and the age in seconds: 61 seconds are 61000 ms,
// over the limit of 60000, while 30 seconds are within it.
TEST_F(entrance_t, OverdueFreshEntryTakesTheTimeoutVerdict)
{
    struct row_t {
        const char* name;
        std::optional<std::uint64_t> limit;
        // Without a receive time the age counts from 1970, so the entry is past any ordinary limit
        // and is not retried for ever.
        std::optional<std::int64_t> age;  // seconds; none: no received_ts
        verdict_t timeout_verdict;
        bool want_sent;
        bool want_removed;
    };
    const row_t rows[] = {
        {"no time limit", std::nullopt, 100000, accept_t{}, false, false},
        {"within the limit", 60000, 30, accept_t{}, false, false},
        {"past the limit, accept", 60000, 61, accept_t{}, true, true},
        {"past the limit, discard", 60000, 61, discard_t{}, false, true},
        {"no receive time counts as the epoch", 60000, std::nullopt, accept_t{}, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        drivers.reset();
        drivers.script = {when_t::after_mail, verdict_t(tempfail_t{})};
        performer.sent.clear();
        queue.entries.clear();
        log.lines.clear();
        time_limit = row.limit;
        timeout_verdict = row.timeout_verdict;
        std::optional<std::int64_t> received;
        if (row.age)
            received = now_seconds() - *row.age;
        make_task(id)->start_fresh(queued(mq::SMTP_FRESH, "m\r\n", received));
        ASSERT_TRUE(all_ended()) << log.all();
        EXPECT_EQ(performer.sent.size(), row.want_sent ? 1u : 0u);
        const auto& s = queue.entries.begin()->second;
        EXPECT_EQ(s.removed, row.want_removed);
        if (!row.want_removed) {
            EXPECT_EQ(s.entry.attempts(), 1u);
        }
        // The check step logs the bare name of a verdict when it replaces the driver's answer. The
        // line therefore has to be there in the overdue rows and missing in the others.
        bool substituted = log.has("Check " + *id + ": " + proc::verdict_name(row.timeout_verdict));
        EXPECT_EQ(substituted, row.want_sent || row.want_removed) << log.all();
    }
}

// The receive time is in seconds, the limit in milliseconds and the current time in nanoseconds.
// An entry exactly 60 seconds old is not overdue at a limit of 60000; one nanosecond more makes it
// so.
TEST_F(entrance_t, OverdueBoundaryIsExclusive)
{
    const std::int64_t t = 1700000000;
    const std::int64_t ns = 1000000000;
    EXPECT_FALSE(proc::task_t::overdue(t, 60000, (t + 60) * ns));
    EXPECT_TRUE(proc::task_t::overdue(t, 60000, (t + 60) * ns + 1));
    EXPECT_TRUE(proc::task_t::overdue(t - 61, 60000, t * ns));
    // A receive time of 0 is the epoch, the value that a missing time stamp gives.
    EXPECT_TRUE(proc::task_t::overdue(0, 60000, t * ns));
    // The receive time in milliseconds and the limit do not fit together into 64 bits. Such a far
    // deadline must still count as not reached, rather than wrap round.
    EXPECT_FALSE(proc::task_t::overdue(UINT64_MAX / 1000, UINT64_MAX, INT64_MAX));
}

// A check whose hook ran out of time is retried later each time, doubling
// from the retry interval up to an hour; any other tempfail keeps the interval.
TEST_F(entrance_t, RunawayCheckBacksOff)
{
    // The delay is the interval times two to the power of the attempts already made, at most an
    // hour: with 3 attempts, 60 s times 8 is 480 s, and with 40 the cap of 3600 s applies.
    struct row_t {
        const char* name;
        bool back_off;
        std::uint32_t attempts;   // made before this one
        std::int64_t want_delay;  // seconds
        bool reload = false;      // the configuration is reloaded first
    };
    const std::int64_t interval = retry_ms / 1000;
    const row_t rows[] = {
        {"plain tempfail", false, 3, interval},
        {"first runaway check", true, 0, interval},
        {"fourth runaway check", true, 3, 8 * interval},
        {"at the limit", true, 40, 3600},
        // The reload may have mended the hook: its back-off starts again.
        {"fourth runaway check after a reload", true, 3, interval, true},
        {"at the limit after a reload", true, 40, interval, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.reload)
            queue.store.restart_back_offs();
        drivers.reset();
        // The reason text is given just for the runaway rows; it turns up again in the log line
        // checked at the end.
        drivers.script = {when_t::after_mail,
                          verdict_t(tempfail_t{row.back_off, false, row.back_off ? "its hook ran out of time" : ""})};
        queue.entries.clear();
        log.lines.clear();
        const auto before = now_seconds();
        make_task(id)->start_fresh(queued(mq::SMTP_FRESH, "m\r\n", before, "192.0.2.7", row.attempts));
        ASSERT_TRUE(all_ended()) << log.all();
        ASSERT_EQ(queue.entries.size(), 1u);
        const auto& s = queue.entries.begin()->second;
        EXPECT_FALSE(s.removed);
        // A reload starts the delay again from the interval, but the attempts go on counting: a
        // row with 3 still ends at 4.
        EXPECT_EQ(s.entry.attempts(), row.attempts + 1);
        const auto due = static_cast<std::int64_t>(s.entry.next_access_ts());
        EXPECT_GE(due, before + row.want_delay);
        EXPECT_LE(due, now_seconds() + row.want_delay);
        // The line has to name the delay really used, such as 480 s in the fourth runaway check. A
        // plain tempfail must not log it.
        EXPECT_EQ(log.has("Entry " + *id + ": Deferring entry: its hook ran out of time (next attempt in " +
                          std::to_string(row.want_delay) + " s)"),
                  row.back_off)
            << log.all();
    }
}

// Whatever ended the attempt, the entry comes back no sooner than a second
// later; without an interval configured, after the default one.
TEST_F(entrance_t, DeferralsWaitTheRetryIntervalOrItsDefault)
{
    // The interval is set in milliseconds but deferrals count whole seconds. 200 ms, or even 1 ms,
    // must therefore become 1 s and not 0, which would bring the entry back at once; 0 itself
    // means not configured and takes the default.
    struct row_t {
        const char* name;
        std::uint64_t configured_ms;
        bool refused;             // a 5xx refusal: backed off from the same interval
        std::int64_t want_delay;  // seconds
    };
    // Taken from the pipeline's own constant, so the test follows when the default changes.
    const std::int64_t fallback =
        std::chrono::duration_cast<std::chrono::seconds>(proc::default_retry_interval).count();
    const row_t rows[] = {
        {"none configured", 0, false, fallback}, {"none configured, refused", 0, true, fallback},
        {"below a second", 200, false, 1},       {"below a second, refused", 1, true, 1},
        {"as configured", 90000, false, 90},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        queue.entries.clear();
        // Read by make_task() below, so each row's task gets its own interval.
        retry = row.configured_ms;
        performer.failure = [&row] {
            // The refusal carries the reply code 554 in its error code, which marks it as
            // permanent. The other error has no reply code and counts as a failure for now. With
            // no attempts before it, the first back-off equals the plain interval, so both kinds
            // expect the same delay.
            if (row.refused)
                return std::make_exception_ptr(boost::system::system_error(proto::reply_code_t(554).make_error_code(),
                                                                           "next hop refused the message (no)"));
            return std::make_exception_ptr(std::runtime_error("Connection refused"));
        };
        const auto before = now_seconds();
        make_task(id)->start_accepted(queued(mq::SMTP_ACCEPTED, "m\r\n", before));
        ASSERT_TRUE(all_ended()) << log.all();
        const auto& s = queue.only();
        EXPECT_FALSE(s.removed);
        EXPECT_EQ(s.entry.attempts(), 1u);
        const auto due = static_cast<std::int64_t>(s.entry.next_access_ts());
        EXPECT_GE(due, before + row.want_delay);
        EXPECT_LE(due, now_seconds() + row.want_delay);
    }
}

// Every refusal the next hop gave for good backs off, whichever command it
// answered; recipients it refused only for now keep the interval. Once the
// back-off reaches its cap one line says so.
TEST_F(entrance_t, PermanentRefusalsBackOffAtEveryRefusalPoint)
{
    using proto::reply_code_t;
    // The reply code travels in the error code, and the text is only for the log. The rows below
    // use the words "next hop refused DATA" with both 451 and 554, and only the second backs off.
    const auto refused = [](int code, const char* text) {
        return std::make_exception_ptr(boost::system::system_error(reply_code_t(code).make_error_code(), text));
    };
    struct row_t {
        const char* name;
        std::exception_ptr error;  // as the outbound client reports it
        // Where earlier is filled, this has to be its length, because those attempts are really
        // made and counted by the queue: 7 for the seven deferrals, 9 with two more behind them.
        std::uint32_t attempts;    // made before this one
        std::int64_t want_delay;   // seconds
        std::vector<std::string> want_rcpts;
        // The line is expected only when a refusal's back-off reaches the cap for the first time
        // on this entry.
        bool want_cap_line;
        // Attempts that ended so in this process first, on the same entry.
        std::vector<std::exception_ptr> earlier = {};
    };
    const std::int64_t interval = retry_ms / 1000;
    // Seven deferrals for now wait the plain interval, and leave the attempts
    // where a refusal's back-off is past its cap.
    const auto for_now = refused(451, "next hop refused DATA (4.3.0 later)");
    // No reply code at all, as for a next hop that cannot be reached.
    const auto down = std::make_exception_ptr(std::runtime_error("Connection refused"));
    const std::vector<std::exception_ptr> deferred_for_now = {for_now, down, for_now, down, for_now, down, for_now};
    // Returns the seven deferrals with more attempts added behind them and leaves the shared list
    // as it is.
    auto then = [&](std::vector<std::exception_ptr> more) {
        auto all = deferred_for_now;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // With an interval of 60 s, two earlier attempts give 240 s and six give 3840 s, cut to 3600,
    // so the seventh attempt is the one that reports the cap. An entry that arrives with seven
    // attempts is already past that point and logs nothing, unless those attempts were deferrals
    // for now made here: then its first refusal reports it, whichever command it answered.
    const std::vector<row_t> rows = {
        {"MAIL FROM refused",
         refused(550, "next hop refused MAIL FROM (5.1.0 bad sender)"),
         2,
         4 * interval,
         {"b@example.net"},
         false},
        {"every RCPT refused",
         refused(550, "server rejected all recipients"),
         2,
         4 * interval,
         {"b@example.net"},
         false},
        {"DATA refused",
         refused(554, "next hop refused DATA (5.5.1 no valid recipients)"),
         1,
         2 * interval,
         {"b@example.net"},
         false},
        {"end of data refused",
         refused(554, "next hop refused the message (5.7.1 spam)"),
         0,
         interval,
         {"b@example.net"},
         false},
        {"some RCPT for now, the rest for good",
         std::make_exception_ptr(
             proc::partial_delivery_error_t("server rejected all recipients", {{"c@example.net", {}}})),
         2,
         interval,
         {"c@example.net"},
         false},
        {"DATA refused for now",
         refused(451, "next hop refused DATA (4.3.0 later)"),
         2,
         interval,
         {"b@example.net"},
         false},
        {"back-off reaches its cap",
         refused(554, "next hop refused the message (5.7.1 spam)"),
         6,
         3600,
         {"b@example.net"},
         true},
        {"back-off past its cap", refused(550, "server rejected all recipients"), 7, 3600, {"b@example.net"}, false},
        {"deferrals for now, then MAIL FROM refused",
         refused(550, "next hop refused MAIL FROM (5.1.0 bad sender)"),
         7,
         3600,
         {"b@example.net"},
         true,
         deferred_for_now},
        {"deferrals for now, then every RCPT refused",
         refused(550, "server rejected all recipients"),
         7,
         3600,
         {"b@example.net"},
         true,
         deferred_for_now},
        {"deferrals for now, then DATA refused",
         refused(554, "next hop refused DATA (5.5.1 no valid recipients)"),
         7,
         3600,
         {"b@example.net"},
         true,
         deferred_for_now},
        {"deferrals for now, then end of data refused",
         refused(554, "next hop refused the message (5.7.1 spam)"),
         7,
         3600,
         {"b@example.net"},
         true,
         deferred_for_now},
        {"refused again after the cap was reached and a deferral for now",
         refused(554, "next hop refused the message (5.7.1 spam)"),
         9,
         3600,
         {"b@example.net"},
         false,
         then({refused(550, "server rejected all recipients"), for_now})},
    };
    // Receives an entry as the queue hands it out again. It has to outlive accepted_queue, which
    // is given a reference to it.
    struct fetched_t : ks::mailq::queue_t::delegate_t {
        std::optional<ks::mailq::entry_t> entry;
        void on_entry(ks::mailq::entry_t e) override { entry.emplace(std::move(e)); }
        void on_error(mq::Status, std::exception_ptr) override {}
    } fetched;
    auto accepted_queue = queue.store.make_queue(mq::SMTP_ACCEPTED, fetched);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        queue.entries.clear();
        log.lines.clear();
        // Earlier attempts are made for real, so the entry starts from none in that case;
        // otherwise the count is simply written into the record.
        auto entry =
            queued(mq::SMTP_ACCEPTED, "m\r\n", now_seconds(), "192.0.2.7", row.earlier.empty() ? row.attempts : 0);
        // Each earlier error goes through a whole task, and the entry is then fetched back from
        // the queue. Storing a new entry with the same count would not do, because the cap line
        // depends on what has happened to this very entry.
        for (const auto& error : row.earlier) {
            performer.failure = [&error] { return error; };
            // Moves the entry away; the fetch at the end of the round fills it again before its
            // next use.
            make_task(id)->start_accepted(std::move(entry));
            ASSERT_TRUE(all_ended()) << log.all();
            // Emptied before the queue starts, so that the wait below cannot be satisfied by the
            // entry of the round before.
            fetched.entry.reset();
            accepted_queue->start();
            ASSERT_TRUE(run_until(
                loop, [&] { return fetched.entry.has_value(); }, wait_limit))
                << log.all();
            entry = std::move(*fetched.entry);
        }
        performer.failure = [&row] { return row.error; };
        // Taken only now, after the earlier attempts, as the delay is measured from the last one.
        const auto before = now_seconds();
        make_task(id)->start_accepted(std::move(entry));
        ASSERT_TRUE(all_ended()) << log.all();
        const auto& s = queue.only();
        EXPECT_FALSE(s.removed) << "kept where an administrator finds it";
        EXPECT_EQ(s.entry.attempts(), row.attempts + 1);
        const auto due = static_cast<std::int64_t>(s.entry.next_access_ts());
        EXPECT_GE(due, before + row.want_delay) << log.all();
        EXPECT_LE(due, now_seconds() + row.want_delay) << log.all();
        std::vector<std::string> rcpts;
        // For the partial delivery only the recipient refused for now is left; a refusal of the
        // whole message keeps the original one.
        for (const auto& r : s.entry.smtp_recipient())
            rcpts.push_back(r.recipient());
        EXPECT_EQ(rcpts, row.want_rcpts);
        // The line names the attempt that reached the cap: with 6 attempts before it, attempt 7.
        EXPECT_EQ(log.starting("Entry " + *id + ": Retries have reached the longest back-off (3600 s after attempt " +
                               std::to_string(row.attempts + 1) +
                               "); the entry stays queued until it is sent or "
                               "removed")
                      .size(),
                  row.want_cap_line ? 1u : 0u)
            << log.all();
        // Looks at the beginning of the line only, so it also catches one logged for another
        // attempt. The log is cleared once per row, so the earlier attempts are covered too.
        EXPECT_LE(log.starting("Entry " + *id + ": Retries have reached the longest back-off").size(), 1u)
            << "said once per entry\n"
            << log.all();
    }
}

// An accepted entry has its verdict already, so no driver may be made for it. It goes straight to
// delivery and is removed if that works, or keeps its status with one more attempt if it does not.
TEST_F(entrance_t, AcceptedEntryIsOnlySent)
{
    struct row_t {
        const char* name;
        bool fails;
        bool want_removed;
    };
    const row_t rows[] = {{"delivered", false, true}, {"delivery fails", true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        drivers.reset();
        performer.sent.clear();
        queue.entries.clear();
        // The lambda is wrapped explicitly because a lambda and nullptr have no common type for
        // the conditional.
        performer.failure = row.fails ? std::function<std::exception_ptr()>([] {
            return std::make_exception_ptr(std::runtime_error("Connection refused"));
        })
                                      : nullptr;
        // However old it is: no time limit applies to accepted entries.
        time_limit = 1000;
        // A receive time of 0 makes the entry decades old, far beyond the limit of one second set
        // above.
        make_task(id)->start_accepted(queued(mq::SMTP_ACCEPTED, "accepted\r\n", 0));
        ASSERT_TRUE(all_ended()) << log.all();
        EXPECT_EQ(drivers.made, 0);
        ASSERT_EQ(performer.sent.size(), 1u);
        // The connection facts serve the check; an entry that is only sent goes without them,
        // although the record contains them.
        EXPECT_FALSE(performer.sent[0].context.connect);
        EXPECT_EQ(performer.sent[0].bytes, "accepted\r\n");
        EXPECT_EQ(performer.sent[0].context.envelope->recipients,
                  (std::vector<rcpt_t>{{"b@example.net", {"NOTIFY=NEVER"}}}));
        const auto& s = queue.entries.begin()->second;
        EXPECT_EQ(s.removed, row.want_removed);
        EXPECT_EQ(s.status, mq::SMTP_ACCEPTED);
        if (row.fails) {
            EXPECT_EQ(s.entry.attempts(), 1u);
        }
    }
}

// The stored address cannot be parsed, so the check fails before any delivery. The entry is
// deferred and not removed, which keeps the message although this attempt could not use it.
TEST_F(entrance_t, UnreadableQueuedEntryIsDeferred)
{
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    make_task(id)->start_fresh(queued(mq::SMTP_FRESH, "m\r\n", now_seconds(), "not an address"));
    ASSERT_TRUE(all_ended()) << log.all();
    EXPECT_TRUE(performer.sent.empty());
    EXPECT_EQ(queue.only().entry.attempts(), 1u);
    EXPECT_EQ(log.starting("Entry " + *id + ": Deferring entry due to check error: ").size(), 1u) << log.all();
}

// Fail the Nth mail queue request, or the delivery, for every N: the task
// ends, the client's answer matches what happened, and the message is
// neither lost nor delivered twice.
TEST_F(entrance_t, FaultCount)
{
    // With drop set, the queue connection is cut at the chosen request; otherwise the request is
    // answered with an error.
    struct mode_t {
        const char* name;
        verdict_t verdict;
        bool drop;
    };
    const mode_t modes[] = {
        {"accept, alarm", accept_t{}, false},
        {"accept, link dropped", accept_t{}, true},
        {"tempfail, alarm", tempfail_t{}, false},
        {"discard, alarm", discard_t{}, false},
    };
    for (const auto& mode : modes) {
        // Where a task makes fewer than n requests, the fault never strikes and the pass covers
        // the undisturbed run. Together the loops make 4 times 4 times 2, or 32 passes.
        for (int n = 1; n <= 4; ++n) {
            for (bool send_fails : {false, true}) {
                SCOPED_TRACE(std::string(mode.name) + " request " + std::to_string(n) +
                             (send_fails ? " send fails" : ""));
                drivers.reset();
                drivers.script = {when_t::after_mail, mode.verdict};
                performer.sent.clear();
                performer.failure = send_fails ? std::function<std::exception_ptr()>([] {
                    return std::make_exception_ptr(std::runtime_error("next hop gone"));
                })
                                               : nullptr;
                queue.entries.clear();
                // Starts the count again, so that n refers to the requests of this message and not
                // to all since the test began.
                queue.requests = 0;
                queue.fail_at = n;
                queue.drop_at_fail = mode.drop;
                log.lines.clear();
                replies.clear();

                std::string answer = send_message("Subject: fault\r\n\r\nbody\r\n");
                ASSERT_TRUE(all_ended()) << log.all();
                // At most one delivery, whatever failed: an update or removal that goes wrong must
                // not make the task send again.
                ASSERT_LE(performer.sent.size(), 1u);
                // The performer records a delivery even when it is told to fail, so the record
                // alone does not prove that the message arrived.
                const bool delivered = performer.sent.size() == 1 && !send_fails;
                const bool queued_still = !queue.live().empty();
                if (answer == "471 Try again later") {
                    // Refused: the client keeps the message; we neither keep nor send it.
                    EXPECT_TRUE(performer.sent.empty());
                    EXPECT_FALSE(queued_still);
                } else {
                    ASSERT_EQ(answer, "250 Ok");
                    // A discarded message may remain in the queue if its removal failed, so only
                    // the delivery is ruled out here.
                    if (std::holds_alternative<discard_t>(mode.verdict))
                        EXPECT_FALSE(delivered);
                    else
                        // Ours now: delivered, or still queued for another try.
                        EXPECT_TRUE(delivered || queued_still) << log.all();
                }
                // Waits for the session to end as well, so that neither its socket nor a late call
                // from it reaches the next pass.
                end_session();
            }
        }
    }
}

}  // namespace
}  // namespace ks::smtp::test
