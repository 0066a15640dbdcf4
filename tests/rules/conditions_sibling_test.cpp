// The conditions backed by the sibling daemons, against their stand-ins:
// look-ups, spam score, threat and URL categories. Values, match records,
// the per-request caches, and the errors when a sibling is absent, slow or
// failing, and what a cancelled evaluation leaves behind.
#include "rules/conditions/limits.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/scan/threat_scanner.hpp"
#include "rules/zxs/url_scanner.hpp"
#include "rules/zxs/zxs_checker.hpp"
#include "rules/inventory.hpp"
#include "rules/mime/message.hpp"
#include "rules/calendar_text.hpp"

#include "tests/foundation/io_test_support.hpp"
#include "tests/rules/helpers.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/antispam/score.hpp"
#include "clients/lirvex/lirvex.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/selvad/selvad.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "application.pb.h"
#include "error.pb.h"
#include "kestrad_config.pb.h"
#include "list.pb.h"
#include "ostrav_client_ipc.pb.h"
#include "rules.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace ks::legacy;
using namespace ks::legacy::rules;
using namespace ks::legacy::rules::conditions;
using local = boost::asio::local::stream_protocol;
using namespace std::chrono_literals;

using ks::legacy::test::log_capture_t;
using ks::legacy::test::text_of;

// The standard EICAR antivirus test string, which scanners report as a virus although it does
// nothing. The doubled backslash is C++ escaping; the text itself has a single one.
const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The standard GTUBE string, which spam filters treat as certain spam. The score tests below
// expect a message with it to come out at 0.98 when rounded to two places.
const std::string gtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// One Python stand-in on a socket in its own directory, with a fault file.
class standin_t {
public:
    // Writes an empty fault file, forks, replaces the child with the Python script and returns
    // only when the socket accepts connections. `name` picks both the script and the directory;
    // `extra` is appended to the common arguments.
    standin_t(const std::string& name, std::vector<std::string> extra)
    {
        // The process id in the name keeps two runs of the test binary at the same time from
        // sharing a socket or a fault file.
        dir_ = fs::temp_directory_path() / ("ks_cond_" + name + "_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        socket_ = (dir_ / "s.sock").string();
        control_ = (dir_ / "faults.json").string();
        std::ofstream(control_) << "{}";
        std::vector<std::string> args = {"/usr/bin/python3", std::string(KS_SOURCE_DIR) + "/standins/" + name,
                                         "--socket",         socket_,
                                         "--build",          KS_BINARY_DIR,
                                         "--control",        control_,
                                         "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        // `argv` points into the strings of `args`, so `args` must not grow or change between here
        // and the exec; all extra arguments are therefore inserted first.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // The stand-in ends with the test, also when the test crashes.
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot start the stand-in");
        // In the child, the parent-death signal is set before the exec and stays in force across
        // it. `_exit` is reached only when the exec fails; unlike `exit` it runs no exit handlers
        // and flushes no buffers copied from the test process.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Tests connect as soon as the suite is set up, so without this wait the first of them
        // would race the start of the Python interpreter.
        if (!ks::test::wait_listening(pid_, socket_))
            throw std::runtime_error("the stand-in " + name + " did not start listening");
    }
    ~standin_t() { ks::legacy::test::stop_process(pid_, dir_); }
    // Opening the stream truncates the file, so a call replaces the earlier faults instead of
    // adding to them. The temporary stream is closed at the end of the statement, so the JSON is
    // complete on disk before the test goes on.
    void faults(const std::string& json) { std::ofstream(control_) << json; }
    const std::string& socket() const { return socket_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    std::string socket_, control_;
    // Stays -1 until the fork has happened.
    pid_t pid_ = -1;
};

// Connects to the stand-in's socket, or to nothing while `absent` is set.
template <typename Socket>
struct connector_t {
    // Keeps a reference to the loop, which must therefore outlive the connector.
    connector_t(boost::asio::io_context& io, const std::string& path) : io(io), path(path) {}
    // Answers from the loop, as the daemon's non-blocking connects do.
    void connect(std::function<void(std::exception_ptr, std::unique_ptr<Socket>)> callback)
    {
        // Posting means the callback never runs inside `connect`, so a client sees the answer only
        // after its own call has returned. The handler captures `this`: the link must still exist
        // when the loop runs it.
        boost::asio::post(io, [this, callback = std::move(callback)]() {
            try {
                local::socket s(io);
                // `absent` is read here, when the handler runs, not when the client asked. The
                // suffixed path has no listener, so the connect throws and the client gets a
                // genuine system error through the catch below.
                s.connect(local::endpoint(absent ? path + ".absent" : path));
                // The spam client takes a bare asio socket, the other three the wrapped stream
                // interface. The branch must be `constexpr`: the one not taken would not compile,
                // because neither pointer type converts to the other.
                if constexpr (std::is_same_v<Socket, local::socket>)
                    callback(nullptr, std::make_unique<local::socket>(std::move(s)));
                else
                    callback(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(s)));
            } catch (...) {
                // A failed connect is reported as an exception pointer with a null socket, never
                // thrown into the loop.
                callback(std::current_exception(), nullptr);
            }
        });
    }
    boost::asio::io_context& io;
    std::string path;
    // Tests flip this between rows to make one sibling unreachable while its process goes on
    // running.
    bool absent = false;
};

// Joins a client's link interface to the shared connector: the override only forwards, and the
// inherited constructor takes the loop and the socket path. The three structs after it follow the
// same pattern for their clients.
struct ostrav_link_t final : ks::ostrav::ostrav_t::link_provider_t, connector_t<ks::util::stream_socket_t> {
    using connector_t::connector_t;
    void
    get_ostrav_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        connect(std::move(cb));
    }
};
// The only link that hands out the plain local socket, which selects the first branch in
// `connector_t::connect`.
struct antispam_link_t final : ks::antispam::antispam_t::link_provider_t, connector_t<local::socket> {
    using connector_t::connector_t;
    void get_antispam_link(std::function<void(std::exception_ptr, std::unique_ptr<local::socket>)> cb) override
    {
        connect(std::move(cb));
    }
};
struct selvad_link_t final : ks::selvad::selvad_t::link_provider_t, connector_t<ks::util::stream_socket_t> {
    using connector_t::connector_t;
    void
    get_selvad_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        connect(std::move(cb));
    }
};
struct lirvex_link_t final : ks::lirvex::lirvex_t::link_provider_t, connector_t<ks::util::stream_socket_t> {
    using connector_t::connector_t;
    void
    get_lirvex_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        connect(std::move(cb));
    }
};

// The URL checks that reach the URL-category client, counted.
struct counting_checker_t final : zxs::checker_t {
    // Holds the wrapped checker by reference, so that one must be built earlier and destroyed
    // later, as the member order of the fixture ensures.
    explicit counting_checker_t(zxs::checker_t& inner) : inner(inner) {}
    void check(const ks::url::url_t& url, callback_t callback) override
    {
        // The host is noted before the check is passed on, so a check that later fails or is
        // cancelled is counted too.
        checked.push_back(url.host);
        inner.check(url, std::move(callback));
    }
    zxs::checker_t& inner;
    // Hosts in the order they were asked for, with duplicates kept: a URL checked twice would show
    // up as two entries.
    std::vector<std::string> checked;
};

// Writes the look-up table and returns its path. A line holds the look-up type, the list's name
// and then its values. `nets` mixes a network with a single address, `empty` has no values, and
// `badnets` holds a network that cannot be parsed, for the error row of the address test.
std::string selvad_table()
{
    const auto path = fs::temp_directory_path() / ("ks_cond_selvad_table_" + std::to_string(::getpid()));
    std::ofstream(path) << "ad nets 10.0.0.0/8 192.0.2.7\n"
                           "ldap threats adware Joke_program\n"
                           "ldap categories gambling free_email\n"
                           "ad empty\n"
                           "ldap badnets 10.0.0.0/x\n";
    return path.string();
}

// The four stand-ins, started once for the whole suite.
struct siblings_t {
    // Members are built in this order, and each constructor waits for its own process. If a later
    // one throws, the ones already built are destroyed and their processes stopped.
    standin_t ostrav{"ostrav", {}};
    standin_t antispam{"antispam", {}};
    // `selvad_table()` runs while this member is being initialised, so the table exists before the
    // process that reads it starts.
    standin_t selvad{"selvad", {"--table", selvad_table()}};
    standin_t lirvex{"lirvex", {"--table", std::string(KS_SOURCE_DIR) + "/standins/tables/lirvex_hosts"}};
};
// A pointer, so that the processes start in `SetUpTestSuite` and not during static initialisation.
// Plain `TEST` cases in this file do not need it; outside the suite's run it is null.
siblings_t* siblings = nullptr;

// Only the four processes are shared between tests. The loop, links, clients and inventory are
// members, so each test gets new ones, with no open connection, pending job or timeout setting
// from the test before.
class sibling_conditions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { siblings = new siblings_t; }
    static void TearDownTestSuite()
    {
        delete siblings;
        siblings = nullptr;
    }
    // The fault files outlive a test because the processes do, so they are reset here, also after
    // a failed assertion. The `absent` flags need no reset: the links are built anew for the next
    // test.
    void TearDown() override
    {
        for (auto* s : {&siblings->ostrav, &siblings->antispam, &siblings->selvad, &siblings->lirvex})
            s->faults("{}");
    }

    // The order of these members matters. Each one refers to members above it, and destruction
    // runs in reverse, so the inventory goes first, then the clients, then the links, and the loop
    // last.
    boost::asio::io_context io;
    ostrav_link_t ostrav_link{io, siblings->ostrav.socket()};
    antispam_link_t antispam_link{io, siblings->antispam.socket()};
    selvad_link_t selvad_link{io, siblings->selvad.socket()};
    lirvex_link_t lirvex_link{io, siblings->lirvex.socket()};
    ks::ostrav::ostrav_t ostrav{io, zx::APP_KESTRAD, &ostrav_link};
    ks::ostrav::blob_scanner_t blobs{ostrav};
    ks::antispam::antispam_t antispam{io, &antispam_link};
    ks::selvad::selvad_t selvad{io, &selvad_link};
    ks::lirvex::lirvex_t lirvex{io, &lirvex_link};
    zxs::lirvex_checker_t lirvex_checker{lirvex};
    // Stands between the inventory and the real checker: a URL check goes from the inventory
    // through this counter to `lirvex_checker`, then to the client and its link.
    counting_checker_t checker{lirvex_checker};
    templates::tables_t strings;
    inventory_t inventory{{io, blobs, antispam, checker, selvad, &strings, nullptr}};

    using outcome_t = ks::legacy::test::outcome_t;
    // Runs a condition to its outcome on this test's loop. The default limit of 3000 ms is well
    // above the 300 ms sibling timeout the failure tests set, so a slow sibling shows up as the
    // condition's own error and not as a wait that ran out.
    outcome_t run(const condition_result_t& r, std::chrono::milliseconds limit = 3000ms)
    {
        return ks::legacy::test::run_condition(io, r, limit);
    }
    // Lets the loop handle whatever is due, for at most `d`; it returns earlier when no work is
    // left.
    void settle(std::chrono::milliseconds d = 100ms)
    {
        // A loop that ran out of work stays stopped, and `run_for` would then return at once
        // without running a handler.
        io.restart();
        io.run_for(d);
    }
};

// Passes on a copy, so the shared text constants can be used by several tests.
std::shared_ptr<mime::message_t> message_of(const std::string& text)
{
    return mime::make_message(std::string(text));
}

// A container with two leaf parts, which the tests below know as "1.1" (the text) and "1.2" (the
// attachment). The test string stands alone in its part, since scanners expect it at the start of
// the content. It can be used here because globals of one source file are initialised in the order
// they are written, and `eicar` comes earlier.
const std::string mixed_eicar = "From: a@example.org\r\n"
                                "Subject: test\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                                "\r\n"
                                "--b\r\n"
                                "Content-Type: text/plain\r\n"
                                "\r\n"
                                "hello\r\n"
                                "--b\r\n"
                                "Content-Type: application/octet-stream; name=\"e.com\"\r\n"
                                "Content-Disposition: attachment; filename=\"e.com\"\r\n"
                                "\r\n" +
                                eicar +
                                "\r\n"
                                "--b--\r\n";

zx::RuleCondition threat_list(std::vector<zx::VirusType> types, bool negative = false)
{
    zx::RuleCondition c;
    c.set_negative(negative);
    // Taking the mutable list sets the field even when `types` is empty. That makes a condition
    // with an empty list, which one row below needs, instead of a condition with nothing set.
    auto* list = c.mutable_threat_category_in_list();
    for (auto t : types)
        list->add_item(t);
    return c;
}

zx::RuleCondition url_list(std::vector<zx::UrlCategory> categories, bool negative = false)
{
    zx::RuleCondition c;
    c.set_negative(negative);
    // As for threats, this selects the list field even if no category is added.
    auto* list = c.mutable_url_category_in_list();
    for (auto t : categories)
        list->add_item(t);
    return c;
}

// The type before the first "@" is matched without regard to case, and everything after it is the
// tag, unchanged: "LDAP@a@b\nc" gives the tag "a@b\nc". Leading space is not skipped, and an
// unknown type or an empty tag is refused.
TEST(lookup_request, prefixes_tags_and_refusals)
{
    struct row_t {
        std::string request;
        int type;  // -1: refused
        std::string tag;
    } rows[] = {
        {"ad@Managers", sv::LOOKUP_AD, "Managers"},
        {"AD@Managers", sv::LOOKUP_AD, "Managers"},
        {"Ldap@ou=x,dc=y", sv::LOOKUP_LDAP, "ou=x,dc=y"},
        {"LDAP@a@b\nc", sv::LOOKUP_LDAP, "a@b\nc"},
        {"AD@", -1, ""},
        {" AD@x", -1, ""},
        {"redis@x", -1, ""},
        {"", -1, ""},
    };
    for (const auto& r : rows) {
        if (r.type < 0) {
            try {
                // The call must throw. If it returns, the failure on the next line is recorded
                // without an exception, so the handler below does not swallow it.
                detail::parse_lookup_request(r.request);
                ADD_FAILURE() << "accepted: " << r.request;
            } catch (const cf_exception_t& e) {
                // The message repeats the whole request, so a refused rule can be found by its
                // text; for the empty request it simply ends after the colon.
                EXPECT_EQ(std::string(e.what()), "Cannot parse lookup type. Request string is: " + r.request);
                EXPECT_EQ(e.code, cf_make_error_code(zx::EC_INVALID_ARGUMENT));
            }
            continue;
        }
        const auto got = detail::parse_lookup_request(r.request);
        EXPECT_EQ(got.type, r.type) << r.request;
        EXPECT_EQ(got.tag, r.tag) << r.request;
    }
}

// Each row becomes one string, so a wrong error, a wrong value and a wrong record all fail the
// same comparison.
TEST_F(sibling_conditions, src_ip_lookup_answers_and_errors)
{
    struct row_t {
        const char* name;
        std::string request;
        std::string client;
        std::string faults;
        bool absent;
        std::string want;  // error text, or "1"/"0" and the recorded address
    } rows[] = {
        {"absent", "AD@nets", "10.1.2.3", "{}", true, "SelvaD: "},
        {"network hit", "AD@nets", "10.1.2.3", "{}", false, "1 10.1.2.3"},
        {"address hit", "AD@nets", "192.0.2.7", "{}", false, "1 192.0.2.7"},
        {"miss", "ad@nets", "192.0.2.8", "{}", false, "0 -"},
        {"empty list", "AD@empty", "10.1.2.3", "{}", false, "0 -"},
        {"unknown list", "AD@nope", "10.1.2.3", "{}", false, "SelvaD: No such file or directory"},
        {"bad answer", "LDAP@badnets", "10.1.2.3", "{}", false, "SelvaD: Invalid argument"},
        {"daemon error", "AD@nets", "10.1.2.3", R"({"alarm": true})", false, "SelvaD: Not ready"},
        {"slow", "AD@nets", "10.1.2.3", R"({"delay_ms": 1500})", false, "SelvaD: Network operation timed out"},
    };
    // Short enough that the row with a 1500 ms delay fails quickly, long enough for an undelayed
    // answer over a local socket.
    inventory.set_sibling_timeout(300ms);
    for (const auto& r : rows) {
        siblings->selvad.faults(r.faults);
        // The absent row runs first, when this test's new client has no connection yet and has to
        // ask the link for one.
        selvad_link.absent = r.absent;
        zx::RuleCondition c;
        c.set_src_ip_lookup(r.request);
        match_set_t matches;
        const auto out = run(evaluate_src_ip_lookup(c, inventory, boost::asio::ip::make_address(r.client), matches));
        ASSERT_TRUE(out.called) << r.name;
        std::string got = out.error;
        if (got.empty())
            got = std::string(out.value ? "1 " : "0 ") +
                  (matches.whole && matches.whole->src_ip ? *matches.whole->src_ip : "-");
        // What follows the prefix is the system's own text for a failed connect, so only the start
        // is compared: `rfind(want, 0) == 0` means "begins with".
        if (r.absent)
            EXPECT_EQ(got.rfind(r.want, 0), 0u) << r.name << ": got " << got;
        else
            EXPECT_EQ(got, r.want) << r.name;
    }
}

TEST_F(sibling_conditions, lookup_cancel_drops_the_answer_and_start_again_sends_anew)
{
    // The delay places the cancel between request and answer: at 50 ms the answer is still on its
    // way, and the 400 ms wait that follows runs well past the 200 ms mark.
    siblings->selvad.faults(R"({"delay_ms": 200})");
    zx::RuleCondition c;
    c.set_src_ip_lookup("AD@nets");
    match_set_t matches;
    auto r = evaluate_src_ip_lookup(c, inventory, boost::asio::ip::make_address("10.0.0.1"), matches);
    // Not decided at once, so there is an evaluation to start and to cancel.
    ASSERT_FALSE(r.evaluated);
    int calls = 0;
    r.evaluation->start([&](const std::exception_ptr&, bool) { ++calls; });
    settle(50ms);
    r.evaluation->cancel();
    settle(400ms);
    EXPECT_EQ(calls, 0) << "a cancelled look-up never calls back";
    EXPECT_FALSE(matches.whole);
    siblings->selvad.faults("{}");
    // This starts the very evaluation that was cancelled above, which shows that cancel leaves it
    // usable and not spent.
    const auto out = run(r);
    EXPECT_TRUE(out.called && out.value) << "a later start sends a new request";
}

// Evaluates each condition twice with the same score slot: the first time the engine is asked, the
// second time the kept score must decide it without the loop running.
TEST_F(sibling_conditions, spam_score_once_per_request)
{
    const auto spam = message_of("Subject: x\r\n\r\n" + gtube + "\r\n");
    const auto ham = message_of("Subject: x\r\n\r\nhello\r\n");
    struct row_t {
        const char* name;
        std::shared_ptr<mime::message_t> message;
        bool gt;
        float threshold;
        // Negation affects the record, not the value. With 0.98 against "greater than 0.99" the
        // plain result is false, so the value is 0; but the negated condition holds, so the score
        // is recorded, giving "0 0.98".
        bool negative;
        std::string want;  // value and recorded score
    } rows[] = {
        {"spam above 0.9", spam, true, 0.9f, false, "1 0.98"},
        {"spam below 0.9", spam, false, 0.9f, false, "0 -"},
        {"spam not above 0.99, inverted", spam, true, 0.99f, true, "0 0.98"},
        {"ham below 0.1", ham, false, 0.1f, false, "1 0.00"},
        {"ham not above 0", ham, true, 0.0f, false, "0 -"},
    };
    for (const auto& r : rows) {
        zx::RuleCondition c;
        c.set_negative(r.negative);
        if (r.gt)
            c.set_total_spam_score_gt(r.threshold);
        else
            c.set_total_spam_score_lt(r.threshold);
        // The score kept for one request. It is declared inside the loop so that each row starts
        // empty and has to ask the engine.
        boost::optional<float> score;
        // Separate match sets, so that the record made from the kept score can be compared with
        // the one made from the engine's answer.
        match_set_t first, second;
        auto evaluate = [&](match_set_t& m) {
            return r.gt ? evaluate_total_spam_score_gt(c, inventory, *r.message, score, m)
                        : evaluate_total_spam_score_lt(c, inventory, *r.message, score, m);
        };
        const auto a = evaluate(first);
        ASSERT_FALSE(a.evaluated) << r.name << ": the first condition asks the engine";
        const auto out = run(a);
        ASSERT_TRUE(out.called && out.error.empty()) << r.name << ": " << out.error;
        // Read directly, without `run`: nothing is started here, so a value can only come from the
        // score the first evaluation stored.
        const auto b = evaluate(second);
        EXPECT_TRUE(b.evaluated) << r.name << ": the second is decided from the kept score";
        EXPECT_EQ(b.value, out.value) << r.name;
        // Stays "-" when nothing was recorded. Two decimals are enough here; the exact values are
        // the subject of the next test.
        char recorded[16] = "-";
        if (first.whole && first.whole->spam_score)
            std::snprintf(recorded, sizeof recorded, "%.2f", *first.whole->spam_score);
        EXPECT_EQ(std::string(out.value ? "1 " : "0 ") + recorded, r.want) << r.name;
        EXPECT_EQ(first.whole.has_value(), second.whole.has_value()) << r.name;
        variables_t variables;
        // The score gives one report entry whether or not the condition matched.
        add_report(*score, &variables);
        ASSERT_EQ(variables.size(), 1);
        EXPECT_FLOAT_EQ(variables.Get(0).total_spam_score(), *score);
    }
}

// The normalised scores of the script API (single precision): a rule's
// threshold at exactly that value must not hold for gt or lt, and one float
// step below or above it must.
TEST_F(sibling_conditions, spam_score_at_the_thresholds)
{
    struct row_t {
        std::int64_t raw;
        // Written as hexadecimal floats so that no decimal rounding gets in: raw 100 must give
        // exactly the float nearest to 0.8. Negative raw scores give 0, and even a raw score of
        // 1000000 stays just under 1.
        float normalised;
    } rows[] = {
        {1, 0x1.40e9a8p-6f},   {3, 0x1.e028ep-5f},    {10, 0x1.8545ccp-3f},  {50, 0x1.442aecp-1f},
        {100, 0x1.99999ap-1f}, {101, 0x1.9a8cap-1f},  {1000, 0x1.f569b8p-1f}, {1000000, 0x1.fffd48p-1f},
        {-7, 0.0f},
    };
    for (const auto& r : rows) {
        const auto message = message_of("Subject: x\r\n\r\nKS-SPAM-SCORE:" + std::to_string(r.raw) + "\r\n");
        // Compared with `EXPECT_EQ` on purpose: `EXPECT_FLOAT_EQ` would accept neighbouring
        // floats, and one float step is what this test is about.
        EXPECT_EQ(ks::antispam::normalize_score(r.raw), r.normalised) << r.raw;
        struct probe_t {
            const char* name;
            bool gt;
            float threshold;
            // Both comparisons are strict. At 0.8 "gt 0.8" and "lt 0.8" are both false, while a
            // threshold one step lower or higher makes the matching one true. The targets -1 and 2
            // given to `nextafter` lie outside the scores' range, so the step goes the right way
            // even from a score of 0.
            bool want;
        } probes[] = {
            {"gt the score", true, r.normalised, false},
            {"gt a step below", true, std::nextafter(r.normalised, -1.0f), true},
            {"lt the score", false, r.normalised, false},
            {"lt a step above", false, std::nextafter(r.normalised, 2.0f), true},
        };
        for (const auto& p : probes) {
            zx::RuleCondition c;
            if (p.gt)
                c.set_total_spam_score_gt(p.threshold);
            else
                c.set_total_spam_score_lt(p.threshold);
            // A new slot per probe, so each probe takes the whole way through the engine and the
            // normalising, and not through a score kept from the probe before.
            boost::optional<float> score;
            match_set_t matches;
            const auto out = run(p.gt ? evaluate_total_spam_score_gt(c, inventory, *message, score, matches)
                                      : evaluate_total_spam_score_lt(c, inventory, *message, score, matches));
            ASSERT_TRUE(out.called && out.error.empty()) << r.raw << " " << p.name << ": " << out.error;
            ASSERT_TRUE(score) << r.raw;
            // Printed in hexadecimal on failure, since two floats one step apart can look the same
            // in decimal.
            EXPECT_EQ(*score, r.normalised) << r.raw << ": got " << std::hexfloat << *score << ", want "
                                            << r.normalised;
            EXPECT_EQ(out.value, p.want) << r.raw << " " << p.name;
        }
    }
}

TEST_F(sibling_conditions, spam_score_failures_leave_the_score_empty)
{
    const auto message = message_of("Subject: x\r\n\r\nhello\r\n");
    struct row_t {
        const char* name;
        std::string faults;
        bool absent;
        std::string want;  // start of the error text
    } rows[] = {
        {"absent", "{}", true, "Antispam: "},
        {"daemon error", R"({"alarm": true})", false, "Antispam: "},
        {"slow", R"({"delay_ms": 1500})", false, "Antispam: Network operation timed out"},
    };
    // The slow row's 1500 ms delay is five times this, so the timeout ends it and not the answer.
    inventory.set_sibling_timeout(300ms);
    for (const auto& r : rows) {
        siblings->antispam.faults(r.faults);
        antispam_link.absent = r.absent;
        zx::RuleCondition c;
        c.set_total_spam_score_gt(0.5f);
        boost::optional<float> score;
        match_set_t matches;
        const auto out = run(evaluate_total_spam_score_gt(c, inventory, *message, score, matches));
        ASSERT_TRUE(out.called) << r.name;
        EXPECT_EQ(out.error.rfind(r.want, 0), 0u) << r.name << ": got " << out.error;
        // A bare "Antispam: " with nothing after it would pass the comparison above, so some cause
        // must follow the prefix.
        EXPECT_GT(out.error.size(), std::string("Antispam: ").size()) << r.name;
        EXPECT_FALSE(out.value) << r.name;
        // An error must not be kept as a score: an empty slot is what makes a condition ask the
        // engine, as the test of the kept score shows.
        EXPECT_FALSE(score) << r.name;
        EXPECT_TRUE(matches.empty()) << r.name;
        // After a timeout in particular, the client must not go on holding a job nobody waits for.
        EXPECT_EQ(antispam.pending(), 0u) << r.name << ": no job left at the client";
    }
}

TEST_F(sibling_conditions, spam_score_cancel_withdraws_the_job)
{
    // Long enough for the job to be still open after the 50 ms settle, and over before the final
    // 500 ms wait ends.
    siblings->antispam.faults(R"({"delay_ms": 300})");
    const auto message = message_of("Subject: x\r\n\r\n" + gtube + "\r\n");
    zx::RuleCondition c;
    c.set_total_spam_score_gt(0.5f);
    boost::optional<float> score;
    match_set_t matches;
    auto r = evaluate_total_spam_score_gt(c, inventory, *message, score, matches);
    int calls = 0;
    r.evaluation->start([&](const std::exception_ptr&, bool) { ++calls; });
    settle(50ms);
    EXPECT_EQ(antispam.pending(), 1u);
    r.evaluation->cancel();
    // Checked before the loop runs again, so the job has to be dropped inside `cancel` itself and
    // not by a later handler.
    EXPECT_EQ(antispam.pending(), 0u) << "the engine's job is forgotten";
    settle(500ms);
    EXPECT_EQ(calls, 0);
    // The answer that would have come during the wait is not stored, so a cancelled evaluation
    // cannot change what a later condition sees.
    EXPECT_FALSE(score);
    EXPECT_TRUE(matches.empty());
}

TEST_F(sibling_conditions, threat_category_scans_each_part_once)
{
    const auto message = message_of(mixed_eicar);
    // Shared by all rows: the first row fills it, and the later ones must be decided from it
    // without a scan.
    se_cache_t cache;
    ov::ScanOptions options;
    struct row_t {
        const char* name;
        zx::RuleCondition condition;
        bool scans;
        // The value is the plain result and the records follow the negated one. For the inverted
        // known virus the value is true, because a virus was found, while the record goes to 1.1,
        // the part without it. Nothing can be in an empty list, so inverting that records both
        // parts with a value of false.
        bool want;
        std::string records;  // part indexes with records, "+" for a threat member
    } rows[] = {
        {"known virus listed", threat_list({zx::SE_KNOWN_VIRUS}), true, true, "1.2+"},
        {"adware not found", threat_list({zx::SE_ADWARE}), false, false, ""},
        {"inverted known virus", threat_list({zx::SE_KNOWN_VIRUS}, true), false, true, "1.1"},
        {"empty list inverted", threat_list({}, true), false, false, "1.1 1.2"},
    };
    for (const auto& r : rows) {
        match_set_t matches;
        const auto result =
            evaluate_threat_category_in_list(r.condition, inventory, *message, cache, matches, options, false);
        EXPECT_EQ(!result.evaluated, r.scans) << r.name;
        const auto out = run(result);
        ASSERT_TRUE(out.called && out.error.empty()) << r.name << ": " << out.error;
        EXPECT_EQ(out.value, r.want) << r.name;
        // Lists the recorded parts, such as "1.2+". Inverted rows show no "+": a part recorded for
        // not matching carries no threat, even if it is the infected one.
        std::string records;
        for (const auto& [key, m] : matches.parts)
            records += (records.empty() ? "" : " ") + key + (m.threat ? "+" : "");
        EXPECT_EQ(records, r.records) << r.name;
        // Row one is the sole row whose record carries a threat, so its details are checked here.
        if (r.scans) {
            const auto& threat = *matches.parts.at("1.2").threat;
            EXPECT_TRUE(threat.virus_types.test(zx::SE_KNOWN_VIRUS));
            EXPECT_EQ(threat.report.object(), "e.com") << "the first record names the part";
        }
    }
    EXPECT_EQ(cache.size(), 2u) << "both leaf parts, not the container";
    variables_t variables;
    // The report has one entry per scanned part, the harmless text part included.
    add_report(cache, &variables);
    EXPECT_EQ(variables.size(), 2);
}

// Separates three kinds of trouble: a daemon that cannot be reached or fails, a part that could
// not be checked, and a scan that takes longer than the request allows.
TEST_F(sibling_conditions, threat_category_failures)
{
    const auto message = message_of(mixed_eicar);
    const auto marked = message_of("Subject: x\r\n\r\nKS-SCAN-ERROR:SE_PASSWORD_PROTECTED\r\n");
    struct row_t {
        const char* name;
        std::shared_ptr<mime::message_t> message;
        std::string faults;
        bool absent;
        // Decides whether a scan error in a part fails the evaluation. The same marked message
        // gives "Unpacking error" with it and passes without it.
        bool block_unchecked;
        std::uint32_t scan_timeout_ms;  // 0: not set
        std::string want;               // start of the error text, or "ok"
    } rows[] = {
        {"absent", message, "{}", true, false, 0, "Ostrav: "},
        {"daemon error", message, R"({"alarm": true})", false, false, 0, "Ostrav: "},
        {"unchecked part blocked", marked, "{}", false, true, 0, "Unpacking error"},
        {"unchecked part allowed", marked, "{}", false, false, 0, "ok"},
        {"slower than the request allows", message, R"({"delay_ms": 1500})", false, false, 300,
         "Ostrav: Network operation timed out"},
        // The scan may take what the request allows, however long the
        // other siblings' answers may take.
        {"slower than a sibling answer, within the request's time", message, R"({"delay_ms": 1500})", false, false,
         60000, "ok"},
        {"request's time not set", message, R"({"delay_ms": 1500})", false, false, 0, "ok"},
    };
    // Set to show that it does not govern scans: the last two rows wait 1500 ms for an answer and
    // must still succeed.
    inventory.set_sibling_timeout(300ms);
    for (const auto& r : rows) {
        siblings->ostrav.faults(r.faults);
        ostrav_link.absent = r.absent;
        // A new cache per row, or the results of a row that succeeded would hide the fault of the
        // next one.
        se_cache_t cache;
        match_set_t matches;
        ov::ScanOptions options;
        // A 0 in the table leaves the field unset. Setting it to 0 is a different request, covered
        // by the time limit test below.
        if (r.scan_timeout_ms != 0)
            options.set_scan_timeout_ms(r.scan_timeout_ms);
        // Each slow part holds the stand-in's link in turn: a generous wait.
        const auto out = run(evaluate_threat_category_in_list(threat_list({zx::SE_KNOWN_VIRUS}), inventory, *r.message,
                                                              cache, matches, options, r.block_unchecked),
                             30s);
        ASSERT_TRUE(out.called) << r.name;
        const std::string got = out.error.empty() ? "ok" : out.error;
        EXPECT_EQ(got.rfind(r.want, 0), 0u) << r.name << ": got " << got;
        if (got != "ok") {
            EXPECT_FALSE(out.value) << r.name;
        }
        // Gives handlers that are still queued after the outcome a moment to run before the open
        // jobs are counted.
        settle(20ms);
        EXPECT_EQ(blobs.pending(), 0u) << r.name << ": no scan left running";
    }
}

// An unset limit takes the option's default of 3600000 ms. A value within the maximum is used as
// it is, so 1000 stays 1000, while 7200000 is cut to the maximum. A 0 does not mean "time out at
// once" but also gives the maximum.
TEST(threat_scan_time_limit, the_requests_time_up_to_the_maximum)
{
    using std::chrono::milliseconds;
    struct row_t {
        const char* name;
        std::optional<std::uint32_t> asked;
        milliseconds want;
    } rows[] = {
        {"not set: the scan options' default", std::nullopt, milliseconds(3600000)},
        {"shorter than a sibling answer", 1000, milliseconds(1000)},
        {"ten minutes", 600000, milliseconds(600000)},
        {"above the maximum", 7200000, max_threat_scan_time},
        {"0: no limit of its own", 0, max_threat_scan_time},
    };
    for (const auto& r : rows) {
        ov::ScanOptions options;
        if (r.asked)
            options.set_scan_timeout_ms(*r.asked);
        // Compares plain counts, so a failure prints numbers of milliseconds.
        EXPECT_EQ(threat_scan_time_limit(options).count(), r.want.count()) << r.name;
    }
}

TEST_F(sibling_conditions, threat_category_cancel_stops_the_jobs)
{
    siblings->ostrav.faults(R"({"delay_ms": 300})");
    const auto message = message_of(mixed_eicar);
    se_cache_t cache;
    match_set_t matches;
    auto r = evaluate_threat_category_in_list(threat_list({zx::SE_KNOWN_VIRUS}), inventory, *message, cache, matches,
                                              ov::ScanOptions(), false);
    int calls = 0;
    r.evaluation->start([&](const std::exception_ptr&, bool) { ++calls; });
    // Counted before the loop has run at all: `start` itself must hand over both jobs, not the
    // second one after the first has been answered.
    EXPECT_EQ(blobs.pending(), 2u) << "one job per leaf part, all at once";
    r.evaluation->cancel();
    EXPECT_EQ(blobs.pending(), 0u) << "cancel resets the jobs at the daemon";
    settle(500ms);
    EXPECT_EQ(calls, 0);
    // With no partial results kept, a later evaluation in the same request cannot take a part for
    // scanned when it was not.
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(matches.empty());
}

TEST_F(sibling_conditions, threat_category_lookup_builds_the_list)
{
    // "adware Joke_program": types 4 and 6; the EICAR part is neither.
    const auto message = message_of(mixed_eicar);
    se_cache_t cache;
    match_set_t matches;
    zx::RuleCondition c;
    c.set_threat_category_lookup("LDAP@threats");
    // Takes two steps behind one result: the list is fetched first, then the parts are scanned
    // against it.
    const auto out =
        run(evaluate_threat_category_lookup(c, inventory, *message, cache, matches, ov::ScanOptions(), false));
    ASSERT_TRUE(out.called && out.error.empty()) << out.error;
    EXPECT_FALSE(out.value);
    // A false value alone could also mean that nothing was scanned. Two cached parts show that the
    // scan did follow the look-up.
    EXPECT_EQ(cache.size(), 2u);
    // The conversion behind the look-up, called directly: names become enum values in the order
    // given, and the second argument becomes the negative flag.
    const auto made = make_threat_category_condition({"adware", "Joke program"}, true);
    EXPECT_TRUE(made.negative());
    ASSERT_EQ(made.threat_category_in_list().item_size(), 2);
    EXPECT_EQ(made.threat_category_in_list().item(0), zx::SE_ADWARE);
    EXPECT_EQ(made.threat_category_in_list().item(1), zx::SE_JOKE);
}

TEST(find_scan_error, nested_and_uncurable)
{
    zx::ScanReport report;
    // Zero stands for "no error", also for a report with nothing set.
    EXPECT_EQ(find_scan_error(report), 0);
    report.set_error(zx::SE_CAN_NOT_BE_CURED);
    EXPECT_EQ(find_scan_error(report), 0) << "cannot-be-cured alone is no error";
    // The outer "cannot be cured" is passed over and the search goes on into the nested items, so
    // the archive error is found.
    report.add_item()->set_error(zx::SE_ARCHIVE_LEVEL_LIMIT);
    EXPECT_EQ(find_scan_error(report), zx::SE_ARCHIVE_LEVEL_LIMIT);
    report.set_error(zx::SE_PASSWORD_PROTECTED);
    // A report's own error comes before those of its items: the nested archive error is still
    // there but no longer returned.
    EXPECT_EQ(find_scan_error(report), zx::SE_PASSWORD_PROTECTED);
}

// Holds four distinct URLs: one in the subject, two in the plain text part, where the casino link
// appears twice, and one in the HTML part. The counts and record keys in the tests below depend on
// this layout.
const std::string url_mail = "From: a@example.org\r\n"
                             "Subject: see http://adult.example/x\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/alternative; boundary=\"b\"\r\n"
                             "\r\n"
                             "--b\r\n"
                             "Content-Type: text/plain\r\n"
                             "\r\n"
                             "play http://casino.example/ and http://casino.example/ and http://fine.example/\r\n"
                             "--b\r\n"
                             "Content-Type: text/html\r\n"
                             "\r\n"
                             "<a href=\"http://social.example/\">x</a>\r\n"
                             "--b--\r\n";

TEST_F(sibling_conditions, url_category_categorises_once_per_request)
{
    const auto message = message_of(url_mail);
    // Shared by the rows as one request would share it. Empty means that no URL has been
    // categorised yet, which is different from a cache that holds results.
    boost::optional<zxs_cache_t> cache;
    struct row_t {
        const char* name;
        zx::RuleCondition condition;
        // As with threats, the value is not negated. No URL is in the jobs category, so that row's
        // value is false, while the container, both text parts and the subject are recorded for
        // the negated condition, without a "+" because no category matched.
        bool want;
        std::string parts;    // records of parts, "+" when categories were recorded
        std::string headers;  // records of header text parts
    } rows[] = {
        {"gambling", url_list({zx::LX_GAMBLING}), true, "1.1+", ""},
        {"adult in the subject", url_list({zx::LX_ADULT_CONTENT}), true, "", "2.2+"},
        {"jobs inverted", url_list({zx::LX_JOBS}, true), false, "1 1.1 1.2", "2.2"},
        {"social or gambling", url_list({zx::LX_SOCIAL_NETWORKS, zx::LX_GAMBLING}), true, "1.1+ 1.2+", ""},
    };
    bool first = true;
    for (const auto& r : rows) {
        match_set_t parts, headers;
        const auto result = evaluate_url_category_in_list(r.condition, inventory, *message, cache, parts, headers, 8);
        // Only row one has to be started; from then on the filled cache decides a condition at
        // once.
        EXPECT_EQ(result.evaluated, !first) << r.name << ": only the first condition checks";
        first = false;
        const auto out = run(result);
        ASSERT_TRUE(out.called && out.error.empty()) << r.name << ": " << out.error;
        EXPECT_EQ(out.value, r.want) << r.name;
        // Flattens a match set to its keys, with "+" for those that carry categories, such as
        // "1.1+ 1.2+".
        auto keys = [](const match_set_t& m) {
            std::string s;
            for (const auto& [key, match] : m.parts)
                s += (s.empty() ? "" : " ") + key + (match.url_category ? "+" : "");
            return s;
        };
        EXPECT_EQ(keys(parts), r.parts) << r.name;
        EXPECT_EQ(keys(headers), r.headers) << r.name;
    }
    EXPECT_EQ(checker.checked.size(), 4u) << "one check per distinct URL, once per request";
    // Stops the test here if the cache is empty, since it is dereferenced next.
    ASSERT_TRUE(cache);
    variables_t variables;
    add_report(*cache, &variables);
    ASSERT_EQ(variables.size(), 3) << "the message (header URL) and its two text parts";
}

TEST_F(sibling_conditions, url_category_without_urls_or_with_failures)
{
    const auto plain = message_of("Subject: x\r\n\r\nno links here\r\n");
    boost::optional<zxs_cache_t> cache;
    match_set_t parts, headers;
    auto r = evaluate_url_category_in_list(url_list({zx::LX_GAMBLING}), inventory, *plain, cache, parts, headers, 8);
    // With no URL to check the condition is decided as false on the spot, without asking the
    // daemon.
    EXPECT_TRUE(r.evaluated && !r.value);
    EXPECT_FALSE(cache) << "no URL: the cache stays empty";
    EXPECT_TRUE(checker.checked.empty());

    const auto message = message_of(url_mail);
    struct row_t {
        const char* name;
        std::string faults;
        bool absent;
        std::string want;
    } rows[] = {
        {"absent", "{}", true, "ZXS: "},
        {"daemon error", R"({"alarm": true})", false, "ZXS: "},
        {"slow", R"({"delay_ms": 1500})", false, "ZXS: Network operation timed out"},
    };
    inventory.set_sibling_timeout(300ms);
    for (const auto& row : rows) {
        siblings->lirvex.faults(row.faults);
        lirvex_link.absent = row.absent;
        // Named apart from the outer `cache` and new for each row, so no row is answered from
        // earlier results.
        boost::optional<zxs_cache_t> c;
        match_set_t p, h;
        const auto out =
            run(evaluate_url_category_in_list(url_list({zx::LX_GAMBLING}), inventory, *message, c, p, h, 8));
        ASSERT_TRUE(out.called) << row.name;
        EXPECT_EQ(out.error.rfind(row.want, 0), 0u) << row.name << ": got " << out.error;
        // Five is the length of "ZXS: ", so a cause has to follow the prefix.
        EXPECT_GT(out.error.size(), 5u) << row.name;
    }
}

// Up to the limit every distinct URL is categorised once (repeats and the
// header's URLs count once); past it the evaluation fails before anything is
// sent, so that no URL goes unchecked.
TEST_F(sibling_conditions, url_category_urls_are_bounded)
{
    struct row_t {
        const char* name;
        // Counts the casino URL as well as the numbered ones.
        std::size_t distinct;
        bool fails;
    } rows[] = {
        {"at the limit", max_url_checks_per_message, false},
        {"past the limit", max_url_checks_per_message + 1, true},
    };
    for (const auto& r : rows) {
        // The gambling URL last, also in the subject; the others twice.
        std::string body;
        // Builds one host fewer than `distinct`, because the casino URL added below makes up the
        // number. Past the limit that is as many numbered hosts as the limit allows, plus the
        // casino one.
        for (std::size_t i = 0; i + 1 < r.distinct; ++i)
            body += "http://d" + std::to_string(i) + ".example/ http://d" + std::to_string(i) + ".example/\r\n";
        const auto message =
            message_of("Subject: http://casino.example/now\r\n\r\n" + body + "http://casino.example/now\r\n");
        // The counter belongs to the fixture and would otherwise still hold the hosts of the row
        // before.
        checker.checked.clear();
        boost::optional<zxs_cache_t> cache;
        match_set_t parts, headers;
        std::string error;
        log_capture_t log;
        // Going past the limit arrives as a thrown exception and not in `out.error`, so both ways
        // are gathered into `error`. If nothing fails it stays empty, which the check after the
        // handler compares with `fails`.
        try {
            const auto out = run(
                evaluate_url_category_in_list(url_list({zx::LX_GAMBLING}), inventory, *message, cache, parts, headers, 8),
                60s);
            ASSERT_TRUE(out.called) << r.name;
            error = out.error;
            // The single gambling URL is the last one in the body, so a true value at the limit
            // shows that the evaluation got as far as the end of the list.
            EXPECT_TRUE(out.value) << r.name;
        } catch (const boost::system::system_error& e) {
            error = e.what();
            EXPECT_EQ(e.code(), cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED)) << r.name;
        }
        EXPECT_EQ(!error.empty(), r.fails) << r.name << ": " << error;
        // A failing message must not have sent even one check; a passing one sends exactly one per
        // distinct URL, although each is written twice.
        EXPECT_EQ(checker.checked.size(), r.fails ? 0u : r.distinct) << r.name;
        EXPECT_EQ(log.has("URL checks per message limit reached (" + std::to_string(max_url_checks_per_message) + ")"),
                  r.fails)
            << r.name;
    }
}

// One URL repeated is collected once per part as it is found; the
// occurrences are bounded too, so that a body of nothing but repeats fails
// the evaluation quickly instead of holding every occurrence.
TEST_F(sibling_conditions, url_category_occurrences_are_bounded)
{
    struct row_t {
        const char* name;
        // The subject's URL counts towards the limit. A body with one fewer than the maximum
        // reaches it exactly and passes; a body with the maximum goes one over and fails.
        std::size_t repeats;  // in the body; the subject holds one more
        bool fails;
    } rows[] = {
        {"at the limit", max_url_occurrences_per_message - 1, false},
        {"past the limit", max_url_occurrences_per_message, true},
        {"a million", 1000000, true},
    };
    for (const auto& r : rows) {
        std::string body;
        // One repeated line is 27 characters long, line end included. The largest row comes to 27
        // MB, so the string is reserved once and not grown step by step.
        body.reserve(r.repeats * 27);
        for (std::size_t i = 0; i < r.repeats; ++i)
            body += "http://casino.example/now\r\n";
        const auto message = message_of("Subject: http://casino.example/now\r\n\r\n" + body);
        checker.checked.clear();
        boost::optional<zxs_cache_t> cache;
        match_set_t parts, headers;
        std::string error;
        log_capture_t log;
        try {
            const auto out = run(evaluate_url_category_in_list(url_list({zx::LX_GAMBLING}), inventory, *message, cache,
                                                               parts, headers, 8),
                                 60s);
            ASSERT_TRUE(out.called) << r.name;
            error = out.error;
            EXPECT_TRUE(out.value) << r.name;
        } catch (const boost::system::system_error& e) {
            error = e.what();
            EXPECT_EQ(e.code(), cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED)) << r.name;
        }
        EXPECT_EQ(!error.empty(), r.fails) << r.name << ": " << error;
        // At the limit all occurrences are the same URL, so a single check goes out.
        EXPECT_EQ(checker.checked.size(), r.fails ? 0u : 1u) << r.name;
        EXPECT_EQ(log.has("URL occurrences per message limit reached (" +
                          std::to_string(max_url_occurrences_per_message) + ")"),
                  r.fails)
            << r.name;
    }
}

// A charset no converter knows, or bytes that are no text in the one named,
// never hide a part's URLs.
TEST_F(sibling_conditions, url_category_every_charset_is_searched)
{
    for (const std::string charset :
         {"x-unknown", "unknown-8bit", "x-user-defined", "default", "", "utf-8", "us-ascii", "iso-8859-1"}) {
        // The bytes 0xff, 0xfe and the lone 0xc3 are not valid UTF-8 or ASCII, and the 8bit
        // encoding passes them through undecoded. They stand on both sides of the URL, so a
        // conversion that gave up at a bad byte would lose it.
        const auto message = message_of("Subject: x\r\nContent-Type: text/plain; charset=\"" + charset +
                                        "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xff\xfe win at "
                                        "http://casino.example/now \xc3\r\n");
        boost::optional<zxs_cache_t> cache;
        match_set_t parts, headers;
        log_capture_t log;
        const auto out = run(
            evaluate_url_category_in_list(url_list({zx::LX_GAMBLING}), inventory, *message, cache, parts, headers, 8));
        ASSERT_TRUE(out.called && out.error.empty()) << "charset '" << charset << "': " << out.error;
        EXPECT_TRUE(out.value) << "charset '" << charset << "'";
        // Finding the URL is not enough: the text must be read without a conversion failure being
        // logged.
        EXPECT_FALSE(log.has("Can not convert")) << "charset '" << charset << "'";
    }
}

TEST_F(sibling_conditions, url_category_lookup_and_cancel)
{
    const auto message = message_of(url_mail);
    boost::optional<zxs_cache_t> cache;
    match_set_t parts, headers;
    zx::RuleCondition c;
    c.set_url_category_lookup("LDAP@categories");
    // The list comes from the `categories` line of the table, and the message is then checked
    // against it; the casino link supplies the gambling match.
    const auto out = run(evaluate_url_category_lookup(c, inventory, *message, cache, parts, headers, 8));
    ASSERT_TRUE(out.called && out.error.empty()) << out.error;
    EXPECT_TRUE(out.value) << "gambling from the looked-up list";
    const auto made = make_url_category_condition({"adult_content", "Black list"}, false);
    // Two names go in and one category comes out: a name with no matching category is left out and
    // does not fail the whole list.
    ASSERT_EQ(made.url_category_in_list().item_size(), 1);
    EXPECT_EQ(made.url_category_in_list().item(0), zx::LX_ADULT_CONTENT);

    siblings->lirvex.faults(R"({"delay_ms": 300})");
    // A new cache is needed here. The one above is already filled, so the condition would be
    // decided at once and there would be nothing to cancel.
    boost::optional<zxs_cache_t> fresh;
    match_set_t p, h;
    auto r = evaluate_url_category_in_list(url_list({zx::LX_GAMBLING}), inventory, *message, fresh, p, h, 8);
    int calls = 0;
    r.evaluation->start([&](const std::exception_ptr&, bool) { ++calls; });
    // Cancelled before the loop has run, so the connect and the checks are still waiting; the
    // settle below lets anything left over come forward.
    r.evaluation->cancel();
    settle(500ms);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fresh) << "a cancelled categorisation leaves the cache alone";
    EXPECT_TRUE(p.empty() && h.empty());
}

// A line break followed by a space is removed together with that space, so "a.exa\r\n mple"
// becomes "a.example", while the break before "B" stays. A bare "\n" counts as a break, folds in a
// row are all removed, and a break before a tab is kept. Subtypes other than calendar, compared
// without regard to case, are returned unchanged.
TEST(unfold_calendar_text, folds)
{
    struct row_t {
        std::string subtype, text, want;
    } rows[] = {
        {"calendar", "URL:http://a.exa\r\n mple/x\r\nB", "URL:http://a.example/x\r\nB"},
        {"CALENDAR", "a\n b\n\tc", "ab\n\tc"},
        {"calendar", "a\r\n \r\n b", "ab"},
        {"plain", "a\r\n b", "a\r\n b"},
    };
    for (auto r : rows) {
        // Works on a copy, so the failure message can still show the row's original text.
        std::string text = r.text;
        EXPECT_EQ(unfold_calendar_text(r.subtype, text), r.want) << r.text;
    }
}

}  // namespace
