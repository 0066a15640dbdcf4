/*
 * Holds what a report hook's run needs around the Lua code: the request's bytes and their parsed
 * form, the answer timer, and the counters, incidents, events and log line of the outcome. start
 * arms the timer, has a large message parsed on a worker and then resumes the coroutine; a smaller
 * one is parsed when parsed() is first called. The run ends in report_result or report_failure,
 * and release undoes the setup. request_message_t carries the parse result or its error from the
 * worker to the hook.
 */
#include "policy/request_report.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sstream>

#include "event.pb.h"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/session_id.hpp"
#include "foundation/zx/log.hpp"
#include "incident.pb.h"
#include "protocol_info.pb.h"
#include "lua/hook_result.hpp"
#include "lua/mime_message.hpp"
#include "lua/summary.hpp"
#include "policy/hook_support.hpp"

namespace ks::lua::policy {

using ks::lua::kestrad::context_summary_t;
using zx::util::log_level_t;

namespace {

// Used by both parsed() and parser(), so a message is built the same way on the loop and on the
// worker.
parsed_message_ptr_t parse_request_message(std::shared_ptr<const ks::memory::const_buffer_t> bytes,
                                           ase::ProtocolInfo info)
{
    return std::make_shared<ks::lua::kestrad::mime_message_t>(std::move(bytes), std::move(info),
                                                              ks::lua::kestrad::mime_message_t::factory_ptr_t());
}

}  // namespace

struct request_report_t::timer_t {
    explicit timer_t(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

request_report_t::request_report_t(boost::asio::io_context& io, request_stats_t& stats, incident_sender_t& incidents,
                                   ks::lua::kestrad::mail_event_sender_t& events, int event_interface, const char* hook,
                                   std::string log_prefix)
    : io_(io),
      stats_(stats),
      incidents_(incidents),
      events_(events),
      event_interface_(event_interface),
      hook_(hook),
      log_prefix_(std::move(log_prefix)),
      scan_start_(static_cast<std::uint64_t>(ks::util::now_seconds())),
      timer_(std::make_unique<timer_t>(io))
{}

// Defaulted here because destroying timer_ needs the complete timer_t.
request_report_t::~request_report_t() = default;

void request_report_t::count_request()
{
    stats_.count_request();
}

// Keeps a pointer, not a copy: source must live until bytes() has been called. info is not called
// until a parse is prepared.
request_message_t::request_message_t(ks::memory::const_buffer_t& source, std::function<ase::ProtocolInfo()> info)
    : source_(&source), info_(std::move(info))
{}

request_message_t::~request_message_t() = default;

std::size_t request_message_t::size() const noexcept
{
    // Once bytes() has moved the source away, its size is no longer meaningful, so the shared
    // buffer is asked instead.
    return bytes_ ? bytes_->size() : source_->size();
}

const std::shared_ptr<const ks::memory::const_buffer_t>& request_message_t::bytes()
{
    // The first call empties the caller's buffer into shared ownership; later calls return the
    // same pointer without copying the message.
    if (!bytes_)
        bytes_ = std::make_shared<const ks::memory::const_buffer_t>(std::move(*source_));
    return bytes_;
}

parsed_message_ptr_t request_message_t::parsed()
{
    // A failure stored by the worker is thrown again on each call, without a second parse. A parse
    // that fails right here is not stored, so the next call tries again.
    if (!parsed_ && parse_error_)
        std::rethrow_exception(parse_error_);
    if (!parsed_)
        parsed_ = parse_request_message(bytes(), info_());
    return parsed_;
}

std::function<parsed_message_ptr_t()> request_message_t::parser()
{
    // Bytes and info are fetched now, on the calling thread, and captured by value, so the worker
    // does not touch this object. The closure moves its captures out and is good for one call.
    return [bytes = bytes(), info = info_()]() mutable {
        return parse_request_message(std::move(bytes), std::move(info));
    };
}

void request_report_t::start(zx::lua::coroutine_t& co, std::chrono::milliseconds limit, std::function<void()> expired,
                             request_message_t& message)
{
    // Armed before any parsing, so the time spent on the worker counts against the limit too.
    timer_->timer.expires_after(limit);
    timer_->timer.async_wait(co.wrap([expired = std::move(expired)](const boost::system::error_code& ec) {
        // A cancelled wait arrives with an error code and must not be taken for an expiry.
        if (!ec)
            expired();
    }));
    // A large message is parsed on the worker first, which meanwhile leaves
    // the loop to the other sessions.
    if (message.size() > loop_parse_limit &&
        parse_on_worker(co.thread(), co, message.parser(),
                        [&co, &message](parsed_message_ptr_t parsed, std::exception_ptr error) {
                            // A failed parse does not end the run: the error is kept and surfaces
                            // when parsed() is called. message is captured by reference and has to
                            // outlive the worker's job.
                            if (parsed)
                                message.set_parsed(std::move(parsed));
                            else
                                message.set_parse_error(std::move(error));
                            co.resume(1);
                        }))
        return;
    // Reached when the message is no larger than loop_parse_limit or parse_on_worker returned
    // false. The argument is the ctx that keep_context left on the thread.
    co.resume(1);
}

void request_report_t::release(zx::lua::registry_ref_t& context_ref)
{
    cancel_timer();
    // Read before the reference is replaced by an empty one, because message_finished still needs
    // the main state.
    lua_State* main = context_ref.main();
    context_ref = zx::lua::registry_ref_t();
    message_finished(main);
}

void request_report_t::cancel_timer() noexcept
{
    // A handler already queued as expired still runs after this, which is why the driver's
    // on_timeout checks waiting() first.
    timer_->timer.cancel();
}

void request_report_t::report_result(const context_summary_t& summary, const std::variant<std::string, bool>& incident,
                                     const score_t& score)
{
    const std::string reason = summary.deduce_reason();
    if (score.is_spam) {
        stats_.count_rejected(reason);
        zx::MailIncident mail_incident = summary.fill_mail_incident();
        mail_incident.set_action(zx::MailIncident::REJECTED);
        incidents_.send_incident(ks::lua::kestrad::wrap_mail_incident(mail_incident));
    } else {
        stats_.count_passed();
    }
    // A string from the hook is used as it is, even when empty; false gives no text. True gives
    // the deduced reason, or "threshold" for spam without one, or nothing for a passed message.
    std::string incident_text;
    if (const auto* text = std::get_if<std::string>(&incident))
        incident_text = *text;
    else if (std::get<bool>(incident))
        incident_text = !reason.empty() ? reason : score.is_spam ? "threshold" : "";
    report_mail_event(summary, incident_text, std::string());
    const auto level = score.is_spam ? log_level_t::notice : log_level_t::info;
    // Tested before the line is built, to save the formatting when it would not be written. A spam
    // score of 7.5 against 5 begins, after the prefix, with "SPAM (7.5/5) message".
    if (zx::util::get_log_level() <= level) {
        std::ostringstream line;
        line << log_prefix_ << (score.is_spam ? "SPAM" : "OK") << " (" << score.score << "/" << score.threshold << ")"
             << " message" << summary.to_string(" ");
        zx::util::log(level, line.str());
    }
}

void request_report_t::report_failure(const context_summary_t& summary, const std::string& incident_text,
                                      const std::string& error_text) noexcept
{
    try {
        // Counted first, so the error is in the statistics even if sending the event throws.
        stats_.count_error();
        report_mail_event(summary, incident_text, error_text);
    } catch (const std::exception&) {
        // Reporting failed as well; the client still gets its answer.
    }
}

std::string request_report_t::invalid_value_text(const std::string& what) const
{
    return std::string("Invalid value returned from ") + hook_ + " hook: " + what;
}

std::string request_report_t::hook_error_text(const context_summary_t& summary, const std::string& text) const
{
    return std::string("Error while executing ") + hook_ + " hook" + summary.to_string(" for message ") + ": " + text;
}

std::string request_report_t::timeout_text(std::chrono::milliseconds limit)
{
    // A limit of two minutes reads "Hook did not answer within 120000 ms".
    return "Hook did not answer within " + std::to_string(limit.count()) + " ms";
}

void request_report_t::post(std::function<void()> handler)
{
    // post queues the handler even when called on the loop's own thread, where dispatch could run
    // it inside this call.
    boost::asio::post(io_, std::move(handler));
}

void request_report_t::report_mail_event(const context_summary_t& summary, const std::string& incident_text,
                                         const std::string& error_text)
{
    // Leaves before the summary is turned into an event, which would be wasted work with events
    // off.
    if (!events_.mail_events_enabled())
        return;
    ca::MailEvent event = summary.fill_mail_event();
    event.set_interface(static_cast<ca::MailEvent::Interface>(event_interface_));
    event.set_scan_start(scan_start_);
    // An empty text leaves its field unset, so an event without an incident or error differs from
    // one that carries a text.
    if (!incident_text.empty())
        event.set_incident_text(incident_text);
    if (!error_text.empty())
        event.set_error_message(error_text);
    events_.send_mail_event(event);
}

}  // namespace ks::lua::policy
