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

#include "filters/spamd/driver.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/registry_ref.hpp"
#include "policy/hook_support.hpp"
#include "policy/request_hook.hpp"
#include "policy/request_report.hpp"
#include "policy/spamd/context.hpp"

namespace boost::asio {
class io_context;
}
namespace ks::lua::kestrad {
class context_summary_t;
}

namespace ks::lua::spamd {

class report_driver_t final : public ks::spamd::report_driver_t, public zx::lua::coroutine_t {
public:
    using stat_collector_t = ks::lua::policy::request_stats_t;
    using incident_sender_t = ks::lua::policy::incident_sender_t;
    using mail_event_sender_t = ks::lua::kestrad::mail_event_sender_t;

    // The hook is on top of state; it starts at run.
    report_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                    incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                    ks::spamd::request_t request, std::string id);
    ~report_driver_t() override;

    void run(ks::spamd::driver_callback_t callback) override;
    void set_answer_time_limit(std::chrono::milliseconds limit) noexcept { answer_time_limit_ = limit; }

protected:
    void on_coroutine_finished() override;
    void on_coroutine_error() override;
    void on_coroutine_yield() override;
    void on_coroutine_resume() override;

private:
    void on_timeout();
    void fail(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
              const std::string& error_text, const std::string& callback_text);
    void post(std::exception_ptr error, ks::spamd::spam_status_t status, std::string text);

    ks::lua::policy::request_report_t report_;
    std::shared_ptr<context_t> context_;
    zx::lua::registry_ref_t context_ref_;
    ks::lua::policy::log_prefix_t log_prefix_;
    std::string id_;
    ks::spamd::driver_callback_t callback_;
    std::chrono::milliseconds answer_time_limit_ = ks::lua::policy::request_hook_time_limit;
};

class process_driver_t final : public ks::spamd::process_driver_t {
public:
    process_driver_t(boost::asio::io_context& io, ks::spamd::request_t request);
    void run(ks::spamd::driver_callback_t callback) override;

private:
    boost::asio::io_context& io_;
    ks::spamd::request_t request_;
};

}  // namespace ks::lua::spamd
