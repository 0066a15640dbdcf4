// The spamd policy drivers. The report driver answers CHECK, SYMBOLS, REPORT
// and REPORT_IFSPAM by running spamd_report_hook as a coroutine over the
// request's ctx and reading its table into a status and a report text; it
// counts the run, sends an incident for spam and the statistics event, and
// writes the request's log line. The process driver answers PROCESS and
// HEADERS at once with the message unchanged and runs no hook.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "filters/spamd/driver.hpp"
#include "policy/request_driver.hpp"
#include "policy/spamd/context.hpp"

namespace boost::asio {
class io_context;
}
namespace ks::lua::kestrad {
class context_summary_t;
}

namespace ks::lua::spamd {

class report_driver_t final : public ks::spamd::report_driver_t, public ks::lua::policy::request_hook_driver_t {
public:
    struct result_t {
        ks::spamd::spam_status_t status;
        std::string report;
    };

    // The hook is on top of state; it starts at run.
    report_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                    incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                    ks::spamd::request_t request, std::string id);
    ~report_driver_t() override;

    void run(ks::spamd::driver_callback_t callback) override;

private:
    bool waiting() const noexcept override { return callback_ != nullptr; }
    ks::lua::policy::request_report_t::score_t read_result(lua_State* state) override;
    void answer(std::exception_ptr error) override;

    std::shared_ptr<context_t> context_;
    result_t result_;
    ks::spamd::driver_callback_t callback_;
};

class process_driver_t final : public ks::spamd::process_driver_t {
public:
    process_driver_t(boost::asio::io_context& io, ks::spamd::request_t request);
    void run(ks::spamd::driver_callback_t callback) override;

private:
    boost::asio::io_context& io_;
    ks::spamd::request_t request_;
};

// The keys parse_result and parse_incident read from the hook's result
// (the API reference's test reads it): the parser and this list change together.
std::vector<std::string> result_keys();

}  // namespace ks::lua::spamd
