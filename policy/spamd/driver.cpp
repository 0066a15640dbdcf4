#include "policy/spamd/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

#include "event.pb.h"
#include "lua/hook_result.hpp"
#include "lua/summary.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::spamd {
namespace {

using ks::lua::kestrad::context_summary_t;

struct result_t {
    ks::spamd::spam_status_t status;
    std::string report;
};

result_t parse_result(lua_State* state)
{
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    result_t result;
    result.status.score = static_cast<double>(zx::lua::get_integer_field(state, "score"));
    result.status.threshold = static_cast<double>(zx::lua::get_integer_field(state, "threshold"));
    result.status.is_spam = result.status.score >= result.status.threshold;
    result.report = zx::lua::get_string_field(state, "report");
    return result;
}

}  // namespace

report_driver_t::report_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                                 incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                                 ks::spamd::request_t request, std::string id)
    : coroutine_t(state, -1),
      report_(io, stat_collector, incident_sender, mail_event_sender, ca::MailEvent::SPAMD, "spamd",
              "Spamd client " + id + ": "),
      context_(std::make_shared<context_t>(std::move(request), id)),
      log_prefix_("Spamd client " + id + ": "),
      id_(std::move(id))
{
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    context_ref_.push(thread());
    report_.count_request();
}

report_driver_t::~report_driver_t()
{
    report_.release(context_ref_);
    callback_ = nullptr;
    context_.reset();
}

void report_driver_t::run(ks::spamd::driver_callback_t callback)
{
    callback_ = std::move(callback);
    report_.start(*this, answer_time_limit_, [this] { on_timeout(); }, context_->request_message());
}

void report_driver_t::on_coroutine_resume()
{
    log_prefix_.install();
}

void report_driver_t::on_coroutine_yield()
{
    log_prefix_.restore();
}

void report_driver_t::on_coroutine_finished()
{
    log_prefix_.restore();
    if (!callback_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    try {
        std::variant<std::string, bool> incident = true;
        result_t result;
        ks::lua::policy::read_protected(thread(), [&](lua_State* state) {
            incident = ks::lua::kestrad::parse_incident(state);
            result = parse_result(state);
        });
        report_.report_result(summary, incident, {result.status.is_spam, result.status.score, result.status.threshold});
        post(nullptr, result.status, std::move(result.report));
    } catch (const std::runtime_error& e) {
        fail(summary, "invalid value returned", e.what(), report_.invalid_value_text(e.what()));
    }
}

void report_driver_t::on_coroutine_error()
{
    log_prefix_.restore();
    const std::string text = ks::lua::policy::take_error_text(thread(), context_ref_.main());
    if (!callback_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text, report_.hook_error_text(summary, text));
}

void report_driver_t::on_timeout()
{
    if (!callback_)
        return;
    // The hook stays where it waits; what it started must not resume it.
    invalidate_callbacks();
    const std::string text = ks::lua::policy::request_report_t::timeout_text(answer_time_limit_);
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text, report_.hook_error_text(summary, text));
}

void report_driver_t::fail(const context_summary_t& summary, const std::string& incident_text,
                           const std::string& error_text, const std::string& callback_text)
{
    report_.report_failure(summary, incident_text, error_text);
    post(std::make_exception_ptr(std::runtime_error(callback_text)), ks::spamd::spam_status_t(), std::string());
}

void report_driver_t::post(std::exception_ptr error, ks::spamd::spam_status_t status, std::string text)
{
    report_.cancel_timer();
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (!callback)
        return;
    // Never from inside run or a resumption: the owner destroys the driver
    // inside the callback.
    report_.post([callback = std::move(callback), error, status, text = std::move(text)]() mutable {
        callback(error, status, std::move(text));
    });
}

process_driver_t::process_driver_t(boost::asio::io_context& io, ks::spamd::request_t request)
    : io_(io), request_(std::move(request))
{}

void process_driver_t::run(ks::spamd::driver_callback_t callback)
{
    ks::spamd::spam_status_t status{false, 0.0, 1.0};
    std::string text(request_.message.view());
    boost::asio::post(io_, [callback = std::move(callback), status, text = std::move(text)]() mutable {
        callback(nullptr, status, std::move(text));
    });
}

}  // namespace ks::lua::spamd
