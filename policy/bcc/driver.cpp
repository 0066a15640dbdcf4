#include "policy/bcc/driver.hpp"

#include "foundation/buffer_reader.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/session_id.hpp"
#include "smtp/pipeline/pipeline_log.hpp"

#include <string>

namespace ks::tavrix::bcc {

driver_t::driver_t(delegate_t& delegate, analyzer_t& analyzer, mail_event_sender_t& sender, judge_t& judge,
                   std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory, message_context_t context)
    : delegate_(delegate),
      analyzer_(analyzer),
      sender_(sender),
      judge_(judge),
      cache_factory_(std::move(cache_factory)),
      received_(static_cast<std::uint64_t>(ks::util::now_seconds())),
      context_(std::move(context)),
      task_(analyzer.end())
{}

driver_t::~driver_t()
{
    release();
}

void driver_t::release()
{
    if (task_ != analyzer_.end()) {
        analyzer_.cancel(task_);
        task_ = analyzer_.end();
    }
}

void driver_t::on_connect(std::shared_ptr<const ks::smtp::connect_t>) {}

void driver_t::on_envelope(std::shared_ptr<const ks::smtp::envelope_t> envelope)
{
    envelope_ = std::move(envelope);
    if (judge_.is_own_report(envelope_))
        delegate_.on_verdict(ks::smtp::proc::discard_t{});
}

void driver_t::on_mail(std::shared_ptr<ks::memory::const_buffer_t> message)
{
    message_ = std::move(message);
    if (auto factory = cache_factory_.lock()) {
        factory->make_cache("/", wrap([this](std::unique_ptr<cache_t> cache) { analyse(std::move(cache)); }));
        return;
    }
    analyse(nullptr);
}

void driver_t::analyse(std::unique_ptr<cache_t> cache)
{
    task_ = analyzer_.start(sample_name, std::make_unique<ks::util::buffer_reader_t>(message_), std::move(cache),
                            wrap([this](std::vector<result_t> results, std::exception_ptr error) {
                                on_results(std::move(results), error);
                            }));
}

namespace {

// The cause when the sandbox cannot analyse the copy at all.
boost::optional<std::string> not_analysable(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const not_analysable_t& e) {
        return std::string(e.what());
    } catch (...) {
        return boost::none;
    }
}

}  // namespace

void driver_t::on_results(std::vector<result_t> results, std::exception_ptr error)
{
    if (error) {
        release();
        // Retried it would fail the same way every interval for ever: the copy
        // is given up, with its cause, and counts as a copy without a report.
        if (auto cause = not_analysable(error)) {
            ks::smtp::proc::log_step(zx::util::log_level_t::warning, "Check", context_ ? *context_ : "bcc",
                                     "Copy not analysed, removed from the queue: " + ks::util::log_escape(*cause));
            return on_decision(judge_t::decision_t{ks::smtp::proc::discard_t{}, ca::MailEvent::BCC_ACCEPT});
        }
        return delegate_.on_error(error);
    }
    try {
        // The wrapper drops a decision that comes after the copy's check ended.
        judge_.decide(
            context_, results, envelope_, message_,
            wrap([this](ks::util::result_t<judge_t::decision_t> decided) { on_decision(std::move(decided)); }));
    } catch (...) {
        // Thrown inside a completion: it must not reach the event loop.
        release();
        return delegate_.on_error(std::current_exception());
    }
}

void driver_t::on_decision(ks::util::result_t<judge_t::decision_t> decided)
{
    // Handled: the task and its results are no longer needed.
    release();
    if (!decided.has_value())
        return delegate_.on_error(decided.error());
    auto& decision = decided.value();
    ca::MailEvent event;
    event.set_interface(ca::MailEvent::BCC);
    event.set_scan_start(received_);
    event.set_mail_from(envelope_->mail.sender);
    for (const auto& rcpt : envelope_->recipients)
        event.add_rcpt_to(rcpt.recipient);
    event.set_bcc_status(decision.status);
    if (sender_.is_enabled())
        sender_.send_event(std::move(event));
    delegate_.on_verdict(std::move(decision.verdict));
}

}  // namespace ks::tavrix::bcc
