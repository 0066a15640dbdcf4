// Look-up conditions: the list named by "AD@tag" or "LDAP@tag" is asked of the
// look-up daemon, and its answer becomes the in-list condition that decides.
#include "rules/conditions/answer_timer.hpp"
#include "rules/conditions/conditions.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/inventory.hpp"

#include "clients/selvad/selvad.hpp"
#include "foundation/callback_wrapper.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/make_exception.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "rules.pb.h"
#include "selvad_client_ipc.pb.h"

#include <boost/asio/post.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>

namespace ks::legacy::rules::conditions::detail {
namespace {

// Turns a look-up condition into a deferred evaluation. evaluate_lookup parses the request and
// wraps it in a task; start() sends the query and arms a timer, and on_answer() feeds the returned
// texts to a conversion that yields another condition. That condition's value, at once or after an
// evaluation of its own, is what the caller's callback receives. An answer, a timeout and cancel()
// compete to end the wait, so each of them has to shut out the others.
constexpr const char* selvad_context = "SelvaD";

class lookup_task_t final : public evaluation_t, ks::util::callback_wrapper_t {
public:
    lookup_task_t(ks::selvad::selvad_t& client, sv::LookupType type, std::string tag, lookup_conversion_t conversion,
                  boost::asio::io_context* io, std::chrono::steady_clock::duration timeout)
        : client_(client),
          type_(type),
          tag_(std::move(tag)),
          conversion_(std::move(conversion)),
          io_(io),
          timeout_(timeout)
    {}

    // The callback is stored before the query goes out, because the handler reaches it through
    // finish() or on_answer().
    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        callback_ = done;
        // wrap() gives a cancelled task a fresh flag, so this answer counts.
        auto handler = wrap([this](std::exception_ptr error, std::vector<std::string> data) {
            on_answer(std::move(error), std::move(data));
        });
        try {
            client_.lookup_by_type(type_, tag_, {}, handler);
        } catch (const std::exception&) {
            // Without a loop there is nowhere to post the error, so it goes straight to the caller
            // of start(). With one, it takes the same handler as a real answer and on_answer()
            // reduces it to its code.
            if (!io_)
                throw;
            // Reported from the loop: a start never calls back itself.
            boost::asio::post(*io_, [handler, error = std::current_exception()]() mutable {
                handler(error, std::vector<std::string>());
            });
        }
        // This limit covers the daemon's answer only; on_answer() stops the timer before a nested
        // evaluation begins.
        timer_.start(io_, timeout_, [this]() {
            // The daemon may still answer; that answer is dropped.
            invalidate_callbacks();
            finish(cf_make_exception(cf_make_error_code(zx::EC_NETWORK_TIMEDOUT), selvad_context), false);
        });
    }

    // Covers both phases: the first two calls end a pending look-up, the nested cancel ends an
    // evaluation already handed the callback.
    void cancel() override
    {
        invalidate_callbacks();
        timer_.cancel();
        // A nested result that was decided at once may carry no evaluation, hence the second test.
        if (nested_ && nested_->evaluation)
            nested_->evaluation->cancel();
        callback_ = nullptr;
    }

private:
    void finish(std::exception_ptr error, bool value) { finish_once(timer_, callback_, error, value); }

    void on_answer(std::exception_ptr error, std::vector<std::string> data)
    {
        if (error) {
            // Only the code travels on, with the code's own message.
            finish(cf_make_exception(cf_error_code_of_ptr(error), selvad_context), false);
            return;
        }
        try {
            // Kept in the member, not a local, so that a nested evaluation outlives this call and
            // cancel() can reach it.
            nested_ = conversion_(data);
        } catch (const boost::system::system_error& e) {
            // Only system_error is turned into a result here; other exception types leave through
            // the handler.
            if (zx::util::get_log_level() <= zx::util::log_level_t::error)
                zx::util::log(zx::util::log_level_t::error,
                              std::string("Lookup: ") +
                                  "Can not create condition from lookup response. Error: " + cf_exception_text(e));
            finish(cf_make_exception(e.code(), selvad_context), false);
            return;
        }
        if (nested_->evaluated) {
            finish(nullptr, nested_->value);
            return;
        }
        timer_.cancel();
        // The nested evaluation reports directly to the original caller, bypassing finish().
        // Moving the callback to a local keeps the reference given to start() valid even if
        // cancel() clears the member meanwhile.
        auto callback = std::move(callback_);
        callback_ = nullptr;
        nested_->evaluation->start(callback);
    }

    // Held by reference, so the client must outlive the task.
    ks::selvad::selvad_t& client_;
    sv::LookupType type_;
    std::string tag_;
    lookup_conversion_t conversion_;
    boost::asio::io_context* io_;
    std::chrono::steady_clock::duration timeout_;
    std::function<void(const std::exception_ptr&, bool)> callback_;
    boost::optional<condition_result_t> nested_;
    answer_timer_t timer_;
};

}  // namespace

// The prefix is case-insensitive and the tag needs at least one character: "ad@staff" gives tag
// "staff" with LOOKUP_AD, while "AD@" alone throws. "LDAP@x" cannot pass as AD, since the whole
// string has to match from its first character.
lookup_request_t parse_lookup_request(const std::string& request)
{
    // Whole-string matches; the tag is everything after the prefix, line
    // breaks included.
    static const boost::regex ad("AD@([\\s\\S]+)", boost::regex::icase);
    static const boost::regex ldap("LDAP@([\\s\\S]+)", boost::regex::icase);
    boost::smatch m;
    if (boost::regex_match(request, m, ad))
        return {m[1].str(), sv::LOOKUP_AD};
    if (boost::regex_match(request, m, ldap))
        return {m[1].str(), sv::LOOKUP_LDAP};
    throw cf_exception_t(cf_make_error_code(zx::EC_INVALID_ARGUMENT),
                         "Cannot parse lookup type. Request string is: " + request);
}

condition_result_t evaluate_lookup(ks::selvad::selvad_t& client, const std::string& request,
                                   lookup_conversion_t conversion, boost::asio::io_context* io,
                                   std::chrono::steady_clock::duration timeout)
{
    // A malformed request throws here, before a task exists; a valid one sends nothing until the
    // task is started.
    auto parsed = parse_lookup_request(request);
    return condition_result_t::later(std::make_shared<lookup_task_t>(
        client, static_cast<sv::LookupType>(parsed.type), std::move(parsed.tag), std::move(conversion), io, timeout));
}

}  // namespace ks::legacy::rules::conditions::detail

namespace ks::legacy::rules::conditions {

condition_result_t evaluate_src_ip_lookup(const zx::RuleCondition& condition, inventory_t& inventory,
                                          const boost::asio::ip::address& client, match_set_t& matches)
{
    const std::string request = condition.has_src_ip_lookup() ? condition.src_ip_lookup() : std::string();
    // The conversion runs when the answer arrives, after this function has returned. The address
    // is therefore copied into the lambda, but matches is captured by reference and must stay
    // alive until the evaluation ends or is cancelled.
    return detail::evaluate_lookup(
        inventory.selvad(), request,
        [client, &matches](const std::vector<std::string>& texts) {
            return match_src_ip_lookup(texts, client, matches);
        },
        &inventory.io(), inventory.sibling_timeout());
}

}  // namespace ks::legacy::rules::conditions
