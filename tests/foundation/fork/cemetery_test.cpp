// Child reaper: every child is collected, registered ones are told once, on
// the event loop, how they ended; stops and continues are only logged.
#include "foundation/fork/cemetery.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "foundation/zx/log.hpp"

namespace {

using ks::fork::cemetery_t;

// Forks real children, makes them exit, die or stop on demand, and checks what cemetery_t logs and
// hands to its handlers. A child blocks on a pipe until release() closes the parent's end, and
// await_state() then waits until the kernel has recorded the change, so a following reap() is sure
// to find it. Handlers are posted to the io_context and run in run_posted(), where they fill an
// outcome_t. The fixture diverts the log into lines_ for the length of a test.
struct outcome_t {
    int calls = 0;
    std::exception_ptr error;
    int status = -1;
};

cemetery_t::handler_t recorder(outcome_t& o)
{
    // Holds a reference, so the outcome_t must outlive the handler.
    return [&o](std::exception_ptr error, int status) {
        ++o.calls;
        o.error = error;
        o.status = status;
    };
}

// A child that waits for one byte on a pipe and then exits with code.
struct child_t {
    int pid = -1;
    int release_fd = -1;
};

child_t start_child(int code)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    pid_t const pid = ::fork();
    // The child has to close its own copy of the write end, or its read would never see end of
    // file.
    if (pid == 0) {
        ::close(fds[1]);
        char c;
        // Ends when read returns 0 at end of file; a read broken off by a signal is tried again.
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(code);
    }
    ::close(fds[0]);
    // The caller now owns the write end and has to pass it to release() once.
    return {pid, fds[1]};
}

// No byte is sent: when the last copy of the write end is closed, the child's read returns 0.
void release(child_t const& c)
{
    ::close(c.release_fd);
}

// Waits until pid's state has changed as `flags` says, without collecting it.
void await_state(int pid, int flags)
{
    siginfo_t info{};
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, flags | WNOWAIT), 0);
}

class CemeteryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The new function captures this, so TearDown must put the old one back before the fixture
        // is destroyed.
        previous_ = zx::util::exchange_log_function([this](zx::util::log_level_t level, std::string const& text) {
            lines_.push_back({level, text});
        });
        zx::util::set_log_level(0);
    }
    void TearDown() override
    {
        zx::util::exchange_log_function(std::move(previous_));
        // Nothing of ours may be left unreaped.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
    void run_posted()
    {
        // A poll() that runs out of work leaves the io_context stopped, and later calls would
        // return without running anything.
        io_.restart();
        io_.poll();
    }
    std::vector<std::string> texts(zx::util::log_level_t level) const
    {
        std::vector<std::string> out;
        for (auto const& [l, t] : lines_)
            if (l == level)
                out.push_back(t);
        return out;
    }

    // Declared before cemetery_, which is built from it and must be destroyed first.
    boost::asio::io_context io_;
    cemetery_t cemetery_{io_};
    std::vector<std::pair<zx::util::log_level_t, std::string>> lines_;
    zx::util::log_function_t previous_;
};

TEST(StatusTextTest, DescribesEveryKindOfStatus)
{
    struct case_t {
        char const* name;
        int status;
        char const* want;
    };
    // The texts begin with a blank because they follow the pid in a log line. The literals 9 and
    // 20 are the Linux numbers of SIGKILL and SIGTSTP.
    case_t const cases[] = {
        {"exit", W_EXITCODE(3, 0), " terminated with code 3"},
        {"exit 0", W_EXITCODE(0, 0), " terminated with code 0"},
        {"signal", W_EXITCODE(0, SIGKILL), " terminated by signal 9"},
        {"stopped", W_STOPCODE(SIGTSTP), " stopped by signal 20"},
        {"continued", 0xffff, " continued"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ks::fork::status_text(c.status), c.want) << c.name;
}

TEST_F(CemeteryTest, OneReapCollectsEveryEndedChild)
{
    child_t const a = start_child(3);
    child_t const b = start_child(4);
    outcome_t oa, ob;
    cemetery_.watch(a.pid, recorder(oa));
    cemetery_.watch(b.pid, recorder(ob));
    // b was forked while the parent held a's write end and so has a copy of it. a sees end of file
    // only after b has exited, so both must be released before waiting for a.
    release(a);
    release(b);
    await_state(a.pid, WEXITED);
    await_state(b.pid, WEXITED);

    // Signals of the same kind merge while pending, so one SIGCHLD can stand for several children.
    // One reap() therefore has to collect both.
    cemetery_.reap();
    EXPECT_EQ(oa.calls + ob.calls, 0) << "handlers must be posted, not called from reap";
    run_posted();
    ASSERT_EQ(oa.calls, 1);
    ASSERT_EQ(ob.calls, 1);
    EXPECT_FALSE(oa.error);
    EXPECT_EQ(WEXITSTATUS(oa.status), 3);
    EXPECT_EQ(WEXITSTATUS(ob.status), 4);
    EXPECT_EQ(texts(zx::util::log_level_t::debug).size(), 2u);

    cemetery_.reap();
    run_posted();
    EXPECT_EQ(oa.calls, 1) << "a handler runs once";
}

TEST_F(CemeteryTest, WatchingAnEndedChildPostsAtOnceAndRegistersNothing)
{
    child_t const c = start_child(0);
    // Killed while it still waits for its release, so it cannot exit with 0 first.
    ::kill(c.pid, SIGKILL);
    // The child is already dead; this closes the parent's end of the pipe.
    release(c);
    await_state(c.pid, WEXITED);

    outcome_t o;
    cemetery_.watch(c.pid, recorder(o));
    EXPECT_EQ(o.calls, 0);
    run_posted();
    ASSERT_EQ(o.calls, 1);
    EXPECT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(WTERMSIG(o.status), SIGKILL);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].second, "Cemetery: child with pid " + std::to_string(c.pid) + " terminated by signal 9");

    // The end was reported by watch() itself, so a later reap() must find no registration to call
    // again.
    cemetery_.reap();
    run_posted();
    EXPECT_EQ(o.calls, 1);
}

TEST_F(CemeteryTest, StopAndContinueAreLoggedAndKeepTheRegistration)
{
    child_t const c = start_child(7);
    outcome_t o;
    cemetery_.watch(c.pid, recorder(o));
    std::string const pid = std::to_string(c.pid);

    ::kill(c.pid, SIGSTOP);
    await_state(c.pid, WSTOPPED);
    // The stop must be collected before SIGCONT is sent, because continuing the child discards a
    // stop that has not been reported yet.
    cemetery_.reap();
    ::kill(c.pid, SIGCONT);
    await_state(c.pid, WCONTINUED);
    cemetery_.reap();
    run_posted();
    EXPECT_EQ(o.calls, 0) << "a stopped or continued child has not ended";

    release(c);
    await_state(c.pid, WEXITED);
    cemetery_.reap();
    run_posted();
    ASSERT_EQ(o.calls, 1);
    EXPECT_EQ(WEXITSTATUS(o.status), 7);
    std::vector<std::string> const want = {
        "Cemetery: child with pid " + pid + " stopped by signal 19",
        "Cemetery: child with pid " + pid + " continued",
        "Cemetery: child with pid " + pid + " terminated with code 7",
    };
    EXPECT_EQ(texts(zx::util::log_level_t::debug), want);
}

TEST_F(CemeteryTest, UnexpectedChildrenAreReapedAndLogged)
{
    child_t const c = start_child(5);
    release(c);
    await_state(c.pid, WEXITED);
    cemetery_.reap();
    std::vector<std::string> const want = {"Cemetery: unexpected child with pid " + std::to_string(c.pid) +
                                           " terminated with code 5"};
    EXPECT_EQ(texts(zx::util::log_level_t::error), want);
}

TEST_F(CemeteryTest, WaitFailureReachesTheHandler)
{
    outcome_t o;
    cemetery_.watch(1, recorder(o));  // init is nobody's child here
    run_posted();
    ASSERT_EQ(o.calls, 1);
    // outcome_t starts with -1, so 0 shows that the handler was given this value.
    EXPECT_EQ(o.status, 0);
    ASSERT_TRUE(o.error);
    try {
        std::rethrow_exception(o.error);
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_child_process);
        EXPECT_EQ(std::string(e.what()).rfind("waitpid()", 0), 0u) << e.what();
    }
    EXPECT_TRUE(lines_.empty());
}

}  // namespace
