/*
 * Runs one request's rule set over its message and reports the outcome once through a callback.
 * Control starts in run, which parses the message and starts the reductor; the reductor then calls
 * back into the methods here to test, remove and apply rules, and they edit the task's rule set
 * and match lists in place. Repack and header actions only queue their work, and commit turns it
 * into new message bytes, on the loop or on the worker. Every ending goes through complete, which
 * holds back while the worker has the message. An empty callback_ marks a check that is cancelled,
 * shut down or already delivered.
 */
#include "rules/engine/processing.hpp"

#include "rules/conditions/conditions.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/engine/scan_report.hpp"
#include "rules/inventory.hpp"
#include "rules/mime/message.hpp"
#include "rules/repacker/filter.hpp"
#include "rules/repacker/zip_store.hpp"
#include "rules/templates/templates.hpp"
#include "rules/templates/translations.hpp"

#include "foundation/legacy/random_digits.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/make_exception.hpp"
#include "foundation/password.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/zx/rule_printer.hpp"

#include "kestrad_config.pb.h"
#include "password.pb.h"

#include "foundation/async_worker.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sstream>
#include <stdexcept>

namespace ks::legacy::rules {

namespace {

using zx::util::log_level_t;

// The archive a repacking attaches.
constexpr const char* repack_archive_name = "quarantine.zip";
// Header edits on a message up to this size are written out on the loop:
// serialising 64 KiB takes well under a millisecond, less than the hop to
// the worker and back costs in latency. Larger ones, and every repack
// (deflate and encryption), go to the worker.
constexpr std::size_t loop_rewrite_limit = 64 * 1024;
// Messages larger than this are parsed on the worker too: encoded containers
// are decoded while parsing, which can take seconds for a hostile one.
constexpr std::size_t loop_parse_limit = loop_rewrite_limit;

// True when a message of this level is at or above the configured one. Callers ask before they
// build the text, so rendering a whole rule set costs nothing when it would not be logged.
bool logs(log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

// Does no escaping of its own: text that stems from a request must have gone through text_of or
// error_text first.
void note(log_level_t level, const std::string& text)
{
    zx::util::log(level, "Rules processing: " + text);
}

// Rule sets come from a peer: their texts reach the log escaped.
std::string text_of(const zx::RuleCondition& condition)
{
    return ks::util::log_escape(cf_rule_condition_text(condition).front());
}

std::string text_of(const zx::RuleAction& action)
{
    return ks::util::log_escape(cf_rule_action_text(action).front());
}

std::string text_of(const zx::RuleSet& rule_set)
{
    std::ostringstream out;
    print_rule_set(out, rule_set);
    return ks::util::log_escape(out.str());
}

std::string error_text(const std::exception_ptr& error)
{
    return ks::util::log_escape(cf_exception_ptr_text(error));
}

std::string error_text(const std::exception& e)
{
    return ks::util::log_escape(cf_exception_text(e));
}

// Logs a failed step of the rewrite; the check's error carries its code and
// text. The rewrite keeps std::exception failures only.
std::exception_ptr step_failure(const char* step, const std::exception_ptr& failure)
{
    // An exception_ptr is inspected by rethrowing it. The result is a new exception made from the
    // code and text, the same form in which prepare_repack stores its failures in error_.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (logs(log_level_t::error))
            note(log_level_t::error, std::string(step) + ": " + error_text(e));
        return cf_make_exception(cf_error_code_of(e), cf_exception_text(e));
    }
    return failure;
}

// Threat scans may cure a part only when the rule set can still repack.
bool may_repack(const zx::RuleSet& rule_set)
{
    // Looks at the rules still left in the set, not at the one being evaluated. remove_rule and
    // remove_rules_from shrink the set during the walk, so the answer can turn from true to false
    // between two scans.
    for (const auto& rule : rule_set.rule()) {
        const auto c = rule.action().action_case();
        if (c == zx::RuleAction::kRepack || c == zx::RuleAction::kRepackAsMatch)
            return true;
    }
    return false;
}

std::vector<message_matches_t> as_vector(const std::list<message_matches_t>& entries)
{
    return {entries.begin(), entries.end()};
}

}  // namespace

processing_t::processing_t(inventory_t& inventory, processing_task_data_t& task, done_t callback)
    : reductor_(*this),
      inventory_(inventory),
      task_(task),
      callback_(std::move(callback)),
      completion_handler_(&processing_t::deferred_completion)
{
    // Capturing the bare this is enough: the connection is a scoped one, so it ends with this
    // object. shared_from_this could not be used yet, as no shared pointer owns the object during
    // construction.
    shutdown_connection_ = inventory_.shutdown_signal.connect([this] { on_shutdown(); });
    task_.rule_matches.clear();
    // One match list per rule, at the rule's own index. remove_rule and remove_rules_from must
    // keep the two sequences in step. Without a rule set the vector stays empty.
    task_.rule_matches.resize(task_.rule_set ? static_cast<std::size_t>(task_.rule_set->rule_size()) : 0);
}

processing_t::~processing_t() = default;

void processing_t::run()
{
    // The record owns this object from here until on_finished moves the pointer out. The worker
    // and evaluation callbacks hold only weak pointers, so without this nothing would keep the
    // check alive between events.
    task_.processing = shared_from_this();

    if (task_.data) {
        // Taken before the bytes are moved away. The same size later decides where the message is
        // rewritten and where it is freed.
        message_size_ = task_.data->size();
        // A message of exactly 65536 bytes is still parsed here; one of 65537 goes to the worker,
        // unless the inventory keeps all such work on the loop.
        if (message_size_ > loop_parse_limit && !inventory_.rewrites_on_loop()) {
            parse_on_worker();
            return;
        }
        try {
            message_ = mime::make_message(std::move(*task_.data));
            task_.data.reset();
            task_.message_id = message_->message_id();
        } catch (const std::exception&) {
            // Any parser failure ends this check only: run is called from
            // the session's handlers on the event loop.
            on_parse_failed(std::current_exception());
            return;
        }
    }
    // Reached without a message when the request carried none. message_ is then null, and
    // can_evaluate turns down the conditions that need it.
    start_rules();
}

void processing_t::parse_on_worker()
{
    // The completion finds this processing gone (a cancelled check, a closed
    // session) and drops the message there.
    std::weak_ptr<processing_t> weak = shared_from_this();
    // The job count goes up before the post and comes down first thing in the completion, ahead of
    // the early returns, so it stays balanced even when this object is gone. The work guard held
    // by the completion keeps the io_context from running out of work while the job is away.
    auto [worker, jobs] = inventory_.worker();
    ++*jobs;
    worker.post([data = std::move(*task_.data)]() mutable { return mime::make_message(std::move(data)); },
                [weak, jobs = jobs, work = boost::asio::make_work_guard(inventory_.io())](
                    ks::util::result_t<std::shared_ptr<mime::message_t>> result) {
                    --*jobs;
                    auto self = weak.lock();
                    if (!self || !self->callback_)
                        return;
                    if (!result.has_value()) {
                        self->on_parse_failed(result.error());
                        return;
                    }
                    self->message_ = std::move(result.value());
                    try {
                        self->task_.message_id = self->message_->message_id();
                    } catch (const std::exception&) {
                        self->on_parse_failed(std::current_exception());
                        return;
                    }
                    self->start_rules();
                });
    // The bytes were moved into the job, but a moved-from optional still counts as filled; the
    // reset makes it empty.
    task_.data.reset();
}

void processing_t::on_parse_failed(const std::exception_ptr& error)
{
    if (logs(log_level_t::error))
        note(log_level_t::error, "can not parse message: " + error_text(error));
    // message_ can be set already when message_id() was the call that threw. Dropping it makes
    // build_report produce an empty report for a failed parse.
    message_.reset();
    complete(error);
}

void processing_t::start_rules()
{
    // Template directories named in the variables take effect before the first rule. Each one
    // replaces the one before, so the last wins; a refused one ends the check before the reductor
    // starts.
    if (task_.rule_set) {
        try {
            for (const auto& variable : task_.rule_set->variable())
                if (variable.variable_case() == zx::RuleVariable::kMailTemplatesDir)
                    apply_templates_dir(variable.mail_templates_dir());
        } catch (const boost::system::system_error& e) {
            if (logs(log_level_t::error))
                note(log_level_t::error, "cannot use templates directory: " + error_text(e));
            complete(std::current_exception());
            return;
        }
    }

    try {
        reductor_.start();
    } catch (const std::exception& e) {
        if (logs(log_level_t::error))
            note(log_level_t::error, error_text(e));
        complete(std::current_exception());
    }
    // Later completions may be delivered directly. If one was already taken during start, complete
    // has set the handler to null, and it must stay null or the result could be delivered twice.
    if (completion_handler_ == &processing_t::deferred_completion)
        completion_handler_ = &processing_t::on_finished;
}

void processing_t::cancel()
{
    // Moving the pointer out empties the field, and the local copy keeps the evaluation alive for
    // the length of its cancel call.
    if (auto evaluation = std::move(current_evaluation_.evaluation))
        evaluation->cancel();
    callback_ = nullptr;
}

// Unlike cancel, this leaves a running evaluation alone; its answer is dropped when it arrives,
// because callback_ is empty by then.
void processing_t::on_shutdown()
{
    if (logs(log_level_t::debug))
        note(log_level_t::debug, "shutdown");
    callback_ = nullptr;
}

void processing_t::complete(const std::exception_ptr& error)
{
    // The worker has the message, so the outcome is parked for on_rewritten. This happens, for
    // example, when a condition fails and evaluate_condition commits a large message just before
    // it calls complete with the error.
    if (rewriting_) {
        complete_waiting_ = true;
        waiting_error_ = error;
        return;
    }
    // The handler is taken and cleared before it is called, so a second completion, even one made
    // from inside the handler, does nothing.
    const auto handler = completion_handler_;
    completion_handler_ = nullptr;
    if (handler != nullptr)
        (this->*handler)(error);
}

void processing_t::deferred_completion(const std::exception_ptr& error)
{
    // The posted closure owns this object until it has run. callback_ is tested at that point, not
    // now, because the check may be cancelled in between.
    boost::asio::post(inventory_.io(), [self = shared_from_this(), error] {
        if (self->callback_)
            self->on_finished(error);
    });
}

void processing_t::on_finished(const std::exception_ptr& error)
{
    if (!callback_)
        return;
    if (logs(log_level_t::debug))
        note(log_level_t::debug, "finished: " + (error ? "error: " + error_text(error) : std::string("ok")) + ", " +
                                     (task_.rule_set ? text_of(*task_.rule_set) : std::string()));
    // The rule set doubles as the answer, so the collected scan results are added to it before the
    // callback reads it, and only when the check succeeded.
    if (!error && task_.rule_set)
        add_variables();
    if (!report_)
        build_report();

    // Released only after the callback returned, never inside it.
    boost::asio::post(inventory_.io(), [released = std::move(task_.processing)] {});
    // callback_ is emptied before the call, so whatever runs during delivery already sees this
    // check as finished. The closure posted above still owns this object, which keeps report_
    // valid meanwhile.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    try {
        callback(error, *report_);
    } catch (const std::exception& e) {
        // The front end refused the result; it runs on the event loop, where
        // nothing may escape.
        if (logs(log_level_t::error))
            note(log_level_t::error, "cannot deliver result: " + error_text(e));
    }
    // A large message is freed on the worker: unmapping its pages would hold
    // the loop for milliseconds.
    if (message_ && message_size_ > loop_rewrite_limit && !inventory_.rewrites_on_loop()) {
        // The completion has nothing to hand back and touches no member; it only brings the job
        // count down again.
        auto [worker, jobs] = inventory_.worker();
        ++*jobs;
        worker.post([message = std::move(message_)]() mutable { message.reset(); },
                    [jobs = jobs](const std::exception_ptr&) { --*jobs; });
    }
}

// False for each index when there is no rule set, so the methods that read task_.rule_set without
// a test may be called only after this returned true.
bool processing_t::has_rule(int rule)
{
    return task_.rule_set && rule >= 0 && rule < task_.rule_set->rule_size();
}

// The rule index is not tested here; the caller must have checked it with has_rule.
bool processing_t::has_condition(int rule, int condition)
{
    return condition >= 0 && condition < task_.rule_set->rule(rule).condition_size();
}

// Erases the match list at the same index, so the later ones move along with their rules. With
// three rules, removing rule 1 leaves the third rule and its matches both at index 1.
void processing_t::remove_rule(int rule)
{
    task_.rule_set->mutable_rule()->DeleteSubrange(rule, 1);
    if (static_cast<std::size_t>(rule) < task_.rule_matches.size())
        task_.rule_matches.erase(task_.rule_matches.begin() + rule);
}

// Drops this rule and those after it: with five rules and rule 2, three are deleted and rules 0
// and 1 remain. The match lists are cut to the same length.
void processing_t::remove_rules_from(int rule)
{
    auto* rules = task_.rule_set->mutable_rule();
    rules->DeleteSubrange(rule, rules->size() - rule);
    if (static_cast<std::size_t>(rule) < task_.rule_matches.size())
        task_.rule_matches.resize(static_cast<std::size_t>(rule));
}

// Leaves rule_matches alone. Its entries follow the order of evaluation, not the condition index,
// and what a removed condition matched is still wanted when the rule's action is applied.
void processing_t::remove_condition(int rule, int condition)
{
    task_.rule_set->mutable_rule(rule)->mutable_condition()->DeleteSubrange(condition, 1);
}

// Reports the flag only. evaluate_condition and on_evaluated pass a condition's value on as they
// got it, so applying the negation is left to the caller.
bool processing_t::is_negative(int rule, int condition)
{
    return task_.rule_set->rule(rule).condition(condition).negative();
}

bool processing_t::is_final_action(int rule)
{
    const auto& action = task_.rule_set->rule(rule).action();
    // The final actions are verdicts on the message. The others only change what this check will
    // write or render, so the walk can go on to further rules after them.
    switch (action.action_case()) {
    case zx::RuleAction::kBlockAsMatch:
    case zx::RuleAction::kBlockAsBlacklist:
    case zx::RuleAction::kReject:
    case zx::RuleAction::kDiscard:
    case zx::RuleAction::kTempfail:
    case zx::RuleAction::kPass:
        return true;
    case zx::RuleAction::kRepack:
    case zx::RuleAction::kSetMailTemplatesDir:
    case zx::RuleAction::kRepackAsMatch:
    case zx::RuleAction::kAddHeader:
    case zx::RuleAction::kChangeHeader:
        return false;
    default:
        if (logs(log_level_t::warning))
            note(log_level_t::warning, "no use for action: " + text_of(action));
        return false;
    }
}

// Works on rule 0 only. False means that the action needs a message and there is none; the rule's
// matches are then not added to the report.
bool processing_t::apply_first_action()
{
    const auto& action = task_.rule_set->rule(0).action();
    if (logs(log_level_t::debug))
        note(log_level_t::debug, text_of(action));
    // The answer carries a message only when commit writes one back.
    task_.data.reset();

    bool applied = true;
    switch (action.action_case()) {
    case zx::RuleAction::kPass:
        applied = commit();
        break;
    // The description is kept only if something has been chosen for repacking, counting the
    // matches of earlier repack rules too. A later repack action with a description replaces an
    // earlier one.
    case zx::RuleAction::kRepack:
        applied = message_ != nullptr;
        if (applied) {
            collect_repack_matches();
            if (!task_.repack_matches.parts.empty() || !task_.repack_matches.headers.empty())
                repack_description_ = action.repack().description();
        }
        break;
    case zx::RuleAction::kRepackAsMatch:
        applied = message_ != nullptr;
        if (applied)
            collect_repack_matches();
        break;
    case zx::RuleAction::kAddHeader:
        applied = message_ != nullptr;
        if (applied)
            queue_add_header(header_edits_, action.add_header());
        break;
    case zx::RuleAction::kChangeHeader:
        applied = message_ != nullptr;
        if (applied)
            queue_change_header(header_edits_, action.change_header());
        break;
    // A refused directory still counts as applied. The failure waits in error_ until finish hands
    // it to complete.
    case zx::RuleAction::kSetMailTemplatesDir:
        try {
            apply_templates_dir(action.set_mail_templates_dir());
        } catch (const boost::system::system_error& e) {
            // A directory outside templates_dir is refused; the check ends
            // with that error, as a failed repack does.
            if (logs(log_level_t::error))
                note(log_level_t::error, "cannot use templates directory: " + error_text(e));
            error_ = std::current_exception();
        }
        break;
    default:
        break;
    }

    // For the report, the matches of the rule's conditions are united and added to those of the
    // rules applied before. Repacking uses a separate, narrower selection, made in
    // collect_repack_matches.
    if (applied && !task_.rule_matches.empty())
        unite_rule_matches(task_.matches, as_vector(task_.rule_matches.front()));
    return applied;
}

void processing_t::collect_repack_matches()
{
    // Within one rule the conditions' matches are intersected, and the outcome is then added to
    // what earlier repack rules chose. An empty match list contributes an empty vector.
    message_matches_t chosen = intersect_rule_matches(
        task_.rule_matches.empty() ? std::vector<message_matches_t>() : as_vector(task_.rule_matches.front()));
    task_.repack_matches.parts.unite(chosen.parts);
    task_.repack_matches.headers.unite(chosen.headers);
}

void processing_t::apply_templates_dir(const std::string& requested)
{
    // When request_root throws, the assignment does not happen and an earlier root stays in place.
    // Both callers catch the system_error.
    templates_root_ = templates::request_root(inventory_.config().templates_dir(), requested);
}

bool processing_t::can_evaluate(int rule, int condition)
{
    const auto& c = task_.rule_set->rule(rule).condition(condition);
    // Each group guards the pointer or optional that dispatch dereferences without a test of its
    // own. A condition type added to one switch must be added to the other, with the right guard
    // here.
    switch (c.condition_case()) {
    case zx::RuleCondition::kUrlCategoryInList:
    case zx::RuleCondition::kUrlCategoryLookup:
    case zx::RuleCondition::kThreatCategoryInList:
    case zx::RuleCondition::kThreatCategoryLookup:
    case zx::RuleCondition::kTotalSpamScoreGt:
    case zx::RuleCondition::kTotalSpamScoreLt:
    case zx::RuleCondition::kHeaderMatch:
    case zx::RuleCondition::kBodyMatch:
    case zx::RuleCondition::kBodyPartHeaderMatch:
    case zx::RuleCondition::kAttachmentNameMatch:
    case zx::RuleCondition::kUrlHostDnsxlInList:
        return message_ != nullptr;
    case zx::RuleCondition::kSrcIpInList:
    case zx::RuleCondition::kSrcIpLookup:
    case zx::RuleCondition::kSrcIpDnsxlInList:
        return task_.socket.has_value();
    case zx::RuleCondition::kSmtpMailFromMatch:
        return task_.envelope_from.has_value();
    case zx::RuleCondition::kSmtpRcptToMatch:
    case zx::RuleCondition::kSmtpRcptToAllMatch:
        // An empty recipient list counts as missing input, so a condition over all recipients is
        // never decided with nothing to compare.
        return task_.envelope_rcpt && !task_.envelope_rcpt->empty();
    default:
        break;
    }
    if (logs(log_level_t::warning))
        note(log_level_t::warning, "condition not implemented: " + text_of(c));
    return false;
}

condition_result_t processing_t::dispatch(const zx::RuleCondition& condition, message_matches_t& matches)
{
    const unsigned limit = task_.scan_options.mail_max_level();
    // The caches, the spam score and the block list reports belong to the whole check, not to one
    // condition. Later conditions are given what earlier ones left there, and add_variables
    // publishes it at the end.
    switch (condition.condition_case()) {
    case zx::RuleCondition::kUrlCategoryInList:
        return conditions::evaluate_url_category_in_list(condition, inventory_, *message_, zxs_cache_, matches.parts,
                                                         matches.headers, limit);
    case zx::RuleCondition::kUrlCategoryLookup:
        return conditions::evaluate_url_category_lookup(condition, inventory_, *message_, zxs_cache_, matches.parts,
                                                        matches.headers, limit);
    case zx::RuleCondition::kThreatCategoryInList:
    case zx::RuleCondition::kThreatCategoryLookup: {
        // A copy, because the cure flag is worked out anew for each threat condition from the
        // rules left at that moment; the task's own options stay as the request gave them.
        ov::ScanOptions options = task_.scan_options;
        options.set_cure(may_repack(*task_.rule_set));
        if (condition.condition_case() == zx::RuleCondition::kThreatCategoryInList)
            return conditions::evaluate_threat_category_in_list(condition, inventory_, *message_, se_cache_,
                                                                matches.parts, options, task_.block_unchecked);
        return conditions::evaluate_threat_category_lookup(condition, inventory_, *message_, se_cache_, matches.parts,
                                                           options, task_.block_unchecked);
    }
    case zx::RuleCondition::kSrcIpLookup:
        return conditions::evaluate_src_ip_lookup(condition, inventory_,
                                                  conditions::parse_ip_address(task_.socket->address()), matches.parts);
    case zx::RuleCondition::kTotalSpamScoreGt:
        return conditions::evaluate_total_spam_score_gt(condition, inventory_, *message_, spam_score_, matches.parts);
    case zx::RuleCondition::kTotalSpamScoreLt:
        return conditions::evaluate_total_spam_score_lt(condition, inventory_, *message_, spam_score_, matches.parts);
    case zx::RuleCondition::kSrcIpDnsxlInList:
        // Any address: an IPv6 client is listed in no IPv4 block list, which
        // fails this condition, not the whole check.
        return conditions::evaluate_src_ip_dnsxl_in_list(condition, inventory_,
                                                         conditions::parse_ip_address(task_.socket->address()),
                                                         matches.parts, src_ip_dnsxl_reports_);
    case zx::RuleCondition::kUrlHostDnsxlInList:
        return conditions::evaluate_url_host_dnsxl_in_list(condition, inventory_, *message_, url_host_dnsxl_reports_,
                                                           matches.parts, limit);
    case zx::RuleCondition::kSrcIpInList:
        return conditions::evaluate_src_ip_in_list(condition, conditions::parse_ip_address(task_.socket->address()),
                                                   matches.parts);
    case zx::RuleCondition::kSmtpMailFromMatch:
        return conditions::evaluate_smtp_mail_from_match(condition, *task_.envelope_from, matches.parts);
    case zx::RuleCondition::kSmtpRcptToMatch:
        return conditions::evaluate_smtp_rcpt_to_match(
            condition, {task_.envelope_rcpt->begin(), task_.envelope_rcpt->end()}, matches.parts);
    case zx::RuleCondition::kSmtpRcptToAllMatch:
        return conditions::evaluate_smtp_rcpt_to_all_match(
            condition, {task_.envelope_rcpt->begin(), task_.envelope_rcpt->end()}, matches.parts);
    case zx::RuleCondition::kHeaderMatch:
        return conditions::evaluate_header_match(condition, *message_, matches.parts);
    case zx::RuleCondition::kBodyMatch:
        return conditions::evaluate_body_match(condition, limit, *message_, matches.parts);
    case zx::RuleCondition::kBodyPartHeaderMatch:
        return conditions::evaluate_body_part_header_match(inventory_.io(), condition, *message_, matches.parts, limit);
    case zx::RuleCondition::kAttachmentNameMatch:
        return conditions::evaluate_attachment_name_match(condition, *message_, matches.parts, limit);
    default:
        // can_evaluate admits nothing else.
        throw std::logic_error("condition without an entry point");
    }
}

void processing_t::evaluate_condition(int rule, int condition, const std::function<void(bool)>& result)
{
    // Each evaluation gets a fresh entry, whatever its outcome. The entries are in a std::list, so
    // this reference stays valid for a deferred evaluation while others are appended.
    auto& matches = task_.rule_matches.at(static_cast<std::size_t>(rule)).emplace_back();
    const auto& c = task_.rule_set->rule(rule).condition(condition);

    // Three outcomes are possible: a value at once, an evaluation still to be started, or neither,
    // which is treated as an error like any exception from dispatch.
    condition_result_t outcome;
    try {
        outcome = dispatch(c, matches);
        if (!outcome.evaluated && !outcome.evaluation)
            throw std::logic_error("deferred condition without an evaluation");
    } catch (const std::exception& e) {
        if (logs(log_level_t::error))
            note(log_level_t::error, error_text(e) + ", " + text_of(c));
        // When unchecked mail need not be blocked, the changes queued by earlier rules are still
        // written out, so the caller gets them along with the error.
        if (!task_.block_unchecked)
            commit();
        complete(std::current_exception());
        return;
    }

    // Stored before start is called, since the evaluation may answer from within it. The member
    // also lets cancel reach the evaluation and keeps it alive while it runs.
    current_evaluation_ = {outcome.evaluated, outcome.value, outcome.evaluation};
    if (outcome.evaluated) {
        if (logs(log_level_t::debug))
            note(log_level_t::debug,
                 std::string("condition evaluated to ") + (outcome.value ? "true" : "false") + ": " + text_of(c));
        // Hands control back to the reductor, which may remove this condition or rule. The
        // reference c must not be used after this call, which is why the log line comes first.
        result(outcome.value);
        return;
    }

    // A shared pointer here would form a cycle: this object owns the evaluation, and the
    // evaluation holds the callback.
    std::weak_ptr<processing_t> weak = shared_from_this();
    auto done = [weak, result, rule, condition](const std::exception_ptr& error, bool value) {
        auto self = weak.lock();
        if (!self || !self->callback_)
            return;
        self->on_evaluated(rule, condition, result, error, value);
    };
    try {
        outcome.evaluation->start(done);
    } catch (const std::exception& e) {
        if (logs(log_level_t::error))
            note(log_level_t::error, error_text(e) + ", " + text_of(c));
        if (!task_.block_unchecked)
            commit();
        complete(std::current_exception());
    }
}

void processing_t::on_evaluated(int rule, int condition, const std::function<void(bool)>& result,
                                const std::exception_ptr& error, bool value)
{
    // The evaluation is calling us: it must outlive this call.
    if (auto finished = std::move(current_evaluation_.evaluation))
        boost::asio::post(inventory_.io(), [finished] {});
    // The try block also covers result, which may run the rest of the walk, so an exception from a
    // later rule is caught here too.
    try {
        // Read before result is called, because the two indices may name something else, or
        // nothing, once the reductor has gone on. A level that logs debug logs errors as well, so
        // one test serves both messages.
        const std::string text =
            logs(log_level_t::error) ? text_of(task_.rule_set->rule(rule).condition(condition)) : std::string();
        if (!error) {
            if (logs(log_level_t::debug))
                note(log_level_t::debug, "condition " + text + " evaluated to " + (value ? "true" : "false"));
            result(value);
            return;
        }
        if (logs(log_level_t::error))
            note(log_level_t::error, "cannot evaluate condition " + text + ": " + error_text(error));
        if (!task_.block_unchecked)
            commit();
        complete(error);
    } catch (const std::exception& e) {
        // Runs on the event loop: a failure ends the check, never the loop.
        if (logs(log_level_t::error))
            note(log_level_t::error, error_text(e));
        complete(std::current_exception());
    }
}

void processing_t::finish()
{
    // No rule left means no verdict is pending, so the queued changes are written now. If a rule
    // remains they are not written here; a pass action has already committed its own.
    if (!has_rule(0))
        commit();
    if (rewriting_) {
        // error_ is final only once the rewrite is back.
        finish_waiting_ = true;
        return;
    }
    complete(error_);
}

// The return value says whether there was a message to work on, not whether the rewrite succeeded;
// failures go to error_. While the worker holds message_, a further call does nothing and returns
// false.
bool processing_t::commit()
{
    if (!message_)
        return false;
    std::unique_ptr<repacker::repack_job_t> job;
    bool repacked = false;
    // A check repacks at most once. repacked_ is set even if the preparation failed and job is
    // null; the message is then still written out, without the repack.
    if (!repacked_ && (!task_.repack_matches.parts.empty() || !task_.repack_matches.headers.empty())) {
        job = prepare_repack();
        repacked_ = true;
        repacked = true;
    }
    const bool edited = !header_edits_.empty();
    // Nothing was changed, so task_.data stays empty, which tells the receiver that there is no
    // new message.
    if (!repacked && !edited)
        return true;
    rewrite(std::move(job));
    return true;
}

std::unique_ptr<repacker::repack_job_t> processing_t::prepare_repack()
{
    // The report describes the message as it came in.
    if (!report_)
        build_report();
    try {
        const auto& config = inventory_.config();
        boost::optional<std::string> password;
        std::string quarantine_id;
        // A plain password is used as it stands. With HMAC a fresh random id is drawn for each
        // repack and the password is derived from it and the secret key, so the id that goes into
        // the store is enough to derive it again. In other cases the store is created without a
        // password.
        if (config.has_repack_password()) {
            const auto& setting = config.repack_password();
            if (setting.type() == zx::Password::PLAIN) {
                password = setting.password();
            } else if (setting.type() == zx::Password::HMAC) {
                quarantine_id = random_digits();
                password = cf_hmac_password(setting.secret_key(), quarantine_id);
            }
        }
        auto store = repacker::zip_store_t::create(repack_archive_name, password, quarantine_id);

        std::vector<repacker::language_dependent_params_t> languages;
        const templates::tables_t no_tables;
        const auto& tables = inventory_.strings() != nullptr ? *inventory_.strings() : no_tables;
        // One set of notice texts per configured language. The custom text is filled in only if a
        // repack action supplied a description.
        for (const auto& language : config.report_languages().item()) {
            repacker::language_dependent_params_t params;
            params.language = language;
            params.contacts = templates::translate(tables, language, config.template_contacts());
            if (repack_description_)
                params.custom_repack_string = templates::translate(tables, language, *repack_description_);
            languages.push_back(std::move(params));
        }

        // A request's own template root serves this notice only; the
        // notice is rendered here, on the loop, because the root is
        // process-wide.
        boost::optional<templates::scoped_root_t> root;
        // The scoped root lives until the try block is left, by return or by exception, so it is
        // in force for the whole of prepare and not beyond it.
        if (templates_root_)
            root.emplace(*templates_root_);
        return repacker::filter_t().prepare(*message_, std::move(store), std::move(languages),
                                            task_.repack_matches.headers, task_.repack_matches.parts);
    } catch (const std::exception& e) {
        if (logs(log_level_t::error))
            note(log_level_t::error, "cannot repack message: " + error_text(e));
        // Kept instead of thrown, so that commit goes on and the queued header edits are still
        // written.
        error_ = cf_make_exception(cf_error_code_of(e), cf_exception_text(e));
        return nullptr;
    }
}

// What a rewrite hands back: the new bytes, or why there are none, and
// whether the repack failed on its own.
struct processing_t::rewritten_t {
    // Tells that a repack job was run, not that it succeeded. The two errors are independent: a
    // failed repack can still be followed by a successful write.
    bool repacked = false;
    std::exception_ptr repack_error;
    std::exception_ptr write_error;
    std::string data;
};

void processing_t::rewrite(std::unique_ptr<repacker::repack_job_t> job)
{
    // A moved-from container need not be empty, and commit decides by header_edits_.empty()
    // whether there is work. The clear makes sure these edits are not counted a second time.
    header_transforms_t edits = std::move(header_edits_);
    header_edits_.clear();
    // A 10 KiB message with header edits alone is rewritten on the loop; the same message with a
    // repack goes to the worker.
    const bool heavy = job != nullptr || message_size_ > loop_rewrite_limit;
    if (!heavy || inventory_.rewrites_on_loop()) {
        rewritten_t rewritten;
        rewrite_message(*message_, job.get(), edits, rewritten);
        take_rewritten(rewritten);
        return;
    }

    // The worker owns the message, the job and the edits until it is done;
    // the completion finds this processing gone (a cancelled check, a
    // closed session) and drops the result.
    rewriting_ = true;
    // A repack built the report already: nothing needs the message any more,
    // and it is freed there (unmapping a large one takes milliseconds).
    const bool keep_message = !report_;
    std::weak_ptr<processing_t> weak = shared_from_this();
    auto [worker, jobs] = inventory_.worker();
    ++*jobs;
    worker.post(
        [message = std::move(message_), job = std::move(job), edits = std::move(edits), keep_message]() mutable {
            // Allocated separately so that the result can travel back as a pointer. The message in
            // the returned pair is null when it was freed here.
            auto rewritten = std::make_shared<rewritten_t>();
            rewrite_message(*message, job.get(), edits, *rewritten);
            // The job was prepared from the message, so it is destroyed first.
            job.reset();
            if (!keep_message)
                message.reset();
            return std::make_pair(std::move(message), std::move(rewritten));
        },
        [weak, jobs = jobs, work = boost::asio::make_work_guard(inventory_.io())](
            ks::util::result_t<std::pair<std::shared_ptr<mime::message_t>, std::shared_ptr<rewritten_t>>> result) {
            --*jobs;
            auto self = weak.lock();
            if (!self)
                return;
            // Must be cleared before on_rewritten runs; otherwise complete would park the outcome
            // again and nothing would deliver it.
            self->rewriting_ = false;
            if (!result.has_value()) {
                self->on_rewritten(result.error());
                return;
            }
            if (result.value().first)
                self->message_ = std::move(result.value().first);
            // take_rewritten writes into task_, which may no longer exist once the check is
            // cancelled or shut down.
            if (self->callback_) {
                try {
                    self->take_rewritten(*result.value().second);
                } catch (const std::exception&) {
                    self->on_rewritten(std::current_exception());
                    return;
                }
            }
            self->on_rewritten(nullptr);
        });
}

void processing_t::take_rewritten(rewritten_t& rewritten)
{
    // A repack error does not end this method: if the write worked, the new bytes are still stored
    // next to the error.
    if (rewritten.repack_error)
        error_ = step_failure("cannot repack message", rewritten.repack_error);
    else if (rewritten.repacked && logs(log_level_t::debug))
        note(log_level_t::debug, "message repacked");
    // The earlier error wins, so a failed repack is not hidden by a failed write. task_.data is
    // left untouched.
    if (rewritten.write_error) {
        const auto failure = step_failure("cannot write message", rewritten.write_error);
        if (!error_)
            error_ = failure;
        return;
    }
    task_.data = std::move(rewritten.data);
}

void processing_t::on_rewritten(const std::exception_ptr& failure)
{
    // Cancelled or shut down meanwhile: the record may be gone.
    if (!callback_)
        return;
    if (failure && !error_)
        error_ = failure;
    // finish takes error_ as it is now, including a failure of the rewrite. A parked completion
    // reports the error it came with, so a failed condition is not replaced by a write error. With
    // neither flag set the walk has not ended yet, and it will call complete itself.
    const bool finish = finish_waiting_;
    const bool waiting = complete_waiting_;
    finish_waiting_ = complete_waiting_ = false;
    if (finish)
        complete(error_);
    else if (waiting)
        complete(waiting_error_);
}

void processing_t::rewrite_message(mime::message_t& message, repacker::repack_job_t* job,
                                   const header_transforms_t& edits, rewritten_t& out)
{
    // The repack runs before the header edits, so those apply to the repacked message.
    if (job != nullptr) {
        out.repacked = true;
        try {
            job->run();
        } catch (const std::exception&) {
            out.repack_error = std::current_exception();
        }
    }
    // Runs even after a failed repack. Its own failure is recorded separately, so take_rewritten
    // can tell the two apart.
    try {
        if (!edits.empty())
            apply_header_transforms(edits, message);
        message.to_string(out.data);
    } catch (const std::exception&) {
        out.write_error = std::current_exception();
    }
}

void processing_t::build_report()
{
    // Filled before anything can fail, so on_finished can dereference report_ even without a
    // message or after an error. It also marks the report as built: the one made before a repack
    // is not made again.
    report_.emplace();
    if (!message_)
        return;
    try {
        fill_mime_scan_report(*report_, task_.matches, *message_);
    } catch (const std::exception& e) {
        if (logs(log_level_t::error))
            note(log_level_t::error, "cannot build scan report: " + error_text(e));
    }
}

void processing_t::add_variables()
{
    auto* variables = task_.rule_set->mutable_variable();
    // Needs a rule set, which on_finished checks. The optional zxs_cache_ and spam_score_ are
    // added only if a condition filled them; the other collections are passed on even when empty.
    conditions::add_report(se_cache_, variables);
    if (zxs_cache_)
        conditions::add_report(*zxs_cache_, variables);
    if (spam_score_)
        conditions::add_report(*spam_score_, variables);
    conditions::add_src_ip_dnsxl_reports(src_ip_dnsxl_reports_, variables);
    conditions::add_url_host_dnsxl_reports(url_host_dnsxl_reports_, variables);
}

}  // namespace ks::legacy::rules
