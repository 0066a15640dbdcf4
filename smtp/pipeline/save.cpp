/*
 * Builds a queue record from the connection facts and the envelope, and asks the store for a new
 * entry once the whole body has arrived. The outcome goes to the delegate first, then out through
 * result_signal, and then the step finishes. A receiver error or an early DISCARD takes the same
 * path without touching the store. The connection facts have to arrive before the envelope, which
 * uses them up.
 */
#include "smtp/pipeline/save.hpp"

#include "mailq/store.hpp"
#include "smtp/pipeline/pipeline_log.hpp"
#include "smtp/queue_entry.hpp"

#include <boost/variant/get.hpp>

#include <utility>

namespace ks::smtp::proc {

save_t::save_t(ks::util::job_t::delegate_t& owner, ks::mailq::store_t& store, std::weak_ptr<delegate_t> delegate,
               std::shared_ptr<const std::string> id, mq::Status status)
    : owned_job_t(owner), store_(store), delegate_(std::move(delegate)), id_(std::move(id)), status_(status)
{}

void save_t::listen(message_source_t& source)
{
    connections_[0] = source.connect_signal.connect([this](auto c) { on_connect(std::move(c)); });
    connections_[1] = source.envelope_signal.connect([this](auto e) { on_envelope(std::move(e)); });
    connections_[2] = source.message_signal.connect([this](auto m) { on_receive_message(std::move(m)); });
    connections_[3] = source.error_signal.connect([this](auto e) { on_receive_error(std::move(e)); });
}

void save_t::listen_check(verdict_signal_t& verdict)
{
    connections_[4] = verdict.connect([this](auto v) { on_verdict(std::move(v)); });
}

void save_t::on_connect(std::shared_ptr<const connect_t> connect)
{
    connect_ = std::move(connect);
}

void save_t::on_envelope(std::shared_ptr<const envelope_t> envelope)
{
    try {
        // Without earlier connection facts a default connect_t is used. MergeFrom appends repeated
        // fields, so a second envelope would add to the record instead of replacing it.
        record_.MergeFrom(to_entry(*id_, connect_ ? *connect_ : connect_t{}, *envelope));
    } catch (...) {
        record_error_ = std::current_exception();
    }
    connect_.reset();
}

void save_t::on_receive_message(std::shared_ptr<ks::memory::const_buffer_t> message)
{
    // Set before the store is called, so a DISCARD arriving while the request is pending cannot
    // end the step a second way.
    received_ = true;
    if (record_error_) {
        on_stored(record_error_, nullptr);
        return;
    }
    // Taken before the call because the callback may run inside new_entry and end the step;
    // ended(self) then reads this local copy, not a member.
    auto self = weak_self();
    try {
        store_.new_entry(status_, record_, std::move(message),
                         [this, self](boost::variant<std::exception_ptr, ks::mailq::entry_t> result) {
                             // The task may be gone by the time the mail queue answers.
                             if (ended(self))
                                 return;
                             if (auto* entry = boost::get<ks::mailq::entry_t>(&result))
                                 on_stored(nullptr, entry);
                             else
                                 on_stored(boost::get<std::exception_ptr>(result), nullptr);
                         });
    } catch (...) {
        // A request the mail queue client refused outright is a failed save, unless
        // the callback already came back from inside the call.
        if (!ended(self))
            on_stored(std::current_exception(), nullptr);
    }
}

// A null error requires a non-null entry, whose contents are moved to the delegate if it still
// exists.
void save_t::on_stored(std::exception_ptr error, ks::mailq::entry_t* entry)
{
    auto delegate = delegate_.lock();
    if (error) {
        if (delegate)
            delegate->on_save_error(error);
        result_signal(error);
    } else {
        if (delegate)
            delegate->set_entry(std::move(*entry));
        result_signal(nullptr);
    }
    finish();
}

void save_t::on_receive_error(std::exception_ptr error)
{
    // The same exception pointer is passed on below, which lets log_step_error recognise the
    // failure in later steps.
    log_step_error("Save", *id_, "Aborting due to receiver error: ", error);
    if (auto delegate = delegate_.lock())
        delegate->on_save_error(error);
    result_signal(error);
    finish();
}

void save_t::on_verdict(std::shared_ptr<const verdict_t> verdict)
{
    // Only a DISCARD before the body is complete spares the store; any other
    // verdict, and a later DISCARD, waits for the queue's answer.
    if (received_ || !is_discard(*verdict))
        return;
    if (auto delegate = delegate_.lock())
        delegate->on_discarded();
    // The empty error makes the reply step answer 250 although nothing was stored.
    result_signal(nullptr);
    finish();
}

}  // namespace ks::smtp::proc
