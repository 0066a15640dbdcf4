// What the rule-engine tests share: siblings that are never reached, the text
// of a failure, running a condition's result to its end on a loop, messages
// parsed from text format, and the output and stopping of child processes.
#pragma once

#include "rules/engine/evaluation.hpp"
#include "rules/templates/translations.hpp"
#include "rules/zxs/zxs_checker.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/ostrav/ostrav.hpp"
#include "clients/selvad/selvad.hpp"

#include "foundation/zx/log.hpp"

#include "application.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks::legacy::test {

inline std::string text_of(const std::exception_ptr& e)
{
    if (!e)
        return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Siblings that are never reached here.
struct nowhere_t final : ks::ostrav::ostrav_t::link_provider_t,
                         ks::antispam::antispam_t::link_provider_t,
                         ks::selvad::selvad_t::link_provider_t {
    void get_ostrav_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)>) override
    {}
    void get_antispam_link(
        std::function<void(std::exception_ptr, std::unique_ptr<boost::asio::local::stream_protocol::socket>)>) override
    {}
    void get_selvad_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)>) override
    {}
};
struct no_checker_t final : zxs::checker_t {
    void check(const ks::url::url_t&, callback_t) override {}
};

// The services an inventory takes, none of them ever reaching a sibling.
struct offline_siblings_t {
    boost::asio::io_context io;
    nowhere_t nowhere;
    ks::ostrav::ostrav_t ostrav{io, zx::APP_KESTRAD, &nowhere};
    ks::ostrav::blob_scanner_t blobs{ostrav};
    ks::antispam::antispam_t antispam{io, &nowhere};
    ks::selvad::selvad_t selvad{io, &nowhere};
    no_checker_t checker;
    templates::tables_t strings;
};

struct outcome_t {
    bool called = false;
    std::string error;
    bool value = false;
};

// Runs the result to its end: a value at once, or the evaluation's callback,
// which must come once and never from within start.
inline outcome_t run_condition(boost::asio::io_context& io, const rules::condition_result_t& r,
                               std::chrono::steady_clock::duration limit)
{
    outcome_t out;
    if (r.evaluated) {
        out.called = true;
        out.value = r.value;
        return out;
    }
    bool inside = true;
    r.evaluation->start([&](const std::exception_ptr& e, bool v) {
        EXPECT_FALSE(inside) << "called back from within start";
        EXPECT_FALSE(out.called) << "called back twice";
        out = {true, text_of(e), v};
    });
    inside = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out.called && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return out;
}

template <class Message>
Message parse_text(const std::string& text)
{
    Message message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

// Everything the command writes to its standard output.
inline std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Stops a helper process the test started and removes its directory.
inline void stop_process(pid_t pid, const std::filesystem::path& dir)
{
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Takes every log line, at every level, while it lives.
struct log_capture_t {
    log_capture_t()
    {
        previous_level = zx::util::get_log_level();
        zx::util::set_log_level(0);
        previous = zx::util::exchange_log_function(
            [this](zx::util::log_level_t, const std::string& text) { lines.push_back(text); });
    }
    ~log_capture_t()
    {
        zx::util::exchange_log_function(previous);
        zx::util::set_log_level(previous_level);
    }
    bool has(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;
    zx::util::log_function_t previous;
    int previous_level;
};

}  // namespace ks::legacy::test
