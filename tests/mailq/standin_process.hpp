// The mail queue stand-in as a child process of a test, with its control socket.
#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ks::mailq::test {

namespace fs = boost::filesystem;

// One stand-in process over a state directory that outlives restarts.
class standin_t {
public:
    // The directory is made before the process starts, because its sockets and its state both live
    // there.
    standin_t()
    {
        dir_ = fs::temp_directory_path() / fs::unique_path("mailq-standin-%%%%%%%%");
        fs::create_directories(dir_);
        socket_ = (dir_ / "mailq.sock").string();
        start();
    }
    ~standin_t()
    {
        // The process is stopped and reaped first, so that nothing writes into the directory while
        // it is being removed.
        stop(SIGTERM);
        fs::remove_all(dir_);
    }
    // May be called again after stop(): the same socket path and state directory are used, so a
    // new process finds what the old one stored.
    void start()
    {
        std::string bin = std::string(KS_BINARY_DIR) + "/standins/mailq";
        std::string state = (dir_ / "state").string();
        // The strings are built before the fork, which leaves the child nothing to do but call
        // execl().
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(bin.c_str(), bin.c_str(), "--socket", socket_.c_str(), "--dir", state.c_str(), "--quiet",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The socket file appears at bind, before the stand-in listens: wait
        // until the control socket takes a connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool up = false;
        while (!up && std::chrono::steady_clock::now() < deadline) {
            const int fd = connect(socket_ + ".ctl");
            up = fd >= 0;
            if (up)
                ::close(fd);
            else
                ::usleep(10000);
        }
        ASSERT_TRUE(up) << "stand-in did not start";
    }
    // SIGSTOP or SIGCONT: the stand-in reads nothing while stopped.
    void pause(bool paused) const { ::kill(pid_, paused ? SIGSTOP : SIGCONT); }
    void stop(int sig)
    {
        // The value -1 must not reach kill(), where it means every process the caller may signal.
        // It also makes a second stop() harmless.
        if (pid_ > 0) {
            ::kill(pid_, sig);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        // A killed process cannot remove its socket files, and a file left behind would make the
        // bind of the next start fail.
        if (sig == SIGKILL) {
            fs::remove(socket_);
            fs::remove(socket_ + ".ctl");
        }
    }
    // Returns a descriptor that the caller must close, or -1 when the connection is refused or the
    // path does not exist.
    int connect(const std::string& path) const
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path always ends in a null; a
        // longer path would be cut off.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // One control command; the lines before "ok".
    std::vector<std::string> control(const std::string& line) const
    {
        int fd = connect(socket_ + ".ctl");
        EXPECT_GE(fd, 0);
        std::string cmd = line + "\n";
        EXPECT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
        std::string out;
        char buf[4096];
        // The reply can come in pieces, so reading goes on until it ends in "ok" and a newline,
        // contains "error:", or the stream ends. The size check comes first because size() - 3
        // would wrap around on a shorter string.
        while (out.size() < 3 ||
               (out.compare(out.size() - 3, 3, "ok\n") != 0 && out.find("error:") == std::string::npos)) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_EQ(out.find("error:"), std::string::npos) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l != "ok")
                lines.push_back(l);
        return lines;
    }
    // {id: {field: value}} of the stored entries.
    std::map<std::uint64_t, std::map<std::string, std::string>> entries() const
    {
        std::map<std::uint64_t, std::map<std::string, std::string>> out;
        for (auto& line : control("list")) {
            std::istringstream in(line);
            std::string word, id;
            in >> word >> id;
            // The first word of a line is skipped and the second is the id. A line "x 7 a=1 b=c=d"
            // gives entry 7 the fields a = "1" and b = "c=d", as only the first equals sign
            // splits; words without one are ignored.
            auto& fields = out[std::stoull(id)];
            while (in >> word)
                if (auto eq = word.find('='); eq != std::string::npos)
                    fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return out;
    }
    const std::string& socket() const { return socket_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    std::string socket_;
    // Holds -1 while no process is running.
    pid_t pid_ = -1;
};

}  // namespace ks::mailq::test
