// The check and apply steps on their own, fed by hand-made signals: what
// each emits for each verdict, fallback and failure.
#include "smtp/pipeline/apply.hpp"
#include "smtp/pipeline/check.hpp"
#include "smtp/pipeline/receive.hpp"

#include "foundation/job_storage.hpp"
#include "foundation/memory/buffer.hpp"
#include "tests/smtp/pipeline/pipeline_support.hpp"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace ks::smtp::test {
namespace {

// Set field by field: GCC 12 warns of every member a designated initialiser leaves out.
ks::smtp::connect_t connect_with_helo(const char* value)
{
    ks::smtp::connect_t c;
    c.helo = value;
    return c;
}

using proc::accept_t;
using proc::discard_t;
using proc::tempfail_t;
using proc::verdict_t;

// The buffer stays in memory, as nothing here moves it to a file. Handing it out behind a pointer
// to the const base lets a step read the bytes but not change them.
std::shared_ptr<ks::memory::const_buffer_t> bytes(std::string_view text)
{
    ks::memory::buffer_t b;
    b.append(text);
    return std::make_shared<ks::memory::buffer_t>(std::move(b));
}

// A step is built around its storage entry, so the entry has to exist first. Storing the step in
// entry.job makes the storage its owner; once the caller drops the returned pointer, a weak
// pointer to the step expires as soon as the entry is released. The tests use that to see when a
// step has ended.
template <typename Step, typename... Args>
std::shared_ptr<Step> add(ks::util::job_storage_t& steps, Args&&... args)
{
    auto& entry = steps.add();
    auto step = std::make_shared<Step>(entry, std::forward<Args>(args)...);
    entry.job = step;
    return step;
}

// Runs one check step between hand-fired signals: source stands for the receive step, save_result
// for the save, and drivers supplies the scripted policy driver. What the step emits is collected
// as text in events, so a test can compare both content and order. No test here runs the loop: the
// answers are expected while the signals are still being fired.
class check_step_t : public ::testing::Test {
protected:
    boost::asio::io_context loop;
    log_capture_t log;
    // Built from loop, so loop has to be declared above it.
    driver_factory_t drivers{loop};
    ks::util::job_storage_t steps;
    proc::message_source_t source;
    proc::error_signal_t save_result;
    std::vector<std::string> events;
    std::shared_ptr<const verdict_t> verdict;
    // Holds the connections whose handlers capture this fixture. It is declared after events and
    // verdict and is therefore destroyed before them, so no handler can write to a member that is
    // already gone.
    std::vector<proc::scoped_connection> listening;
    std::shared_ptr<const std::string> id = std::make_shared<const std::string>("17");

    // Returns a weak pointer on purpose: the storage is then the sole owner the test knows of, and
    // expired() answers whether the step has ended.
    std::weak_ptr<proc::check_t> make(verdict_t fallback)
    {
        // The empty weak pointer means that there is no cache factory to lock, so each verdict
        // comes from the scripted driver or from the fallback.
        auto check = add<proc::check_t>(steps, drivers, id, std::weak_ptr<proc::cache_factory_t>(), fallback);
        check->listen(source);
        check->listen_save(save_result);
        // The verdict itself is kept beside its name, so that a test can look at the replacements
        // inside an accept.
        listening.emplace_back(check->verdict_signal.connect([this](std::shared_ptr<const verdict_t> v) {
            events.push_back(std::string("verdict ") + proc::verdict_name(*v));
            verdict = v;
        }));
        listening.emplace_back(
            check->error_signal.connect([this](std::exception_ptr e) { events.push_back("error " + what(e)); }));
        // Started last, after both inputs and both listeners are connected, so that nothing
        // emitted during the start is missed.
        check->start();
        return check;
    }

    // Fires the three receive signals in the order of a real message. With an on_mail script the
    // driver answers inside the last call, so events is complete when this returns.
    void feed()
    {
        source.connect_signal(std::make_shared<const connect_t>());
        source.envelope_signal(std::make_shared<const envelope_t>());
        source.message_signal(bytes("m"));
    }
};

// The fallback takes the place of a tempfail or of a driver error, but leaves accept and discard
// alone. A fallback of tempfail changes nothing: a tempfail stays one, and an error still leaves
// through error_signal. The extra log line with the verdict's name appears only where a fallback
// really replaced something.
TEST_F(check_step_t, FallbackReplacesTempfailAndErrors)
{
    accept_t changed;
    changed.sender = std::make_shared<const mail_t>(mail_t{"s@example.org", {}});
    struct row_t {
        const char* name;
        // A verdict is given as the driver's answer; a string makes the driver fail with that
        // text.
        std::variant<verdict_t, std::string> answer;
        verdict_t fallback;
        std::vector<std::string> want_events;
        std::vector<std::string> want_lines;  // info and error lines, in order
    };
    const row_t rows[] = {
        {"discard passes over accept", verdict_t(discard_t{}), accept_t{}, {"verdict DISCARD"}, {}},
        {"tempfail with tempfail", verdict_t(tempfail_t{}), tempfail_t{}, {"verdict TEMPFAIL"}, {}},
        {"tempfail with accept", verdict_t(tempfail_t{}), accept_t{}, {"verdict ACCEPT"}, {"Check 17: ACCEPT"}},
        {"tempfail with discard", verdict_t(tempfail_t{}), discard_t{}, {"verdict DISCARD"}, {"Check 17: DISCARD"}},
        {"accept passes", verdict_t(changed), discard_t{}, {"verdict ACCEPT"}, {}},
        {"error with tempfail", std::string("boom"), tempfail_t{}, {"error boom"}, {"Check 17: Driver error: boom"}},
        {"error with discard",
         std::string("boom"),
         discard_t{},
         {"verdict DISCARD"},
         {"Check 17: Driver error: boom", "Check 17: DISCARD"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        log.lines.clear();
        // Also forgets the drivers of the earlier rows, so fed.back() below is the one made for
        // this row.
        drivers.reset({script_t::when_t::on_mail, row.answer});
        auto check = make(row.fallback);
        feed();
        EXPECT_EQ(events, row.want_events);
        EXPECT_EQ(log.starting("Check "), row.want_lines);
        // The driver keeps its record until the save reports.
        EXPECT_FALSE(check.expired()) << "the step ended before the save reported";
        // A null exception pointer reports a save that succeeded.
        save_result(nullptr);
        // Both halves are needed: the answer alone left the step alive above, and the save's
        // report now releases it together with its driver.
        EXPECT_TRUE(check.expired()) << "the step ends with its answer and the save's";
        EXPECT_TRUE(drivers.fed.back()->destroyed);
        if (row.name == std::string("accept passes")) {
            // Compares the pointers, not the addresses inside: the replacement has to pass through
            // the step as the same object.
            EXPECT_EQ(std::get<accept_t>(*verdict).sender, changed.sender);
        }
        listening.clear();
    }
}

// The manual driver never answers by itself, so the save's report is the only thing that can move
// the step. Success leaves it waiting for the driver; a failure ends it at once, driver included,
// since there is no stored message left to decide about.
TEST_F(check_step_t, SaveResultAbortsOnlyOnFailure)
{
    drivers.reset({script_t::when_t::manual, verdict_t(accept_t{})});
    auto check = make(tempfail_t{});
    feed();
    save_result(nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(check.expired());

    save_result(std::make_exception_ptr(std::runtime_error("Disk full")));
    EXPECT_EQ(events, std::vector<std::string>{"error Disk full"});
    EXPECT_TRUE(drivers.fed.back()->destroyed);
    EXPECT_TRUE(check.expired());
    EXPECT_TRUE(log.has("Check 17: Aborting due to save error: Disk full"));
    // The receive step's later notifications reach nothing.
    source.message_signal(bytes("late"));
    EXPECT_EQ(events.size(), 1u);
}

// The fallback here is discard, yet the error comes out unchanged. A fallback stands in for a
// driver that could not decide, not for a message that never arrived in full.
TEST_F(check_step_t, ReceiveErrorAbortsWithThatError)
{
    drivers.reset({script_t::when_t::manual, verdict_t(accept_t{})});
    auto check = make(discard_t{});
    source.error_signal(std::make_exception_ptr(std::runtime_error("Connection reset")));
    EXPECT_EQ(events, std::vector<std::string>{"error Connection reset"});
    EXPECT_TRUE(log.has("Check 17: Aborting due to receive error: Connection reset"));
    EXPECT_TRUE(check.expired());
}

// An exception from the driver is treated like an error it reports: it becomes an error event, and
// the step still waits for the save before it ends.
TEST_F(check_step_t, DriverThatThrowsFailedToDecide)
{
    drivers.reset({script_t::when_t::throws_on_mail, verdict_t(accept_t{})});
    auto check = make(tempfail_t{});
    // The driver throws while message_signal is being fired. If the step let that out, it would
    // unwind through the receive step, which is the emitter in a real task.
    EXPECT_NO_THROW(feed());
    EXPECT_EQ(events, std::vector<std::string>{"error script raised"});
    save_result(nullptr);
    EXPECT_TRUE(check.expired());
}

// Feeds an apply step by hand with received parts, verdicts, check errors and save results, and
// records whether it finished with a context or dropped the message. The members are public
// because the table of lambdas further down reaches them through a plain reference to the fixture.
class apply_step_t : public ::testing::Test {
public:
    log_capture_t log;
    ks::util::job_storage_t steps;
    proc::message_source_t source;
    proc::verdict_signal_t verdicts;
    proc::error_signal_t check_errors;
    proc::error_signal_t save_result;
    std::vector<std::string> events;
    // Empty until finished_signal fires; a test has to assert the event before it looks inside.
    std::optional<session_context_t> context;
    std::vector<proc::scoped_connection> listening;
    std::shared_ptr<const std::string> id = std::make_shared<const std::string>("17");

    // The received parts are members so that a test can compare pointers and tell a part that was
    // passed on from one that was rebuilt.
    std::shared_ptr<const connect_t> connect = std::make_shared<const connect_t>(connect_with_helo("c.example"));
    std::shared_ptr<const envelope_t> envelope = std::make_shared<const envelope_t>(
        envelope_t{{"a@example.org", {"BODY=8BITMIME"}}, {{"b@example.net", {}}, {"c@example.net", {"X=1"}}}});
    std::shared_ptr<ks::memory::const_buffer_t> message = bytes("received");

    // The save is listened to only on request. Without that connection, an accept and the message
    // are enough to finish; with it, an accept also has to wait for the save's report.
    std::weak_ptr<proc::apply_t> make(bool wait_for_save = false)
    {
        auto apply = add<proc::apply_t>(steps, id);
        apply->listen(source);
        apply->listen_check(verdicts, check_errors);
        if (wait_for_save)
            apply->listen_save(save_result);
        listening.emplace_back(apply->finished_signal.connect([this](session_context_t c) {
            events.push_back("finished");
            context = std::move(c);
        }));
        listening.emplace_back(apply->dropped_signal.connect([this] { events.push_back("dropped"); }));
        return apply;
    }

    void receive()
    {
        source.connect_signal(connect);
        source.envelope_signal(envelope);
        source.message_signal(message);
    }
};

// Each row changes some parts through the accept and expects the others as received. The envelope
// is rebuilt when the sender or the recipients change, and otherwise handed on as the same object:
// "message only" keeps the pointer, while "sender only" gets a new envelope with the old
// recipients.
TEST_F(apply_step_t, AcceptAppliesTheVerdictsReplacements)
{
    auto new_mail = std::make_shared<const mail_t>(mail_t{"new@example.org", {"SMTPUTF8"}});
    auto new_rcpts = std::make_shared<const std::vector<rcpt_t>>(std::vector<rcpt_t>{{"x@example.net", {"Y=2"}}});
    auto new_message = bytes("replaced");
    // Builds a changed accept in one expression, so that a row can name just the fields it
    // replaces and leave the rest null, which means unchanged.
    auto with = [](auto setter) {
        accept_t a;
        setter(a);
        return a;
    };
    struct row_t {
        const char* name;
        accept_t verdict;
        // The verdict may overtake the message, as a driver can decide early. The step then has to
        // remember it until the body is there.
        bool verdict_first;
        // Whether the context must hold the very envelope that was received, by pointer, in
        // addition to the comparison by value.
        bool same_envelope;
        envelope_t want_envelope;
        std::string want_message;
    };
    const row_t rows[] = {
        {"nothing changed", accept_t{}, false, true, *envelope, "received"},
        {"verdict before the message", accept_t{}, true, true, *envelope, "received"},
        {"recipients only", with([&](accept_t& a) { a.recipients = new_rcpts; }), false, false,
         envelope_t{envelope->mail, *new_rcpts}, "received"},
        {"sender only", with([&](accept_t& a) { a.sender = new_mail; }), false, false,
         envelope_t{*new_mail, envelope->recipients}, "received"},
        {"message only", with([&](accept_t& a) { a.message = new_message; }), false, true, *envelope, "replaced"},
        {"everything", with([&](accept_t& a) {
             a.sender = new_mail;
             a.recipients = new_rcpts;
             a.message = new_message;
             a.applied_action = 4;
         }),
         true, false, envelope_t{*new_mail, *new_rcpts}, "replaced"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        context.reset();
        auto apply = make();
        auto v = std::make_shared<const verdict_t>(row.verdict);
        if (row.verdict_first) {
            verdicts(v);
            EXPECT_TRUE(events.empty());
        }
        receive();
        if (!row.verdict_first)
            verdicts(v);
        // An assertion that stops the test, because the lines below dereference context, which is
        // empty if the step did not finish.
        ASSERT_EQ(events, std::vector<std::string>{"finished"});
        EXPECT_TRUE(apply.expired());
        EXPECT_EQ(*context->id, "17");
        EXPECT_EQ(context->connect, connect);
        EXPECT_EQ(*context->envelope, row.want_envelope);
        EXPECT_EQ(context->envelope == envelope, row.same_envelope);
        EXPECT_EQ(context->message->view(), row.want_message);
        // The received envelope is never changed in place.
        EXPECT_EQ(envelope->mail.sender, "a@example.org");
        listening.clear();
    }
}

// Each of these endings has to give a single "dropped" and release the step. A discard or a
// tempfail is an ordinary outcome and logs nothing here; only the check's error gets a line.
TEST_F(apply_step_t, NothingToSendForDiscardTempfailAndErrors)
{
    struct row_t {
        const char* name;
        // Takes the fixture as an argument, so the lambdas in the table need no capture.
        std::function<void(apply_step_t&)> after_receive;
        // Empty means that the step must log no line at all, not that any line will do.
        std::string want_line;
    };
    const row_t rows[] = {
        {"discard", [](apply_step_t& t) { t.verdicts(std::make_shared<const verdict_t>(discard_t{})); }, ""},
        {"tempfail", [](apply_step_t& t) { t.verdicts(std::make_shared<const verdict_t>(tempfail_t{})); }, ""},
        {"check error",
         [](apply_step_t& t) { t.check_errors(std::make_exception_ptr(std::runtime_error("hook failed"))); },
         "Apply 17: Aborting due to check error: hook failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        log.lines.clear();
        auto apply = make();
        receive();
        row.after_receive(*this);
        EXPECT_EQ(events, std::vector<std::string>{"dropped"});
        EXPECT_TRUE(apply.expired());
        EXPECT_EQ(log.starting("Apply "),
                  row.want_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.want_line});
        listening.clear();
    }
}

// No check step exists in this fixture, so the drop can come only from the apply step's own
// connection to the receive step's error.
TEST_F(apply_step_t, ReceiveErrorHeardDirectly)
{
    auto apply = make();
    source.error_signal(std::make_exception_ptr(std::runtime_error("Connection reset")));
    EXPECT_EQ(events, std::vector<std::string>{"dropped"});
    EXPECT_TRUE(log.has("Apply 17: Aborting due to receive error: Connection reset"));
}

// A new message is not relayed before the queue has it.
TEST_F(apply_step_t, AcceptWaitsForTheSave)
{
    for (bool save_fails : {false, true}) {
        SCOPED_TRACE(save_fails ? "save fails" : "saved");
        events.clear();
        auto apply = make(true);
        receive();
        verdicts(std::make_shared<const verdict_t>(accept_t{}));
        // The message and the accept are both there; the save's report is the one thing still
        // missing.
        EXPECT_TRUE(events.empty());
        // Null for a save that succeeded, otherwise the error that turns the accept into a drop.
        save_result(save_fails ? std::make_exception_ptr(std::runtime_error("Disk full")) : nullptr);
        EXPECT_EQ(events, std::vector<std::string>{save_fails ? "dropped" : "finished"});
        EXPECT_TRUE(apply.expired());
        listening.clear();
    }
    EXPECT_TRUE(log.has("Apply 17: Aborting due to save error: Disk full"));

    // Nothing to send needs no wait.
    events.clear();
    // The step listens to the save here too, but save_result is never fired: a discard has to end
    // it without that.
    auto apply = make(true);
    receive();
    verdicts(std::make_shared<const verdict_t>(discard_t{}));
    EXPECT_EQ(events, std::vector<std::string>{"dropped"});
}

// Drives a real receive step with the calls a server session makes, and lets it write into a
// temporary spool directory. The signals it emits are recorded as text in events.
class receive_step_t : public ::testing::Test {
protected:
    boost::asio::io_context loop;
    log_capture_t log;
    temp_dir_t spool;
    ks::util::job_storage_t steps;
    std::vector<proc::scoped_connection> listening;
    std::vector<std::string> events;
    std::shared_ptr<ks::memory::const_buffer_t> message;
    std::shared_ptr<const std::string> id = std::make_shared<const std::string>("rcvstp-000000-000001");

    // Returns a shared pointer, unlike the makers above, because a session holds its receive step
    // in the same way. The test decides when to let go of it. The step creates its file while it
    // is constructed, so it needs no start call.
    std::shared_ptr<proc::receive_t> make(const std::string& dir)
    {
        auto receive = add<proc::receive_t>(steps, loop, boost::filesystem::path(dir), id);
        // An absent HELO name is recorded as "connect " with nothing after it.
        listening.emplace_back(receive->connect_signal.connect(
            [this](std::shared_ptr<const connect_t> c) { events.push_back("connect " + c->helo.value_or("")); }));
        listening.emplace_back(receive->envelope_signal.connect(
            [this](std::shared_ptr<const envelope_t> e) { events.push_back("envelope " + e->mail.sender); }));
        listening.emplace_back(receive->message_signal.connect([this](std::shared_ptr<ks::memory::const_buffer_t> m) {
            events.push_back("message");
            message = m;
        }));
        listening.emplace_back(
            receive->error_signal.connect([this](std::exception_ptr e) { events.push_back("error " + what(e)); }));
        return receive;
    }
};

TEST_F(receive_step_t, BodyGoesIntoAnUnnamedSpoolFile)
{
    // The inner block drops the test's own pointer, so that expiry shows that end() made the
    // storage release the step.
    std::weak_ptr<proc::receive_t> weak;
    {
        auto receive = make(spool.path.string());
        weak = receive;
        EXPECT_EQ(spool.files(), 0u) << "the message file has no name";
        receive->begin(connect_with_helo("c.example"), envelope_t{{"a@example.org", {}}, {}});
        receive->data("Subject: x\r\n", 12);
        receive->data("\r\nbody\r\n", 8);
        receive->end();
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(events, (std::vector<std::string>{"connect c.example", "envelope a@example.org", "message"}));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->view(), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_GE(message->file().get(), 0) << "file-backed, so the queue can take the descriptor";
    EXPECT_EQ(spool.files(), 0u);
    auto lines =
        log.starting("Receive " + *id + ": Message will be dumped to \"" + spool.path.string() + "/" + *id + "-");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    // The file name ends in a dash and a suffix of four characters. The text from the last dash,
    // such as -0000.eml and the closing quote, is 10 characters long, so the length is checked
    // without knowing the suffix.
    EXPECT_EQ(lines[0].size() - lines[0].rfind('-'), std::string("-0000.eml\"").size()) << lines[0];
}

TEST_F(receive_step_t, EmptySpoolDirectoryMeansTheWorkingDirectory)
{
    auto cwd = std::filesystem::current_path();
    // The temporary directory becomes the working directory just for the construction, when the
    // file is created, and is restored before any check can fail. The logged path then starts with
    // the identifier, without a directory.
    std::filesystem::current_path(spool.path);
    auto receive = make("");
    std::filesystem::current_path(cwd);
    auto lines = log.starting("Receive " + *id + ": Message will be dumped to \"" + *id + "-");
    EXPECT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(spool.files(), 0u);
    receive->error(std::make_exception_ptr(std::runtime_error("Connection reset")));
    EXPECT_EQ(events, std::vector<std::string>{"error Connection reset"});
    EXPECT_TRUE(log.has("Receive " + *id + ": Server session error: Connection reset"));
}

// The session may hold the step across a call after the step has ended.
TEST_F(receive_step_t, CallsAfterTheEndDoNothing)
{
    // The pointer is kept on purpose, so the object outlives its place in the storage. After the
    // first error neither data, nor end, nor a second error may emit anything.
    auto held = make(spool.path.string());
    held->begin(connect_t{}, envelope_t{});
    held->error(std::make_exception_ptr(std::runtime_error("Connection reset")));
    held->data("more", 4);
    held->end();
    held->error(std::make_exception_ptr(std::runtime_error("again")));
    EXPECT_EQ(events, (std::vector<std::string>{"connect ", "envelope ", "error Connection reset"}));
    EXPECT_EQ(steps.size(), 0u);
}

// The failure to create the file is reported later, once listeners are connected.
TEST_F(receive_step_t, FileFailureIsPosted)
{
    // The directory is never created, so opening the file in it fails. The storage keeps the step
    // alive after the returned pointer is dropped.
    std::weak_ptr<proc::receive_t> weak = make((spool.path / "missing").string());
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(weak.expired());
    // Running the loop delivers the posted report. Up to here events is empty although the failure
    // has already happened.
    settle(loop, 5ms);
    ASSERT_EQ(events.size(), 1u);
    // A search from the end limited to position 0 tests for a prefix; the rest of the message is
    // left open.
    EXPECT_EQ(events[0].rfind("error No such file or directory", 0), 0u) << events[0];
    EXPECT_TRUE(weak.expired());

    // A step destroyed before the report runs reports nothing.
    events.clear();
    {
        // Destroyed at the end of the block, before the loop runs again, and the step goes with
        // it. The report is already posted by then, so its handler must not touch the step when it
        // runs.
        ks::util::job_storage_t other;
        auto& entry = other.add();
        entry.job = std::make_shared<proc::receive_t>(entry, loop,
                                                      boost::filesystem::path((spool.path / "missing").string()), id);
    }
    settle(loop, 5ms);
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace ks::smtp::test
