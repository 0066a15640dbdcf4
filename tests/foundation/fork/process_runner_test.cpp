// Child-process runner: exact arguments and environment, standard input fed,
// output collected, exit status or signal, failures reported through the
// callback, and a child that holds nothing but its standard streams.
#include "foundation/fork/process_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "foundation/fork/cemetery.hpp"

namespace {

using ks::fork::process_runner_t;
using options_t = process_runner_t::options_t;
using result_t = process_runner_t::result_t;

// Starts real programs through process_runner_t and checks the outcome that reaches the callback.
// The fixture ties the parts together: SIGCHLD makes the cemetery reap, the cemetery tells the
// runner that a child ended, and the runner posts the callback, which fills an outcome_t. start()
// begins a run without turning the loop, wait_for() turns it until the callbacks have come, and
// run() does both. Each test ends with a count of open descriptors, which must be the same as at
// its start. The probe's path comes from the build through KS_CHILD_PROBE.
std::string const probe = KS_CHILD_PROBE;

struct outcome_t {
    int calls = 0;
    std::exception_ptr error;
    result_t result;
};

std::string error_text(std::exception_ptr const& e)
{
    // Rethrowing a null exception_ptr is undefined, so the case without an error is answered
    // first.
    if (!e)
        return "(none)";
    try {
        std::rethrow_exception(e);
    } catch (std::exception const& x) {
        return x.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

int open_descriptors()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Adds 1 for an entry that does not begin with a dot, which leaves out "." and "..".
        while (dirent* entry = ::readdir(dir))
            n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n - 1;  // the directory's own
}

// What the probe prints for a run with these arguments, environment and input.
std::string probe_report(std::vector<std::string> const& args, std::vector<std::string> const& env,
                         std::string const& stdin_data)
{
    // Has to match the probe byte for byte, down to the blank after each number. The variables are
    // printed in the order given, so callers list them in the order the child should see. The
    // probe also asks about SIGTERM, number 15, which must not appear among the ignored signals.
    std::string r;
    for (auto const& a : args)
        r += "arg=[" + a + "]\n";
    for (auto const& e : env)
        r += "env=[" + e + "]\n";
    // SIGPIPE is ignored in this process, as in the daemon, and stays so
    // across exec; the four terminal signals are set to be ignored.
    r += "fds=0 1 2 \nignored=1 2 3 13 20 \nblocked=\nstdin=[" + stdin_data + "]\n";
    return r;
}

class ProcessRunnerTest : public ::testing::Test {
protected:
    // Writing to a child that has closed its input would otherwise end the test process with
    // SIGPIPE instead of returning an error.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // The event loop and the signal set exist by now, so their own descriptors are part of the
        // count and do not look like leaks in TearDown.
        descriptors_ = open_descriptors();
        arm_sigchld();
    }

    void TearDown() override
    {
        // The runner goes before the count, so pipes of runs that have not ended must be closed by
        // its destructor. The loop and the signal set stay open, as they were for the first count.
        runner_.reset();
        EXPECT_EQ(open_descriptors(), descriptors_) << "descriptors leaked";
    }

    void arm_sigchld()
    {
        // A wait covers one delivery, so the handler arms the next one itself. Signals that arrive
        // in between are queued by the signal_set and are not lost.
        sigchld_.async_wait([this](boost::system::error_code const& ec, int) {
            // A cancelled wait must not arm itself again.
            if (ec)
                return;
            cemetery_.reap();
            arm_sigchld();
        });
    }

    void start(options_t options, outcome_t& out)
    {
        // The handle is kept because giving it up abandons the run: the child is killed and the
        // callback is not made. The callback writes through a reference, so out has to live until
        // then.
        handles_.push_back(runner_->run(std::move(options), [&out](std::exception_ptr error, result_t result) {
            ++out.calls;
            out.error = error;
            out.result = std::move(result);
        }));
        // Even a run that fails at once must report through the loop; a caller may not be ready
        // for the callback before run returns.
        EXPECT_EQ(out.calls, 0) << "the callback ran inside run";
    }

    // Runs the loop until every outcome has its callback (or time is up).
    void wait_for(std::vector<outcome_t*> const& outs)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto done = [&] {
            for (auto* o : outs)
                if (o->calls == 0)
                    return false;
            return true;
        };
        // Each turn lasts at most 50 ms, so the deadline is checked even when no event arrives.
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io_.run_one_for(std::chrono::milliseconds(50));
        // Catches both a callback that did not come in time, with 0 calls, and one that came
        // twice.
        for (auto* o : outs)
            EXPECT_EQ(o->calls, 1) << "callback calls";
    }

    outcome_t run(options_t options)
    {
        outcome_t out;
        start(std::move(options), out);
        wait_for({&out});
        return out;
    }

    // The order of these members matters: the cemetery, the signal set and the runner are built
    // from those above them and are destroyed before them.
    boost::asio::io_context io_;
    ks::fork::cemetery_t cemetery_{io_};
    boost::asio::signal_set sigchld_{io_, SIGCHLD};
    std::unique_ptr<process_runner_t> runner_ = std::make_unique<process_runner_t>(io_, cemetery_);
    // TearDown resets the runner while these handles still exist, so a handle must cope with being
    // destroyed after its runner.
    std::vector<process_runner_t::handle_t> handles_;
    int descriptors_ = 0;
};

TEST_F(ProcessRunnerTest, ChildGetsExactlyItsArgumentsEnvironmentAndStandardStreams)
{
    // Open without close-on-exec: the child must not inherit it.
    int const stray = ::open("/dev/null", O_RDONLY);
    // A number above 2 makes sure that the stray descriptor is not taken for one of the standard
    // streams in the probe's report.
    ASSERT_GT(stray, 2);

    boost::filesystem::path const probe_path(probe);
    // Such a path resolves only if the child changes to its working directory before it starts the
    // program.
    std::string const relative = "./" + probe_path.filename().string();
    struct case_t {
        char const* name;
        options_t options;
        std::vector<std::string> want_args;
        std::vector<std::string> want_env;
    };
    // The first case passes B before A and expects A first. Its arguments with blanks, an empty
    // string and $HOME must arrive unchanged, which they would not if a shell took part.
    case_t const cases[] = {
        {"arguments kept apart, environment in key order",
         {{probe, "0", "a b", "", "x=y", "$HOME"},
          {{"B", "2"}, {"A", "1"}, {"EMPTY", ""}},
          "hello\nworld",
          true,
          true,
          ""},
         {probe, "0", "a b", "", "x=y", "$HOME"},
         {"A=1", "B=2", "EMPTY="}},
        {"empty environment and empty input", {{probe}, {}, "", true, true, ""}, {probe}, {}},
        {"relative path against the working directory",
         {{relative, "0"}, {{"K", "v"}}, "in", true, true, probe_path.parent_path().string()},
         {relative, "0"},
         {"K=v"}},
    };
    for (auto const& c : cases) {
        outcome_t const out = run(c.options);
        ASSERT_FALSE(out.error) << c.name << ": " << error_text(out.error);
        EXPECT_EQ(out.result.exit_status, 0) << c.name;
        EXPECT_FALSE(out.result.exit_signal) << c.name;
        // One comparison covers arguments, environment, input, descriptors and signals. An
        // inherited stray would add a number after "0 1 2".
        EXPECT_EQ(out.result.stdout_text, probe_report(c.want_args, c.want_env, c.options.stdin_data)) << c.name;
        EXPECT_EQ(out.result.stderr_text, "probe stderr\n") << c.name;
    }
    ::close(stray);
}

TEST_F(ProcessRunnerTest, ReportsHowTheChildEndedWithItsOutput)
{
    // A mebibyte is more than a pipe holds by default. The runner must read and write by turns: if
    // it wrote all input first, cat would block on its full output and both would wait for good.
    std::string const big(1 << 20, 'q');
    struct case_t {
        char const* name;
        std::vector<std::string> args;
        std::string stdin_data;
        bool collect_stdout;
        bool collect_stderr;
        // A child has either a status or a signal, and the empty optional of the other is checked
        // too.
        std::optional<int> want_status;
        std::optional<int> want_signal;
        std::string want_stdout;
        std::string want_stderr;
    };
    case_t const cases[] = {
        {"exit code with standard error",
         {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
         "",
         true,
         true,
         3,
         {},
         "out\n",
         "err\n"},
        {"killed by a signal keeps the output",
         {"/bin/sh", "-c", "echo before; kill -KILL $$"},
         "",
         true,
         true,
         {},
         SIGKILL,
         "before\n",
         ""},
        {"input fed and echoed", {"/bin/cat"}, "abc\ndef", true, false, 0, {}, "abc\ndef", ""},
        {"empty input is end of file at once", {"/bin/cat"}, "", true, true, 0, {}, "", ""},
        {"streams not collected", {"/bin/sh", "-c", "echo out; echo err >&2"}, "", false, false, 0, {}, "", ""},
        {"only standard error collected",
         {"/bin/sh", "-c", "echo out; echo err >&2"},
         "",
         false,
         true,
         0,
         {},
         "",
         "err\n"},
        {"the program's own 127 is an exit", {"/bin/sh", "-c", "exit 127"}, "", true, true, 127, {}, "", ""},
        {"a megabyte through both pipes", {"/bin/cat"}, big, true, true, 0, {}, big, ""},
        {"input left unread does not matter", {"/bin/sh", "-c", "exit 0"}, big, true, true, 0, {}, "", ""},
        {"a descendant holding the pipe does not stall the end",
         {"/bin/sh", "-c", "echo done; sleep 4 & exit 0"},
         "",
         true,
         false,
         0,
         {},
         "done\n",
         ""},
    };
    for (auto const& c : cases) {
        options_t options;
        options.args.assign(c.args.begin(), c.args.end());
        options.stdin_data = c.stdin_data;
        options.collect_stdout = c.collect_stdout;
        options.collect_stderr = c.collect_stderr;
        // The limit of 3 seconds at the end of the loop is below the 4 seconds that the background
        // sleep keeps standard output open. Waiting for end of file on that pipe would therefore
        // fail the last case.
        auto const started = std::chrono::steady_clock::now();
        outcome_t const out = run(options);
        ASSERT_FALSE(out.error) << c.name << ": " << error_text(out.error);
        EXPECT_EQ(out.result.exit_status, c.want_status) << c.name;
        EXPECT_EQ(out.result.exit_signal, c.want_signal) << c.name;
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not a megabyte of
        // text.
        EXPECT_TRUE(out.result.stdout_text == c.want_stdout)
            << c.name << ": got " << out.result.stdout_text.size() << " bytes of stdout, want " << c.want_stdout.size();
        EXPECT_EQ(out.result.stderr_text, c.want_stderr) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name;
    }
}

TEST_F(ProcessRunnerTest, SetUpFailuresReachTheCallback)
{
    struct case_t {
        char const* name;
        std::vector<std::string> args;
        std::string workdir;
        std::string want;
    };
    // All of these go wrong while the program is being started, and each must come back as an
    // error with its reason. The table above has the opposite case, a program that starts and
    // exits with 127 itself. The row with a bare sh runs in the root directory, so neither PATH
    // nor the working directory leads to a shell.
    case_t const cases[] = {
        {"empty argument list", {}, "", "Cannot run : exec: No such file or directory"},
        {"missing program",
         {"/nonexistent/program", "x"},
         "",
         "Cannot run /nonexistent/program: exec: No such file or directory"},
        {"not executable", {"/etc/passwd"}, "", "Cannot run /etc/passwd: exec: Permission denied"},
        {"no search along PATH", {"sh", "-c", "exit 0"}, "/", "Cannot run sh: exec: No such file or directory"},
        {"missing working directory", {"/bin/true"}, "/nonexistent/dir", "chdir(): No such file or directory"},
    };
    for (auto const& c : cases) {
        options_t options;
        options.args.assign(c.args.begin(), c.args.end());
        options.workdir = c.workdir;
        options.collect_stdout = true;
        options.collect_stderr = true;
        outcome_t const out = run(options);
        EXPECT_EQ(error_text(out.error), c.want) << c.name;
        // No program ran, so neither a status nor a signal may be reported beside the error.
        EXPECT_FALSE(out.result.exit_status) << c.name;
        EXPECT_FALSE(out.result.exit_signal) << c.name;
        EXPECT_TRUE(out.result.stdout_text.empty() && out.result.stderr_text.empty()) << c.name;
    }
}

TEST_F(ProcessRunnerTest, FailureBeforeTheChildExistsIsPostedToo)
{
    rlimit const saved = [] {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        return r;
    }();
    // dup returns the lowest free number, which shows where the next descriptor would go.
    int const first_free = ::dup(0);
    ::close(first_free);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If 0 to 6 are in use, first_free is 7 and
    // a limit of 7 leaves no free number, so the runner's first pipe() fails.
    tight.rlim_cur = static_cast<rlim_t>(first_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    outcome_t out;
    // The limit is lifted directly after this call, so the loop and the rest of the test can open
    // descriptors again. The failure therefore has to happen inside run, while the callback still
    // comes later.
    start(options_t{{"/bin/true"}, {}, "", false, false, ""}, out);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    wait_for({&out});
    // Tests for a prefix, so text after the system's message is allowed.
    EXPECT_EQ(error_text(out.error).rfind("pipe(): Too many open files", 0), 0u) << error_text(out.error);
    try {
        std::rethrow_exception(out.error);
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::system::errc::too_many_files_open);
    } catch (...) {
        ADD_FAILURE() << "not a system error";
    }
}

TEST_F(ProcessRunnerTest, ChildrenRunSideBySideWithoutSharingDescriptors)
{
    constexpr int count = 4;
    outcome_t outs[count];
    for (int i = 0; i < count; ++i) {
        options_t options;
        options.args = {probe, "0"};
        options.stdin_data = "child " + std::to_string(i);
        options.collect_stdout = true;
        // Four runs are started before the loop turns, so each later child is forked while the
        // parent still holds pipes of the earlier ones.
        start(options, outs[i]);
    }
    wait_for({&outs[0], &outs[1], &outs[2], &outs[3]});
    for (int i = 0; i < count; ++i) {
        ASSERT_FALSE(outs[i].error) << i << ": " << error_text(outs[i].error);
        // The probe reads its input to the end: a sibling holding this
        // child's input pipe open would have kept it waiting.
        EXPECT_EQ(outs[i].result.stdout_text, probe_report({probe, "0"}, {}, "child " + std::to_string(i))) << i;
    }
}

// A child that writes without end, runs too long or whose waiter left is
// killed and reaped; the call fails with the reason (or is not called).
TEST_F(ProcessRunnerTest, ChildThatOverstaysIsKilledAndReaped)
{
    // mkdtemp writes the chosen name over the X characters, so it needs an array that can be
    // changed and not a literal.
    char dir_pattern[] = "/tmp/ks-runner-XXXXXX";
    std::string const dir = ::mkdtemp(dir_pattern);
    std::string const pid_file = dir + "/pid";
    struct case_t {
        char const* name;
        std::string command;  // after writing its pid
        bool collect_stdout;
        bool collect_stderr;
        std::chrono::milliseconds run_time_limit;
        bool drop_handle;
        char const* want_error;  // nullptr: no call
        // Has a default so that rows about the direct child can leave it out.
        bool grandchild = false;  // the command writes the pid of a process it started
    };
    // $! is the pid of the background sleep, so the file names the grandchild and not the shell,
    // and wait keeps the shell alive. The 600 seconds are far beyond the test's deadline, so a
    // sleep that is gone was killed.
    std::string const grandchild = "sleep 600 & echo $! > " + pid_file + "; wait";
    // In the third row standard output brings 40000000 bytes, which is below 64 MiB or 67108864
    // bytes. The limit is reached only when standard error adds the remaining 27108864, which
    // proves that the streams are counted together.
    case_t const cases[] = {
        {"endless standard output", "exec yes", true, false, ks::fork::limits::child_run_time, false,
         "wrote more than 64 MiB of output"},
        {"endless standard error", "exec yes >&2", false, true, ks::fork::limits::child_run_time, false,
         "wrote more than 64 MiB of output"},
        {"both streams count together", "yes | head -c 40000000; exec yes >&2", true, true,
         ks::fork::limits::child_run_time, false, "wrote more than 64 MiB of output"},
        {"runs past its limit", "exec sleep 60", true, true, std::chrono::milliseconds(300), false,
         "ran longer than 300 ms"},
        {"its waiter is gone", "exec sleep 60", true, true, ks::fork::limits::child_run_time, true, nullptr},
        {"a grandchild, its waiter gone", grandchild, true, true, ks::fork::limits::child_run_time, true, nullptr,
         true},
        {"a grandchild past the limit", grandchild, true, true, std::chrono::milliseconds(300), false,
         "ran longer than 300 ms", true},
    };
    // A grandchild is reaped by whoever adopts it: ended is enough.
    auto const running = [](int pid, bool zombie_ends) {
        // The file begins with the pid, the name in brackets and a state letter. Reading by blanks
        // works because the names of the programs used here contain none.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, name, state;
        // No readable entry means that the process is gone and has been reaped.
        if (!(stat >> pid_field >> name >> state))
            return false;
        // A zombie still counts as running for a direct child, since the runner's side has to reap
        // it. For a grandchild the state Z is accepted as ended.
        return !(zombie_ends && state == "Z");
    };
    for (auto const& c : cases) {
        ::unlink(pid_file.c_str());
        options_t options;
        // $$ is the pid of the shell, and exec keeps that pid for the program that replaces it.
        // The file therefore names the process that has to disappear.
        options.args = {"/bin/sh", "-c", c.grandchild ? c.command : "echo $$ > " + pid_file + "; " + c.command};
        options.collect_stdout = c.collect_stdout;
        options.collect_stderr = c.collect_stderr;
        options.run_time_limit = c.run_time_limit;
        outcome_t out;
        start(options, out);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int pid = 0;
        // The pid stays 0 while the file is missing or still empty, so the loop goes on until the
        // command has written it. The event loop turns meanwhile, because the runner has to go on
        // reading the output.
        while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
            io_.run_one_for(std::chrono::milliseconds(10));
            std::ifstream(pid_file) >> pid;
        }
        ASSERT_NE(pid, 0) << c.name << ": the child never started";
        // start() put this run's handle at the end of the list, so back() is the right one.
        // Dropping it stands for a waiter that has gone away.
        if (c.drop_handle)
            handles_.back().reset();
        // Reaped: not even a zombie is left.
        while ((running(pid, c.grandchild) || (c.want_error && out.calls == 0)) &&
               std::chrono::steady_clock::now() < deadline)
            io_.run_one_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(running(pid, c.grandchild)) << c.name << ": child " << pid << " still there";
        if (c.want_error == nullptr) {
            // The process has ended by now, and still no callback may have been made for a waiter
            // that left.
            EXPECT_EQ(out.calls, 0) << c.name;
            continue;
        }
        ASSERT_EQ(out.calls, 1) << c.name;
        // Looks for the reason anywhere in the message, so the text around it may change.
        EXPECT_NE(error_text(out.error).find(c.want_error), std::string::npos)
            << c.name << ": " << error_text(out.error);
    }
    ::unlink(pid_file.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(ProcessRunnerTest, DestroyedRunnerNeverCallsBack)
{
    outcome_t running, failed;
    // Ends after 200 ms, well inside the 600 ms below, so its exit comes up while the loop runs
    // and the runner no longer exists.
    start(options_t{{"/bin/sh", "-c", "sleep 0.2"}, {}, "", true, true, ""}, running);
    // An empty argument list is a failure that would normally reach the callback. Here the runner
    // is destroyed before the loop can deliver it, so any report already on its way must be
    // dropped.
    start(options_t{{}, {}, "", false, false, ""}, failed);
    runner_.reset();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < deadline)
        io_.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running.calls, 0);
    EXPECT_EQ(failed.calls, 0);
}

}  // namespace
