#include "policy/rspamd/driver.hpp"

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

namespace ks::lua::rspamd {
namespace {

using ks::lua::kestrad::context_summary_t;
using zx::util::log_level_t;

std::string incident_text_of(const std::variant<std::string, bool>& incident, const std::string& reason,
                             bool is_spam) {
    if (const auto* text = std::get_if<std::string>(&incident))
        return *text;
    if (!std::get<bool>(incident))
        return {};
    if (!reason.empty())
        return reason;
    return is_spam ? "threshold" : "";
}

}  // namespace

struct driver_t::timer_t {
    explicit timer_t(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

driver_t::driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                   incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                   ks::rspamd::request_t request, std::string log_prefix, std::string id)
    : coroutine_t(state, -1),
      io_(io),
      stat_collector_(stat_collector),
      incident_sender_(incident_sender),
      mail_event_sender_(mail_event_sender),
      context_(std::make_shared<context_t>(std::move(request), id)),
      log_prefix_(log_prefix + id + ": "),
      prefix_(std::move(log_prefix)),
      id_(std::move(id)),
      scan_start_(static_cast<std::uint64_t>(ks::util::now_seconds())),
      timer_(std::make_unique<timer_t>(io)) {
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    context_ref_.push(thread());
    stat_collector_.count_request();
}

driver_t::~driver_t() {
    timer_.reset();
    lua_State* main = context_ref_.main();
    context_ref_ = zx::lua::registry_ref_t();
    ks::lua::policy::collect_garbage(main);
    callback_ = nullptr;
    context_.reset();
}

void driver_t::run(ks::rspamd::driver_callback_t callback) {
    callback_ = std::move(callback);
    timer_->timer.expires_after(answer_time_limit_);
    timer_->timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (!ec)
            on_timeout();
    }));
    resume(1);
}

void driver_t::on_coroutine_resume() { log_prefix_.install(); }

void driver_t::on_coroutine_yield() { log_prefix_.restore(); }

void driver_t::on_coroutine_finished() {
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
        const std::string reason = summary.deduce_reason();
        if (report.is_spam) {
            stat_collector_.count_rejected(reason);
            report_incident(summary);
        } else {
            stat_collector_.count_passed();
        }
        report_mail_event(summary, incident_text_of(incident, reason, report.is_spam), std::string());
        const auto level = report.is_spam ? log_level_t::notice : log_level_t::info;
        if (zx::util::get_log_level() <= level) {
            std::ostringstream line;
            line << prefix_ << id_ << ": " << (report.is_spam ? "SPAM" : "OK") << " (" << report.score << "/"
                 << report.required_score << ")" << " message" << summary.to_string(" ");
            zx::util::log(level, line.str());
        }
        post(nullptr, std::move(report));
    } catch (const std::runtime_error& e) {
        fail(summary, "invalid value returned", e.what(),
             std::string("Invalid value returned from rspamd hook: ") + e.what());
    }
}

void driver_t::on_coroutine_error() {
    log_prefix_.restore();
    const std::string text = ks::lua::policy::take_error_text(thread(), context_ref_.main());
    if (!callback_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text,
         "Error while executing rspamd hook" + summary.to_string(" for message ") + ": " + text);
}

void driver_t::on_timeout() {
    if (!callback_)
        return;
    // The hook stays where it waits; what it started must not resume it.
    invalidate_callbacks();
    const std::string text = "Hook did not answer within " + std::to_string(answer_time_limit_.count()) + " ms";
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    fail(summary, "hook error", text,
         "Error while executing rspamd hook" + summary.to_string(" for message ") + ": " + text);
}

void driver_t::fail(const context_summary_t& summary, const std::string& incident_text,
                    const std::string& error_text, const std::string& callback_text) {
    try {
        stat_collector_.count_error();
        report_mail_event(summary, incident_text, error_text);
    } catch (const std::exception&) {
        // Reporting failed as well; the client still gets its answer.
    }
    post(std::make_exception_ptr(std::runtime_error(callback_text)), ks::rspamd::report_t());
}

void driver_t::post(std::exception_ptr error, ks::rspamd::report_t report) {
    timer_->timer.cancel();
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (!callback)
        return;
    // Never from inside run or a resumption: the owner destroys the driver
    // inside the callback.
    boost::asio::post(io_, [callback = std::move(callback), error, report = std::move(report)]() mutable {
        callback(error, std::move(report));
    });
}

void driver_t::report_mail_event(const context_summary_t& summary, const std::string& incident_text,
                                 const std::string& error_text) {
    if (!mail_event_sender_.mail_events_enabled())
        return;
    ca::MailEvent event = summary.fill_mail_event();
    event.set_interface(ca::MailEvent::RSPAMD);
    event.set_scan_start(scan_start_);
    if (!incident_text.empty())
        event.set_incident_text(incident_text);
    if (!error_text.empty())
        event.set_error_message(error_text);
    mail_event_sender_.send_mail_event(event);
}

void driver_t::report_incident(const context_summary_t& summary) {
    zx::MailIncident incident = summary.fill_mail_incident();
    incident.set_action(zx::MailIncident::REJECTED);
    incident_sender_.send_incident(ks::lua::kestrad::wrap_mail_incident(incident));
}

}  // namespace ks::lua::rspamd
