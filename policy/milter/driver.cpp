/*
 * Runs the milter hook as a coroutine beside one message and turns its result into the MTA's
 * answers. Session calls store a stage's data in the context and wake its waiters; a callback they
 * bring is kept in pending_callback_ until schedule_answer takes it. Without a verdict a stage
 * callback gets continue, while the end-of-body one waits for the hook or the time limit. The
 * hook's end, its error or a time-out sets verdict_, which is reported once and serves the answers
 * that follow. Answers are posted, since the session may destroy the driver in them.
 */
#include "policy/milter/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/operations.hpp>

#include <sstream>
#include <stdexcept>

#include "event.pb.h"
#include "foundation/log_escape.hpp"
#include "foundation/session_id.hpp"
#include "incident.pb.h"
#include "lua/gmime/gmime.hpp"
#include "lua/header_value.hpp"
#include "lua/hook_result.hpp"

namespace ks::lua::milter {
namespace {

using ks::lua::kestrad::context_summary_t;
using ks::util::quoted_path;
using zx::util::log_level_t;

// The first digit of the reply code: '2' accepts, '4' is temporary, anything else is treated as a
// rejection. The verdict must hold a reply code, or std::get throws.
char reply_class(const verdict_t& verdict)
{
    return std::get<ks::milter::replycode_t>(verdict).code[0];
}

// As at the SMTP entrance: header edits and cures change the message too;
// only the modifier's repack marks it.
bool repacked(const verdict_t& verdict)
{
    const auto* accept = std::get_if<accept_t>(&verdict);
    if (accept == nullptr || !accept->modifications)
        return false;
    const auto& m = *accept->modifications;
    // The action alone is not enough: a repack that left no modification behind does not count.
    return m.applied_action == zx::MailIncident::REPACKED && !m.empty();
}

ks::milter::action_t to_milter_action(const verdict_t& verdict)
{
    // The case numbers are positions in verdict_t, with accept at 0 and the reply code at 4.
    // Reordering its alternatives would still compile but answer wrongly here and in the other
    // switches on index().
    switch (verdict.index()) {
    case 1:
        return ks::milter::discard_t{};
    case 2:
        return ks::milter::reject_t{};
    case 3:
        return ks::milter::tempfail_t{};
    case 4:
        return std::get<ks::milter::replycode_t>(verdict);
    default:
        return ks::milter::accept_t{};
    }
}

// Builds the changes in the order they are sent: recipients added, recipients deleted, header
// fields added, changed and inserted, then the body. refused_change checks in the same order and
// must be kept in step with this.
std::vector<ks::milter::modification_t> modifications_of(const accept_t& accept)
{
    std::vector<ks::milter::modification_t> list;
    if (accept.added_recipients)
        for (const auto& r : *accept.added_recipients)
            list.push_back(ks::milter::addrcpt_t{r});
    if (accept.deleted_recipients)
        for (const auto& r : *accept.deleted_recipients)
            list.push_back(ks::milter::delrcpt_t{r});
    if (accept.modifications) {
        const auto& m = *accept.modifications;
        // Values with line breaks that are no folds are encoded, so that none
        // can start a header field of its own at the MTA.
        const auto value = [](const auto& f) { return ks::lua::kestrad::encode_header_value(f.name, f.value); };
        for (const auto& f : m.added_fields)
            list.push_back(ks::milter::addheader_t{f.name, value(f)});
        for (const auto& f : m.changed_fields)
            list.push_back(ks::milter::chgheader_t{static_cast<std::uint32_t>(f.index), f.name, value(f)});
        for (const auto& f : m.inserted_fields)
            list.push_back(ks::milter::insheader_t{static_cast<std::uint32_t>(f.index), f.name, value(f)});
        if (m.new_body)
            list.push_back(ks::milter::replbody_t{*m.new_body});
    }
    return list;
}

// The warning for the first change of accept, in sending order, that the
// negotiated actions do not allow; empty when all are allowed.
std::string refused_change(const accept_t& accept, std::uint32_t actions)
{
    namespace m = ks::milter;
    // One empty sample per kind of change is enough, since the check concerns the kind and not its
    // content.
    std::vector<m::modification_t> kinds;
    if (accept.added_recipients && !accept.added_recipients->empty())
        kinds.emplace_back(m::addrcpt_t{});
    if (accept.deleted_recipients && !accept.deleted_recipients->empty())
        kinds.emplace_back(m::delrcpt_t{});
    if (accept.modifications) {
        const auto& mods = *accept.modifications;
        if (!mods.added_fields.empty())
            kinds.emplace_back(m::addheader_t{});
        if (!mods.changed_fields.empty())
            kinds.emplace_back(m::chgheader_t{});
        if (!mods.inserted_fields.empty())
            kinds.emplace_back(m::insheader_t{});
        if (mods.new_body)
            kinds.emplace_back(m::replbody_t{});
    }
    for (const auto& kind : kinds)
        if (!m::allowed(kind, actions))
            return m::not_allowed_text(kind);
    return {};
}

}  // namespace

// Used whenever the hook gives no usable decision: a temporary failure lets the sending side try
// again later, so the message is neither lost nor let through.
const verdict_t driver_t::default_result = ks::milter::tempfail_t{};

struct driver_t::timer_t {
    explicit timer_t(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// The hook starts inside this constructor and may run to its end there, so resume comes last, when
// the members are ready. No callback is owed yet, so an early verdict simply waits in verdict_ for
// the first stage that brings one.
driver_t::driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                   incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                   const boost::filesystem::path& message_dir, std::string id, std::uint32_t actions)
    : coroutine_t(state, -1),
      io_(io),
      stat_collector_(stat_collector),
      incident_sender_(incident_sender),
      mail_event_sender_(mail_event_sender),
      message_dir_(message_dir),
      id_(std::move(id)),
      actions_(actions),
      context_(std::make_shared<context_t>(this, id_)),
      log_prefix_("Milter client " + id_ + ": "),
      scan_start_(static_cast<std::uint64_t>(ks::util::now_seconds())),
      answer_timer_(std::make_unique<timer_t>(io))
{
    push_context(thread(), context_);
    context_ref_ = zx::lua::registry_ref_t(thread());
    stat_collector_.count_request();
    ks::lua::policy::message_started(context_ref_.main());
    // The context is pushed again as the hook's one argument; the registry reference keeps it
    // reachable for the summaries collected later.
    context_ref_.push(thread());
    resume(1);
}

// Lua may still hold the context, so it is cancelled first and no script can reach the dead driver
// through it. The main state is read before the reference that provides it is dropped, and the
// reference goes before message_finished so that it no longer keeps ctx from being collected.
driver_t::~driver_t()
{
    context_->cancel();
    lua_State* main = context_ref_.main();
    context_ref_ = zx::lua::registry_ref_t();
    ks::lua::policy::message_finished(main);
    pending_callback_.reset();
    verdict_.reset();
    // Dropped without being run: nothing may resume the hook from here.
    waiters_.clear();
    context_.reset();
}

// Adds the client prefix itself, so it is meant for lines written while log_prefix_ is not
// installed.
void driver_t::log_line(int level, const std::string& text) const
{
    const auto lvl = static_cast<log_level_t>(level);
    if (zx::util::get_log_level() <= lvl)
        zx::util::log(lvl, "Milter client " + id_ + ": " + text);
}

void driver_t::on_macros(char, const ks::milter::macro_map_t&) {}

// Data is stored before the wake, because a woken hook reads it at once. Stages are numbered in
// protocol order, from 0 for connect to 4 for the parsed message. This stage and HELO bring no
// callback, so no answer is owed for them.
void driver_t::on_connect(ks::milter::connect_info_t info)
{
    context_->set_connect(info);
    wake(0);
}

void driver_t::on_helo(std::string name)
{
    context_->set_helo(std::move(name));
    wake(1);
}

void driver_t::on_mail_from(ks::milter::mail_from_t mail_from, stage_callback_t callback)
{
    // Stored before the wake, so that a hook which ends or asks for a later stage during it finds
    // the callback and releases the MTA.
    pending_callback_ = std::move(callback);
    context_->set_mail_from(std::move(mail_from));
    if (verdict_)
        schedule_answer();
    else
        wake(2);
    // Does nothing if the answer is already on its way. It matters when the hook is busy with
    // something other than a stage, such as a request of its own: the callback is then still owed
    // and needs the time limit.
    limit_wait();
}

void driver_t::on_recipients(std::vector<ks::milter::recipient_t> recipients, stage_callback_t callback)
{
    pending_callback_ = std::move(callback);
    context_->set_recipients(std::move(recipients));
    if (verdict_)
        schedule_answer();
    else
        wake(3);
    limit_wait();
}

void driver_t::on_headers(std::vector<ks::milter::header_t> headers, stage_callback_t callback)
{
    pending_callback_ = std::move(callback);
    // The four percent signs become random hex digits, which keeps two messages with the same id
    // apart.
    const auto path = message_dir_ / boost::filesystem::unique_path(id_ + "-%%%%.eml");
    boost::system::error_code ec;
    message_.move_to_temp_file(path, ec);
    // A failed move is only logged; the header block is appended to message_ either way.
    if (ec)
        log_line(4, "Unable dump message to " + quoted_path(path.string()) + ": " + ec.message());
    else
        log_line(0, "Message will be dumped to: " + quoted_path(path.string()));
    // The session delivers parsed fields, so the header text is rebuilt: name "Subject" and value
    // "Hi" become "Subject: Hi" with CRLF. The empty line after the last field separates the
    // headers from the body chunks that follow.
    std::string block;
    for (const auto& header : headers) {
        block += header.name;
        block += ": ";
        block += header.value;
        block += "\r\n";
    }
    block += "\r\n";
    message_.append(block);
    // Headers and body chunks wake no stage, so the MTA is answered without waiting for the hook.
    schedule_answer();
}

void driver_t::on_body_chunk(const char* data, std::size_t size, stage_callback_t callback)
{
    pending_callback_ = std::move(callback);
    message_.append(data, size);
    schedule_answer();
}

void driver_t::on_end_of_body(const char* data, std::size_t size, final_callback_t callback)
{
    pending_callback_ = std::move(callback);
    message_.append(data, size);
    // Taken before the buffer is moved into the parser, as the choice of thread below depends on
    // it. A message of exactly 65536 bytes is parsed here, one of 65537 goes to the worker.
    const std::size_t total = message_.size();
    auto parse = context_->parser(ks::memory::const_buffer_t(std::move(message_)));
    message_ = ks::memory::buffer_t();
    // A large message is parsed on the worker, leaving the loop to the other
    // sessions; the MTA's wait for the answer is timed from here.
    if (total > ks::lua::policy::loop_parse_limit &&
        ks::lua::policy::parse_on_worker(
            thread(), *this, std::move(parse),
            [this](ks::lua::policy::parsed_message_ptr_t parsed, std::exception_ptr error) {
                on_message_parsed(std::move(parsed), error);
            })) {
        // The end-of-body callback is already owed, so the parsing time counts towards the hook's
        // limit.
        limit_wait();
        return;
    }
    ks::lua::policy::parsed_message_ptr_t parsed;
    std::exception_ptr error;
    try {
        parsed = parse();
    } catch (const std::exception&) {
        // Kept as a value so that parsing here and on the worker both end in on_message_parsed.
        error = std::current_exception();
    }
    if (on_message_parsed(std::move(parsed), error))
        limit_wait();
}

// Returns false when the message did not parse and the answer is already scheduled, true when the
// caller should still see to the time limit. A verdict reached before the end of body stands in
// both cases.
bool driver_t::on_message_parsed(ks::lua::policy::parsed_message_ptr_t parsed, std::exception_ptr error)
{
    if (error) {
        // A message that cannot be parsed is decided as a failed hook run, so
        // the MTA gets TEMPFAIL instead of a dropped link.
        if (!verdict_) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                fail("Error while executing milter hook", "hook error", failure.what());
            }
        }
        schedule_answer();
        return false;
    }
    context_->set_parsed_message(std::move(parsed));
    if (verdict_)
        schedule_answer();
    else
        wake(4);
    // The hook may still be running or waiting here, so true does not mean that a verdict exists.
    return true;
}

void driver_t::add_waiter(int stage, std::function<void()> callback)
{
    waiters_.add(stage, std::move(callback));
    // The hook needs data that has not come: the MTA must be let go on.
    if (pending_callback_)
        schedule_answer();
}

// Runs the waiters of one stage, taken out first so that a waiter added by the resumed hook is
// kept. If some stage is still awaited afterwards, the MTA has to go on to deliver it. The hook's
// end only posts its answer, so the driver is still there after run_all.
void driver_t::wake(int stage)
{
    ks::lua::policy::stage_waiters_t::run_all(waiters_.take(stage));
    if (pending_callback_ && !waiters_.empty())
        schedule_answer();
}

void driver_t::limit_wait()
{
    if (!pending_callback_ || verdict_)
        return;
    // The MTA waits for this answer; it must not wait for ever.
    answer_timer_->timer.expires_after(answer_time_limit_);
    // Setting a new expiry or cancelling the timer completes an older wait with an error, so a set
    // ec means this limit no longer applies.
    answer_timer_->timer.async_wait(wrap([this](const boost::system::error_code& ec) {
        if (!ec)
            on_answer_timeout();
    }));
}

void driver_t::on_answer_timeout()
{
    if (verdict_ || !pending_callback_)
        return;
    // The hook is left where it waits: completions of what it started must
    // not resume it once the run has been decided without it.
    invalidate_callbacks();
    fail("Error while executing milter hook", "hook error",
         "Hook did not decide within " + std::to_string(answer_time_limit_.count()) + " ms");
    schedule_answer();
}

// Taking the callback out makes repeated calls harmless: until the posted answer runs nothing is
// pending, so one callback is never answered twice. The verdict is looked up when the answer runs,
// so a hook that ends in between is still taken into account.
void driver_t::schedule_answer()
{
    if (!pending_callback_)
        return;
    answer_timer_->timer.cancel();
    pending_t pending = std::move(*pending_callback_);
    pending_callback_.reset();
    // Never answered from inside the session's own call: the session may
    // destroy this driver in the answer.
    boost::asio::post(io_, wrap([this, pending = std::move(pending)]() mutable {
                          // Put back because answer_session takes the callback from the member.
                          pending_callback_ = std::move(pending);
                          answer_session();
                      }));
}

// Callbacks are moved to locals and the driver is not touched after they are called, since the
// session may have destroyed it by then.
void driver_t::answer_session()
{
    pending_t pending = std::move(*pending_callback_);
    pending_callback_.reset();
    if (auto* stage = std::get_if<stage_callback_t>(&pending)) {
        auto callback = std::move(*stage);
        if (!verdict_) {
            // The hook has not decided yet, so the MTA goes on and brings the data of the next
            // stage.
            callback(nullptr, ks::milter::continue_t{});
            return;
        }
        cancel_waiters();
        // A verdict ends the message early: a rejection at MAIL FROM, say, is sent there without
        // waiting for the body.
        ks::milter::action_t action = to_milter_action(*verdict_);
        if (const auto* accept = std::get_if<accept_t>(&*verdict_)) {
            // Changes are applied at end of body; the message must go on to it.
            if (accept->modifications || accept->added_recipients || accept->deleted_recipients)
                action = ks::milter::continue_t{};
        }
        callback(nullptr, std::move(action));
        return;
    }
    auto callback = std::move(std::get<final_callback_t>(pending));
    if (!verdict_) {
        // Stays owed until the hook ends.
        pending_callback_ = std::move(callback);
        // schedule_answer cancelled the timer on the way here, so the limit has to be started
        // anew.
        limit_wait();
        return;
    }
    cancel_waiters();
    std::vector<ks::milter::modification_t> list;
    if (const auto* accept = std::get_if<accept_t>(&*verdict_))
        list = modifications_of(*accept);
    callback(nullptr, std::move(list), to_milter_action(*verdict_));
}

// Cancelling comes first: the waiters then resume into a context without a delegate and end with
// the cancelled error instead of reading data that never came. verdict_ is set by now, so the end
// of such a hook changes nothing.
void driver_t::cancel_waiters()
{
    context_->cancel();
    ks::lua::policy::stage_waiters_t::run_all(waiters_.take_all());
}

// The prefix is in place only while the hook's own code runs; between resumes the loop serves
// other sessions, whose lines must not carry it.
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
    // Restored before anything is logged below, or log_line would put the prefix on twice.
    log_prefix_.restore();
    if (verdict_)
        return;
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    context_->fill_summary(summary);
    // True asks for a text derived from the verdict, false for none, and a string is used as it
    // is.
    std::variant<std::string, bool> incident = true;
    try {
        // Both results are read in one protected call, since metamethods of the returned values
        // may raise. If that happens, refuse_result replaces whatever verdict was stored.
        ks::lua::policy::read_protected(thread(), [&](lua_State* state) {
            incident = ks::lua::kestrad::parse_incident(state);
            verdict_ = parse_result(state);
        });
    } catch (const std::exception& error) {
        refuse_result(summary, 4, "Invalid value returned from milter hook: " + ks::util::log_escape(error.what()),
                      error.what());
        return;
    }
    // The session would refuse these changes and tempfail the message: the
    // run is counted and reported as what the MTA is told.
    if (const auto* accept = std::get_if<accept_t>(&*verdict_)) {
        if (const std::string refusal = refused_change(*accept, actions_); !refusal.empty()) {
            refuse_result(summary, 3, refusal, refusal);
            return;
        }
    }

    const std::string reason = summary.deduce_reason();
    // Set in every branch that does not pass, which the dereference below relies on.
    std::optional<int> action;
    bool passed = false;
    switch (verdict_->index()) {
    case 0: {
        // An accept counts as passed unless its modifications carry an action; changed recipients
        // alone still pass.
        const auto& m = std::get<accept_t>(*verdict_).modifications;
        if (m && m->applied_action)
            action = *m->applied_action;
        else
            passed = true;
        break;
    }
    case 1:
        action = zx::MailIncident::DISCARDED;
        break;
    case 4:
        // A 4xx reply is counted as rejected here, although its incident text and mail event
        // status say tempfail.
        if (reply_class(*verdict_) == '2')
            passed = true;
        else
            action = zx::MailIncident::REJECTED;
        break;
    default:
        action = zx::MailIncident::REJECTED;
        break;
    }
    if (passed) {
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
        // The reason found in the summary wins over the generic word. Without one, a 451 reply
        // gives "tempfail", a 550 "rejected" and a 250 no text.
        if (!reason.empty())
            incident_text = reason;
        else
            switch (verdict_->index()) {
            case 0:
                incident_text = repacked(*verdict_) ? "repacked" : "";
                break;
            case 1:
                incident_text = "discarded";
                break;
            case 2:
                incident_text = "rejected";
                break;
            case 3:
                incident_text = "tempfail";
                break;
            default: {
                const char c = reply_class(*verdict_);
                incident_text = c == '2' ? "" : c == '4' ? "tempfail" : "rejected";
            }
            }
    }
    report_mail_event(summary, incident_text, std::string());
    write_verdict_line(summary);
    // Last, after the run has been counted and logged. If the end of body is already waiting, this
    // releases it; with nothing owed the verdict stays for the next callback.
    schedule_answer();
}

void driver_t::on_coroutine_error()
{
    log_prefix_.restore();
    lua_State* main = context_ref_.main();
    const std::string text = ks::lua::policy::take_error_text(thread(), main);
    // After the verdict only a hook still waiting when the session was let go
    // (a message that did not parse) ends here, with "Context canceled".
    if (verdict_)
        return;
    fail("Error while executing milter hook", "hook error", text);
    schedule_answer();
}

// Decides the run by default_result but leaves the answer to the caller. The verdict is set before
// the event is reported, because report_mail_event dereferences it. The error text can hold script
// or message content, so it is escaped for the log, while the event gets it unchanged.
void driver_t::fail(const std::string& line, const std::string& incident_text, const std::string& error_text)
{
    auto summary = context_summary_t::collect(context_ref_.main(), context_ref_);
    verdict_ = default_result;
    log_line(4, line + summary.to_string(" for message ") + ": " + ks::util::log_escape(error_text));
    stat_collector_.count_error();
    report_mail_event(summary, incident_text, error_text);
}

// A result the MTA cannot be given: TEMPFAIL, counted as an error, no incident.
void driver_t::refuse_result(const context_summary_t& summary, int level, const std::string& line,
                             const std::string& error_text)
{
    verdict_ = default_result;
    log_line(level, line);
    stat_collector_.count_error();
    report_mail_event(summary, "invalid value returned", error_text);
    write_verdict_line(summary);
    schedule_answer();
}

// Needs a verdict. An accept that repacked the message and added a recipient ends in
// "changed=repacked,recipients"; other message changes show as "message" instead of "repacked".
void driver_t::write_verdict_line(const context_summary_t& summary)
{
    std::ostringstream text;
    verdict_name(text, *verdict_);
    text << " message" << summary.to_string(" ");
    // What the MTA is told to change, after the text as key=value.
    if (const auto* accept = std::get_if<accept_t>(&*verdict_)) {
        std::string changed;
        const auto add = [&](const char* what) { changed += (changed.empty() ? "" : ",") + std::string(what); };
        const auto& m = accept->modifications;
        if (repacked(*verdict_))
            add("repacked");
        else if (m && !m->empty())
            add("message");
        if ((accept->added_recipients && !accept->added_recipients->empty()) ||
            (accept->deleted_recipients && !accept->deleted_recipients->empty()))
            add("recipients");
        if (!changed.empty())
            text << " changed=" << changed;
    }
    // The level follows the kind of verdict, so a 2xx reply code is logged at 2 like the refusals,
    // although it is counted as passed.
    log_line(verdict_->index() == 0 ? 1 : 2, text.str());
}

void driver_t::report_mail_event(const context_summary_t& summary, const std::string& incident_text,
                                 const std::string& error_text)
{
    if (!mail_event_sender_.mail_events_enabled())
        return;
    ca::MailEvent event = summary.fill_mail_event();
    event.set_interface(ca::MailEvent::MILTER);
    event.set_scan_start(scan_start_);
    // Also the status of a plain accept, which has no case of its own below.
    ca::MailEvent::MilterStatus status = ca::MailEvent::MILTER_ACCEPT;
    switch (verdict_->index()) {
    case 1:
        status = ca::MailEvent::MILTER_DISCARD;
        break;
    case 2:
        status = ca::MailEvent::MILTER_REJECT;
        break;
    case 3:
        status = ca::MailEvent::MILTER_TEMPFAIL;
        break;
    case 4: {
        const char c = reply_class(*verdict_);
        status = c == '2'   ? ca::MailEvent::MILTER_ACCEPT
                 : c == '4' ? ca::MailEvent::MILTER_TEMPFAIL
                            : ca::MailEvent::MILTER_REJECT;
        break;
    }
    default:
        break;
    }
    event.set_milter_status(status);
    event.set_repacked(repacked(*verdict_));
    if (!incident_text.empty())
        event.set_incident_text(incident_text);
    if (!error_text.empty())
        event.set_error_message(error_text);
    mail_event_sender_.send_mail_event(event);
}

void driver_t::report_incident(const context_summary_t& summary, int action)
{
    zx::MailIncident incident = summary.fill_mail_incident();
    // The action can come from the hook's modifications as a plain integer; a value the enum does
    // not know leaves the field as the summary filled it.
    if (zx::MailIncident::Action_IsValid(action))
        incident.set_action(static_cast<zx::MailIncident::Action>(action));
    incident_sender_.send_incident(ks::lua::kestrad::wrap_mail_incident(incident));
}

}  // namespace ks::lua::milter
