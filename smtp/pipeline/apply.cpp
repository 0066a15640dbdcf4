/*
 * Collects the parts of one message as signals deliver them and decides once whether it is sent.
 * The message, the verdict and the save result may come in any order, and each arrival calls
 * try_apply, which returns until enough is there. The connection facts and the envelope are only
 * stored, so they have to arrive before the decision to be part of it. The step ends with
 * finished_signal or dropped_signal, followed by finish.
 */
#include "smtp/pipeline/apply.hpp"

#include "smtp/pipeline/pipeline_log.hpp"

#include <utility>

namespace ks::smtp::proc {

apply_t::apply_t(ks::util::job_t::delegate_t& owner, std::shared_ptr<const std::string> id)
    : owned_job_t(owner), id_(std::move(id))
{}

void apply_t::listen(message_source_t& source)
{
    // Slots 0 to 3 belong to the source, 4 and 5 to the check and 6 to the save step; a further
    // signal needs a larger array.
    connections_[0] = source.connect_signal.connect([this](auto c) { on_connect(std::move(c)); });
    connections_[1] = source.envelope_signal.connect([this](auto e) { on_envelope(std::move(e)); });
    connections_[2] = source.message_signal.connect([this](auto m) { on_message(std::move(m)); });
    connections_[3] = source.error_signal.connect([this](auto e) { on_receive_error(std::move(e)); });
}

void apply_t::listen_check(verdict_signal_t& verdict, error_signal_t& error)
{
    connections_[4] = verdict.connect([this](auto v) { on_verdict(std::move(v)); });
    connections_[5] = error.connect([this](auto e) { on_check_error(std::move(e)); });
}

void apply_t::listen_save(error_signal_t& result)
{
    // saved_ starts out true, so without this call the step does not wait for a save. Call it
    // before the message and the verdict are both in, or the decision may already have been made.
    saved_ = false;
    connections_[6] = result.connect([this](auto e) { on_saved(std::move(e)); });
}

void apply_t::on_connect(std::shared_ptr<const connect_t> connect)
{
    connect_ = std::move(connect);
}

void apply_t::on_envelope(std::shared_ptr<const envelope_t> envelope)
{
    envelope_ = std::move(envelope);
}

void apply_t::on_message(std::shared_ptr<ks::memory::const_buffer_t> message)
{
    message_ = std::move(message);
    try_apply();
}

void apply_t::on_verdict(std::shared_ptr<const verdict_t> verdict)
{
    verdict_ = std::move(verdict);
    try_apply();
}

void apply_t::on_saved(std::exception_ptr error)
{
    // A null pointer means the save succeeded. An error ends the step without waiting for the
    // message or the verdict.
    if (error) {
        abort("Aborting due to save error: ", error);
        return;
    }
    saved_ = true;
    try_apply();
}

void apply_t::try_apply()
{
    if (!message_ || !verdict_)
        return;
    // DISCARD and TEMPFAIL need not wait for the store: nothing is sent.
    const auto* accept = std::get_if<accept_t>(verdict_.get());
    if (accept && !saved_)
        return;
    if (!accept) {
        dropped_signal();
        finish();
        return;
    }
    // Shares the received objects by pointer; the verdict's replacements below swap pointers in
    // this context and leave the members alone.
    session_context_t context{id_, connect_, envelope_, message_};
    try {
        if (accept->sender || accept->recipients) {
            // The received envelope is shared with other holders and stays as it was.
            auto changed = std::make_shared<envelope_t>();
            // Each half falls back on its own: a verdict that replaces only the recipients keeps
            // the received sender with its parameters. If no envelope has arrived, the missing
            // half is empty.
            changed->mail = accept->sender ? *accept->sender : (envelope_ ? envelope_->mail : mail_t{});
            changed->recipients =
                accept->recipients ? *accept->recipients : (envelope_ ? envelope_->recipients : std::vector<rcpt_t>{});
            context.envelope = std::move(changed);
        }
    } catch (...) {
        abort("Aborting due to check error: ", std::current_exception());
        return;
    }
    if (accept->message)
        context.message = accept->message;
    finished_signal(std::move(context));
    finish();
}

// Common end for receive, check and save errors: listeners learn that nothing will be sent, and
// the cause goes to the log only.
void apply_t::abort(const char* what, const std::exception_ptr& error)
{
    log_step_error("Apply", *id_, what, error);
    dropped_signal();
    finish();
}

void apply_t::on_receive_error(std::exception_ptr error)
{
    abort("Aborting due to receive error: ", error);
}

void apply_t::on_check_error(std::exception_ptr error)
{
    abort("Aborting due to check error: ", error);
}

}  // namespace ks::smtp::proc
