// A scripted stand-in for the milter policy driver: records what the session
// hands it and answers each stage from a script, posted to the event loop
// as the real driver does. Used by the session tests and the test server.
#pragma once

#include "filters/milter/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ks::test::milter {

using ks::milter::action_t;
using ks::milter::client_t;
using ks::milter::modification_t;

struct driver_script_t {
    // Stage names: "mail", "recipients", "headers", "body", "eob". A stage
    // without an entry is answered continue (accept at "eob").
    std::map<std::string, action_t> answers;
    std::vector<modification_t> modifications;  // sent with the "eob" answer
    // Stages answered with an exception carrying this text.
    std::map<std::string, std::string> failures;
    // Stages left unanswered; their callbacks go to `held`.
    std::vector<std::string> hold;
};

class fake_factory_t : public client_t::driver_factory_t {
public:
    fake_factory_t(boost::asio::io_context& loop, driver_script_t script = {}) : loop(loop), script(std::move(script))
    {}

    std::unique_ptr<client_t::driver_t> make_driver(const std::string& id, std::uint32_t actions) override;

    boost::asio::io_context& loop;
    driver_script_t script;
    void record(std::string line)
    {
        if (echo)
            echo(line);
        calls.push_back(std::move(line));
    }

    std::vector<std::string> calls;  // every driver's calls, in order
    std::function<void(const std::string&)> echo;
    int made = 0;
    int live = 0;
    std::vector<client_t::driver_t::stage_callback_t> held;
    std::vector<client_t::driver_t::final_callback_t> held_final;
};

class fake_driver_t : public client_t::driver_t {
public:
    explicit fake_driver_t(fake_factory_t& factory) : f_(factory), alive_(std::make_shared<bool>(true))
    {
        ++f_.live;
        f_.record("new driver");
    }
    ~fake_driver_t() override
    {
        *alive_ = false;
        --f_.live;
        f_.record("driver gone");
    }

    void on_macros(char code, const ks::milter::macro_map_t& macros) override
    {
        std::string line = std::string("macros ") + code;
        for (const auto& [n, v] : macros)
            line += " " + n + "=" + v;
        f_.record(line);
    }
    void on_connect(ks::milter::connect_info_t info) override
    {
        f_.record("connect " + info.host + " " + info.family + " " + (info.port ? std::to_string(*info.port) : "-") +
                  " " + info.address);
    }
    void on_helo(std::string name) override { f_.record("helo " + name); }
    void on_mail_from(ks::milter::mail_from_t m, stage_callback_t cb) override
    {
        std::string line = "mail " + m.sender;
        for (const auto& a : m.arguments)
            line += " " + a;
        f_.record(line);
        answer("mail", std::move(cb));
    }
    void on_recipients(std::vector<ks::milter::recipient_t> list, stage_callback_t cb) override
    {
        std::string line = "recipients";
        for (std::size_t i = 0; i < list.size(); ++i)
            line += (i == 0 ? " " : ",") + list[i].address;
        f_.record(line);
        answer("recipients", std::move(cb));
    }
    void on_headers(std::vector<ks::milter::header_t> list, stage_callback_t cb) override
    {
        std::string line = "headers";
        for (std::size_t i = 0; i < list.size(); ++i)
            line += (i == 0 ? " " : "|") + list[i].name + "=" + list[i].value;
        f_.record(line);
        answer("headers", std::move(cb));
    }
    void on_body_chunk(const char* data, std::size_t size, stage_callback_t cb) override
    {
        f_.record("body " + std::to_string(size));
        body_.append(data, size);
        answer("body", std::move(cb));
    }
    void on_end_of_body(const char* data, std::size_t size, final_callback_t cb) override
    {
        body_.append(data, size);
        f_.record("eob " + std::to_string(size) + " total " + std::to_string(body_.size()));
        const auto& s = f_.script;
        if (is_held("eob")) {
            f_.held_final.push_back(std::move(cb));
            return;
        }
        std::exception_ptr error;
        if (auto it = s.failures.find("eob"); it != s.failures.end())
            error = std::make_exception_ptr(std::runtime_error(it->second));
        action_t action = ks::milter::accept_t{};
        if (auto it = s.answers.find("eob"); it != s.answers.end())
            action = it->second;
        post([cb = std::move(cb), error, mods = s.modifications, action]() mutable {
            cb(error, std::move(mods), std::move(action));
        });
    }

private:
    bool is_held(const std::string& stage) const
    {
        for (const auto& h : f_.script.hold)
            if (h == stage)
                return true;
        return false;
    }
    void answer(const std::string& stage, stage_callback_t cb)
    {
        if (is_held(stage)) {
            f_.held.push_back(std::move(cb));
            return;
        }
        std::exception_ptr error;
        if (auto it = f_.script.failures.find(stage); it != f_.script.failures.end())
            error = std::make_exception_ptr(std::runtime_error(it->second));
        action_t action = ks::milter::continue_t{};
        if (auto it = f_.script.answers.find(stage); it != f_.script.answers.end())
            action = it->second;
        post([cb = std::move(cb), error, action]() mutable { cb(error, std::move(action)); });
    }
    // Answers come from a later turn of the loop and only while the driver
    // lives; the callback is the handler's own, so the session may destroy
    // the driver inside it.
    template <typename F>
    void post(F&& f)
    {
        boost::asio::post(f_.loop, [alive = alive_, f = std::forward<F>(f)]() mutable {
            if (*alive)
                f();
        });
    }

    fake_factory_t& f_;
    std::shared_ptr<bool> alive_;
    std::string body_;
};

inline std::unique_ptr<client_t::driver_t> fake_factory_t::make_driver(const std::string&, std::uint32_t)
{
    ++made;
    return std::make_unique<fake_driver_t>(*this);
}

}  // namespace ks::test::milter
