#include "smtp/pipeline/entry.hpp"

#include "mailq/mime_part.hpp"

#include "foundation/memory/const_buffer.hpp"
#include "mailq/scoped_update.hpp"
#include "smtp/pipeline/pipeline_limits.hpp"
#include "smtp/pipeline/pipeline_log.hpp"
#include "smtp/pipeline/send.hpp"
#include "smtp/proto/reply_code.hpp"
#include "smtp/queue_entry.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace ks::smtp::proc {

using zx::util::log_level_t;

namespace {

// A 5xx reply of the next hop, as the outbound client reports it.
bool permanent_refusal(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code().category() == proto::reply_code_t::error_category() && e.code().value() >= 500 &&
               e.code().value() <= 599;
    } catch (...) {
        return false;
    }
}

// The retry interval doubled for every attempt made so far, at most refused_retry_limit.
std::chrono::milliseconds backed_off_delay(std::uint64_t interval_ms, std::uint64_t attempts)
{
    const std::uint64_t limit = static_cast<std::uint64_t>(refused_retry_limit.count());
    std::uint64_t delay = std::clamp<std::uint64_t>(interval_ms, 1, limit);
    for (std::uint64_t i = 0; i < attempts && delay < limit; ++i)
        delay *= 2;
    return std::chrono::milliseconds(std::min(delay, limit));
}

// The configured interval in milliseconds, 0 for none given.
std::uint64_t retry_interval_or_default(std::uint64_t configured_ms)
{
    if (configured_ms == 0)
        return static_cast<std::uint64_t>(default_retry_interval.count());
    return std::max<std::uint64_t>(configured_ms, static_cast<std::uint64_t>(min_retry_interval.count()));
}

}  // namespace

entry_t::entry_t(ks::util::job_t::delegate_t& owner, boost::asio::io_context& loop,
                 std::shared_ptr<const std::string> id, std::uint64_t retry_interval, mq::Status accepted_status)
    : owned_job_t(owner),
      loop_(loop),
      id_(std::move(id)),
      retry_interval_(retry_interval_or_default(retry_interval)),
      accepted_status_(accepted_status)
{}

void entry_t::listen_check(verdict_signal_t& verdict, error_signal_t& error)
{
    connections_[0] = verdict.connect([this](auto v) { on_check_finished(std::move(v)); });
    connections_[1] = error.connect([this](auto e) { on_check_error(std::move(e)); });
}

void entry_t::listen_send(error_signal_t& result)
{
    connections_[2] = result.connect([this](auto e) { on_send_result(std::move(e)); });
}

void entry_t::listen_error(error_signal_t& error)
{
    connections_[1] = error.connect([this](auto e) { on_check_error(std::move(e)); });
}

void entry_t::with_entry(action_t action)
{
    if (entry_)
        run(action);
    else
        pending_.push_back(std::move(action));
}

void entry_t::run(const action_t& action)
{
    auto self = weak_self();
    try {
        action(*entry_);
    } catch (...) {
        if (ended(self))
            return;
        // Nothing has been released or removed: the entry stays in use until
        // the daemon restarts, and is then resumed.
        log_step_error("Entry", *id_, "Unable to update entry: ", std::current_exception());
        finish();
    }
}

void entry_t::set_entry(ks::mailq::entry_t entry)
{
    entry_.emplace(std::move(entry));
    auto pending = std::move(pending_);
    pending_.clear();
    auto self = weak_self();
    for (const auto& action : pending) {
        run(action);
        // An action that ended the step drops the ones after it.
        if (ended(self))
            return;
    }
}

void entry_t::on_save_error(std::exception_ptr error)
{
    log_step_error("Entry", *id_, "Aborting due to save error: ", error);
    finish();
}

void entry_t::on_discarded()
{
    log_step(log_level_t::debug, "Entry", *id_, "Message was discarded before its body was received");
    finish();
}

void entry_t::on_check_finished(std::shared_ptr<const verdict_t> verdict)
{
    with_entry([this, verdict = std::move(verdict)](ks::mailq::entry_t& entry) {
        switch (verdict->index()) {
        case 1:
            remove();
            break;
        case 2:
            if (const auto& tempfail = std::get<tempfail_t>(*verdict); tempfail.back_off)
                defer_backed_off("Deferring entry: " +
                                     (tempfail.cause.empty() ? std::string("its check failed") : tempfail.cause),
                                 "", log_level_t::info);
            else
                defer();
            break;
        default:
            // Waits for the send step's result.
            accept(std::get<accept_t>(*verdict), entry);
            break;
        }
    });
}

void entry_t::accept(const accept_t& verdict, ks::mailq::entry_t& entry)
{
    // The queue takes a message only as a file. Marked accepted without its
    // replacement, a retry would relay the original message unchecked; left
    // fresh, a retry checks it again and the policy replaces it again.
    if (verdict.message && verdict.message->file().get() < 0) {
        log_step(log_level_t::info, "Entry", *id_, "Replacement message is not in a file; the entry stays unaccepted");
        return;
    }
    // One update: a later retry through the accepted queue sends what was accepted.
    auto update = entry.update();
    if (verdict.recipients)
        update.set_recipients(to_recipients(*verdict.recipients));
    if (verdict.sender)
        update.set_sender(to_sender(*verdict.sender));
    if (verdict.message)
        update.set_message(verdict.message);
    update.set_status(accepted_status_);
}

void entry_t::on_check_error(std::exception_ptr error)
{
    log_step_error("Entry", *id_, "Deferring entry due to check error: ", error);
    defer();
}

void entry_t::on_send_result(std::exception_ptr error)
{
    if (error) {
        if (permanent_refusal(error)) {
            defer_backed_off("Deferring due to send error: " + zx::util::exception_text(error), "a permanent refusal",
                             log_level_t::error);
            return;
        }
        log_step_error("Entry", *id_, "Deferring due to send error: ", error);
        std::shared_ptr<const std::vector<rcpt_t>> deferred;
        try {
            std::rethrow_exception(error);
        } catch (const partial_delivery_error_t& partial) {
            if (!partial.deferred().empty())
                deferred = std::make_shared<const std::vector<rcpt_t>>(partial.deferred());
        } catch (...) {
        }
        defer(std::move(deferred));
    } else {
        log_step(log_level_t::debug, "Entry", *id_, "Message is sent");
        remove();
    }
}

void entry_t::defer(std::shared_ptr<const std::vector<rcpt_t>> recipients)
{
    with_entry([this, recipients = std::move(recipients)](ks::mailq::entry_t& entry) {
        {
            auto update = entry.update();
            if (recipients)
                update.set_recipients(to_recipients(*recipients));
            update.defer(std::chrono::milliseconds(retry_interval_));
        }
        entry.note_wait(std::chrono::milliseconds(retry_interval_));
        entry.release();
        finish();
    });
}

void entry_t::defer_backed_off(std::string text, std::string note, log_level_t level)
{
    with_entry([this, text = std::move(text), note = std::move(note), level](ks::mailq::entry_t& entry) {
        const auto made = entry.record().attempts();
        // Counted from the last reload: it may have mended the cause.
        const auto attempts = made - entry.back_off_base();
        const auto delay = backed_off_delay(retry_interval_, attempts);
        if (logs(level)) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
            log_step(level, "Entry", *id_,
                     text + " (" + (note.empty() ? "" : note + "; ") + "next attempt in " + std::to_string(seconds) +
                         " s)");
        }
        // Said once, at the attempt that first waits the longest back-off:
        // the entry will be tried at that pace for as long as it stays queued.
        // Deferrals for now wait the plain interval, so the attempts alone do
        // not tell the longest wait so far; the store remembers it for the
        // deferrals of this process, and an entry it has not deferred yet is
        // taken to have backed off from its first attempt.
        const auto longest = entry.longest_wait();
        const bool first_at_cap = longest ? *longest < refused_retry_limit
                                          : attempts == 0 || backed_off_delay(retry_interval_, attempts - 1) < delay;
        if (delay == refused_retry_limit && first_at_cap && logs(log_level_t::warning)) {
            const auto limit = std::chrono::duration_cast<std::chrono::seconds>(refused_retry_limit).count();
            log_step(log_level_t::warning, "Entry", *id_,
                     "Retries have reached the longest back-off (" + std::to_string(limit) + " s after attempt " +
                         std::to_string(made + 1) + "); the entry stays queued until it is sent or removed");
        }
        {
            auto update = entry.update();
            update.defer(delay);
        }
        entry.note_wait(delay);
        entry.release();
        finish();
    });
}

void entry_t::remove()
{
    with_entry([this](ks::mailq::entry_t& entry) {
        // A removal the mail queue refuses is logged by the entry; nothing waits for it.
        entry.remove();
        finish();
    });
}

namespace {

// The part's cache as the driver holds it: it reads and writes the queue
// entry only while the entry step lives, and is no cache afterwards.
class step_cache_t : public ks::tavrix::cache_t {
public:
    step_cache_t(std::weak_ptr<owned_job_t> step, ks::mailq::entry_t& entry, std::string path)
        : step_(std::move(step)), part_(entry, std::move(path))
    {}

    boost::optional<std::list<zx::tavrix::sample_id_t>> get_samples() override
    {
        return live() ? part_.get_samples() : boost::none;
    }
    boost::optional<zx::tavrix::analysis_id_t> find_analysis(const zx::tavrix::sample_id_t& sample,
                                                             const zx::tavrix::analysis_params_t& params) override
    {
        return live() ? part_.find_analysis(sample, params) : boost::none;
    }
    void put_samples(const std::list<zx::tavrix::sample_id_t>& samples) override
    {
        if (live())
            part_.put_samples(samples);
    }
    void put_analysis(const zx::tavrix::sample_id_t& sample, const zx::tavrix::analysis_params_t& params,
                      const zx::tavrix::analysis_id_t& analysis) override
    {
        if (live())
            part_.put_analysis(sample, params, analysis);
    }
    void replace_samples(const std::list<zx::tavrix::sample_id_t>& samples) override
    {
        if (live())
            part_.replace_samples(samples);
    }

private:
    bool live() const { return !step_.expired(); }

    std::weak_ptr<owned_job_t> step_;
    ks::mailq::mime_part_t part_;
};

}  // namespace

void entry_t::make_cache(std::string part_path, std::function<void(std::unique_ptr<ks::tavrix::cache_t>)> callback)
{
    with_entry([this, part_path = std::move(part_path), callback = std::move(callback)](ks::mailq::entry_t&) mutable {
        // Always later from the event loop, so that a driver never sees its
        // callback inside its own request.
        boost::asio::post(loop_, [this, self = weak_self(), part_path = std::move(part_path),
                                  callback = std::move(callback)]() mutable {
            if (ended(self))
                return;
            callback(std::make_unique<step_cache_t>(self, *entry_, std::move(part_path)));
        });
    });
}

}  // namespace ks::smtp::proc
