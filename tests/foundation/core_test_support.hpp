// Helpers for tests of process-wide state (log layer, exit paths, command
// line): run a scenario in a forked child or run a program, and collect its
// exit status and what it wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::test {

struct child_result_t {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory below TMPDIR, removed by the destructor.
class temp_dir_t {
public:
    temp_dir_t()
    {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/ks-test-XXXXXX";
        path_ = ::mkdtemp(templ.data()) ? templ : "";
    }
    ~temp_dir_t()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// Runs body in a forked child whose standard output and error go to files;
// the child ends with exit(0) after body (static destructors run) unless body
// ends it itself. The child starts from the parent's state: tests using it
// must leave the process-wide state they exercise untouched in the parent.
inline child_result_t run_in_child(const std::function<void()>& body)
{
    temp_dir_t dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::close(o);
        ::close(e);
        body();
        std::exit(0);
    }
    child_result_t result;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.status = decode_status(raw);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

struct env_change_t {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
};

// Runs a program (searched on PATH when argv[0] has no slash) in cwd with
// the environment changes applied.
inline child_result_t run_program(const std::vector<std::string>& argv, const std::string& cwd = {},
                                  const std::vector<env_change_t>& env = {})
{
    return run_in_child([&] {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(200);
        for (const auto& change : env) {
            if (change.value)
                ::setenv(change.name.c_str(), change.value->c_str(), 1);
            else
                ::unsetenv(change.name.c_str());
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(201);
    });
}

}  // namespace ks::test
