// The child side runs between fork() and execve(): it makes only
// async-signal-safe calls, since other threads of the daemon (the store
// workers) may hold locks at the moment of the fork. Everything that
// allocates is built in the parent beforehand.
#include "foundation/fork/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <boost/system/system_error.hpp>

#include "foundation/zx/scoped_fd.hpp"

namespace ks::fork {
namespace {

constexpr int child_failure_code = 127;
constexpr int reset_signals[] = {SIGHUP, SIGQUIT, SIGINT, SIGTSTP};

sigset_t reset_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : reset_signals)
        sigaddset(&set, sig);
    return set;
}

[[noreturn]] void throw_errno(char const* what)
{
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

void write_all(int fd, char const* text)
{
    std::size_t left = std::strlen(text);
    while (left != 0) {
        ssize_t const n = ::write(fd, text, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The message goes to the parent through the error pipe, without terminator.
[[noreturn]] void report_child_error(int fd, std::initializer_list<char const*> parts)
{
    for (char const* part : parts)
        write_all(fd, part);
    ::_exit(child_failure_code);
}

[[noreturn]] void report_errno(int fd, char const* prefix)
{
    int const err = errno;
    report_child_error(fd, {prefix, std::strerror(err)});
}

// Moves fd above the standard descriptors: a daemon started with 0, 1 or 2
// closed gets pipes there, and dup2 onto 0..2 must not clobber them.
int lift(int fd, int report_fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int const lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0)
        report_errno(report_fd, "fcntl(): ");
    return lifted;
}

void close_from(unsigned first, unsigned last)
{
    if (first > last)
        return;
    if (::close_range(first, last, 0) == 0)
        return;
    // Kernels before 5.9: close one by one up to the descriptor limit.
    rlimit limit{};
    unsigned top = last;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < top)
        top = static_cast<unsigned>(limit.rlim_cur - 1);
    for (unsigned fd = first; fd <= top && fd != UINT_MAX; ++fd)
        ::close(static_cast<int>(fd));
}

// The child keeps only its standard streams and the error pipe's write end,
// which is close-on-exec and so gone once execve() succeeds.
void close_inherited(int error_fd)
{
    auto const keep = static_cast<unsigned>(error_fd);
    close_from(STDERR_FILENO + 1, keep - 1);
    close_from(keep + 1, UINT_MAX);
}

[[noreturn]] void run_child(int error_w, int error_r, int in_r, int out_w, int err_w, bool discard_stdout,
                            bool discard_stderr, char const* program, char* const* argv, char* const* envp,
                            char const* directory)
{
    ::close(error_r);
    // A group of its own, so that killing it reaches what it started too.
    ::setpgid(0, 0);
    error_w = lift(error_w, error_w);
    in_r = lift(in_r, error_w);
    out_w = lift(out_w, error_w);
    err_w = lift(err_w, error_w);

    int null_fd = -1;
    if (discard_stdout || discard_stderr) {
        while ((null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR)
                report_errno(error_w, "Cannot open /dev/null: ");
        }
        null_fd = lift(null_fd, error_w);
    }
    if (::dup2(in_r, STDIN_FILENO) < 0)
        report_errno(error_w, "dup2(): ");
    if (::dup2(discard_stdout ? null_fd : out_w, STDOUT_FILENO) < 0)
        report_errno(error_w, "dup2(): ");
    if (::dup2(discard_stderr ? null_fd : err_w, STDERR_FILENO) < 0)
        report_errno(error_w, "dup2(): ");

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignore.sa_flags = SA_RESTART;
    sigemptyset(&ignore.sa_mask);
    for (int sig : reset_signals) {
        if (::sigaction(sig, &ignore, nullptr) != 0)
            report_errno(error_w, "sigaction: ");
    }
    sigset_t const set = reset_signal_set();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);

    if (*directory != '\0' && ::chdir(directory) != 0)
        report_errno(error_w, "chdir(): ");

    close_inherited(error_w);
    ::execve(program, argv, envp);
    int const err = errno;
    report_child_error(error_w, {"Cannot run ", program, ": exec: ", std::strerror(err)});
}

}  // namespace

std::pair<boost::asio::posix::stream_descriptor, boost::asio::posix::stream_descriptor>
make_pipe(boost::asio::io_context& io)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw_errno("pipe()");
    zx::util::scoped_fd_t read_end(fds[0]);
    zx::util::scoped_fd_t write_end(fds[1]);
    boost::asio::posix::stream_descriptor r(io, read_end.get());
    read_end.release();
    boost::asio::posix::stream_descriptor w(io, write_end.get());
    write_end.release();
    return {std::move(r), std::move(w)};
}

child_t spawn(boost::asio::io_context& io, std::string const& program, std::list<std::string> const& args,
              std::map<std::string, std::string> const& env, bool discard_stdout, bool discard_stderr,
              std::string const& directory)
{
    auto [error_r, error_w] = make_pipe(io);
    // All three pipes are made even for a discarded stream, so the child's
    // set-up is the same whatever is collected.
    auto [in_r, in_w] = make_pipe(io);
    auto [out_r, out_w] = make_pipe(io);
    auto [err_r, err_w] = make_pipe(io);

    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (auto const& [key, value] : env)
        env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    sigset_t const set = reset_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    pid_t pid;
    try {
        io.notify_fork(boost::asio::execution_context::fork_prepare);
        pid = ::fork();
        if (pid == 0) {
            // The event loop is not told in the child: it is never run there,
            // and rebuilding its reactor is not async-signal-safe.
            run_child(error_w.native_handle(), error_r.native_handle(), in_r.native_handle(), out_w.native_handle(),
                      err_w.native_handle(), discard_stdout, discard_stderr, program.c_str(), argv.data(), envp.data(),
                      directory.c_str());
        }
        int const fork_errno = errno;
        io.notify_fork(boost::asio::execution_context::fork_parent);
        errno = fork_errno;
    } catch (...) {
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        throw;
    }
    int const fork_errno = errno;
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        throw_errno("fork()");
    }
    // Also here, so that the group exists before the child gets to run.
    ::setpgid(pid, pid);
    // The child's ends (error_w, in_r, out_w, err_w) close on return.
    return child_t{pid, std::move(error_r), std::move(in_w), std::move(out_r), std::move(err_r)};
}

}  // namespace ks::fork
