// Rule processing through the engine's processor: reduced rule sets, the
// actions' effect on the message, repacking with each password kind, the
// request's template root, failures, cancellation, statistics and incidents.
#include "rules/engine/engine.hpp"
#include "rules/engine/processing.hpp"
#include "rules/inventory.hpp"
#include "rules/mime/message.hpp"
#include "rules/templates/templates.hpp"
#include "rules/zxs/zxs_checker.hpp"
#include "tests/rules/helpers.hpp"
#include "tests/rules/large_mail.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/ostrav/ostrav.hpp"
#include "clients/selvad/selvad.hpp"
#include "clients/url/url.hpp"
#include "foundation/password.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "application.pb.h"
#include "error.pb.h"
#include "incident.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <ctime>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

namespace fs = boost::filesystem;
using namespace ks::legacy;
using rules::processing_task_data_t;

// Two Received fields let a rewrite of the first be told from a rewrite of both, and the Subject
// starts with "hi" so that patterns such as '^subject: hi' hold. Every line ends in CRLF because
// the tables look for exact header bytes.
const char* const simple_mail = "Received: from a\r\n"
                                "Received: from b\r\n"
                                "Subject: hi there\r\n"
                                "Message-ID: <m1@example.org>\r\n"
                                "\r\n"
                                "body text\r\n";

zx::RuleSet rule_set(const std::string& text)
{
    return ks::legacy::test::parse_text<zx::RuleSet>(text);
}

// Opened in binary mode so the CRLF line ends arrive unchanged, since some tests compare the bytes
// of the unpacked original with this text. A missing file is a non-fatal failure and yields an
// empty string.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string run(const std::string& command)
{
    return ks::legacy::test::command_output(command);
}

// The archive and the plain notice of a repacked message.
struct repacked_t {
    // Stays empty when no part carries the archive's file name, which is how a test sees that
    // nothing was repacked.
    std::string zip;
    std::string notice;
};

// Walks the parts of the parsed answer and picks two of them: the archive by its file name and the
// notice by its media type. The parts are decoded, so the archive's bytes can be handed straight
// to unzip().
repacked_t open_repacked(const std::string& mail)
{
    repacked_t r;
    auto message = mime::make_message(std::string(mail));
    message->for_each_entity(16, [&](const mime::entity_ptr& e) {
        // The archive is tested for first, so its file name decides even if its media type were
        // text/plain. For the notice the first non-empty text/plain body wins, and a later text
        // part does not replace it.
        if (e->file_name() == "quarantine.zip")
            r.zip = e->decoded_body();
        else if (e->media_type() == "text" && e->media_subtype() == "plain" && r.notice.empty())
            r.notice = e->decoded_body();
    });
    return r;
}

// Returns the bytes of one archive entry, or an empty string when the tool extracts nothing, as
// with a wrong password: its error text is discarded, so only the output tells. Password and entry
// name go into the shell command between single quotes and so must not contain one.
std::string unzip(const std::string& zip, const std::string& password, const std::string& entry)
{
    const fs::path path = fs::temp_directory_path() / fs::unique_path("ks_engine_%%%%%%%%.zip");
    // The stream is a temporary, destroyed at the end of this statement, so the archive is flushed
    // and closed before the command below reads it.
    std::ofstream(path.string(), std::ios::binary) << zip;
    const std::string out = run("unzip -P '" + password + "' -p " + path.string() + " '" + entry + "' 2>/dev/null");
    fs::remove(path);
    return out;
}

// A 1 ms timer on the loop, re-armed until stopped: the longest wait
// between two of its ticks is how long the loop was held.
class ticker_t {
public:
    explicit ticker_t(boost::asio::io_context& io) : timer_(io) { arm(); }
    // The flag is set before the cancel because the cancelled wait still runs its handler once,
    // later, on the loop. That last handler must find the flag set, or it would arm the timer
    // again and io_context::run() would never return. The ticker has to outlive that handler,
    // which captures this.
    void stop()
    {
        stopped_ = true;
        timer_.cancel();
    }
    std::chrono::steady_clock::duration longest_gap() const { return longest_; }
    int ticks() const { return ticks_; }

private:
    void arm()
    {
        // Taken before the wait begins, so a gap includes the 1 ms of the timer itself plus
        // whatever kept the loop from running the handler. A loop held for 200 ms shows as a gap
        // of at least 200 ms.
        last_ = std::chrono::steady_clock::now();
        timer_.expires_after(std::chrono::milliseconds(1));
        // The error code is ignored on purpose of the measure: a cancelled wait counts as a tick
        // too, so the stretch up to stop() is also measured.
        timer_.async_wait([this](const boost::system::error_code&) {
            longest_ = std::max(longest_, std::chrono::steady_clock::now() - last_);
            ++ticks_;
            if (!stopped_)
                arm();
        });
    }

    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
    int ticks_ = 0;
    bool stopped_ = false;
};

// Sibling daemons that are not there: every link request is refused, later,
// as a non-blocking connect would be.
struct absent_t final : ks::ostrav::ostrav_t::link_provider_t,
                        ks::antispam::antispam_t::link_provider_t,
                        ks::selvad::selvad_t::link_provider_t {
    explicit absent_t(boost::asio::io_context& io) : io(io) {}
    // Shared by the three link requests below, whose callbacks differ in the socket type but all
    // take an exception pointer first. The null second argument fits each of their unique_ptr
    // types.
    template <typename Callback>
    void refuse(Callback& callback)
    {
        if (silent) {
            ++held;  // a sibling that never answers: the callback is dropped
            return;
        }
        // Posted and not called here, so the client asking for a link is never called back inside
        // its own request. The callback is moved into the handler, since the caller's reference
        // may be gone when the loop runs it.
        boost::asio::post(io, [callback = std::move(callback)] {
            callback(std::make_exception_ptr(boost::system::system_error(
                         make_error_code(boost::system::errc::connection_refused), "connect")),
                     nullptr);
        });
    }
    boost::asio::io_context& io;
    // Set before a check is started to keep its sibling requests unanswered, which leaves the
    // check pending until a time limit or a cancel ends it.
    bool silent = false;
    // Counts the requests dropped while silent, so a test can prove that a job had really been
    // started before it cancels the check.
    int held = 0;
    void get_ostrav_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override
    {
        refuse(callback);
    }
    void get_antispam_link(
        std::function<void(std::exception_ptr, std::unique_ptr<boost::asio::local::stream_protocol::socket>)> callback)
        override
    {
        refuse(callback);
    }
    void get_selvad_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override
    {
        refuse(callback);
    }
};

// URL categories from a table of hosts, answered at once.
struct table_checker_t final : zxs::checker_t {
    // One host has two categories and every other host has none, so a condition can hold, fail or
    // be negated depending on the category it names. The callback runs inside this call, so the
    // engine also has to cope with an answer that arrives before check() returns.
    void check(const ks::url::url_t& url, callback_t callback) override
    {
        ++checks;
        report_t report;
        if (url.host == "example.com")
            report.categories = {zx::LX_ADULT_CONTENT, zx::LX_VIOLENCE};
        callback(nullptr, report);
    }
    // Counts the URLs asked about, which makes the engine's caching visible: repeated conditions
    // within a request must not raise it.
    int checks = 0;
};

// Turns the reporter's calls into one line of text in the order they came, so a single comparison
// covers which counts were made, how often and in what order. A repacked message reads "in@0
// repacked/3@0": the number after the slash is the second argument, the one after @ the first.
class counts_t : public stat_reporter_t {
public:
    void count_in(int f) override { add("in", f); }
    void count_passed(int f) override { add("passed", f); }
    void count_rejected(int f, int c) override { add("rejected/" + std::to_string(c), f); }
    void count_repacked(int f, int c) override { add("repacked/" + std::to_string(c), f); }
    void count_error(int f) override { add("error", f); }
    std::string text;

private:
    void add(const std::string& what, int front_end)
    {
        text += (text.empty() ? "" : " ") + what + "@" + std::to_string(front_end);
    }
};

struct outcome_t {
    // Counted and not just flagged, so a completion that came twice would show.
    int calls = 0;
    std::exception_ptr error;
    ks::MimeScanReport report;
};

// Builds an engine on real client objects whose siblings refuse every link, with the log, counts
// and incidents captured in memory. A test fills a record, starts a processor on it and then runs
// io_ itself, usually through check(), so everything the engine posts to the loop happens at a
// known point.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log function belongs to the process and not to this fixture, so the previous one is
        // kept and put back in TearDown(); otherwise later tests would log through a dangling
        // this.
        previous_log_ = zx::util::exchange_log_function([this](zx::util::log_level_t level, const std::string& line) {
            log_.push_back({level, line});
        });
        previous_level_ = zx::util::get_log_level();
        zx::util::set_log_level(0);

        // A templates directory of our own: the shipped server templates,
        // and a second root whose notice says where it came from.
        dir_ = fs::temp_directory_path() / fs::unique_path("ks_engine_templates_%%%%%%%%");
        copy_tree(fs::path(KS_SOURCE_DIR) / "templates" / "server", dir_ / "server");
        copy_tree(fs::path(KS_SOURCE_DIR) / "templates" / "server", dir_ / "custom" / "notices");
        copy_tree(fs::path(KS_SOURCE_DIR) / "templates" / "translations", dir_ / "translations");
        // Opened for appending, so the copied template keeps its text and gains one line. Finding
        // that line in a notice proves which of the two roots was used. The temporary stream is
        // closed at the end of the statement, before the inventory is given the directory.
        std::ofstream(dir_ / "custom" / "notices" / "en" / "plain.tpl", std::ios::app)
            << "From the custom notices.{{BI_NEWLINE}}\n";

        inventory_ = std::make_unique<inventory_t>(
            inventory_t::services_t{io_, blobs_, antispam_, checker_, selvad_, &strings_, &counts_});
        // Short enough that CancelledCheckStopsItsScanJobs can run the loop past this limit and
        // see that nothing is reported.
        inventory_->set_sibling_timeout(std::chrono::milliseconds(300));
        inventory_->send_incident = [this](const zx::NetIncident& incident) { incidents_.push_back(incident); };
        config_.set_templates_dir(dir_.string());
        config_.mutable_report_languages()->add_item("en");
        config_.set_template_contacts("Questions? Write to postmaster.");
        // The configuration is handed over after all its fields are set; later changes to config_
        // have no effect until set_config() is called again, which configure() does.
        inventory_->set_config(config_);
        engine_ = std::make_unique<rules::engine_t>(*inventory_);
    }

    // The engine goes first because it was built on the inventory. The log function is put back
    // while log_ still exists, as the capture writes into it. Some tests have already shut the
    // inventory down, so shutdown() must bear a second call.
    void TearDown() override
    {
        engine_.reset();
        inventory_->shutdown();
        inventory_.reset();
        zx::util::exchange_log_function(previous_log_);
        zx::util::set_log_level(previous_level_);
        fs::remove_all(dir_);
    }

    // Each entry keeps its path below the source: from/en/plain.tpl becomes to/en/plain.tpl. The
    // target directory is created first, as copy_file does not create one. The recursive iterator
    // visits a directory before its contents, so each file's parent exists by the time it is
    // copied.
    static void copy_tree(const fs::path& from, const fs::path& to)
    {
        fs::create_directories(to);
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const auto target = to / fs::relative(entry.path(), from);
            if (fs::is_directory(entry.path()))
                fs::create_directories(target);
            else
                fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
    }

    // Changes pile up in config_, which keeps its state for the rest of the test. A table that
    // sets a field for one row has to clear it for the next.
    void configure(const std::function<void(zx::KestradConfig&)>& change)
    {
        change(config_);
        inventory_->set_config(config_);
    }

    // Runs one check from start to end on the calling thread. The lambda holds a reference to the
    // local outcome, which is sound because run() returns only when the loop has no work left. The
    // record is changed in place; the caller reads the reduced rules and the new message from it.
    outcome_t check(processing_task_data_t& record)
    {
        outcome_t outcome;
        engine_->create_processor(interface_native)(
            &record, [&outcome](const std::exception_ptr& error, const ks::MimeScanReport& report) {
                ++outcome.calls;
                outcome.error = error;
                outcome.report = report;
                return true;
            });
        // The processor must return before it completes, even when every condition can be decided
        // at once, so that a caller never sees its callback run inside the call that started the
        // check.
        EXPECT_EQ(outcome.calls, 0) << "completion from within the processor";
        io_.run();
        // run() leaves the context stopped once it is out of work; without the restart the next
        // run() would return at once and the next check would seem never to complete.
        io_.restart();
        EXPECT_FALSE(record.processing) << "processing still set after completion";
        return outcome;
    }

    // Counts lines, not occurrences: a line that holds the text twice counts once. The log keeps
    // growing through a test, so tests that loop over rows clear it between them to expect 1 each
    // time.
    int logged(const std::string& part, zx::util::log_level_t at_least = zx::util::log_level_t::debug) const
    {
        int n = 0;
        for (const auto& [level, line] : log_)
            n += level >= at_least && line.find(part) != std::string::npos;
        return n;
    }

    // The order of these members matters. Each client takes a reference to io_ and a pointer to
    // absent_, and blobs_ is built on ostrav_, so they are constructed in this order and destroyed
    // in reverse, with the loop last.
    boost::asio::io_context io_;
    absent_t absent_{io_};
    ks::ostrav::ostrav_t ostrav_{io_, zx::APP_KESTRAD, &absent_};
    ks::ostrav::blob_scanner_t blobs_{ostrav_};
    ks::antispam::antispam_t antispam_{io_, &absent_};
    ks::selvad::selvad_t selvad_{io_, &absent_};
    table_checker_t checker_;
    templates::tables_t strings_;
    counts_t counts_;
    std::vector<zx::NetIncident> incidents_;
    zx::KestradConfig config_;
    // Created in SetUp() and reset in TearDown(), both declared after the services the inventory
    // is given, so those services outlive it in any case.
    std::unique_ptr<inventory_t> inventory_;
    std::unique_ptr<rules::engine_t> engine_;
    std::vector<std::pair<zx::util::log_level_t, std::string>> log_;
    fs::path dir_;

private:
    zx::util::log_function_t previous_log_;
    int previous_level_ = 0;
};

// Returns an empty string for equal sets, so a test compares the result with "" and a failure
// prints both sets in full. Equality covers the variables as well as the rules.
std::string differences(const zx::RuleSet& got, const zx::RuleSet& want)
{
    if (google::protobuf::util::MessageDifferencer::Equals(got, want))
        return "";
    return "got {" + got.ShortDebugString() + "}, want {" + want.ShortDebugString() + "}";
}

struct action_case_t {
    const char* name;
    const char* message;  // nullptr: no message data
    const char* rules;
    // What must be left in the record after the check; the empty text parses to a set without
    // rules, which means that everything was decided and done.
    const char* want_rules;
    // nullptr: the answer carries no message; else a substring of it
    const char* want_data;
    // Text that must not appear in the answer. Null skips the test, and the default lets most rows
    // leave it out; it is read only when want_data is set.
    const char* unwanted_data = nullptr;
};

// The rows show how a rule set shrinks. A rule that fails is removed, one that holds loses its
// conditions, and one that cannot be decided here stays whole. Edits are carried out and removed
// only while no undecided rule stands before them, since that rule might still reject the message.
// A final action that holds drops everything after it.
TEST_F(EngineTest, ReducesAndApplies)
{
    // In the RECEIVED row the first field's value is "from a" and the components are joined
    // without separators: "via " + "from a" + "from a" gives "via from afrom a". The second
    // Received field keeps its value.
    const std::vector<action_case_t> cases = {
        {"reject at rule 0 drops the later rules and the message", simple_mail,
         "rule { action { reject {} } } rule { action { pass {} } }", "rule { action { reject {} } }", nullptr},
        {"add_header alone rewrites the message", simple_mail,
         "rule { action { add_header { name: 'X-Checked' value: 'yes' } } }", "",
         "Message-ID: <m1@example.org>\r\nX-Checked: yes\r\n\r\nbody text"},
        {"change_header hits the first field of the name, case-insensitively", simple_mail,
         "rule { action { change_header { name: 'RECEIVED' value_components { literal: 'via ' } "
         "value_components { original_value {} } value_components { original_value {} } } } }",
         "", "Received: via from afrom a\r\nReceived: from b\r\n"},
        {"change_header without components empties the field", simple_mail,
         "rule { action { change_header { name: 'subject' } } }", "", "Subject: \r\n"},
        {"change_header of an absent field still writes the message, unchanged", simple_mail,
         "rule { action { change_header { name: 'X-None' value_components { literal: 'x' } } } }", "", simple_mail,
         "X-None"},
        {"add_header then change_header: the change hits the existing field", "X-Tag: old\r\nSubject: s\r\n\r\nb\r\n",
         "rule { action { add_header { name: 'X-Tag' value: 'new' } } } "
         "rule { action { change_header { name: 'x-tag' value_components { literal: 'changed' } } } }",
         "", "X-Tag: changed\r\nSubject: s\r\nX-Tag: new\r\n"},
        {"add_header without message data is not applied", nullptr,
         "rule { action { add_header { name: 'X-A' value: '1' } } }",
         "rule { action { add_header { name: 'X-A' value: '1' } } }", nullptr},
        {"pass writes out the header added before it", simple_mail,
         "rule { action { add_header { name: 'X-A' value: '1' } } } rule { action { pass {} } } "
         "rule { action { reject {} } }",
         "rule { action { pass {} } }", "X-A: 1\r\n"},
        {"repack behind an undecidable rule 0 is not applied; both stay", simple_mail,
         "rule { condition { src_ip_in_list { net_list {} addr_list {} } } action { reject {} } } "
         "rule { action { repack {} } }",
         "rule { condition { src_ip_in_list { net_list {} addr_list {} } } action { reject {} } } "
         "rule { action { repack {} } }",
         nullptr},
        {"a final rule behind an undecidable rule 0 drops the rest", simple_mail,
         "rule { condition { sni_host_in_list { item: 'a' } } action { pass {} } } "
         "rule { action { discard {} } } rule { action { reject {} } }",
         "rule { condition { sni_host_in_list { item: 'a' } } action { pass {} } } "
         "rule { action { discard {} } }",
         nullptr},
        {"a header pattern that holds lets its rule apply", simple_mail,
         "rule { condition { header_match { item: '^subject: hi' } } action { add_header { name: 'X-H' value: "
         "'1' } } } rule { condition { header_match { item: '^subject: nothing' } } action { reject {} } }",
         "", "X-H: 1\r\n"},
        {"a negative condition whose pattern matches removes its rule", simple_mail,
         "rule { condition { negative: true header_match { item: '^subject: hi' } } action { reject {} } } "
         "rule { action { add_header { name: 'X-N' value: '1' } } }",
         "", "X-N: 1\r\n"},
        {"a negative condition whose pattern is absent holds", simple_mail,
         "rule { condition { negative: true header_match { item: '^x-spam:' } } action { reject {} } }",
         "rule { action { reject {} } }", nullptr},
        {"an ask that holds at index 1 stays", simple_mail,
         "rule { condition { sni_host_in_list { item: 'a' } } action { pass {} } } rule { action { ask {} } }",
         "rule { condition { sni_host_in_list { item: 'a' } } action { pass {} } } rule { action { ask {} } }",
         nullptr},
        {"message conditions without message data stay", nullptr,
         "rule { condition { body_match { item: 'x' } } action { reject {} } }",
         "rule { condition { body_match { item: 'x' } } action { reject {} } }", nullptr},
    };
    for (const auto& row : cases) {
        processing_task_data_t record;
        // The field stays unset for a null message, which is not the same as an empty message:
        // conditions and actions that need message data are then left in the rule set.
        if (row.message != nullptr)
            record.data = std::string(row.message);
        record.rule_set = rule_set(row.rules);
        const auto outcome = check(record);
        EXPECT_EQ(outcome.calls, 1) << row.name;
        EXPECT_FALSE(outcome.error) << row.name << ": " << cf_exception_ptr_text(outcome.error);
        EXPECT_EQ(differences(*record.rule_set, rule_set(row.want_rules)), "") << row.name;
        if (row.want_data == nullptr) {
            // The text after << is evaluated only when the expectation fails, that is when data is
            // present, so the dereference never touches an empty optional.
            EXPECT_FALSE(record.data) << row.name << ": " << *record.data;
        } else {
            // Fatal, because the lines below dereference data.
            ASSERT_TRUE(record.data) << row.name;
            EXPECT_NE(record.data->find(row.want_data), std::string::npos) << row.name << ": " << *record.data;
            if (row.unwanted_data != nullptr) {
                EXPECT_EQ(record.data->find(row.unwanted_data), std::string::npos) << row.name;
            }
        }
    }
}

// These rows carry no message, so the decision rests on the envelope and the client address alone.
// Where those are absent the conditions are kept, not counted as failed.
TEST_F(EngineTest, EnvelopeAndClientConditions)
{
    struct row_t {
        const char* name;
        const char* rules;
        bool with_envelope;
        const char* want_rules;
    };
    const std::vector<row_t> cases = {
        {"sender pattern holds",
         "rule { condition { smtp_mail_from_match { item: '@example\\\\.org$' } } "
         "action { reject {} } }",
         true, "rule { action { reject {} } }"},
        {"recipient pattern fails",
         "rule { condition { smtp_rcpt_to_match { item: '^nobody@' } } "
         "action { reject {} } }",
         true, ""},
        {"client network holds",
         "rule { condition { src_ip_in_list { net_list { network { address: '192.0.2.0' mask: 24 } } "
         "addr_list {} } } action { discard {} } }",
         true, "rule { action { discard {} } }"},
        {"envelope conditions stay without an envelope",
         "rule { condition { smtp_mail_from_match { item: 'a' } } condition { smtp_rcpt_to_all_match { item: 'b' } "
         "} condition { src_ip_in_list { net_list {} addr_list {} } } action { reject {} } }",
         false,
         "rule { condition { smtp_mail_from_match { item: 'a' } } condition { smtp_rcpt_to_all_match { item: 'b' } "
         "} condition { src_ip_in_list { net_list {} addr_list {} } } action { reject {} } }"},
    };
    for (const auto& row : cases) {
        processing_task_data_t record;
        record.rule_set = rule_set(row.rules);
        // Sender, recipients and client socket are optional fields and are set together or not at
        // all. The recipient list and the socket have to be emplaced before anything can be put
        // into them.
        if (row.with_envelope) {
            record.envelope_from = "alice@example.org";
            record.envelope_rcpt.emplace();
            *record.envelope_rcpt->Add() = "bob@example.net";
            record.socket.emplace();
            record.socket->set_address("192.0.2.7");
            record.socket->set_port(2525);
        }
        const auto outcome = check(record);
        EXPECT_FALSE(outcome.error) << row.name << ": " << cf_exception_ptr_text(outcome.error);
        EXPECT_EQ(differences(*record.rule_set, rule_set(row.want_rules)), "") << row.name;
    }
}

// Neither rule can be finished: the first has a condition that the engine does not evaluate, the
// second an action that means nothing to it. Both stay in the set for the caller, and each leaves
// one line in the log.
TEST_F(EngineTest, UnimplementedConditionIsLoggedEachTimeAsked)
{
    processing_task_data_t record;
    record.data = std::string(simple_mail);
    record.rule_set = rule_set("rule { condition { user_in_list { item: 'u' } } action { reject {} } } "
                               "rule { action { set_unwrap_ssl: true } }");
    const auto outcome = check(record);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(record.rule_set->rule_size(), 2);
    EXPECT_EQ(logged("Rules processing: condition not implemented: "), 1);
    EXPECT_EQ(logged("Rules processing: no use for action: "), 1);
}

TEST_F(EngineTest, RepackWithEachPasswordKind)
{
    struct row_t {
        const char* name;
        const char* password;  // text form of zx::Password, nullptr: no setting
        bool protected_archive;
        // Whether the notice names a quarantine ID. That is so only for the HMAC kind, where the
        // password differs per message and the ID is what it is derived from.
        bool shows_id;
    };
    const std::vector<row_t> cases = {
        {"no setting", nullptr, false, false},
        {"type NONE", "type: NONE", false, false},
        {"type PLAIN", "type: PLAIN password: 'pl41n'", true, false},
        {"type HMAC", "type: HMAC secret_key: 'k3y'", true, true},
    };
    const std::string original = fixture("plain.eml");
    for (const auto& row : cases) {
        configure([&](zx::KestradConfig& c) {
            // The password of the row before is still in config_, so it is cleared first; the row
            // without a setting then really runs without one.
            c.clear_repack_password();
            if (row.password != nullptr) {
                ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.password, c.mutable_repack_password()));
            }
        });
        processing_task_data_t record;
        record.data = original;
        record.rule_set = rule_set("rule { action { repack { description: 'Held for review.' } } }");
        const auto outcome = check(record);
        EXPECT_FALSE(outcome.error) << row.name << ": " << cf_exception_ptr_text(outcome.error);
        EXPECT_EQ(record.rule_set->rule_size(), 0) << row.name;
        ASSERT_TRUE(record.data) << row.name;
        const auto repacked = open_repacked(*record.data);
        ASSERT_FALSE(repacked.zip.empty()) << row.name << ": " << *record.data;
        EXPECT_NE(repacked.notice.find("Held for review."), std::string::npos) << row.name;
        // The configured contact text was "Questions? Write to postmaster."; the notice carries
        // the wording from the translations directory instead, which shows that the contacts pass
        // through the translation tables.
        EXPECT_NE(repacked.notice.find("Questions about this notice? Write to your postmaster."), std::string::npos)
            << row.name << ": contacts translated";

        std::string password;
        std::smatch id;
        const bool has_id = std::regex_search(repacked.notice, id,
                                              std::regex("quarantine ID when you ask for it: "
                                                         "([0-9]{6})"));
        EXPECT_EQ(has_id, row.shows_id) << row.name << ": " << repacked.notice;
        // The password is rebuilt as a recipient's administrator would have it: the configured
        // text for PLAIN, and for HMAC the value computed from the key and the six digits found in
        // the notice. It stays empty for the two unprotected kinds.
        if (std::string(row.name) == "type PLAIN")
            password = "pl41n";
        if (has_id)
            password = cf_hmac_password("k3y", id[1].str());
        // The archived message must equal the input byte for byte, so repacking may not normalize
        // headers or line ends.
        EXPECT_EQ(unzip(repacked.zip, password, "original_message.eml"), original) << row.name;
        if (row.protected_archive) {
            // Proves that the archive is really encrypted: without this, an unprotected one would
            // pass the test above with any password.
            EXPECT_EQ(unzip(repacked.zip, "wrong", "original_message.eml"), "") << row.name;
        }
        // The scan report describes the message before repacking: the whole
        // message, matched by a rule without conditions.
        EXPECT_EQ(outcome.report.ShortDebugString(), "") << row.name;
    }
}

// Unlike a plain repack, this action moves only the part that made the condition hold, here the
// PDF attachment, and leaves the archive entry under the part's own file name. The condition that
// matched also shapes the report and the incident.
TEST_F(EngineTest, RepackAsMatchMovesTheMatchedPartAndReportsIt)
{
    processing_task_data_t record;
    record.data = fixture("mixed_attachment.eml");
    record.rule_set = rule_set("rule { condition { attachment_name_match { item: '\\\\.pdf$' } } "
                               "action { repack_as_match {} } }");
    const auto outcome = check(record);
    ASSERT_FALSE(outcome.error) << cf_exception_ptr_text(outcome.error);
    ASSERT_TRUE(record.data);
    const auto repacked = open_repacked(*record.data);
    EXPECT_NE(unzip(repacked.zip, "", "report.pdf"), "");
    EXPECT_EQ(repacked.notice.find("Held for review."), std::string::npos);
    // The report is nested because the match lies in a part and not in the message itself; index
    // "2" is that part's place, and the regex item is the pattern that matched.
    EXPECT_EQ(outcome.report.ShortDebugString(),
              "nested_report { index: \"2\" name: \"report.pdf\" content_type: \"application/pdf\" "
              "match { attachment_name_regex { item: \"\\\\.pdf$\" } } }");
    ASSERT_EQ(incidents_.size(), 1u);
    EXPECT_EQ(incidents_[0].mail_incident().action(), zx::MailIncident::REPACKED);
    EXPECT_TRUE(incidents_[0].mail_incident().has_other());
    // One check gives one "in" and one final count, so the text also proves that the message was
    // not counted as passed as well.
    EXPECT_EQ(counts_.text, "in@0 repacked/3@0");
}

// A request may name its own template root, by variable or by action, relative to the configured
// templates directory or absolute, but only inside it. Anything else ends the check with an
// invalid argument error instead of falling back to the configured root.
TEST_F(EngineTest, TemplateRootIsConfinedAndServesOneRequest)
{
    struct row_t {
        const char* name;
        std::string rules;
        bool ok;
        bool custom_notice;
    };
    const std::string custom = (dir_ / "custom" / "notices").string();
    // The order of the rows matters: "no request root" comes after two rows that set one, so a
    // root that leaked from an earlier request would put the custom line into its notice.
    const std::vector<row_t> cases = {
        {"variable, relative", "rule { action { repack {} } } variable { mail_templates_dir: 'custom/notices' }", true,
         true},
        {"action, absolute inside templates_dir",
         "rule { action { set_mail_templates_dir: '" + custom + "' } } rule { action { repack {} } }", true, true},
        {"no request root", "rule { action { repack {} } }", true, false},
        {"variable leaving templates_dir", "rule { action { repack {} } } variable { mail_templates_dir: '../x' }",
         false, false},
        {"action naming a directory elsewhere",
         "rule { action { set_mail_templates_dir: '/etc' } } rule { action { repack {} } }", false, false},
    };
    const fs::path configured = templates::root_directory();
    EXPECT_EQ(configured, dir_ / "server");
    for (const auto& row : cases) {
        processing_task_data_t record;
        record.data = std::string(simple_mail);
        record.rule_set = rule_set(row.rules);
        const auto outcome = check(record);
        EXPECT_EQ(!outcome.error, row.ok) << row.name << ": " << cf_exception_ptr_text(outcome.error);
        if (!row.ok) {
            EXPECT_EQ(cf_error_code_of_ptr(outcome.error), cf_make_error_code(zx::EC_INVALID_ARGUMENT)) << row.name;
        }
        // A failed row may come back with or without a message, so only a message that is there is
        // examined. In the other branch the row must be one that was expected to fail; a
        // successful repack without data would be an error.
        if (record.data) {
            const auto repacked = open_repacked(*record.data);
            EXPECT_EQ(repacked.notice.find("From the custom notices.") != std::string::npos, row.custom_notice)
                << row.name << ": " << repacked.notice;
        } else {
            EXPECT_FALSE(row.ok) << row.name;
        }
        // The root directory is shared by the whole process, so it has to be back at the
        // configured value after each request, including those that failed.
        EXPECT_EQ(templates::root_directory(), configured) << row.name << ": the root outlived its request";
    }
}

TEST_F(EngineTest, FailedEvaluationEndsTheCheck)
{
    // A client address that is no address makes the address condition throw.
    for (const bool block_unchecked : {false, true}) {
        processing_task_data_t record;
        record.data = std::string(simple_mail);
        // Decides what happens to edits made before the failure: when set, the record comes back
        // without message data; when not, the partly edited message is returned.
        record.block_unchecked = block_unchecked;
        record.socket.emplace();
        record.socket->set_address("not-an-address");
        record.socket->set_port(1);
        // The first rule is applied and removed before the second one throws. The failing rule and
        // the one behind it stay as they were, so the caller can see where evaluation stopped.
        record.rule_set =
            rule_set("rule { action { add_header { name: 'X-A' value: '1' } } } "
                     "rule { condition { src_ip_in_list { net_list {} addr_list {} } } action { reject {} } } "
                     "rule { action { pass {} } }");
        const auto outcome = check(record);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(
            differences(*record.rule_set, rule_set("rule { condition { src_ip_in_list { net_list {} addr_list {} } } "
                                                   "action { reject {} } } rule { action { pass {} } }")),
            "");
        EXPECT_EQ(record.rule_set->variable_size(), 0);
        // Without block_unchecked the changes made so far go out.
        EXPECT_EQ(record.data.has_value(), !block_unchecked);
        if (record.data) {
            EXPECT_NE(record.data->find("X-A: 1\r\n"), std::string::npos);
        }
        // The bad address must be named once in the error log. The log is cleared after each pass
        // so that the count does not add up.
        EXPECT_EQ(logged("not-an-address", zx::util::log_level_t::error), 1) << block_unchecked;
        log_.clear();
    }
    // Two passes, each counted as received and then as an error. A failed check is neither passed
    // nor rejected, and so it sends no incident.
    EXPECT_EQ(counts_.text, "in@0 error@0 in@0 error@0");
    EXPECT_TRUE(incidents_.empty());
}

TEST_F(EngineTest, UrlCategoriesAreAskedOnceAndReturnedAsVariables)
{
    processing_task_data_t record;
    record.data = fixture("plain.eml");
    // LX_WEAPONS is not among the categories of the fixture's URLs, so the first rule fails and is
    // dropped. The second holds on both conditions, one by a match and one by the negated absence,
    // and being final it removes the pass behind it.
    record.rule_set =
        rule_set("rule { condition { url_category_in_list { item: LX_WEAPONS } } action { reject {} } } "
                 "rule { condition { url_category_in_list { item: LX_ADULT_CONTENT } } "
                 "condition { negative: true url_category_in_list { item: LX_WEAPONS } } action { discard {} } } "
                 "rule { action { pass {} } }");
    const auto outcome = check(record);
    ASSERT_FALSE(outcome.error) << cf_exception_ptr_text(outcome.error);
    const int urls = checker_.checks;
    // How many URLs the fixture holds is not fixed here; the test needs only that some were asked
    // about, and takes that number as the measure for the second request.
    EXPECT_GT(urls, 0);
    // The variable hands back every category found, while the incident below names just the one
    // that the matching condition asked for.
    EXPECT_EQ(differences(*record.rule_set,
                          rule_set("rule { action { discard {} } } "
                                   "variable { url_category { item: LX_ADULT_CONTENT item: LX_VIOLENCE } }")),
              "");
    ASSERT_EQ(incidents_.size(), 1u);
    EXPECT_EQ(incidents_[0].mail_incident().action(), zx::MailIncident::DISCARDED);
    EXPECT_EQ(incidents_[0].mail_incident().url_categories().ShortDebugString(), "url_category: LX_ADULT_CONTENT");
    EXPECT_EQ(counts_.text, "in@0 rejected/1@0");
    EXPECT_NE(outcome.report.ShortDebugString().find("url_category"), std::string::npos)
        << outcome.report.ShortDebugString();

    // Each later condition decides from the request's cache.
    processing_task_data_t again;
    again.data = fixture("plain.eml");
    again.rule_set = rule_set("rule { condition { url_category_in_list { item: LX_WEAPONS } } "
                              "condition { url_category_in_list { item: LX_VIOLENCE } } action { reject {} } }");
    check(again);
    // The second request asks about the same URLs again, so the total doubles: the cache belongs
    // to one request and is not carried over to the next.
    EXPECT_EQ(checker_.checks, 2 * urls);
}

// Each row has one condition that needs an answer from a sibling, and the refused link makes the
// check fail. The failure must not be taken as "condition does not hold": the rule stays in the
// set, and the check ends with an error.
TEST_F(EngineTest, AbsentSiblingFailsTheCheck)
{
    struct row_t {
        const char* name;
        const char* rules;
    };
    const std::vector<row_t> cases = {
        {"threat scan", "rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } action { reject {} } }"},
        {"spam score", "rule { condition { total_spam_score_gt: 5 } action { reject {} } }"},
        {"look-up", "rule { condition { src_ip_lookup: 'AD@tag' } action { reject {} } }"},
    };
    for (const auto& row : cases) {
        counts_.text.clear();
        processing_task_data_t record;
        record.data = std::string(simple_mail);
        record.socket.emplace();
        record.socket->set_address("192.0.2.7");
        record.socket->set_port(25);
        record.rule_set = rule_set(row.rules);
        const auto outcome = check(record);
        EXPECT_TRUE(outcome.error) << row.name;
        EXPECT_EQ(differences(*record.rule_set, rule_set(row.rules)), "") << row.name;
        EXPECT_EQ(counts_.text, "in@0 error@0") << row.name;
        EXPECT_EQ(logged("Rules processing: cannot evaluate condition ", zx::util::log_level_t::error), 1) << row.name;
        log_.clear();
    }
}

TEST_F(EngineTest, CancelledCheckStopsItsScanJobs)
{
    absent_.silent = true;
    int calls = 0;
    {
        // The inner block ends the record's life while its scan is still waiting, and the record's
        // destruction is what cancels the check.
        processing_task_data_t record;
        record.data = fixture("mixed_attachment.eml");
        record.rule_set =
            rule_set("rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS } } action { reject {} } }");
        engine_->create_processor(interface_native)(&record, [&](const std::exception_ptr&, const ks::MimeScanReport&) {
            ++calls;
            return true;
        });
        // poll() runs what is ready and returns without waiting, so the scan job gets started but
        // the sibling time limit cannot pass yet.
        io_.poll();
        EXPECT_GT(absent_.held, 0) << "no scan job was started";
        // Cleared just before the record is destroyed, so the stop line counted below can come
        // only from the cancel.
        log_.clear();
    }
    EXPECT_EQ(logged("Threats scanner (stop): stopping"), 1);
    // The answer time limit passes: nothing is reported for the check.
    io_.run_for(std::chrono::milliseconds(500));
    io_.restart();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(logged("cannot evaluate condition"), 0);
    // A cancelled check keeps its "in" count and gets no final one; it is not an error.
    EXPECT_EQ(counts_.text, "in@0");
}

// Runs the same repack twice, once on the worker and once on the loop, with a ticker measuring how
// long the loop was held. The first row must stay under an absolute bound and also far below the
// second, which guards against a ticker that notices nothing.
TEST_F(EngineTest, LargeRepackLeavesTheLoopResponsive)
{
    using std::chrono::milliseconds;
    struct row_t {
        const char* name;
        bool on_loop;
    };
    // The loop row shows that the ticker sees a held loop; the bounds leave
    // room for a busy machine.
    const std::vector<row_t> cases = {{"on the worker", false}, {"on the loop", true}};
    const milliseconds responsive(50);
    // Indexed by the row's on_loop flag: [0] is the gap with the worker, [1] the gap on the loop.
    milliseconds held_by[2] = {};
    const std::string original = ks::test::large_mail(8 << 20);
    configure([](zx::KestradConfig& c) {
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString("type: PLAIN password: 'pl41n'",
                                                                  c.mutable_repack_password()));
    });
    for (const auto& row : cases) {
        inventory_->set_rewrites_on_loop(row.on_loop);
        processing_task_data_t record;
        record.data = original;
        record.rule_set = rule_set("rule { action { repack {} } }");
        // Started before the processor, so time the processor spends before it returns counts as
        // part of the first gap. The callback has to stop it, or run() would go on for ever; that
        // is why this test does not use check().
        ticker_t ticker(io_);
        outcome_t outcome;
        const auto start = std::chrono::steady_clock::now();
        engine_->create_processor(interface_native)(
            &record, [&](const std::exception_ptr& error, const ks::MimeScanReport& report) {
                ++outcome.calls;
                outcome.error = error;
                outcome.report = report;
                ticker.stop();
                return true;
            });
        io_.run();
        io_.restart();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(outcome.calls, 1) << row.name;
        EXPECT_FALSE(outcome.error) << row.name << ": " << cf_exception_ptr_text(outcome.error);
        const auto gap = std::chrono::duration_cast<milliseconds>(ticker.longest_gap());
        held_by[row.on_loop] = gap;
        if (!row.on_loop) {
            EXPECT_LT(gap, responsive) << row.name << ": the repack took "
                                       << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
            // The repack must last more than twice the longest gap, or a short gap would prove
            // nothing: with a gap of 4 ms it has to take more than 8 ms.
            EXPECT_GT(took, 2 * gap) << row.name << ": too small to show anything";
        }
        ASSERT_TRUE(record.data) << row.name;
        const auto repacked = open_repacked(*record.data);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 8 MiB each.
        EXPECT_TRUE(unzip(repacked.zip, "pl41n", "original_message.eml") == original) << row.name;
        EXPECT_EQ(record.rule_set->rule_size(), 0) << row.name;
    }
    inventory_->set_rewrites_on_loop(false);
    // The loop must be held more than four times as long when it does the work itself: 10 ms with
    // the worker asks for over 40 ms without.
    EXPECT_LT(4 * held_by[false], held_by[true])
        << "held on the worker " << held_by[false].count() << " ms, on the loop " << held_by[true].count() << " ms";
}

// Decoding nested encoded containers can take seconds: a large message is
// parsed on the worker, so the loop's thread spends little CPU on it (CPU
// time, not wall time, so a busy machine does not blur it).
TEST_F(EngineTest, LargeMessagesAreParsedOnTheWorker)
{
    std::string message = "Content-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 40000; ++i)
        message += "zebra = words = and more = words =\r\n";
    // Each level encodes the whole message before it, so the equals signs pile up: "=" becomes
    // "=3D", then "=3D3D", growing by two characters per level to nine after four. A body line
    // with its four signs grows from 36 to 68 bytes, and the parser has to decode once per level.
    for (int level = 0; level < 4; ++level) {
        std::string encoded;
        for (const char c : message)
            encoded += c == '=' ? std::string("=3D") : std::string(1, c);
        message = "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + encoded;
    }
    // Put in front of the outermost header, so the condition is answered by the top-level fields,
    // while the cost lies in parsing the nested containers.
    message = "Subject: deep\r\n" + message;
    // Reads the CPU time of the calling thread only. check() runs the loop on that same thread, so
    // work done by the worker does not show up here.
    const auto thread_cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::chrono::nanoseconds spent[2] = {};
    for (const bool on_loop : {false, true}) {
        inventory_->set_rewrites_on_loop(on_loop);
        processing_task_data_t record;
        record.data = message;
        record.rule_set =
            rule_set("rule { condition { header_match { item: '^subject: deep' } } action { reject {} } }");
        const auto before = thread_cpu();
        const auto outcome = check(record);
        spent[on_loop] = thread_cpu() - before;
        ASSERT_FALSE(outcome.error) << on_loop << ": " << cf_exception_ptr_text(outcome.error);
        EXPECT_EQ(outcome.report.ShortDebugString(), "match { header_regex { item: \"^subject: deep\" } }") << on_loop;
    }
    inventory_->set_rewrites_on_loop(false);
    // A ratio instead of a fixed limit, so the test does not depend on the machine's speed: the
    // loop's thread must spend less than a quarter of what it spends when it parses the message
    // itself.
    EXPECT_LT(4 * spent[false], spent[true])
        << "the loop's thread spent " << std::chrono::duration_cast<std::chrono::milliseconds>(spent[false]).count()
        << " ms with the parse on the worker, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(spent[true]).count() << " ms on the loop";
}

TEST_F(EngineTest, LargeMessageEditsAreWrittenOnTheWorker)
{
    // Above the size rewritten on the loop: the edits, the bytes and the
    // report (made after the edits) come back from the worker.
    const std::string original = ks::test::large_mail(1 << 20);
    // Points at the CRLF that ends the last header field, so the header without its final line end
    // is what lies before it.
    const auto body = original.find("\r\n\r\n");
    processing_task_data_t record;
    record.data = original;
    record.rule_set =
        rule_set("rule { condition { header_match { item: '^subject: big' } } "
                 "action { add_header { name: 'X-Big' value: 'yes' } } } "
                 "rule { action { change_header { name: 'Subject' value_components { literal: 'checked' } } } }");
    const auto outcome = check(record);
    ASSERT_FALSE(outcome.error) << cf_exception_ptr_text(outcome.error);
    ASSERT_TRUE(record.data);
    // The expected bytes are cut from the original: all before Subject, the new Subject line, the
    // fields from Message-ID to the end of the header, the added field, then the rest from the
    // blank line on. Everything else has to be untouched.
    const std::string want = original.substr(0, original.find("Subject: big")) + "Subject: checked\r\n" +
                             original.substr(original.find("Message-ID:"), body - original.find("Message-ID:")) +
                             "\r\nX-Big: yes" + original.substr(body);
    // Only the first 300 bytes are printed on failure, enough to see the header of a 1 MiB
    // message.
    EXPECT_TRUE(*record.data == want) << record.data->substr(0, 300);
    // The report still names the pattern that matched the old subject, although the second rule
    // has replaced that subject by then: the match is recorded when the condition is evaluated.
    EXPECT_EQ(outcome.report.ShortDebugString(), "match { header_regex { item: \"^subject: big\" } }");
    EXPECT_EQ(record.rule_set->rule_size(), 0);
}

TEST_F(EngineTest, RewriteDoesNotWaitBehindALargeRepack)
{
    std::vector<std::string> finished;
    // Starts a check without running the loop, so two of them can be under way together. The
    // records are declared outside and live until run() has returned.
    auto start = [&](processing_task_data_t& record, const char* name) {
        engine_->create_processor(interface_native)(
            &record, [&finished, name](const std::exception_ptr& error, const ks::MimeScanReport&) {
                EXPECT_FALSE(error) << name;
                finished.push_back(name);
                return true;
            });
    };
    processing_task_data_t big;
    big.data = ks::test::large_mail(16 << 20);
    big.rule_set = rule_set("rule { action { repack {} } }");
    processing_task_data_t edit;
    edit.data = ks::test::large_mail(256 << 10, 8);
    edit.rule_set = rule_set("rule { action { add_header { name: 'X-A' value: 'b' } } }");
    // The large repack is started first, yet the small edit must finish first. If both waited in
    // one queue the order of the names would be the order of the starts.
    start(big, "repack");
    start(edit, "edit");
    io_.run();
    io_.restart();
    EXPECT_EQ(finished, (std::vector<std::string>{"edit", "repack"}));
}

TEST_F(EngineTest, CheckEndingWhileTheWorkerRepacksDropsTheResult)
{
    struct row_t {
        const char* name;
        bool destroy_record;  // else the daemon shuts down
    };
    const std::vector<row_t> cases = {{"record destroyed", true}, {"shutdown", false}};
    const std::string original = ks::test::large_mail(4 << 20);
    for (const auto& row : cases) {
        counts_.text.clear();
        incidents_.clear();
        int calls = 0;
        // On the heap so that a row can destroy it in the middle of the check.
        auto record = std::make_unique<processing_task_data_t>();
        record->data = original;
        // The second rule would be next once the repack came back; since the result is dropped, it
        // must not be reached either.
        record->rule_set = rule_set("rule { action { repack {} } } rule { action { add_header { name: 'X-A' "
                                    "value: 'b' } } }");
        engine_->create_processor(interface_native)(record.get(),
                                                    [&](const std::exception_ptr&, const ks::MimeScanReport&) {
                                                        ++calls;
                                                        return true;
                                                    });
        // The flag is already set when the processor returns, so the end that follows really hits
        // a check in progress.
        ASSERT_TRUE(record->processing) << row.name << ": the rewrite is under way";
        if (row.destroy_record)
            record.reset();
        else
            inventory_->shutdown();
        // Returns once the worker's completion has been dropped.
        io_.run();
        io_.restart();
        EXPECT_EQ(calls, 0) << row.name;
        EXPECT_EQ(counts_.text, "in@0") << row.name;
        EXPECT_TRUE(incidents_.empty()) << row.name;
        if (record) {
            // Only the shutdown row gets here with a record. Its data is empty because the message
            // was taken for the rewrite and the finished result was not put back.
            EXPECT_FALSE(record->data) << row.name << ": nothing written into the record";
            record.reset();
            // Lets the loop finish whatever the record's destruction posted before the next use of
            // the fixture.
            io_.run();
            io_.restart();
        }
    }
}

TEST_F(EngineTest, ShutdownDropsTheCompletion)
{
    // Local conditions answer at once, except the part-header patterns,
    // which answer through the event loop.
    processing_task_data_t record;
    record.data = fixture("mixed_attachment.eml");
    record.rule_set = rule_set("rule { condition { body_part_header_match { item: 'pdf' } } action { reject {} } }");
    int calls = 0;
    engine_->create_processor(interface_native)(&record, [&](const std::exception_ptr&, const ks::MimeScanReport&) {
        ++calls;
        return true;
    });
    // Called before the loop has run, so the condition's answer is still waiting in it and arrives
    // after the shutdown. The callback is then left uncalled, and the drop is logged.
    inventory_->shutdown();
    io_.run();
    io_.restart();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(logged("Rules processing: shutdown"), 1);
}

TEST_F(EngineTest, DestroyingTheRecordCancelsTheCheck)
{
    int calls = 0;
    {
        processing_task_data_t record;
        record.data = fixture("mixed_attachment.eml");
        record.rule_set =
            rule_set("rule { condition { body_part_header_match { item: 'pdf' } } action { reject {} } }");
        engine_->create_processor(interface_native)(&record, [&](const std::exception_ptr&, const ks::MimeScanReport&) {
            ++calls;
            return true;
        });
        // Without this the test could pass on a check that had already ended before the record was
        // destroyed.
        EXPECT_TRUE(record.processing);
    }
    // The answer posted by the condition is still in the loop and now runs without its record, so
    // it must notice the cancel before it touches anything.
    io_.run();
    io_.restart();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(counts_.text, "in@0");
}

TEST_F(EngineTest, CompletesOnceOnTheEventLoop)
{
    processing_task_data_t record;
    record.data = fixture("mixed_attachment.eml");
    record.rule_set = rule_set("rule { condition { body_part_header_match { item: 'application/pdf' } } "
                               "action { block_as_match {} } }");
    const auto outcome = check(record);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    // The condition was decided and is gone; the action stays because blocking is carried out by
    // the caller and not by the engine.
    EXPECT_EQ(differences(*record.rule_set, rule_set("rule { action { block_as_match {} } }")), "");
    ASSERT_EQ(incidents_.size(), 1u);
    EXPECT_EQ(incidents_[0].mail_incident().action(), zx::MailIncident::REJECTED);
    EXPECT_EQ(incidents_[0].mail_incident().message_id(), "<mixed.3@example.org>");
    EXPECT_EQ(counts_.text, "in@0 rejected/3@0");
}

TEST_F(EngineTest, OutcomesAreCounted)
{
    struct row_t {
        const char* name;
        const char* rules;
        // A request marked so leaves no trace in the statistics and sends no incident, not even
        // the "in" count.
        bool internal;
        // What the completion callback returns. False tells the engine that the answer did not get
        // through, and the message then counts as an error in place of the outcome the rules gave
        // it.
        bool delivered;
        const char* want_counts;
        int want_incidents;
    };
    // The final count follows the first rule of the reduced set. No rule or a pass counts as
    // passed, and a refusing action counts as rejected with an incident. A first rule that is
    // still undecided gives no final count, since the outcome is not known here.
    const std::vector<row_t> cases = {
        {"reduced to nothing", "rule { condition { header_match { item: 'x-none' } } action { reject {} } }", false,
         true, "in@0 passed@0", 0},
        {"unconditional pass", "rule { action { pass {} } }", false, true, "in@0 passed@0", 0},
        {"discard", "rule { action { discard {} } }", false, true, "in@0 rejected/3@0", 1},
        {"tempfail", "rule { action { tempfail {} } }", false, true, "in@0 rejected/3@0", 1},
        {"undecided first rule: no count at all",
         "rule { condition { sni_host_in_list { item: 'a' } } action { reject {} } }", false, true, "in@0", 0},
        {"front end answered with an error", "rule { action { pass {} } }", false, false, "in@0 error@0", 0},
        {"internal request", "rule { action { reject {} } }", true, true, "", 0},
    };
    for (const auto& row : cases) {
        counts_.text.clear();
        incidents_.clear();
        processing_task_data_t record;
        record.data = std::string(simple_mail);
        record.internal = row.internal;
        record.rule_set = rule_set(row.rules);
        int calls = 0;
        engine_->create_processor(interface_native)(&record, [&](const std::exception_ptr&, const ks::MimeScanReport&) {
            ++calls;
            return row.delivered;
        });
        io_.run();
        io_.restart();
        EXPECT_EQ(calls, 1) << row.name;
        EXPECT_EQ(counts_.text, row.want_counts) << row.name;
        EXPECT_EQ(int(incidents_.size()), row.want_incidents) << row.name;
    }
}

// An exception from the completion callback has to stop inside the engine: it must not escape from
// run(), where it would end the daemon's loop. It is logged once, and the check gets neither a
// final count nor an incident.
TEST_F(EngineTest, FrontEndRefusingTheResultEndsNothing)
{
    processing_task_data_t record;
    record.rule_set = rule_set("rule { action { reject {} } }");
    engine_->create_processor(interface_native)(&record,
                                                [](const std::exception_ptr&, const ks::MimeScanReport&) -> bool {
                                                    throw std::runtime_error("Legacy client: Task finished twice");
                                                });
    EXPECT_NO_THROW(io_.run());
    io_.restart();
    EXPECT_EQ(counts_.text, "in@0");
    EXPECT_TRUE(incidents_.empty());
    EXPECT_EQ(logged("Task finished twice"), 1);
}

// A record with neither message nor rules still completes, once and without an error, and no field
// is filled in: data and rule_set stay unset instead of becoming empty values.
TEST_F(EngineTest, EmptyRecord)
{
    processing_task_data_t record;
    const auto outcome = check(record);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(record.data);
    EXPECT_FALSE(record.rule_set);
    EXPECT_TRUE(record.message_id.empty());
    // Without a rule set nothing says the message passes.
    EXPECT_EQ(counts_.text, "in@0");
}

}  // namespace
