// The rspamd policy driver: answers one check request of either rspamd
// entrance by running rspamd_hook as a coroutine over the request's ctx and
// reading its table into a report. It counts the run, sends an incident for
// a spam result and the statistics event, and writes the request's log line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "filters/rspamd/records.hpp"
#include "policy/request_driver.hpp"
#include "policy/rspamd/context.hpp"

namespace boost::asio {
class io_context;
}

namespace ks::lua::rspamd {

class driver_t final : public ks::rspamd::driver_t, public ks::lua::policy::request_hook_driver_t {
public:
    // The hook is on top of state; it starts at run.
    driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
             incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender, ks::rspamd::request_t request,
             std::string log_prefix, std::string id);
    ~driver_t() override;

    void run(ks::rspamd::driver_callback_t callback) override;

private:
    bool waiting() const noexcept override { return callback_ != nullptr; }
    void complete_summary(ks::lua::kestrad::context_summary_t& summary) override;
    ks::lua::policy::request_report_t::score_t read_result(lua_State* state) override;
    void answer(std::exception_ptr error) override;

    std::shared_ptr<context_t> context_;
    ks::rspamd::report_t report_;
    ks::rspamd::driver_callback_t callback_;
};

}  // namespace ks::lua::rspamd
