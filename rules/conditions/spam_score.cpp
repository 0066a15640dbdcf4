// Total spam score conditions: the anti-spam engine is asked once per request
// for a successful answer, and every later condition compares the kept score.
#include "rules/conditions/answer_timer.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/inventory.hpp"
#include "rules/mime/message.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/antispam/score.hpp"
#include "foundation/make_exception.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "protocol_info.pb.h"
#include "rules.pb.h"
#include "spam_report.pb.h"

#include <boost/asio/post.hpp>


namespace ks::legacy::rules::conditions {
namespace {

// Decides whether the spam score of a message lies above or below a threshold. The two public
// conditions wrap their threshold in a comparison and hand it to evaluate_total_spam_score, which
// answers at once if the request already has a score. Otherwise it returns an evaluation whose
// start sends the message to the engine and waits for an answer, a timeout or a cancel. A
// successful answer fills the shared score for later conditions; a failure leaves it unset, so the
// next condition asks again.
void record_score(match_set_t& matches, float score)
{
    match_t match;
    match.spam_score = score;
    matches.set_whole(std::move(match));
}

// While pending_ is true, serial_ names a job that can still be withdrawn. Answer, timeout and
// failed start all end in finish, which gives the callback away once, so done is called at most
// once per start.
class total_spam_score_t final : public evaluation_t, public std::enable_shared_from_this<total_spam_score_t> {
public:
    total_spam_score_t(inventory_t& inventory, boost::optional<float>& score, std::function<bool(float)> comparison,
                       mime::message_t& message, match_set_t& matches, bool negative)
        : inventory_(inventory),
          score_(score),
          comparison_(std::move(comparison)),
          message_(message),
          matches_(matches),
          negative_(negative)
    {}

    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        callback_ = done;
        cancelled_ = false;
        std::string text;
        message_.to_string(text);
        // The engine's callback holds this reference, which keeps the evaluation alive while the
        // answer is outstanding.
        auto self = shared_from_this();
        try {
            // The default protocol info: the engine gets no connection facts.
            serial_ = inventory_.antispam().get_spam_report(
                ase::ProtocolInfo(), text.data(), text.size(),
                [self](std::exception_ptr error, zx::SpamReport report) { self->on_report(error, report); });
        } catch (const std::exception&) {
            // Reported from the loop: a start never calls back itself.
            boost::asio::post(inventory_.io(), [self, error = std::current_exception()]() {
                self->pending_ = true;
                // If cancel came before the loop got here, on_report sees cancelled_ and reports
                // nothing.
                self->on_report(error, zx::SpamReport());
            });
            return;
        }
        // Set once serial_ is known. on_report clears it, so the answer has to arrive after this
        // line and not from within get_spam_report.
        pending_ = true;
        timer_.start(&inventory_.io(), inventory_.sibling_timeout(), [this]() {
            // Withdrawn before the failure is reported, so that no late answer fills the score
            // once the condition has failed.
            withdraw();
            finish(cf_make_exception(cf_make_error_code(zx::EC_NETWORK_TIMEDOUT), "Antispam"), false);
        });
    }

    // The engine forgets the job, so its answer never comes.
    void cancel() override
    {
        // The flag stops a failure already posted to the loop, which withdraw cannot reach.
        cancelled_ = true;
        timer_.cancel();
        withdraw();
        callback_ = nullptr;
    }

private:
    void withdraw()
    {
        // Only an outstanding job is cancelled at the engine, so calling this again, or after the
        // answer, does nothing.
        if (pending_)
            inventory_.antispam().cancel(serial_);
        pending_ = false;
    }

    void on_report(const std::exception_ptr& error, const zx::SpamReport& report)
    {
        pending_ = false;
        if (cancelled_)
            return;
        timer_.cancel();
        bool r = false;
        if (!error) {
            // A report without a score counts as 0 before normalizing.
            const float v = ks::antispam::normalize_score(report.has_score() ? report.score().score() : 0);
            // Kept before finish runs the callback, so conditions evaluated from there already
            // find the score.
            score_ = v;
            r = comparison_(v);
            // The raw result goes to the callback; the flag only selects what is recorded. For
            // "greater than 5" a score of 7 is recorded by the plain condition, a score of 3 by
            // the negative one.
            if (r != negative_)
                record_score(matches_, v);
            finish(nullptr, r);
            return;
        }
        finish(cf_prefixed("Antispam: ", error), false);
    }

    void finish(std::exception_ptr error, bool value)
    {
        // The member is emptied before the call, so a callback that cancels or restarts this
        // evaluation does not disturb the one being run.
        auto callback = std::move(callback_);
        callback_ = nullptr;
        if (callback)
            callback(error, value);
    }

    inventory_t& inventory_;
    boost::optional<float>& score_;
    std::function<bool(float)> comparison_;
    std::function<void(const std::exception_ptr&, bool)> callback_;
    bool cancelled_ = false;
    mime::message_t& message_;
    match_set_t& matches_;
    bool negative_;
    std::uint32_t serial_ = 0;
    bool pending_ = false;
    answer_timer_t timer_;
};

}  // namespace

condition_result_t evaluate_total_spam_score(std::function<bool(float)> comparison, inventory_t& inventory,
                                             mime::message_t& message, boost::optional<float>& score,
                                             match_set_t& matches, bool negative)
{
    // Same comparison and recording as on_report, without a request to the engine.
    if (score) {
        const bool r = comparison(*score);
        if (r != negative)
            record_score(matches, *score);
        return condition_result_t::now(r);
    }
    return condition_result_t::later(
        std::make_shared<total_spam_score_t>(inventory, score, std::move(comparison), message, matches, negative));
}

condition_result_t evaluate_total_spam_score_gt(const zx::RuleCondition& condition, inventory_t& inventory,
                                                mime::message_t& message, boost::optional<float>& score,
                                                match_set_t& matches)
{
    // An unset threshold counts as 0. It is captured by value, since the comparison may run long
    // after this call returned.
    const float t = condition.has_total_spam_score_gt() ? condition.total_spam_score_gt() : 0.0f;
    return evaluate_total_spam_score([t](float s) { return s > t; }, inventory, message, score, matches,
                                     condition.negative());
}

condition_result_t evaluate_total_spam_score_lt(const zx::RuleCondition& condition, inventory_t& inventory,
                                                mime::message_t& message, boost::optional<float>& score,
                                                match_set_t& matches)
{
    const float t = condition.has_total_spam_score_lt() ? condition.total_spam_score_lt() : 0.0f;
    // Strict like its counterpart: a score of exactly 5 is neither above nor below a threshold of
    // 5.
    return evaluate_total_spam_score([t](float s) { return t > s; }, inventory, message, score, matches,
                                     condition.negative());
}

void add_report(float score, variables_t* variables)
{
    variables->Add()->set_total_spam_score(score);
}

}  // namespace ks::legacy::rules::conditions
