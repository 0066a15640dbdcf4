// A sandbox client and connector on a private event loop against the stand-in.
#pragma once

#include "sandbox/tavrix/api_error.hpp"
#include "sandbox/tavrix/client.hpp"
#include "sandbox/tavrix/connector.hpp"
#include "tests/sandbox/sandbox_standin.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>

namespace zx::tavrix::test {

class fake_resolver_t : public resolver_t {
public:
    void resolve(const std::string& name, callback_t callback) override
    {
        // Recorded first, so a test can check that no look-up happened. The callback runs before
        // resolve returns, and an unknown name gets an empty list without an error code.
        names.push_back(name);
        if (name == "sandbox.test" || name == "other.test")
            callback({}, {boost::asio::ip::make_address_v4("127.0.0.1")});
        else
            callback({}, {});
    }
    std::vector<std::string> names;
};

class memory_reader_t : public basic_reader_t<char> {
public:
    explicit memory_reader_t(std::string data) : data_(std::move(data)) {}
    std::size_t read(char* buffer, std::size_t size) override
    {
        // Never more than what is left: 26 characters read into a buffer of 16 give 16, then 10,
        // then 0 from there on.
        const std::size_t n = std::min(size, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// A null pointer gives "", so the result can be streamed into an assertion message whether or not
// there was an error.
std::string error_text(std::exception_ptr error)
{
    if (!error)
        return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Returns the HTTP status of an api_error_t and -1 for whatever else was thrown. The pointer must
// not be null, as std::rethrow_exception requires.
int http_status(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const api_error_t& e) {
        return e.code().value();
    } catch (...) {
        return -1;
    }
}

// One client and connector on a private event loop, against a stand-in.
struct env_t {
    // Made on first use and shared by every env_t of the process.
    static const certificates_t& certs()
    {
        static const certificates_t c;
        return c;
    }

    explicit env_t(std::vector<std::string> faults = {}, std::string api_host = "sandbox.test",
                   std::string api_key = "")
        : standin(certs(), faults), connector(io, &resolver), client(io, connector)
    {
        // A fresh context loads no trust store by itself, so the test CA is the one authority it
        // accepts.
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        context.load_verify_file(certs().ca);
        connector.set_ssl_context(std::move(context));
        auto info = std::make_shared<util::connection_info_t>();
        info->host = api_host;
        info->port = standin.port;
        connector.set_connection_info(info);
        client.set_params({api_host, "Zarnex Kestrad test", api_key});
    }

    // Runs the loop until done() is true, at most 20 s.
    void run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once without running new handlers.
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(done()) << "no completion within 20 s";
    }

    template <typename Result, typename Start>
    std::pair<Result, std::exception_ptr> call(Start start)
    {
        std::optional<std::pair<Result, std::exception_ptr>> got;
        start([&](Result r, std::exception_ptr e) { got.emplace(std::move(r), e); });
        run_until([&] { return got.has_value(); });
        // The assertion in run_until leaves only that function, so after a timeout got is still
        // empty and a default pair is returned.
        return got ? std::move(*got) : std::pair<Result, std::exception_ptr>{};
    }

    std::exception_ptr call_void(const std::function<void(api_callback_t<void>)>& start)
    {
        // A null error means success, so completion needs a flag of its own.
        bool done = false;
        std::exception_ptr error;
        start([&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        run_until([&] { return done; });
        return error;
    }

    int connections() { return stat("connections"); }

    int stat(const std::string& name)
    {
        // The stand-in's own count, asked over a fresh client of its stats.
        std::ostringstream cmd;
        // popen and fscanf block, so the event loop stands still while the question is asked.
        cmd << "/usr/bin/python3 -c \"import json,ssl,urllib.request;c=ssl.create_default_context(cafile='"
            << certs().ca
            << "');c.check_hostname=False;print(json.load(urllib.request.urlopen('https://127.0.0.1:" << standin.port
            << "/stand-in/stats',context=c))['" << name << "'])\"";
        FILE* p = ::popen(cmd.str().c_str(), "r");
        // If no number can be read this stays -1, which the subtraction below turns into -2 for
        // "open", so wait_until_all_closed goes on polling instead of taking the failure for 0.
        int n = -1;
        if (p && std::fscanf(p, "%d", &n) != 1)
            n = -1;
        if (p)
            ::pclose(p);
        // Not counting the question itself.
        return name == "connections" || name == "requests" || name == "open" ? n - 1 : n;
    }

    // Waits until the stand-in has closed every connection but the question's.
    void wait_until_all_closed()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int open = stat("open");
        while (open != 0 && std::chrono::steady_clock::now() < deadline) {
            ::usleep(50000);
            open = stat("open");
        }
        ASSERT_EQ(open, 0) << "the stand-in kept connections open for 30 s";
    }

    // Declared first and so destroyed last, because the connector and the client are built on it;
    // the connector likewise goes before the resolver it points to.
    boost::asio::io_context io;
    sandbox_standin_t standin;
    fake_resolver_t resolver;
    tls_connector_t connector;
    client_t client;
};

}  // namespace zx::tavrix::test
