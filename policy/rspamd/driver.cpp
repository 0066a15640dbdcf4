/*
 * Runs the hook for one rspamd request: the constructor puts the ctx on the hook's thread, run
 * keeps the callback and starts the hook, and read_result stores the report that answer hands to
 * that callback.
 */
#include "policy/rspamd/driver.hpp"

#include <lua.hpp>

#include <boost/asio/io_context.hpp>

#include "event.pb.h"

namespace ks::lua::rspamd {

// The base is initialized before context_, so the log prefix is built from id before id is moved
// into the context.
driver_t::driver_t(boost::asio::io_context& io, lua_State* state, stat_collector_t& stat_collector,
                   incident_sender_t& incident_sender, mail_event_sender_t& mail_event_sender,
                   ks::rspamd::request_t request, std::string log_prefix, std::string id)
    : request_hook_driver_t(io, state, stat_collector, incident_sender, mail_event_sender, ca::MailEvent::RSPAMD,
                            "rspamd", log_prefix + id + ": "),
      context_(std::make_shared<context_t>(std::move(request), std::move(id)))
{
    push_context(thread(), context_);
    keep_context();
}

driver_t::~driver_t()
{
    callback_ = nullptr;
}

void driver_t::run(ks::rspamd::driver_callback_t callback)
{
    callback_ = std::move(callback);
    start(context_->request_message());
}

void driver_t::complete_summary(ks::lua::kestrad::context_summary_t& summary)
{
    context_->fill_summary(summary);
}

ks::lua::policy::request_report_t::score_t driver_t::read_result(lua_State* state)
{
    report_ = parse_report(state);
    return {report_.is_spam, report_.score, report_.required_score};
}

void driver_t::answer(std::exception_ptr error)
{
    // Emptied before the answer is posted, so waiting() is false from here on. With an error the
    // callback gets a default report, even if one was read.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    ks::rspamd::report_t report = error ? ks::rspamd::report_t() : std::move(report_);
    post_answer([callback = std::move(callback), error, report = std::move(report)]() mutable {
        callback(error, std::move(report));
    });
}

}  // namespace ks::lua::rspamd
