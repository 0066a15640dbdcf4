// Shared by the policy tests: a Lua state prepared like the daemon's, a check
// step that records the verdict, a stat collector that records what it is
// told, and the fixture messages as the pipeline hands them on.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem/operations.hpp>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "event.pb.h"
#include "incident.pb.h"
#include "lua/names.hpp"
#include "lua/state_helpers.hpp"
#include "policy/smtp/driver.hpp"
#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"
#include "tests/lua/message_env.hpp"

namespace ks::policy::test {

struct check_step_t : ks::smtp::proc::driver_t::delegate_t {
    std::vector<ks::smtp::proc::verdict_t> verdicts;
    int errors = 0;
    // Run inside the verdict call, as the check step destroys its driver there.
    std::function<void()> inside_verdict;
    void on_verdict(const ks::smtp::proc::verdict_t& verdict) override
    {
        verdicts.push_back(verdict);
        if (inside_verdict)
            inside_verdict();
    }
    void on_error(std::exception_ptr) override { ++errors; }
    // A new message whose save has not reported yet.
    bool awaiting_store = false;
    bool awaits_store() const override { return awaiting_store; }
};

struct collector_t : ks::lua::smtp::stat_collector_t {
    int requests = 0;
    std::vector<ks::lua::smtp::stat_result_t> results;
    std::vector<zx::NetIncident> incidents;
    std::vector<ca::MailEvent> events;
    bool enabled = true;

    void count_request() override { ++requests; }
    void count_result(const ks::lua::smtp::stat_result_t& result) override { results.push_back(result); }
    void send_incident(const zx::NetIncident& incident) override { incidents.push_back(incident); }
    bool mail_events_enabled() override { return enabled; }
    void send_mail_event(const ca::MailEvent& event) override { events.push_back(event); }
};

class driver_env_t : public ks::lua::test::message_env_t {
public:
    driver_env_t()
    {
        char pattern[] = "/tmp/ks-policy-XXXXXX";
        dir = ::mkdtemp(pattern);
        // Scripts of the tests reach the objects behind read-only views, to
        // stand in for values that script objects cache.
        lua_pushcfunction(L, &ks::lua::kestrad::unconst);
        lua_setglobal(L, "unconst");
    }
    ~driver_env_t()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }

    // code is the body of smtp_hook (ctx is its "..."), wrapped as the SMTP service wraps it.
    std::unique_ptr<ks::lua::smtp::driver_t> start(const std::string& code)
    {
        zx::lua::registry_get(L, ks::lua::names::make_modifications_wrapper);
        if (zx::lua::load_chunk(L, "=smtp_hook", "local ctx = ...\n" + code) != LUA_OK)
            throw std::runtime_error(zx::lua::error_text(L));
        lua_call(L, 1, 1);
        return std::make_unique<ks::lua::smtp::driver_t>(step, L, collector, dir, id,
                                                         std::weak_ptr<ks::smtp::proc::cache_factory_t>());
    }

    std::shared_ptr<const ks::smtp::connect_t> connect() const
    {
        auto facts = std::make_shared<ks::smtp::connect_t>();
        facts->address = boost::asio::ip::make_address("192.0.2.7");
        facts->port = 40000;
        facts->helo = "client.example";
        return facts;
    }
    std::shared_ptr<const ks::smtp::envelope_t> envelope() const
    {
        auto e = std::make_shared<ks::smtp::envelope_t>();
        e->mail.sender = "sender@example.org";
        for (const auto& r : recipients)
            e->recipients.push_back({r, {}});
        return e;
    }
    std::shared_ptr<ks::memory::const_buffer_t> mail(const std::string& fixture) const
    {
        return std::make_shared<ks::memory::const_buffer_t>(ks::lua::test::load_fixture(fixture));
    }
    // Feeds every stage unless the driver has been destroyed meanwhile.
    void feed(std::unique_ptr<ks::lua::smtp::driver_t>& driver, const std::string& fixture = "plain.eml")
    {
        if (driver)
            driver->on_connect(connect());
        if (driver)
            driver->on_envelope(envelope());
        if (driver)
            driver->on_mail(mail(fixture));
    }
    std::string run(const std::string& code) { return ks::lua::test::eval(L, code); }

    check_step_t step;
    collector_t collector;
    boost::filesystem::path dir;
    std::shared_ptr<const std::string> id = std::make_shared<const std::string>("ID1");
    std::vector<std::string> recipients{"rcpt@example.com"};
};

inline std::string text_of(const ks::memory::const_buffer_t& buffer)
{
    return std::string(buffer.view());
}

}  // namespace ks::policy::test
