#include "smtp/pipeline/check.hpp"

#include "smtp/pipeline/pipeline_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <stdexcept>
#include <utility>

namespace ks::smtp::proc {

using zx::util::log_level_t;

struct check_t::timer_t {
    explicit timer_t(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
};

check_t::check_t(ks::util::job_t::delegate_t& owner, driver_factory_t& factory, std::shared_ptr<const std::string> id,
                 std::weak_ptr<cache_factory_t> cache_factory, verdict_t fallback)
    : owned_job_t(owner),
      factory_(factory),
      id_(std::move(id)),
      cache_factory_(std::move(cache_factory)),
      fallback_(std::move(fallback))
{}

check_t::~check_t()
{
    // The driver goes first: it may still refer to the step as its delegate.
    driver_.reset();
}

void check_t::limit_time(boost::asio::io_context& loop, std::chrono::milliseconds limit)
{
    loop_ = &loop;
    limit_ = limit;
}

void check_t::arm_timer()
{
    if (!loop_)
        return;
    timer_ = std::make_unique<timer_t>(*loop_);
    timer_->timer.expires_after(limit_);
    // The step destroys its timer when it ends, which completes this wait as cancelled.
    timer_->timer.async_wait([this, self = weak_self()](const boost::system::error_code& ec) {
        if (ec || ended(self))
            return;
        if (answered_) {
            // Answered, still waiting for a save that the mail queue's own
            // time limit should have ended long ago.
            finish();
            return;
        }
        on_error(std::make_exception_ptr(std::runtime_error("Policy driver did not answer in time")));
    });
}

void check_t::listen(message_source_t& source)
{
    connections_[0] = source.connect_signal.connect([this](auto c) { on_connect(std::move(c)); });
    connections_[1] = source.envelope_signal.connect([this](auto e) { on_envelope(std::move(e)); });
    connections_[2] = source.message_signal.connect([this](auto m) { on_message(std::move(m)); });
    connections_[3] = source.error_signal.connect([this](auto e) { on_receive_error(std::move(e)); });
}

void check_t::listen_save(error_signal_t& result)
{
    store_pending_ = true;
    connections_[4] = result.connect([this](auto e) { on_save_error(std::move(e)); });
}

void check_t::start()
{
    driver_.reset();
    auto self = weak_self();
    auto driver = factory_.make_driver(*this, id_, cache_factory_);
    // A driver that answered already inside the factory has ended the step.
    if (ended(self))
        return;
    if (!driver)
        throw std::runtime_error("No policy driver was made");
    driver_ = std::move(driver);
    arm_timer();
}

// A driver that throws instead of answering failed to decide; it may also
// have answered first, in which case the step is gone and nothing is left to do.
template <typename Call>
void check_t::feed(Call call)
{
    if (!driver_)
        return;
    auto self = weak_self();
    try {
        call(*driver_);
    } catch (...) {
        if (!ended(self))
            on_error(std::current_exception());
    }
}

void check_t::on_connect(std::shared_ptr<const connect_t> connect)
{
    feed([&](driver_t& d) { d.on_connect(std::move(connect)); });
}

void check_t::on_envelope(std::shared_ptr<const envelope_t> envelope)
{
    feed([&](driver_t& d) { d.on_envelope(std::move(envelope)); });
}

void check_t::on_message(std::shared_ptr<ks::memory::const_buffer_t> message)
{
    feed([&](driver_t& d) { d.on_mail(std::move(message)); });
}

void check_t::on_receive_error(std::exception_ptr error)
{
    log_step_error("Check", *id_, "Aborting due to receive error: ", error);
    error_signal(error);
    finish();
}

void check_t::on_save_error(std::exception_ptr error)
{
    store_pending_ = false;
    if (!error || answered_) {
        auto self = weak_self();
        if (driver_)
            driver_->on_store_result(error);
        // Inside the answer's own signal the step ends once the signal is done.
        if (answered_ && !answering_ && !ended(self))
            finish();
        return;
    }
    log_step_error("Check", *id_, "Aborting due to save error: ", error);
    // Destroyed now so that it can no longer answer.
    driver_.reset();
    error_signal(error);
    finish();
}

void check_t::on_verdict(const verdict_t& verdict)
{
    std::shared_ptr<const verdict_t> result;
    const auto* accept = std::get_if<accept_t>(&verdict);
    if (is_tempfail(verdict) && !is_tempfail(fallback_)) {
        log_step(log_level_t::info, "Check", *id_, verdict_name(fallback_));
        result = std::make_shared<const verdict_t>(fallback_);
    } else if (accept != nullptr && accept->recipients && accept->recipients->empty()) {
        // Nobody to deliver to. Sent, it would fail as an ordinary deferral;
        // stored, an empty list reads as "unchanged" to the mail queue, and
        // the retry would go to the recipients the policy took away.
        log_step(log_level_t::info, "Check", *id_, "DISCARD: the accept leaves no recipient");
        result = std::make_shared<const verdict_t>(discard_t{});
    } else {
        result = std::make_shared<const verdict_t>(verdict);
    }
    answered_ = true;
    auto self = weak_self();
    // A DISCARD before the body ends the save inside: its result arrives
    // while the later steps have yet to hear the verdict.
    answering_ = true;
    verdict_signal(std::move(result));
    if (ended(self))
        return;
    answering_ = false;
    if (!store_pending_)
        finish();
}

void check_t::on_error(std::exception_ptr error)
{
    log_step_error("Check", *id_, "Driver error: ", error);
    answered_ = true;
    auto self = weak_self();
    answering_ = true;
    if (is_tempfail(fallback_)) {
        error_signal(error);
    } else {
        log_step(log_level_t::info, "Check", *id_, verdict_name(fallback_));
        verdict_signal(std::make_shared<const verdict_t>(fallback_));
    }
    if (ended(self))
        return;
    answering_ = false;
    if (!store_pending_)
        finish();
}

}  // namespace ks::smtp::proc
