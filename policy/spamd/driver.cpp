/*
 * Runs the two spamd answers, one by a Lua hook and one without. In the report driver, run stores
 * the callback and starts the hook; read_result leaves the parsed table in result_, and answer
 * moves it from there to the callback. callback_ doubles as the waiting flag, so it is set before
 * the start and cleared before the answer is posted.
 */
#include "policy/spamd/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

#include "event.pb.h"
#include "lua/zx/state.hpp"

namespace ks::lua::spamd {
namespace {

// Spam is worked out here and not read from the hook: a score equal to the threshold, such as 5
// against 5, is already spam.
report_driver_t::result_t parse_result(lua_State* state)
{
    // An empty stack has no top value whose type could be tested, so this check comes first.
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    report_driver_t::result_t result;
    result.status.score = static_cast<double>(zx::lua::get_integer_field(state, "score"));
    result.status.threshold = static_cast<double>(zx::lua::get_integer_field(state, "threshold"));
    result.status.is_spam = result.status.score >= result.status.threshold;
    result.report = zx::lua::get_string_field(state, "report");
    return result;
}

}  // namespace

// The base class is initialised before context_, so id is still whole for the log prefix when it
// is copied there and is moved only afterwards.
report_driver_t::report_driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                                 incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                                 ks::spamd::request_t request, std::string id)
    : request_hook_driver_t(io, state, stat_collector, incident_sender, mail_event_sender, ca::MailEvent::SPAMD,
                            "spamd", "Spamd client " + id + ": "),
      context_(std::make_shared<context_t>(std::move(request), std::move(id)))
{
    push_context(thread(), context_);
    keep_context();
}

// A driver destroyed before its answer drops the callback without calling it.
report_driver_t::~report_driver_t()
{
    callback_ = nullptr;
}

void report_driver_t::run(ks::spamd::driver_callback_t callback)
{
    callback_ = std::move(callback);
    start(context_->request_message());
}

// Keeps the whole result for answer and returns only the part the score report needs.
ks::lua::policy::request_report_t::score_t report_driver_t::read_result(lua_State* state)
{
    result_ = parse_result(state);
    return {result_.status.is_spam, result_.status.score, result_.status.threshold};
}

void report_driver_t::answer(std::exception_ptr error)
{
    auto callback = std::move(callback_);
    // A moved-from std::function has no specified content; the explicit null makes waiting()
    // false.
    callback_ = nullptr;
    // On an error the callback gets a fresh result, not whatever a hook run left in result_.
    result_t result = error ? result_t() : std::move(result_);
    post_answer([callback = std::move(callback), error, result = std::move(result)]() mutable {
        callback(error, result.status, std::move(result.report));
    });
}

process_driver_t::process_driver_t(boost::asio::io_context& io, ks::spamd::request_t request)
    : io_(io), request_(std::move(request))
{}

// Posting means the callback never runs inside run itself. The closure owns its copy of the text
// and does not use the driver, which may be gone by then.
void process_driver_t::run(ks::spamd::driver_callback_t callback)
{
    ks::spamd::spam_status_t status{false, 0.0, 1.0};
    std::string text(request_.message.view());
    boost::asio::post(io_, [callback = std::move(callback), status, text = std::move(text)]() mutable {
        callback(nullptr, status, std::move(text));
    });
}

std::vector<std::string> result_keys()
{
    return {"score", "threshold", "report", "incident"};
}

}  // namespace ks::lua::spamd
