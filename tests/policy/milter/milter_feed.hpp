// Shared by the milter driver tests of this folder that feed a message as an
// MTA's milter client hands it over: a recorder of what the driver reports,
// the splitting of a message text into header fields and body, and a
// fixture that starts the driver over a hook and waits for its answers.
#pragma once

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event.pb.h"
#include "incident.pb.h"
#include "lua/names.hpp"
#include "policy/milter/driver.hpp"
#include "tests/lua/message_env.hpp"

namespace ks::policy::test {

namespace m = ks::milter;
using ks::lua::milter::driver_t;

struct recorder_t : driver_t::stat_collector_t, driver_t::incident_sender_t, driver_t::mail_event_sender_t {
    std::vector<std::string> results;
    int incidents = 0;
    std::vector<std::string> event_texts;
    void count_request() override {}
    void count_passed() override { results.push_back("passed"); }
    void count_rejected(const std::string&) override { results.push_back("rejected"); }
    void count_repacked(const std::string&) override { results.push_back("repacked"); }
    void count_error() override { results.push_back("error"); }
    void send_incident(const zx::NetIncident&) override { ++incidents; }
    bool mail_events_enabled() override { return true; }
    void send_mail_event(const ca::MailEvent& event) override { event_texts.push_back(event.incident_text()); }
};

inline std::string file_text(const std::string& fixture)
{
    std::ifstream in(ks::lua::test::fixture_path(fixture), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The header fields and the body of a message text as an MTA's milter
// client sends them.
inline void split_message(const std::string& text, std::vector<m::header_t>& headers, std::string& body)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            headers.back().value += "\n" + line;
            continue;
        }
        const auto colon = line.find(':');
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        headers.push_back({line.substr(0, colon), value});
    }
    body = pos < text.size() ? text.substr(pos) : std::string();
}

// Starts drivers over hooks and runs the event loop until their answers come.
class milter_feed_t : public ::testing::Test {
protected:
    milter_feed_t()
    {
        char pattern[] = "/tmp/ks-mpol-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    ~milter_feed_t() override
    {
        driver.reset();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }

    // code is the chunk of milter_hook (ctx is its "..."), behind the wrapper.
    void start(const std::string& code)
    {
        zx::lua::registry_get(env.L, ks::lua::names::make_modifications_wrapper);
        ASSERT_EQ(zx::lua::load_chunk(env.L, "=milter_hook", code), LUA_OK) << zx::lua::error_text(env.L);
        lua_call(env.L, 1, 1);
        driver = std::make_unique<driver_t>(env.io, env.L, recorder, recorder, recorder, dir, "ID1");
    }

    // Runs the loop until the next answer came, for at most limit; the
    // answer ("mail:1", the action's index), or name + ":-" for none.
    std::string wait_answer(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (answers.size() <= answered && driver && std::chrono::steady_clock::now() < deadline) {
            env.io.restart();
            env.io.run_one_for(std::chrono::milliseconds(20));
        }
        if (answers.size() <= answered)
            return name + ":-";
        return answers[answered++];
    }
    // The session destroys the driver at any answer but continue.
    driver_t::stage_callback_t stage(const std::string& name)
    {
        return [this, name](std::exception_ptr error, m::action_t action) {
            answers.push_back(name + ":" + (error ? std::string("error") : std::to_string(action.index())));
            if (error || action.index() != 1)
                driver.reset();
        };
    }
    driver_t::final_callback_t final_stage()
    {
        return [this](std::exception_ptr error, std::vector<m::modification_t> mods, m::action_t action) {
            answers.push_back(std::string("eom:") + (error ? "error" : std::to_string(action.index())) +
                              (mods.empty() ? "" : " with changes"));
            driver.reset();
        };
    }

    ks::lua::test::message_env_t env;
    recorder_t recorder;
    boost::filesystem::path dir;
    std::unique_ptr<driver_t> driver;
    std::vector<std::string> answers;
    std::size_t answered = 0;
};

}  // namespace ks::policy::test
