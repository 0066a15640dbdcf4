// The run of one report hook that the spamd and rspamd drivers share: the
// ctx held in the registry, the log prefix around each resumption, the
// answer time limit, and the roads by which the run ends (a result, a hook
// error, the limit), each counted and reported once. The driver keeps its
// own result record and its client's callback.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/registry_ref.hpp"
#include "policy/hook_support.hpp"
#include "policy/request_hook.hpp"
#include "policy/request_report.hpp"

namespace ks::lua::policy {

class request_hook_driver_t : public zx::lua::coroutine_t {
public:
    using stat_collector_t = request_stats_t;
    using incident_sender_t = ks::lua::policy::incident_sender_t;
    using mail_event_sender_t = ks::lua::kestrad::mail_event_sender_t;

    // Replaces request_hook_time_limit for a run not yet started.
    void set_answer_time_limit(std::chrono::milliseconds limit) noexcept { answer_time_limit_ = limit; }

protected:
    // The hook is on top of state. log_prefix: the whole prefix of the lines,
    // id included; event_interface and hook as request_report_t takes them.
    request_hook_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stats,
                          incident_sender_t& incidents, mail_event_sender_t& events, int event_interface,
                          const char* hook, const std::string& log_prefix);
    ~request_hook_driver_t() override;

    // After the driver has pushed its ctx onto the thread: keeps it and
    // counts the request.
    void keep_context();
    // Resumes the hook under the answer time limit.
    void start(request_message_t& message);

    // Whether the client still waits for the answer.
    virtual bool waiting() const noexcept = 0;
    // Adds what the ctx knows to the summary of a finished run.
    virtual void complete_summary(ks::lua::kestrad::context_summary_t&) {}
    // Reads the hook's result (on top of state) into the driver's record;
    // throws std::runtime_error on an invalid one.
    virtual request_report_t::score_t read_result(lua_State* state) = 0;
    // Hands the record, or error when set, to the client's callback: called
    // once, with the limit stopped, through post_answer.
    virtual void answer(std::exception_ptr error) = 0;
    // Runs handler from the event loop, never from the caller's stack: the
    // owner destroys the driver inside the callback.
    void post_answer(std::function<void()> handler);

    void on_coroutine_finished() override;
    void on_coroutine_error() override;
    void on_coroutine_yield() override;
    void on_coroutine_resume() override;

private:
    void on_timeout();
    void fail(const ks::lua::kestrad::context_summary_t& summary, const std::string& incident_text,
              const std::string& error_text, const std::string& callback_text);
    void end(std::exception_ptr error);

    request_report_t report_;
    zx::lua::registry_ref_t context_ref_;
    log_prefix_t log_prefix_;
    std::chrono::milliseconds answer_time_limit_ = request_hook_time_limit;
};

}  // namespace ks::lua::policy
