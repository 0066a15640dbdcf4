/*
 * Runs one report hook from its first resumption to a single answer for the client. A derived
 * driver pushes its ctx, calls keep_context and then start, which needs that ctx on the thread as
 * the hook's argument. A returned value, a Lua error and the expired limit each collect a summary,
 * report through report_ and finish in end. The derived driver's waiting() guards these paths, so
 * whichever comes first answers and later ones do nothing.
 */
#include "policy/request_driver.hpp"

#include <lua.hpp>

#include <stdexcept>
#include <variant>

#include "lua/hook_result.hpp"
#include "lua/summary.hpp"

namespace ks::lua::policy {

using ks::lua::kestrad::context_summary_t;

request_hook_driver_t::request_hook_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stats,
                                             incident_sender_t& incidents, mail_event_sender_t& events,
                                             int event_interface, const char* hook, const std::string& log_prefix)
    : coroutine_t(state, -1),
      report_(io, stats, incidents, events, event_interface, hook, log_prefix),
      log_prefix_(log_prefix)
{
    // Balanced by message_finished, which the destructor reaches through report_.release.
    message_started(state);
}

request_hook_driver_t::~request_hook_driver_t()
{
    report_.release(context_ref_);
}

void request_hook_driver_t::keep_context()
{
    context_ref_ = zx::lua::registry_ref_t(thread());
    // Leaves the ctx on the thread as the one argument that resume(1) passes to the hook, while
    // the reference keeps it reachable for the summary.
    context_ref_.push(thread());
    report_.count_request();
}

void request_hook_driver_t::start(request_message_t& message)
{
    report_.start(*this, answer_time_limit_, [this] { on_timeout(); }, message);
}

void request_hook_driver_t::on_coroutine_resume()
{
    // The prefix is in place just while the hook runs. Yield, finish and error each restore the
    // former one, so that other work on the loop does not log under this request's id.
    log_prefix_.install();
}

void request_hook_driver_t::on_coroutine_yield()
{
    log_prefix_.restore();
}

void request_hook_driver_t::on_coroutine_finished()
{
    log_prefix_.restore();
    if (!waiting())
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    complete_summary(summary);
    try {
        std::variant<std::string, bool> incident = true;
        request_report_t::score_t score;
        // Both readers use the same value on top of the stack, so parse_incident has to leave it
        // there for read_result.
        read_protected(thread(), [&](lua_State* state) {
            incident = ks::lua::kestrad::parse_incident(state);
            score = read_result(state);
        });
        report_.report_result(summary, incident, score);
        end(nullptr);
    } catch (const std::runtime_error& e) {
        fail(summary, "invalid value returned", e.what(), report_.invalid_value_text(e.what()));
    }
}

void request_hook_driver_t::on_coroutine_error()
{
    log_prefix_.restore();
    const std::string text = take_error_text(thread(), context_ref_.main());
    if (!waiting())
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text, report_.hook_error_text(summary, text));
}

void request_hook_driver_t::on_timeout()
{
    if (!waiting())
        return;
    // The hook stays where it waits; what it started must not resume it.
    invalidate_callbacks();
    const std::string text = request_report_t::timeout_text(answer_time_limit_);
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text, report_.hook_error_text(summary, text));
}

void request_hook_driver_t::fail(const context_summary_t& summary, const std::string& incident_text,
                                 const std::string& error_text, const std::string& callback_text)
{
    // The event gets incident_text and error_text, the client gets callback_text. report_failure
    // is noexcept, so trouble in reporting cannot keep the answer from being given.
    report_.report_failure(summary, incident_text, error_text);
    end(std::make_exception_ptr(std::runtime_error(callback_text)));
}

void request_hook_driver_t::end(std::exception_ptr error)
{
    // Stopped before the answer, so the limit does not go on running for a request that has one.
    report_.cancel_timer();
    if (waiting())
        answer(error);
}

void request_hook_driver_t::post_answer(std::function<void()> handler)
{
    report_.post(std::move(handler));
}

}  // namespace ks::lua::policy
