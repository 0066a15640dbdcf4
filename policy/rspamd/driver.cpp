#include "policy/rspamd/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "event.pb.h"
#include "lua/hook_result.hpp"
#include "lua/summary.hpp"

namespace ks::lua::rspamd {

using ks::lua::kestrad::context_summary_t;

driver_t::driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                   incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                   ks::rspamd::request_t request, std::string log_prefix, std::string id)
    : coroutine_t(state, -1),
      report_(io, stat_collector, incident_sender, mail_event_sender, ca::MailEvent::RSPAMD, "rspamd",
              log_prefix + id + ": "),
      context_(std::make_shared<context_t>(std::move(request), id)),
      log_prefix_(log_prefix + id + ": "),
      prefix_(std::move(log_prefix)),
      id_(std::move(id))
{
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    context_ref_.push(thread());
    report_.count_request();
}

driver_t::~driver_t()
{
    report_.release(context_ref_);
    callback_ = nullptr;
    context_.reset();
}

void driver_t::run(ks::rspamd::driver_callback_t callback)
{
    callback_ = std::move(callback);
    report_.start(*this, answer_time_limit_, [this] { on_timeout(); }, context_->request_message());
}

void driver_t::on_coroutine_resume()
{
    log_prefix_.install();
}

void driver_t::on_coroutine_yield()
{
    log_prefix_.restore();
}

void driver_t::on_coroutine_finished()
{
    log_prefix_.restore();
    if (!callback_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    context_->fill_summary(summary);
    try {
        std::variant<std::string, bool> incident = true;
        ks::rspamd::report_t report;
        ks::lua::policy::read_protected(thread(), [&](lua_State* state) {
            incident = ks::lua::kestrad::parse_incident(state);
            report = parse_report(state);
        });
        report_.report_result(summary, incident, {report.is_spam, report.score, report.required_score});
        post(nullptr, std::move(report));
    } catch (const std::runtime_error& e) {
        fail(summary, "invalid value returned", e.what(), report_.invalid_value_text(e.what()));
    }
}

void driver_t::on_coroutine_error()
{
    log_prefix_.restore();
    const std::string text = ks::lua::policy::take_error_text(thread(), context_ref_.main());
    if (!callback_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text, report_.hook_error_text(summary, text));
}

void driver_t::on_timeout()
{
    if (!callback_)
        return;
    // The hook stays where it waits; what it started must not resume it.
    invalidate_callbacks();
    const std::string text = ks::lua::policy::request_report_t::timeout_text(answer_time_limit_);
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text, report_.hook_error_text(summary, text));
}

void driver_t::fail(const context_summary_t& summary, const std::string& incident_text, const std::string& error_text,
                    const std::string& callback_text)
{
    report_.report_failure(summary, incident_text, error_text);
    post(std::make_exception_ptr(std::runtime_error(callback_text)), ks::rspamd::report_t());
}

void driver_t::post(std::exception_ptr error, ks::rspamd::report_t report)
{
    report_.cancel_timer();
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (!callback)
        return;
    // Never from inside run or a resumption: the owner destroys the driver
    // inside the callback.
    report_.post([callback = std::move(callback), error, report = std::move(report)]() mutable {
        callback(error, std::move(report));
    });
}

}  // namespace ks::lua::rspamd
