/*
 * Starts a processing for each record given to a processor and settles its outcome. The processor
 * counts the record as incoming and runs the processing with a completion bound to that record.
 * The completion derives the incident from the reduced rule set and the repack matches, calls the
 * front end, and then updates the statistics and sends the incident. Records marked internal take
 * the same path but skip the counters, the threat lines and the incident.
 */
#include "rules/engine/engine.hpp"

#include "rules/engine/incident.hpp"
#include "rules/engine/processing.hpp"
#include "rules/inventory.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include <boost/optional.hpp>

namespace ks::legacy::rules {

namespace {

// No rules left, or the first one unconditional with a pass.
bool passes(const zx::RuleSet& rule_set)
{
    if (rule_set.rule_size() == 0)
        return true;
    const auto& first = rule_set.rule(0);
    // A pass that still has conditions does not qualify, because it is not yet settled that it
    // applies.
    return first.condition_size() == 0 && first.action().action_case() == zx::RuleAction::kPass;
}

boost::optional<zx::MailIncident_Action> decide_incident(const processing_task_data_t& record)
{
    if (!record.rule_set)
        return boost::none;
    const auto& rule_set = *record.rule_set;
    if (rule_set.rule_size() > 0 && rule_set.rule(0).condition_size() > 0)
        return boost::none;  // the client still decides
    // A passed message leaves an incident only if a repack action recorded matches. A repack rule
    // without conditions stores a whole-message record, which makes the set non-empty and so
    // counts too.
    if (passes(rule_set)) {
        if (!record.repack_matches.parts.empty() || !record.repack_matches.headers.empty())
            return zx::MailIncident::REPACKED;
        return boost::none;
    }
    switch (rule_set.rule(0).action().action_case()) {
    case zx::RuleAction::kDiscard:
        return zx::MailIncident::DISCARDED;
    case zx::RuleAction::kBlockAsMatch:
    case zx::RuleAction::kBlockAsBlacklist:
    case zx::RuleAction::kReject:
    case zx::RuleAction::kTempfail:
        return zx::MailIncident::REJECTED;
    // Any other action, including an unset one, leaves no incident.
    default:
        return boost::none;
    }
}

block_category_t block_category(const zx::NetIncident& incident)
{
    // The reason was chosen by set_reason, so a message with both a virus and a bad URL is counted
    // as a threat.
    switch (incident.mail_incident().reason_case()) {
    case zx::MailIncident::kViruses:
        return block_category_t::threat;
    case zx::MailIncident::kUrlCategories:
        return block_category_t::url;
    case zx::MailIncident::kSpam:
        return block_category_t::spam;
    default:
        return block_category_t::other;
    }
}

void log_threats(const zx::ScanReport& report, const std::string& description)
{
    for (const auto& virus : report.virus())
        zx::util::log(zx::util::log_level_t::warning,
                      description + ": threat found: " + ks::util::log_escape(virus.name()));
    // Reports nest, for instance for items found inside a container, so the same description is
    // carried down to every level.
    for (const auto& item : report.item())
        log_threats(item, description);
}

std::string describe(const processing_task_data_t& record)
{
    // Fields that are missing are skipped: with only the recipients b and c set the text is
    // "Message to b, c". Each value is escaped because it comes from the mail and ends up in a log
    // line.
    std::string text = "Message";
    bool any = false;
    if (!record.message_id.empty()) {
        text += " " + ks::util::log_escape(record.message_id);
        any = true;
    }
    if (record.envelope_from) {
        text += " from " + ks::util::log_escape(*record.envelope_from);
        any = true;
    }
    if (record.envelope_rcpt && !record.envelope_rcpt->empty()) {
        text += " to ";
        bool first = true;
        for (const auto& rcpt : *record.envelope_rcpt) {
            if (!first)
                text += ", ";
            text += ks::util::log_escape(rcpt);
            first = false;
        }
        any = true;
    }
    return any ? text : "Unidentified message";
}

// The completion a processing calls once: decides the incident, logs the
// threats, hands the result to the front end, then counts and reports.
bool complete(inventory_t& inventory, interface_t interface, processing_task_data_t& record, const done_t& done,
              const std::exception_ptr& error, const ks::MimeScanReport& report)
{
    // done destroys the record: what is counted afterwards is taken first.
    const bool passed = record.rule_set && passes(*record.rule_set);
    const bool internal = record.internal;
    boost::optional<zx::NetIncident> incident;
    if (!internal) {
        // A failed check leaves no incident, but threats matched before the failure are still
        // logged.
        if (!error)
            if (auto action = decide_incident(record))
                incident = make_net_incident(record, *action);
        report_threats(record);
    }

    const bool delivered = done(error, report);
    if (internal)
        return true;

    auto& counter = inventory.stat_counter();
    if (incident) {
        // Only REPACKED has a counter of its own here; a discard is counted as rejected, just like
        // a refusal.
        const auto category = block_category(*incident);
        if (incident->mail_incident().action() == zx::MailIncident::REPACKED)
            counter.count_repacked(interface, category);
        else
            counter.count_rejected(interface, category);
        if (inventory.send_incident)
            inventory.send_incident(*incident);
    } else if (!error && delivered) {
        // A delivered result that neither passed nor made an incident moves no outcome counter,
        // for example when the first remaining rule still has conditions for the client to decide.
        if (passed)
            counter.count_passed(interface);
    } else {
        counter.count_error(interface);
    }
    return true;
}

}  // namespace

engine_t::engine_t(inventory_t& inventory) : inventory_(inventory) {}

processor_t engine_t::create_processor(interface_t interface)
{
    // The returned function holds a pointer to this engine, so the engine must outlive it.
    return [this, interface](processing_task_data_t* record, const done_t& done) {
        if (!record->internal)
            inventory_.stat_counter().count_in(interface);
        // The completion refers to the inventory directly and not to the engine, so it depends on
        // the inventory and the record still existing when it runs. It keeps its own copy of done.
        auto& inventory = inventory_;
        done_t completion = [&inventory, interface, record, done](const std::exception_ptr& error,
                                                                  const ks::MimeScanReport& report) {
            return complete(inventory, interface, *record, done, error, report);
        };
        // The temporary pointer ends with this statement; the record's processing field is what
        // keeps the object alive during the run.
        std::make_shared<processing_t>(inventory_, *record, std::move(completion))->run();
    };
}

void report_threats(const processing_task_data_t& record)
{
    if (zx::util::get_log_level() > zx::util::log_level_t::warning)
        return;
    boost::optional<std::string> description;
    // The description is built on the first threat and reused for the rest, so a message without
    // threats costs no formatting.
    record.matches.parts.for_each([&](const match_t& match) {
        if (!match.threat)
            return;
        if (!description)
            description = describe(record);
        log_threats(match.threat->report, *description);
    });
}

}  // namespace ks::legacy::rules
