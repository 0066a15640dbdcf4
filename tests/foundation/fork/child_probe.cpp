// Test program for the process runner: reports on standard output exactly
// what it was started with, so the test can compare it byte for byte.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

// Reads its input to the end, then prints its arguments, environment, open descriptors, ignored
// and blocked signals and that input, in a fixed order. The first argument, if there is one,
// becomes the exit status. probe_report() in process_runner_test.cpp builds the same text, so the
// two must change together.
extern char** environ;

int main(int argc, char** argv)
{
    // Returns only when every copy of the pipe's write end is closed.
    std::string const in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};

    for (int i = 0; i < argc; ++i)
        std::cout << "arg=[" << argv[i] << "]\n";
    for (char** e = environ; *e != nullptr; ++e)
        std::cout << "env=[" << *e << "]\n";

    // A set, because the report needs ascending order and readdir promises none.
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            int const fd = std::atoi(entry->d_name);
            // The descriptor that reads the directory is the probe's own, not an inherited one.
            if (fd != ::dirfd(dir))
                fds.insert(fd);
        }
        ::closedir(dir);
    }
    std::cout << "fds=";
    for (int fd : fds)
        std::cout << fd << ' ';
    std::cout << '\n';

    // With a null set the call changes nothing and just reads the current mask.
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::cout << "ignored=";
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGTSTP}) {
        struct sigaction sa {};
        ::sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN)
            std::cout << sig << ' ';
    }
    std::cout << "\nblocked=";
    for (int sig = 1; sig < NSIG; ++sig)
        if (::sigismember(&blocked, sig) == 1)
            std::cout << sig << ' ';
    std::cout << "\nstdin=[" << in << "]\n";
    std::cerr << "probe stderr\n";
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
