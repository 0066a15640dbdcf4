// The sandbox-analysis stand-in as a child of a test, over TLS with a CA and
// a server certificate for "sandbox.test" made for the run.
#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zx::tavrix::test {

namespace fs = boost::filesystem;

// Gives a test a TLS server to talk to: certificates_t creates a CA and a server certificate with
// openssl through run, and sandbox_standin_t starts the Python server with them and learns its
// port from its output. The certificates have to exist first, because their paths go on the
// child's command line, and their directory is deleted with certificates_t. A command that fails
// is reported as a test failure with its text.
inline void run(const std::string& command)
{
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A test CA and a certificate for sandbox.test and 127.0.0.1 signed by it.
struct certificates_t {
    // The random part of the name keeps test processes running side by side out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / fs::unique_path("sandbox-ca-%%%%%%%%");
    std::string ca, cert, key;

    certificates_t()
    {
        fs::create_directories(dir);
        ca = (dir / "ca.pem").string();
        cert = (dir / "server.pem").string();
        key = (dir / "server.key").string();
        const std::string d = dir.string();
        // The CA comes first, since the last command signs with its key. -nodes leaves the keys
        // without a passphrase, so openssl does not stop to ask for one.
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrad-test-ca -keyout " + d +
            "/ca.key -out " + ca);
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=sandbox.test -keyout " + key + " -out " + d + "/server.csr");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when openssl reads it.
        std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:sandbox.test,IP:127.0.0.1\n";
        // The names are given again through the extension file, because the signing request
        // carries none.
        run("openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + cert);
    }
    ~certificates_t() { fs::remove_all(dir); }
};

// Ties the server process to the object's lifetime: the constructor returns once the child has
// announced its port, and the destructor terminates the child and waits for it to exit.
class sandbox_standin_t {
public:
    // listen is HOST:PORT; port 0 picks a free one.
    sandbox_standin_t(const certificates_t& certs, std::vector<std::string> extra = {},
                      const std::string& listen = "127.0.0.1:0")
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KS_SOURCE_DIR) + "/standins/sandbox",
                                         "--listen",
                                         listen,
                                         "--cert",
                                         certs.cert,
                                         "--key",
                                         certs.key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // execv takes a null-terminated array of pointers; these point into argv, which stays
            // alive until the process image is replaced.
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed by now, so a child that dies early ends the
        // stream and the loop below with it.
        output_ = ::fdopen(out[0], "r");
        char line[512];
        while (std::fgets(line, sizeof line, output_)) {
            std::string text = line;
            const std::string mark = "listening at " + listen.substr(0, listen.rfind(':')) + ":";
            if (auto at = text.find(mark); at != std::string::npos) {
                port = static_cast<unsigned short>(std::stoi(text.substr(at + mark.size())));
                break;
            }
        }
        if (port == 0)
            throw std::runtime_error("sandbox stand-in did not start");
    }
    ~sandbox_standin_t()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        if (output_)
            std::fclose(output_);
    }

    // Stays 0 until the child has announced its port.
    unsigned short port = 0;

private:
    pid_t pid_ = -1;
    // Kept open while the child runs, since its writes to a pipe without a reader would fail.
    FILE* output_ = nullptr;
};

}  // namespace zx::tavrix::test
