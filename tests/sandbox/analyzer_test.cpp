// The daemon's sandbox analyses against the stand-in: the configuration
// check, the platform decision, a whole analysis, what a part's cache saves
// on the second run, cancelling, and an analysis whose stream keeps ending.
#include "sandbox/analysis/analyzer.hpp"
#include "tests/sandbox/client_env.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <optional>

namespace ks::tavrix {
namespace {

using zx::tavrix::test::env_t;
using zx::tavrix::test::error_text;

class string_reader_t : public util::basic_reader_t<char> {
public:
    explicit string_reader_t(std::string data) : data_(std::move(data)) {}
    std::size_t read(char* buffer, std::size_t n) override
    {
        // Limits the read to what is left. pos_ does not pass the end, so the unsigned subtraction
        // cannot wrap. A 29 byte sample read 16 bytes at a time gives 16, 13 and then 0, which
        // marks the end.
        n = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// Keeps what the task stores, as the queued part would, and counts look-ups.
struct memory_cache_t : cache_t {
    // Lives outside the cache because start takes ownership of the cache object. Each round gets a
    // new cache over the same store, and that is how a later round finds what an earlier one kept.
    struct store_t {
        // None means that no sample was ever kept, which differs from a kept list that is empty.
        boost::optional<std::list<zx::tavrix::sample_id_t>> samples;
        // Keyed by sample id and the parameters as JSON text. nlohmann::json sorts object keys, so
        // equal parameters give equal text, and a change in any serialised parameter misses the
        // kept analysis.
        std::map<std::pair<std::string, std::string>, std::string> analyses;
        int uploads_saved = 0;
    };
    explicit memory_cache_t(store_t& store) : store(store) {}

    boost::optional<std::list<zx::tavrix::sample_id_t>> get_samples() override { return store.samples; }
    boost::optional<zx::tavrix::analysis_id_t> find_analysis(const zx::tavrix::sample_id_t& s,
                                                             const zx::tavrix::analysis_params_t& p) override
    {
        auto it = store.analyses.find({s.value, nlohmann::json(p).dump()});
        if (it == store.analyses.end())
            return boost::none;
        return zx::tavrix::analysis_id_t{it->second};
    }
    void put_samples(const std::list<zx::tavrix::sample_id_t>& samples) override
    {
        // The first list stored wins here. A task that has to drop a stale list goes through
        // replace_samples, which overwrites it.
        if (!store.samples)
            store.samples = samples;
    }
    void put_analysis(const zx::tavrix::sample_id_t& s, const zx::tavrix::analysis_params_t& p,
                      const zx::tavrix::analysis_id_t& a) override
    {
        // emplace leaves an existing entry alone, so a second analysis of the same sample with the
        // same parameters does not replace the first.
        store.analyses.emplace(std::make_pair(s.value, nlohmann::json(p).dump()), a.value);
    }
    void replace_samples(const std::list<zx::tavrix::sample_id_t>& samples) override { store.samples = samples; }
    // A reference, so the store must outlive each cache made over it, including one held by a
    // running task.
    store_t& store;
};

// Settings that let through any platform and any named format, so that tests which are not about
// the platform decision get an analysis.
analyzer_t::settings_t all_settings()
{
    analyzer_t::settings_t s;
    s.use = true;
    s.platforms = {"All"};
    s.file_formats = {"all"};
    s.sample_run_time = 90;
    return s;
}

// Records one answer. called is kept apart from the rest because a null error with no results
// could not be told from no answer yet, and the tests run the loop until it is set.
struct outcome_t {
    bool called = false;
    std::vector<result_t> results;
    std::exception_ptr error;
};

TEST(SandboxAnalyzer, RefusesWhenDisabledOrUnconfigured)
{
    env_t env;
    struct row_t {
        const char* name;
        bool use;
        std::string address;
        std::string want;
    };
    const row_t rows[] = {
        {"disabled", false, "sandbox.test", "Tavrix analyzer error: Tavrix analysis is disabled"},
        {"no address", true, "", "Tavrix analyzer error: Tavrix is used but not configured. Check Root config section"},
    };
    for (const auto& row : rows) {
        auto settings = all_settings();
        settings.use = row.use;
        // The client is shared by the rows, so the address is set anew for each before its
        // analyzer starts.
        env.client.set_params({row.address, "ua", ""});
        analyzer_t analyzer(env.io, env.client, settings);
        outcome_t got;
        auto handle = analyzer.start("x", std::make_unique<string_reader_t>("x"), nullptr,
                                     [&](std::vector<result_t> r, std::exception_ptr e) {
                                         got = {true, std::move(r), e};
                                     });
        // A refused start keeps no task and returns end() as its handle. The error still arrives
        // through the callback, but later from the event loop, so a caller is not called back
        // before start has returned.
        EXPECT_TRUE(handle == analyzer.end()) << row.name;
        EXPECT_FALSE(got.called) << row.name << ": answered inside start";
        env.run_until([&] { return got.called; });
        EXPECT_EQ(error_text(got.error), row.want) << row.name;
        EXPECT_EQ(cf_error_code_of_ptr(got.error), cf_make_error_code(zx::EC_BAD_CONFIG)) << row.name;
        // Cancelling end() must be harmless, so a caller can cancel whatever start gave it without
        // checking first.
        analyzer.cancel(handle);
    }
}

TEST(SandboxAnalyzer, PlatformDecision)
{
    // The settings name a platform by its third field, the os code, while samples and the
    // resulting parameters use the first. "win10X64" in the settings therefore selects "w10".
    const std::list<zx::tavrix::platform_t> service = {
        {"w10", "Windows 10", "Win10x64"}, {"w7", "Windows 7", "win7x64"}, {"lnx", "Linux", "linux"}};
    struct row_t {
        const char* name;
        name_set_t platforms, formats;
        std::optional<std::string> format;
        // Platforms the sample can run on, as the service reports them. Duplicates and order do
        // not matter: b, B, a, b comes out as B, a, b, because upper case letters sort before
        // lower case ones by byte value.
        std::vector<std::string> sample_platforms;
        std::vector<std::string> want;  // empty: not analysed
    };
    const row_t rows[] = {
        {"all, sorted by bytes, case kept", {"ALL"}, {"All"}, "pe", {"b", "B", "a", "b"}, {"B", "a", "b"}},
        {"os code ignoring case", {"win10X64"}, {"pe"}, "PE", {"w10", "w7", "lnx"}, {"w10"}},
        {"os code not offered by the sample", {"linux"}, {"pe"}, "pe", {"w10"}, {}},
        {"no platform setting", {}, {"all"}, "pe", {"w10"}, {}},
        {"no format setting", {"All"}, {}, "pe", {"w10"}, {}},
        {"format not listed", {"All"}, {"elf"}, "pe", {"w10"}, {}},
        {"no format name", {"All"}, {"All"}, std::nullopt, {"w10"}, {}},
    };
    env_t env;
    for (const auto& row : rows) {
        analyzer_t::settings_t settings;
        settings.use = true;
        settings.platforms = row.platforms;
        settings.file_formats = row.formats;
        settings.sample_run_time = 90;
        analyzer_t analyzer(env.io, env.client, settings);
        zx::tavrix::sample_t sample;
        sample.format_name = row.format;
        sample.platforms = row.sample_platforms;
        const auto params = analyzer.make_analysis_params(service, sample);
        // No match gives no parameters at all, rather than parameters with an empty platform list.
        // An empty setting matches nothing; it does not mean everything.
        if (row.want.empty()) {
            EXPECT_FALSE(params) << row.name;
            continue;
        }
        ASSERT_TRUE(params) << row.name;
        EXPECT_EQ(params->platforms, row.want) << row.name;
        EXPECT_EQ(params->sample_run_time, 90u) << row.name;
        // The format only decides whether to analyse. It is not passed on in the parameters, even
        // when the sample has one.
        EXPECT_FALSE(params->format_name) << row.name;
    }
}

TEST(SandboxAnalyzer, AnalysesAndReusesWhatThePartKept)
{
    env_t env({"--progress-steps", "2"});
    const auto settings = all_settings();
    analyzer_t analyzer(env.io, env.client, settings);
    // Declared outside the loop so that round 0 fills it and round 1 starts from it, with the same
    // analyzer and service.
    memory_cache_t::store_t store;
    const std::string sample = "MZ..KESTRAD-SANDBOX-MALWARE..";
    for (int round = 0; round < 2; ++round) {
        outcome_t got;
        auto handle =
            analyzer.start("tool.exe", std::make_unique<string_reader_t>(sample),
                           std::make_unique<memory_cache_t>(store), [&](std::vector<result_t> r, std::exception_ptr e) {
                               got = {true, std::move(r), e};
                           });
        env.run_until([&] { return got.called; });
        // Stops here on an error, because the lines below index into the results and their tasks.
        ASSERT_FALSE(got.error) << error_text(got.error);
        ASSERT_EQ(got.results.size(), 1u);
        EXPECT_EQ(got.results[0].name, "tool.exe");
        EXPECT_TRUE(got.results[0].analysis.is_finished());
        ASSERT_EQ(got.results[0].analysis.tasks.size(), 2u);
        EXPECT_TRUE(got.results[0].analysis.tasks[0].is_malware());
        // The task has already answered and been released, so this handle is out of date;
        // cancelling it must do nothing.
        analyzer.cancel(handle);
        EXPECT_EQ(analyzer.tasks(), 0u);
        if (round == 0) {
            ASSERT_TRUE(store.samples);
            EXPECT_EQ(store.analyses.size(), 1u);
        }
    }
    // The second round fetched the kept sample and analysis: one upload in all.
    EXPECT_EQ(env.stat("uploaded"), static_cast<int>(sample.size()));
}

// What a part kept and the service no longer knows (it was emptied or
// replaced meanwhile): the sample is uploaded again, once; a sample the
// service does not know right after taking it cannot be analysed.
TEST(SandboxAnalyzer, ForgottenSamplesAreUploadedAgainOnce)
{
    // not_analysable is told from other_error by the exception type: the first says that the
    // service does not know the sample, the second covers other failures, such as an error status.
    enum class want_t { malware, not_analysable, other_error };
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        std::optional<want_t> before;  // a first round, which keeps the sample and the analysis
        // Runs between the first round and the counted one. Rows without it rely on the service's
        // own fault to make the kept ids unknown.
        std::function<void(memory_cache_t::store_t&)> stale;  // makes what the part kept stale
        want_t want;
        // Counted in samples, not bytes, and without the upload of a first round.
        int uploads;  // of the sample, in the last round
    };
    // Needs no first round: it plants an id that the service never gave out, so the look-up
    // succeeds and the service then rejects it.
    const auto unknown_sample = [](memory_cache_t::store_t& store) {
        store.samples = std::list<zx::tavrix::sample_id_t>{{"9999"}};
    };
    // Changes the kept ids but not their keys, so the task still finds an analysis for its sample
    // and only learns from the service that it is unknown. With an empty store it would change
    // nothing, so these rows need a first round.
    const auto unknown_analysis = [](memory_cache_t::store_t& store) {
        for (auto& kept : store.analyses)
            kept.second = "9999";
    };
    const row_t rows[] = {
        {"kept sample unknown", {"--progress-steps", "0"}, std::nullopt, unknown_sample, want_t::malware, 1},
        {"kept analysis unknown", {"--progress-steps", "0"}, want_t::malware, unknown_analysis, want_t::malware, 1},
        {"kept analysis unknown, streamed", {"--progress-steps", "2"}, want_t::malware, unknown_analysis,
         want_t::malware, 1},
        {"nothing kept, unknown after the upload", {"--fault", "forget"}, std::nullopt, nullptr,
         want_t::not_analysable, 1},
        {"kept sample unknown, unknown after the upload again", {"--fault", "forget"}, std::nullopt, unknown_sample,
         want_t::not_analysable, 1},
        // The service restarted while it analysed a sample it had taken: the
        // next round finds the kept sample unknown and uploads it again.
        {"the service forgets a running analysis", {"--progress-steps", "2", "--fault", "restart-once"},
         want_t::other_error, nullptr, want_t::malware, 1},
        {"the service forgets every running analysis", {"--progress-steps", "2", "--fault", "restart-always"},
         want_t::other_error, nullptr, want_t::not_analysable, 1},
        {"a failing service is no unknown sample", {"--fault", "error500"}, std::nullopt, unknown_sample,
         want_t::other_error, 0},
    };
    const std::string sample = "MZ..KESTRAD-SANDBOX-MALWARE..";
    // Throws the stored error again, as an exception_ptr does not show its type. The ASSERT lines
    // leave only this lambda, so the caller goes on with its remaining checks after one fails.
    const auto check = [](const outcome_t& got, want_t want, const std::string& name) {
        bool not_analysable = false;
        try {
            if (got.error)
                std::rethrow_exception(got.error);
        } catch (const not_analysable_t& e) {
            not_analysable = true;
            EXPECT_NE(std::string(e.what()).find("no such "), std::string::npos) << name << ": " << e.what();
        } catch (...) {
        }
        switch (want) {
        case want_t::malware:
            ASSERT_FALSE(got.error) << name << ": " << error_text(got.error);
            ASSERT_EQ(got.results.size(), 1u) << name;
            ASSERT_EQ(got.results[0].analysis.tasks.size(), 2u) << name;
            EXPECT_TRUE(got.results[0].analysis.tasks[1].is_malware()) << name;
            break;
        case want_t::not_analysable:
            EXPECT_TRUE(not_analysable) << name << ": " << error_text(got.error);
            break;
        case want_t::other_error:
            EXPECT_TRUE(got.error && !not_analysable) << name << ": " << error_text(got.error);
            break;
        }
    };
    for (const auto& row : rows) {
        // A new environment for each row, because the faults are set by its arguments and ids
        // known from one row must not help the next.
        env_t env(row.args);
        const auto settings = all_settings();
        analyzer_t analyzer(env.io, env.client, settings);
        memory_cache_t::store_t store;
        // One full round. The reader and the cache are made anew because start takes them over,
        // and the loop runs until the answer so that the callback does not outlive the local it
        // writes to.
        auto analyse = [&] {
            outcome_t got;
            analyzer.start("tool.exe", std::make_unique<string_reader_t>(sample),
                           std::make_unique<memory_cache_t>(store),
                           [&](std::vector<result_t> r, std::exception_ptr e) { got = {true, std::move(r), e}; });
            env.run_until([&] { return got.called; });
            return got;
        };
        if (row.before)
            check(analyse(), *row.before, std::string(row.name) + ", the first round");
        if (row.stale)
            row.stale(store);
        // Taken after the first round, so that only the next one counts. In the restart-once row
        // the first round may upload too, yet the difference must still be a single sample.
        const int before = env.stat("uploaded");
        const auto got = analyse();
        EXPECT_EQ(env.stat("uploaded") - before, row.uploads * static_cast<int>(sample.size())) << row.name;
        EXPECT_EQ(analyzer.tasks(), 0u) << row.name;
        check(got, row.want, row.name);
        // The round after needs a sample and an analysis that the service still knows, and only a
        // row that ended with results has left them.
        if (row.want != want_t::malware)
            continue;
        // What the analysed round kept serves the next one: no upload.
        const int kept = env.stat("uploaded");
        check(analyse(), want_t::malware, std::string(row.name) + ", the round after");
        EXPECT_EQ(env.stat("uploaded"), kept) << row.name << ", the round after";
    }
}

// Counts the sample readers alive: a task that lets its sample go destroys it.
struct tracked_reader_t : string_reader_t {
    tracked_reader_t(std::string data, int& alive) : string_reader_t(std::move(data)), alive(alive) { ++alive; }
    // The override compiles only if the base destructor is virtual, which the count needs: the
    // task destroys the reader through a pointer to its base.
    ~tracked_reader_t() override { --alive; }
    int& alive;
};

// Whatever the client still has to do for the analyses it was given.
bool client_idle(env_t& env)
{
    // The three counts together cover requests under way, requests that wait and open progress
    // streams. Leaving one out could end the wait while something can still arrive.
    return env.client.in_flight() == 0 && env.client.waiting() == 0 && env.client.subscriptions() == 0;
}

TEST(SandboxAnalyzer, CancelledTaskNeverAnswers)
{
    // With every analysis finished at once the road has no pause: an
    // analysis that still ran would answer before the client fell idle.
    const std::size_t steps_before_cancel[] = {0, 1, 4, 8, 16};
    // Cancels at different depths: 0 before the loop has run a handler at all, and the larger
    // counts further along the road.
    for (const auto steps : steps_before_cancel) {
        env_t env({"--progress-steps", "0"});
        const auto settings = all_settings();
        analyzer_t analyzer(env.io, env.client, settings);
        bool called = false;
        int readers = 0;
        auto handle = analyzer.start("x", std::make_unique<tracked_reader_t>("KESTRAD-SANDBOX-MALWARE", readers),
                                     nullptr, [&](std::vector<result_t>, std::exception_ptr) { called = true; });
        // A stopped io_context returns from run_one at once without running anything; restart
        // clears that state.
        env.io.restart();
        for (std::size_t i = 0; i < steps && !called; ++i)
            env.io.run_one();
        // Guards the test itself: after an answer there would be nothing left to cancel.
        ASSERT_FALSE(called) << steps << " steps: answered before the cancel";
        analyzer.cancel(handle);
        EXPECT_EQ(analyzer.tasks(), 0u) << steps << " steps";
        // Checked before the loop runs again, so cancel itself must release the reader and not
        // leave that to a later handler.
        EXPECT_EQ(readers, 0) << steps << " steps: the sample goes with the task";
        // Lets the client finish whatever the cancelled task had begun. A callback that was only
        // delayed would arrive during this run.
        env.run_until([&] { return client_idle(env); });
        EXPECT_FALSE(called) << steps << " steps";
        analyzer.cancel(handle);  // again, or after the end: ignored
    }
}

// Every road out of a task releases it, its sample and its cache: answered,
// refused by the service, and a service that cannot be reached.
TEST(SandboxAnalyzer, AnsweredTasksAreReleased)
{
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        // unknown.test is the host that cannot be reached; the other rows reach the service and
        // differ in its arguments.
        std::string api_host;
        bool error;
    };
    const row_t rows[] = {
        {"analysed", {"--progress-steps", "0"}, "sandbox.test", false},
        {"refused by the service", {"--fault", "error500"}, "sandbox.test", true},
        {"unreachable", {}, "unknown.test", true},
    };
    for (const auto& row : rows) {
        env_t env(row.args, row.api_host);
        const auto settings = all_settings();
        analyzer_t analyzer(env.io, env.client, settings);
        memory_cache_t::store_t store;
        int readers = 0;
        int answers = 0;
        const int rounds = 3;
        // Starts three tasks over the same store before the loop runs, and drops the handles:
        // answering alone must release a task, without a cancel.
        for (int i = 0; i < rounds; ++i)
            analyzer.start("tool.exe", std::make_unique<tracked_reader_t>("MZ", readers),
                           std::make_unique<memory_cache_t>(store), [&](std::vector<result_t>, std::exception_ptr e) {
                               EXPECT_EQ(bool(e), row.error) << row.name << ": " << error_text(e);
                               ++answers;
                           });
        // All three still count, since start does not answer before it returns, not even for a
        // host that cannot be reached.
        EXPECT_EQ(analyzer.tasks(), static_cast<std::size_t>(rounds)) << row.name;
        env.run_until([&] { return answers == rounds; });
        EXPECT_EQ(analyzer.tasks(), 0u) << row.name;
        EXPECT_EQ(readers, 0) << row.name;
    }
}

// A task cancelled while it follows a progress stream that never ends
// closes the stream's connection.
TEST(SandboxAnalyzer, CancelledTaskClosesItsProgressStream)
{
    env_t env({"--fault", "ws-silent", "--keep-alive", "0.5"});
    const auto settings = all_settings();
    analyzer_t analyzer(env.io, env.client, settings);
    bool called = false;
    auto handle = analyzer.start("x", std::make_unique<string_reader_t>("clean"), nullptr,
                                 [&](std::vector<result_t>, std::exception_ptr) { called = true; });
    // One subscription with no request under way means that the task is past its upload and start
    // and is now following the stream.
    env.run_until([&] { return env.client.subscriptions() == 1 && env.client.in_flight() == 0; });
    // Platforms, upload, start, and the stream itself reached the stand-in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The client may count a subscription before the service has seen its connection, so this
    // polls the service's own count. The loop runs in 20 ms slices in between, and the deadline of
    // 20 seconds keeps a failure from hanging the test.
    while (env.stat("requests") < 4 && std::chrono::steady_clock::now() < deadline) {
        env.io.restart();
        env.io.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(env.stat("requests"), 4);
    analyzer.cancel(handle);
    // The subscription must be gone as soon as cancel returns, before the loop runs again.
    EXPECT_EQ(env.client.subscriptions(), 0u);
    // The parked HTTP connections close at the stand-in's keep-alive limit;
    // the streams only when the client lets them go.
    env.wait_until_all_closed();
    EXPECT_FALSE(called);
}

TEST(SandboxAnalyzer, StreamEndingEarlyIsFollowedAgainWithPauses)
{
    // The stand-in closes every progress stream after one message and never
    // finishes the analysis: the watcher must not hammer it.
    env_t env({"--fault", "ws-close"});
    const auto settings = all_settings();
    analyzer_t analyzer(env.io, env.client, settings);
    bool called = false;
    auto handle = analyzer.start("x", std::make_unique<string_reader_t>("clean"), nullptr,
                                 [&](std::vector<result_t>, std::exception_ptr) { called = true; });
    const int before = env.stat("requests");
    // Runs for a fixed time instead of until an answer, because this analysis has no end to wait
    // for.
    env.io.run_for(std::chrono::milliseconds(2500));
    const int during = env.stat("requests") - before;
    EXPECT_FALSE(called);
    EXPECT_GE(during, 4) << "followed again after the stream ended";
    // The upper limit catches a watcher that connects again at once: without pauses, far more than
    // 12 requests would fit into 2.5 seconds.
    EXPECT_LE(during, 12) << "followed again without pausing";
    // The task is still following its analysis here, so it is cancelled before the local that its
    // callback refers to goes out of scope.
    analyzer.cancel(handle);
}

}  // namespace
}  // namespace ks::tavrix
