#include "policy/spamd/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sstream>
#include <stdexcept>

#include "event.pb.h"
#include "foundation/log.hpp"
#include "foundation/session_id.hpp"
#include "incident.pb.h"
#include "lua/hook_result.hpp"
#include "lua/state.hpp"
#include "lua/summary.hpp"

namespace ks::lua::spamd {
namespace {

using ks::lua::kestrad::context_summary_t;
using zx::util::log_level_t;

struct result_t {
    ks::spamd::spam_status_t status;
    std::string report;
};

result_t parse_result(lua_State* state) {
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

struct report_driver_t::timer_t {
    explicit timer_t(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

report_driver_t::report_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                                 incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                                 ks::spamd::request_t request, std::string id)
    : coroutine_t(state, -1),
      io_(io),
      stat_collector_(stat_collector),
      incident_sender_(incident_sender),
      mail_event_sender_(mail_event_sender),
      context_(std::make_shared<context_t>(std::move(request), id)),
      log_prefix_("Spamd client " + id + ": "),
      id_(std::move(id)),
      scan_start_(static_cast<std::uint64_t>(ks::util::now_seconds())),
      timer_(std::make_unique<timer_t>(io)) {
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    context_ref_.push(thread());
    stat_collector_.count_request();
}

report_driver_t::~report_driver_t() {
    timer_.reset();
    lua_State* main = context_ref_.main();
    context_ref_ = zx::lua::registry_ref_t();
    ks::lua::policy::collect_garbage(main);
    callback_ = nullptr;
    context_.reset();
}

void report_driver_t::run(ks::spamd::driver_callback_t callback) {
    callback_ = std::move(callback);
    timer_->timer.expires_after(answer_time_limit_);
    timer_->timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (!ec)
            on_timeout();
    }));
    resume(1);
}

void report_driver_t::on_coroutine_resume() { log_prefix_.install(); }

void report_driver_t::on_coroutine_yield() { log_prefix_.restore(); }

void report_driver_t::on_coroutine_finished() {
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
        const bool spam = result.status.is_spam;
        const std::string reason = summary.deduce_reason();
        if (spam) {
            stat_collector_.count_rejected(reason);
            zx::MailIncident mail_incident = summary.fill_mail_incident();
            mail_incident.set_action(zx::MailIncident::REJECTED);
            incident_sender_.send_incident(ks::lua::kestrad::wrap_mail_incident(mail_incident));
        } else {
            stat_collector_.count_passed();
        }
        std::string incident_text;
        if (const auto* text = std::get_if<std::string>(&incident))
            incident_text = *text;
        else if (std::get<bool>(incident))
            incident_text = !reason.empty() ? reason : spam ? "threshold" : "";
        report_mail_event(summary, incident_text, std::string());
        const auto level = spam ? log_level_t::notice : log_level_t::info;
        if (zx::util::get_log_level() <= level) {
            std::ostringstream line;
            line << "Spamd client " << id_ << ": " << (spam ? "SPAM" : "OK") << " (" << result.status.score << "/"
                 << result.status.threshold << ")" << " message" << summary.to_string(" ");
            zx::util::log(level, line.str());
        }
        post(nullptr, result.status, std::move(result.report));
    } catch (const std::runtime_error& e) {
        fail(summary, "invalid value returned", e.what(),
             std::string("Invalid value returned from spamd hook: ") + e.what());
    }
}

void report_driver_t::on_coroutine_error() {
    log_prefix_.restore();
    const std::string text = ks::lua::policy::take_error_text(thread(), context_ref_.main());
    if (!callback_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text,
         "Error while executing spamd hook" + summary.to_string(" for message ") + ": " + text);
}

void report_driver_t::on_timeout() {
    if (!callback_)
        return;
    invalidate_callbacks();
    const std::string text = "Hook did not answer within " + std::to_string(answer_time_limit_.count()) + " ms";
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text,
         "Error while executing spamd hook" + summary.to_string(" for message ") + ": " + text);
}

void report_driver_t::fail(const context_summary_t& summary, const std::string& incident_text,
                           const std::string& error_text, const std::string& callback_text) {
    try {
        stat_collector_.count_error();
        report_mail_event(summary, incident_text, error_text);
    } catch (const std::exception&) {
        // Reporting failed as well; the client still gets its answer.
    }
    post(std::make_exception_ptr(std::runtime_error(callback_text)), ks::spamd::spam_status_t(), std::string());
}

void report_driver_t::post(std::exception_ptr error, ks::spamd::spam_status_t status, std::string text) {
    timer_->timer.cancel();
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (!callback)
        return;
    boost::asio::post(io_, [callback = std::move(callback), error, status, text = std::move(text)]() mutable {
        callback(error, status, std::move(text));
    });
}

void report_driver_t::report_mail_event(const context_summary_t& summary, const std::string& incident_text,
                                        const std::string& error_text) {
    if (!mail_event_sender_.mail_events_enabled())
        return;
    ca::MailEvent event = summary.fill_mail_event();
    event.set_interface(ca::MailEvent::SPAMD);
    event.set_scan_start(scan_start_);
    if (!incident_text.empty())
        event.set_incident_text(incident_text);
    if (!error_text.empty())
        event.set_error_message(error_text);
    mail_event_sender_.send_mail_event(event);
}

process_driver_t::process_driver_t(boost::asio::io_context& io, ks::spamd::request_t request)
    : io_(io), request_(std::move(request)) {}

void process_driver_t::run(ks::spamd::driver_callback_t callback) {
    ks::spamd::spam_status_t status{false, 0.0, 1.0};
    std::string text(request_.message.view());
    boost::asio::post(io_, [callback = std::move(callback), status, text = std::move(text)]() mutable {
        callback(nullptr, status, std::move(text));
    });
}

}  // namespace ks::lua::spamd
