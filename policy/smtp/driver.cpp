#include "policy/smtp/driver.hpp"

#include <lua.hpp>

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "event.pb.h"
#include "foundation/log_escape.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/session_id.hpp"
#include "incident.pb.h"
#include "lua/hook_result.hpp"
#include "lua/zx/state.hpp"
#include "policy/hook_support.hpp"
#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"

namespace ks::lua::smtp {
namespace {

using ks::lua::kestrad::context_summary_t;
using zx::util::log_level_t;

int smtp_status_of(const ks::smtp::proc::verdict_t& verdict)
{
    switch (verdict.index()) {
    case 1:
        return ca::MailEvent::SMTP_DISCARD;
    case 2:
        return ca::MailEvent::SMTP_TEMPFAIL;
    default:
        return ca::MailEvent::SMTP_ACCEPT;
    }
}

// Header edits and cures rebuild the message too; only the modifier's repack marks it.
bool repacked(const ks::smtp::proc::verdict_t& verdict)
{
    const auto* accept = std::get_if<ks::smtp::proc::accept_t>(&verdict);
    return accept != nullptr && accept->applied_action == zx::MailIncident::REPACKED;
}

// What an accept changed, as a key=value after the summary line's text
// (empty for a message passed on as it came).
std::string changes_text(const ks::smtp::proc::verdict_t& verdict)
{
    const auto* accept = std::get_if<ks::smtp::proc::accept_t>(&verdict);
    if (accept == nullptr)
        return {};
    std::string changed;
    const auto add = [&](const char* what) { changed += (changed.empty() ? "" : ",") + std::string(what); };
    if (repacked(verdict))
        add("repacked");
    else if (accept->message)
        add("message");
    if (accept->sender)
        add("sender");
    if (accept->recipients)
        add("recipients");
    return changed.empty() ? std::string() : " changed=" + changed;
}

}  // namespace

const ks::smtp::proc::verdict_t driver_t::default_result = ks::smtp::proc::tempfail_t{};

std::vector<ks::smtp::rcpt_t>::iterator find_recipient(std::vector<ks::smtp::rcpt_t>& list, const std::string& text)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->recipient == text)
            return it;
    return list.end();
}

driver_t::driver_t(delegate_t& delegate, lua_State* state, stat_collector_t& stat_collector,
                   const boost::filesystem::path& message_dir, std::shared_ptr<const std::string> id,
                   std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory)
    : coroutine_t(state, -1),
      delegate_(delegate),
      stat_collector_(stat_collector),
      message_dir_(message_dir),
      id_(std::move(id)),
      context_(std::make_shared<context_t>(this, std::move(cache_factory), id_)),
      log_prefix_("SMTP client " + *id_ + ": "),
      scan_start_(static_cast<std::uint64_t>(ks::util::now_seconds()))
{
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    stat_collector_.count_request();
    ks::lua::policy::message_started(context_ref_.main());
    context_ref_.push(thread());
    resume(1);
}

driver_t::~driver_t()
{
    release_script();
    verdict_.reset();
    waiters_.clear();
}

void driver_t::release_script()
{
    if (!context_)
        return;
    // A ctx the script kept elsewhere must not reach this driver any more.
    context_->cancel();
    lua_State* main = context_ref_.main();
    context_ref_ = zx::lua::registry_ref_t();
    // The ctx and what hangs on it (the parsed message and its mapped file)
    // go now rather than at some later cycle.
    ks::lua::policy::message_finished(main);
    context_.reset();
}

void driver_t::log_line(int level, const std::string& text) const
{
    const auto lvl = static_cast<log_level_t>(level);
    if (zx::util::get_log_level() <= lvl)
        zx::util::log(lvl, "SMTP client " + *id_ + ": " + text);
}

void driver_t::on_connect(std::shared_ptr<const ks::smtp::connect_t> connect)
{
    if (!context_)
        return;  // the hook has decided and its side is gone
    context_->set_connect(std::move(connect));
    wake(0);
}

void driver_t::on_envelope(std::shared_ptr<const ks::smtp::envelope_t> envelope)
{
    if (!context_)
        return;
    context_->set_envelope(std::move(envelope));
    wake(1);
}

void driver_t::on_mail(std::shared_ptr<ks::memory::const_buffer_t> message)
{
    // A large message reaches the hook once it is parsed, which meanwhile
    // leaves the loop to the other sessions. One that fails to parse fails
    // where the hook reads it, with the same error.
    if (!context_)
        return;
    if (message && message->size() > ks::lua::policy::loop_parse_limit) {
        auto parse = context_->parser(message);
        auto done = [this, message](ks::lua::policy::parsed_message_ptr_t parsed, std::exception_ptr error) {
            if (!context_)
                return;
            context_->set_mail(message);
            context_->set_parsed_message(std::move(parsed));
            context_->set_parse_error(std::move(error));
            wake(2);
        };
        if (ks::lua::policy::parse_on_worker(thread(), *this, std::move(parse), std::move(done)))
            return;
    }
    context_->set_mail(std::move(message));
    wake(2);
}

void driver_t::add_waiter(int stage, std::function<void()> callback)
{
    waiters_.add(stage, std::move(callback));
}

void driver_t::wake(int stage)
{
    // Each callback may resume the hook to its end and get this driver destroyed.
    ks::lua::policy::stage_waiters_t::run_all(waiters_.take(stage));
}

void driver_t::on_coroutine_resume()
{
    log_prefix_.install();
}

void driver_t::restore_log_function()
{
    log_prefix_.restore();
}

void driver_t::on_coroutine_yield()
{
    restore_log_function();
}

context_summary_t driver_t::collect_summary(bool failed)
{
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    // A hook that failed before it read the message still names it; one that
    // decided without reading it costs no header parse.
    if (failed && context_->message())
        summary.keep_received(*context_->message());
    return summary;
}

void driver_t::on_coroutine_finished()
{
    restore_log_function();
    if (verdict_)
        return;
    auto summary = collect_summary(false);
    context_->fill_summary(summary);

    std::variant<std::string, bool> incident = true;
    try {
        verdict_t result;
        ks::lua::policy::read_protected(thread(), [&](lua_State* state) {
            incident = ks::lua::kestrad::parse_incident(state);
            result = parse_result(state);
        });
        switch (result.index()) {
        case 0: {
            auto accept = apply_accept(std::move(std::get<accept_t>(result)));
            // An accept that deletes every recipient leaves nobody to deliver
            // to: the entry ends as a discard, and no empty replacement list
            // is ever sent or stored.
            no_recipient_left_ = accept.recipients && accept.recipients->empty();
            if (no_recipient_left_)
                verdict_ = ks::smtp::proc::discard_t{};
            else
                verdict_ = std::move(accept);
            break;
        }
        case 1:
            verdict_ = ks::smtp::proc::discard_t{};
            break;
        default:
            verdict_ = ks::smtp::proc::tempfail_t{};
            break;
        }
    } catch (const std::exception& error) {
        const std::string text = error.what();
        log_line(4, "Invalid value returned from smtp hook " + summary.to_string(" for message ") + ": " +
                        ks::util::log_escape(text));
        verdict_ = default_result;
        record(summary, [this, summary, text] {
            stat_collector_.count_result(error_t{});
            report_mail_event(summary, "invalid value returned", text);
            log_failed_summary(summary, "result");
        });
        deliver_verdict();
        return;
    }

    record(summary, [this, summary, incident] { write_record(summary, incident); });
    deliver_verdict();
}

void driver_t::write_record(const context_summary_t& summary, const std::variant<std::string, bool>& incident)
{
    std::optional<int> action;
    if (std::holds_alternative<ks::smtp::proc::discard_t>(*verdict_))
        action = zx::MailIncident::DISCARDED;
    else if (std::holds_alternative<ks::smtp::proc::tempfail_t>(*verdict_))
        action = zx::MailIncident::REJECTED;
    else if (const auto& applied = std::get<ks::smtp::proc::accept_t>(*verdict_).applied_action)
        action = *applied;
    const std::string reason = summary.deduce_reason();
    if (!action) {
        stat_collector_.count_result(passed_t{});
    } else {
        if (*action == zx::MailIncident::REPACKED)
            stat_collector_.count_result(repacked_t{reason});
        else
            stat_collector_.count_result(rejected_t{reason});
        report_incident(summary, *action);
    }

    std::string incident_text;
    if (const auto* text = std::get_if<std::string>(&incident))
        incident_text = *text;
    else if (std::get<bool>(incident)) {
        if (!reason.empty())
            incident_text = reason;
        else if (verdict_->index() == 1)
            incident_text = "discarded";
        else if (verdict_->index() == 2)
            incident_text = "tempfail";
        else if (repacked(*verdict_))
            incident_text = "repacked";
    }
    report_mail_event(summary, incident_text, std::string());
    log_line(verdict_->index() == 0 ? 1 : 2, std::string(ks::smtp::proc::verdict_name(*verdict_)) + " message" +
                                                 summary.to_string(" ") +
                                                 (no_recipient_left_ ? " recipients=none" : changes_text(*verdict_)));
}

void driver_t::on_coroutine_error()
{
    restore_log_function();
    lua_State* main = context_ref_.main();
    auto summary = collect_summary(true);
    const bool from_peer = ks::lua::policy::raised_by_peer(thread());
    const std::string text = ks::lua::policy::take_error_text(thread(), main);
    log_line(4, "Error while executing smtp hook" + summary.to_string(" for message ") + ": " +
                    ks::util::log_escape(text));
    if (verdict_)
        return;
    // A hook that held the loop for its whole run limit, filled the state's
    // memory, met a bound of the hook model or failed in its own code would
    // do it again at every retry: its entry backs off. A failure a sibling
    // or the resolver raised into it passes when the peer is back.
    if (ran_out_of_time()) {
        verdict_ = ks::smtp::proc::verdict_t(ks::smtp::proc::tempfail_t{true, false, "its hook ran out of time"});
    } else if (ran_out_of_memory()) {
        verdict_ = ks::smtp::proc::verdict_t(ks::smtp::proc::tempfail_t{true, true, "its hook ran out of memory"});
    } else if (!from_peer) {
        verdict_ = ks::smtp::proc::verdict_t(
            ks::smtp::proc::tempfail_t{true, false, "its hook failed: " + ks::util::log_escape(text)});
    } else {
        verdict_ = default_result;
    }
    // The error line's summary has no envelope; this one has.
    auto full = summary;
    context_->fill_summary(full);
    record(full, [this, summary, full, text] {
        stat_collector_.count_result(error_t{});
        report_mail_event(summary, "hook error", text);
        log_failed_summary(full, "hook");
    });
    deliver_verdict();
}

void driver_t::record(const context_summary_t& summary, std::function<void()> write)
{
    if (!delegate_.awaits_store()) {
        write();
        return;
    }
    record_summary_ = summary;
    pending_record_ = std::move(write);
    // The record keeps its own copy of the summary: the script's side goes
    // now, as it would with the verdict, instead of staying in the collector's
    // way until the save is answered.
    release_script();
}

void driver_t::on_store_result(std::exception_ptr error)
{
    auto write = std::exchange(pending_record_, nullptr);
    if (!write)
        return;  // not answered yet: the record is written when it is
    if (!error) {
        write();
        return;
    }
    // The client was told to try again: what the hook decided was not done,
    // and the message comes back as a new one.
    const std::string text = zx::util::exception_text(error);
    verdict_ = default_result;
    stat_collector_.count_result(error_t{});
    report_mail_event(*record_summary_, "save error", text);
    log_line(2, "TEMPFAIL message" + record_summary_->to_string(" ") + " error=save: " + ks::util::log_escape(text));
}

// The message's one summary line when the hook failed: the client may
// already have had its "250", so the line says what became of the message.
void driver_t::log_failed_summary(const context_summary_t& summary, const char* error) const
{
    log_line(2, std::string(ks::smtp::proc::verdict_name(*verdict_)) + " message" + summary.to_string(" ") +
                    " error=" + error);
}

void driver_t::report_mail_event(const context_summary_t& summary, const std::string& incident_text,
                                 const std::string& error_text)
{
    if (!stat_collector_.mail_events_enabled())
        return;
    ca::MailEvent event = summary.fill_mail_event();
    event.set_scan_start(scan_start_);
    event.set_interface(ca::MailEvent::SMTP);
    event.set_smtp_status(static_cast<ca::MailEvent::SmtpStatus>(smtp_status_of(*verdict_)));
    event.set_repacked(repacked(*verdict_));
    if (!incident_text.empty())
        event.set_incident_text(incident_text);
    if (!error_text.empty())
        event.set_error_message(error_text);
    stat_collector_.send_mail_event(event);
}

void driver_t::report_incident(const context_summary_t& summary, int action)
{
    zx::MailIncident incident = summary.fill_mail_incident();
    // Only the modifier sets an applied action; a number outside the enum is left out.
    if (zx::MailIncident::Action_IsValid(action))
        incident.set_action(static_cast<zx::MailIncident::Action>(action));
    stat_collector_.send_incident(ks::lua::kestrad::wrap_mail_incident(incident));
}

void driver_t::deliver_verdict()
{
    // The check step may destroy this driver inside the call.
    delegate_.on_verdict(*verdict_);
}

}  // namespace ks::lua::smtp
