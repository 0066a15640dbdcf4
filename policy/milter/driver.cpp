#include "policy/milter/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <vector>

#include "event.pb.h"
#include "foundation/const_buffer.hpp"
#include "foundation/log.hpp"
#include "foundation/session_id.hpp"
#include "incident.pb.h"
#include "lua/gmime.hpp"
#include "lua/hook_result.hpp"
#include "lua/names.hpp"
#include "lua/state.hpp"

namespace ks::lua::milter {
namespace {

using zx::util::log_level_t;
using ks::lua::kestrad::context_summary_t;

std::atomic<std::int64_t> decision_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(default_decision_limit).count()};

const ks::lua::kestrad::modifier::modifications_t* modifications_of(const verdict_t& verdict) {
    const auto* accept = std::get_if<accept_t>(&verdict);
    return accept != nullptr && accept->modifications ? &*accept->modifications : nullptr;
}

bool sets_new_body(const verdict_t& verdict) {
    const auto* m = modifications_of(verdict);
    return m != nullptr && m->new_body.has_value();
}

char reply_class(const verdict_t& verdict) {
    return std::get<ks::milter::replycode_t>(verdict).code[0];
}

int milter_status_of(const verdict_t& verdict) {
    switch (verdict.index()) {
    case 0: return ca::MailEvent::MILTER_ACCEPT;
    case 1: return ca::MailEvent::MILTER_DISCARD;
    case 2: return ca::MailEvent::MILTER_REJECT;
    case 3: return ca::MailEvent::MILTER_TEMPFAIL;
    default: break;
    }
    switch (reply_class(verdict)) {
    case '2': return ca::MailEvent::MILTER_ACCEPT;
    case '4': return ca::MailEvent::MILTER_TEMPFAIL;
    default: return ca::MailEvent::MILTER_REJECT;
    }
}

ks::milter::action_t to_milter_action(const verdict_t& verdict) {
    switch (verdict.index()) {
    case 0: return ks::milter::accept_t{};
    case 1: return ks::milter::discard_t{};
    case 2: return ks::milter::reject_t{};
    case 3: return ks::milter::tempfail_t{};
    default: return std::get<ks::milter::replycode_t>(verdict);
    }
}

// A field name the MTA can write as it is: printable ASCII without a colon
// (RFC 5322 2.2). Anything else could start a second field.
void check_field_name(const std::string& name) {
    bool valid = !name.empty();
    for (const char c : name)
        if (c < 33 || c > 126 || c == ':')
            valid = false;
    if (!valid)
        throw std::runtime_error("Invalid header field name \"" + name + "\"");
}

void check_field_names(const verdict_t& verdict) {
    const auto* m = modifications_of(verdict);
    if (m == nullptr)
        return;
    for (const auto& f : m->added_fields)
        check_field_name(f.name);
    for (const auto& f : m->changed_fields)
        check_field_name(f.name);
    for (const auto& f : m->inserted_fields)
        check_field_name(f.name);
}

// A header value as the MTA takes it from a filter: no break that does not
// continue a fold (those are encoded away), and folds as bare LF.
std::string milter_field_value(const std::string& name, const std::string& value) {
    const std::string encoded = ks::lua::kestrad::encode_header_value(name, value);
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\r' && i + 1 < encoded.size() && encoded[i + 1] == '\n')
            continue;
        out.push_back(encoded[i]);
    }
    return out;
}

// Folded header values come from the MTA with bare LF between their lines;
// the assembled message keeps CR LF throughout.
void append_field_value(ks::memory::buffer_t& message, const std::string& value) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) {
            message.append(std::string_view(value).substr(start, i - start));
            message.append("\r\n");
            start = i + 1;
        }
    }
    message.append(std::string_view(value).substr(start));
}

}  // namespace

struct driver_t::timer_t {
    explicit timer_t(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

const verdict_t driver_t::default_result = ks::milter::tempfail_t{};

void driver_t::set_decision_limit(std::chrono::milliseconds limit) {
    decision_limit_ms = limit.count();
}

driver_t::driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                   incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                   const boost::filesystem::path& message_dir, std::string id)
    : coroutine_t(state, -1),
      io_(io),
      stat_collector_(stat_collector),
      incident_sender_(incident_sender),
      mail_event_sender_(mail_event_sender),
      message_dir_(message_dir),
      id_(std::move(id)),
      context_(std::make_shared<context_t>(this, id_)),
      log_prefix_("Milter client " + id_ + ": "),
      scan_start_(static_cast<std::uint64_t>(ks::util::now_seconds())),
      timer_(std::make_unique<timer_t>(io)) {
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    stat_collector_.count_request();
    context_ref_.push(thread());
    resume(1);
}

driver_t::~driver_t() {
    // A ctx the script kept elsewhere must not reach this driver any more.
    context_->cancel();
    lua_State* main = context_ref_.main();
    context_ref_ = zx::lua::registry_ref_t();
    // The ctx and what hangs on it (the parsed message and its file) go now
    // rather than at some later cycle.
    if (main != nullptr)
        lua_gc(main, LUA_GCCOLLECT, 0);
    pending_callback_.reset();
    verdict_.reset();
    waiters_.clear();
    context_.reset();
    timer_.reset();
}

void driver_t::log_line(int level, const std::string& text) const {
    const auto lvl = static_cast<log_level_t>(level);
    if (zx::util::get_log_level() <= lvl)
        zx::util::log(lvl, "Milter client " + id_ + ": " + text);
}

void driver_t::on_macros(char, const ks::milter::macro_map_t&) {}

void driver_t::on_connect(ks::milter::connect_info_t info) {
    context_->set_connect(info);
    wake(0);
}

void driver_t::on_helo(std::string name) {
    context_->set_helo(std::move(name));
    wake(1);
}

void driver_t::on_mail_from(ks::milter::mail_from_t mail_from, stage_callback_t callback) {
    set_pending(std::move(callback));
    context_->set_mail_from(std::move(mail_from));
    if (verdict_)
        schedule_answer();
    else
        wake(2);
}

void driver_t::on_recipients(std::vector<ks::milter::recipient_t> recipients, stage_callback_t callback) {
    set_pending(std::move(callback));
    context_->set_recipients(std::move(recipients));
    if (verdict_)
        schedule_answer();
    else
        wake(3);
}

void driver_t::on_headers(std::vector<ks::milter::header_t> headers, stage_callback_t callback) {
    set_pending(std::move(callback));
    const boost::filesystem::path path = message_dir_ / boost::filesystem::unique_path(id_ + "-%%%%.eml");
    boost::system::error_code ec;
    message_.move_to_temp_file(path, ec);
    if (ec)
        log_line(4, "Unable dump message to " + ks::lua::kestrad::quoted_path(path.string()) + ": " + ec.message());
    else
        log_line(0, "Message will be dumped to: " + ks::lua::kestrad::quoted_path(path.string()));
    for (const auto& field : headers) {
        message_.append(field.name);
        message_.append(": ");
        append_field_value(message_, field.value);
        message_.append("\r\n");
    }
    message_.append("\r\n");
    schedule_answer();
}

void driver_t::on_body_chunk(const char* data, std::size_t size, stage_callback_t callback) {
    set_pending(std::move(callback));
    message_.append(data, size);
    schedule_answer();
}

void driver_t::on_end_of_body(const char* data, std::size_t size, final_callback_t callback) {
    set_pending(std::move(callback));
    message_.append(data, size);
    ks::memory::const_buffer_t finished(std::move(message_));
    message_ = ks::memory::buffer_t();
    try {
        context_->set_message(std::move(finished));
    } catch (const std::exception& error) {
        // The MTA gets the failed run's answer, not a dropped filter.
        if (!verdict_) {
            fail_run(std::string("Unable to parse message: ") + error.what());
            return;
        }
    }
    if (verdict_)
        schedule_answer();
    else
        wake(4);
}

void driver_t::add_waiter(int stage, std::function<void()> callback) {
    // upper_bound keeps the entries of one stage in registration order.
    waiters_.emplace_hint(waiters_.upper_bound(stage), stage, std::move(callback));
    // The hook needs what has not come: the MTA must be let go on.
    if (pending_callback_)
        schedule_answer();
}

void driver_t::wake(int stage) {
    const auto [first, last] = waiters_.equal_range(stage);
    std::vector<std::function<void()>> callbacks;
    for (auto it = first; it != last; ++it)
        callbacks.push_back(it->second);
    waiters_.erase(first, last);
    // Each callback resumes the hook at once; the session's callback is never
    // called from here, so this driver outlives the loop.
    for (auto& callback : callbacks)
        callback();
    if (pending_callback_ && !waiters_.empty())
        schedule_answer();
}

void driver_t::set_pending(pending_t callback) {
    pending_callback_ = std::move(callback);
    // Bounds the wait of the MTA while the hook is busy with other work.
    if (!verdict_) {
        timer_->timer.expires_after(std::chrono::milliseconds(decision_limit_ms.load()));
        timer_->timer.async_wait(wrap([this](const boost::system::error_code& ec) {
            if (!ec)
                on_decision_timeout();
        }));
    }
}

void driver_t::schedule_answer() {
    if (!pending_callback_)
        return;
    timer_->timer.cancel();
    auto callback = std::move(*pending_callback_);
    pending_callback_.reset();
    boost::asio::post(io_, wrap([this, callback = std::move(callback)]() mutable {
        pending_callback_ = std::move(callback);
        answer_session();
    }));
}

void driver_t::answer_session() {
    pending_t callback = std::move(*pending_callback_);
    pending_callback_.reset();
    if (auto* stage = std::get_if<stage_callback_t>(&callback)) {
        if (!verdict_) {
            (*stage)(nullptr, ks::milter::continue_t{});
            return;
        }
        cancel_waiters();
        const auto* accept = std::get_if<accept_t>(&*verdict_);
        ks::milter::action_t action;
        if (accept != nullptr && (accept->modifications || accept->added_recipients || accept->deleted_recipients))
            action = ks::milter::continue_t{};  // the changes go out at end of body
        else
            action = to_milter_action(*verdict_);
        (*stage)(nullptr, std::move(action));  // may destroy this
        return;
    }
    auto& final = std::get<final_callback_t>(callback);
    if (!verdict_) {
        // Owed until the hook decides.
        set_pending(std::move(callback));
        return;
    }
    cancel_waiters();
    if (const auto* accept = std::get_if<accept_t>(&*verdict_))
        final(nullptr, modification_list(*accept), ks::milter::accept_t{});
    else
        final(nullptr, {}, to_milter_action(*verdict_));
}

std::vector<ks::milter::modification_t> driver_t::modification_list(const accept_t& accept) {
    std::vector<ks::milter::modification_t> list;
    if (accept.added_recipients)
        for (const auto& r : *accept.added_recipients)
            list.emplace_back(ks::milter::addrcpt_t{r});
    if (accept.deleted_recipients)
        for (const auto& r : *accept.deleted_recipients)
            list.emplace_back(ks::milter::delrcpt_t{r});
    if (const auto& m = accept.modifications) {
        for (const auto& f : m->added_fields)
            list.emplace_back(ks::milter::addheader_t{f.name, milter_field_value(f.name, f.value)});
        for (const auto& f : m->changed_fields)
            list.emplace_back(ks::milter::chgheader_t{static_cast<std::uint32_t>(f.index), f.name,
                                                      milter_field_value(f.name, f.value)});
        for (const auto& f : m->inserted_fields)
            list.emplace_back(ks::milter::insheader_t{static_cast<std::uint32_t>(f.index), f.name,
                                                      milter_field_value(f.name, f.value)});
        if (m->new_body)
            list.emplace_back(ks::milter::replbody_t{*m->new_body});
    }
    return list;
}

void driver_t::cancel_waiters() {
    context_->cancel();
    std::vector<std::function<void()>> callbacks;
    for (auto& [stage, callback] : waiters_)
        callbacks.push_back(std::move(callback));
    waiters_.clear();
    for (auto& callback : callbacks)
        callback();
}

void driver_t::on_coroutine_resume() {
    log_prefix_.install();
}

void driver_t::on_coroutine_yield() {
    log_prefix_.restore();
}

void driver_t::on_coroutine_finished() {
    log_prefix_.restore();
    // Decided already, without the hook (time limit, unparsable message).
    if (verdict_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    context_->fill_summary(summary);

    std::variant<std::string, bool> incident = true;
    try {
        verdict_t result;
        ks::lua::kestrad::read_result_protected(thread(), [&](lua_State* state) {
            incident = ks::lua::kestrad::parse_incident(state);
            result = parse_result(state);
        });
        check_field_names(result);
        verdict_ = std::move(result);
    } catch (const std::exception& error) {
        const std::string text = error.what();
        verdict_ = default_result;
        log_line(4, "Invalid value returned from milter hook: " + text);
        stat_collector_.count_error();
        report_mail_event(summary, "invalid value returned", text);
        log_line(2, verdict_name(*verdict_) + " message" + summary.to_string(" "));
        schedule_answer();
        return;
    }

    const std::string reason = summary.deduce_reason();
    std::optional<int> action;
    const auto* modifications = modifications_of(*verdict_);
    switch (verdict_->index()) {
    case 0:
        if (modifications != nullptr && modifications->applied_action)
            action = *modifications->applied_action;
        break;
    case 1: action = zx::MailIncident::DISCARDED; break;
    case 2:
    case 3: action = zx::MailIncident::REJECTED; break;
    default:
        if (reply_class(*verdict_) != '2')
            action = zx::MailIncident::REJECTED;
        break;
    }
    if (!action) {
        stat_collector_.count_passed();
    } else {
        if (*action == zx::MailIncident::REPACKED)
            stat_collector_.count_repacked(reason);
        else
            stat_collector_.count_rejected(reason);
        report_incident(summary, *action);
    }

    std::string incident_text;
    if (const auto* text = std::get_if<std::string>(&incident)) {
        incident_text = *text;
    } else if (std::get<bool>(incident)) {
        if (!reason.empty())
            incident_text = reason;
        else
            switch (verdict_->index()) {
            case 0: incident_text = sets_new_body(*verdict_) ? "repacked" : ""; break;
            case 1: incident_text = "discarded"; break;
            case 2: incident_text = "rejected"; break;
            case 3: incident_text = "tempfail"; break;
            default:
                switch (reply_class(*verdict_)) {
                case '2': break;
                case '4': incident_text = "tempfail"; break;
                default: incident_text = "rejected"; break;
                }
            }
    }
    report_mail_event(summary, incident_text, std::string());
    log_line(verdict_->index() == 0 ? 1 : 2, verdict_name(*verdict_) + " message" + summary.to_string(" "));
    schedule_answer();
}

void driver_t::on_coroutine_error() {
    log_prefix_.restore();
    // A run decided without the hook: its late end, "Context canceled" among
    // them, changes nothing.
    if (verdict_)
        return;
    lua_State* main = context_ref_.main();
    auto summary = context_summary_t::collect(main, context_ref_);
    verdict_ = default_result;
    const std::string text = ks::lua::kestrad::take_error_text(thread(), main);
    log_line(4, "Error while executing milter hook" + summary.to_string(" for message ") + ": " + text);
    stat_collector_.count_error();
    report_mail_event(summary, "hook error", text);
    schedule_answer();
}

void driver_t::fail_run(const std::string& text) {
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    context_->fill_summary(summary);
    verdict_ = default_result;
    log_line(4, "Error while executing milter hook" + summary.to_string(" for message ") + ": " + text);
    stat_collector_.count_error();
    report_mail_event(summary, "hook error", text);
    schedule_answer();
}

void driver_t::on_decision_timeout() {
    if (verdict_ || !pending_callback_)
        return;
    const auto limit = decision_limit_ms.load();
    fail_run("No decision within " + (limit % 1000 == 0 ? std::to_string(limit / 1000) + " s"
                                                        : std::to_string(limit) + " ms"));
}

void driver_t::report_mail_event(const context_summary_t& summary, const std::string& incident_text,
                                 const std::string& error_text) {
    if (!mail_event_sender_.mail_events_enabled())
        return;
    ca::MailEvent event = summary.fill_mail_event();
    event.set_interface(ca::MailEvent::MILTER);
    event.set_scan_start(scan_start_);
    event.set_milter_status(static_cast<ca::MailEvent::MilterStatus>(milter_status_of(*verdict_)));
    event.set_repacked(sets_new_body(*verdict_));
    if (!incident_text.empty())
        event.set_incident_text(incident_text);
    if (!error_text.empty())
        event.set_error_message(error_text);
    mail_event_sender_.send_mail_event(event);
}

void driver_t::report_incident(const context_summary_t& summary, int action) {
    zx::MailIncident incident = summary.fill_mail_incident();
    // Only the modifier sets an applied action; a number outside the enum is left out.
    if (zx::MailIncident::Action_IsValid(action))
        incident.set_action(static_cast<zx::MailIncident::Action>(action));
    incident_sender_.send_incident(ks::lua::kestrad::wrap_mail_incident(incident));
}

std::unique_ptr<driver_t> make_driver(boost::asio::io_context& io, lua_State* state,
                                      driver_t::stat_collector_t& stat_collector,
                                      driver_t::incident_sender_t& incident_sender,
                                      driver_t::mail_event_sender_t& mail_event_sender,
                                      const boost::filesystem::path& message_dir, std::string id) {
    // A missing hook fails when the wrapper calls it, as the run's error.
    const int top = lua_gettop(state);
    zx::lua::registry_get(state, ks::lua::names::make_modifications_wrapper);
    zx::lua::registry_get(state, ks::lua::names::milter_hook_function);
    if (lua_pcall(state, 1, 1, 0) != LUA_OK) {
        const std::string text = zx::lua::error_text(state);
        lua_settop(state, top);
        throw std::runtime_error("milter_hook wrapper: " + text);
    }
    return std::make_unique<driver_t>(io, state, stat_collector, incident_sender, mail_event_sender, message_dir,
                                      std::move(id));
}

}  // namespace ks::lua::milter
