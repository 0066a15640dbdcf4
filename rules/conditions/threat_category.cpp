// Threat-category conditions: every part with a body is scanned at most once
// per request; later conditions decide from the cached reports.
#include "rules/conditions/answer_timer.hpp"
#include "rules/conditions/limits.hpp"
#include "rules/conditions/name_matchers.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/scan/threat_scanner.hpp"
#include "rules/inventory.hpp"
#include "rules/engine/scan_report.hpp"

#include "foundation/zx/error.hpp"
#include "foundation/make_exception.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "list.pb.h"
#include "rules.pb.h"

#include <boost/asio/post.hpp>

#include <google/protobuf/descriptor.h>

namespace ks::legacy::rules::conditions {
namespace {

constexpr const char* ostrav_context = "Ostrav";

// Turns the listed categories into a bit set, so that a comparison with the types found is a
// single AND. Numbers outside the set are dropped before they are used as an index. A condition
// without such a list gives an empty set, which hits nothing.
virus_type_set_t wanted_types(const zx::RuleCondition& condition)
{
    virus_type_set_t set;
    if (condition.has_threat_category_in_list())
        for (const auto item : condition.threat_category_in_list().item())
            if (item >= 0 && static_cast<std::size_t>(item) < set.size())
                set.set(static_cast<std::size_t>(item));
    return set;
}

bool any_listed_found(const zx::RuleCondition& condition, const virus_type_set_t& found)
{
    return (wanted_types(condition) & found).any();
}

// Records a part only when it speaks for the condition: with a hit for a plain condition, without
// one for a negative condition. The negative match carries no threat details, as there is nothing
// found to describe.
void record_part(match_set_t& matches, const std::string& index, const virus_type_set_t& hit, bool negative,
                 const zx::ScanReport& report, boost::optional<std::string> cured)
{
    if (hit.any() == negative)
        return;
    match_t match;
    if (!negative)
        match.threat = threat_match_t{hit, std::move(cured), report};
    matches.add(index, std::move(match));
}

// The deferred half of evaluate_threat_category_in_list, for parts missing from the cache. The
// scanner reports parts to on_part_scanned, and the answer then comes from on_finished, the timer
// or a failure, all through finish. The cache, the matches and the inventory are held by reference
// and must outlive this object, while the condition is copied.
class threat_category_t final : public evaluation_t, public scan::scanner_t::callback_t {
public:
    threat_category_t(std::unique_ptr<scan::scanner_t> scanner, const zx::RuleCondition& condition,
                      virus_type_set_t found, se_cache_t& cache, match_set_t& matches, bool block_unchecked,
                      std::chrono::milliseconds time_limit, inventory_t& inventory)
        : scanner_(std::move(scanner)),
          condition_(condition),
          found_(found),
          wanted_(wanted_types(condition)),
          cache_(cache),
          matches_(matches),
          block_unchecked_(block_unchecked),
          negative_(condition.negative()),
          time_limit_(time_limit),
          inventory_(inventory)
    {}

    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        callback_ = done;
        try {
            scanner_->scan(this);
        } catch (const std::exception&) {
            // Reported from the loop: a start never calls back itself, and
            // nothing thrown here may reach the loop's handler.
            scanner_->stop();
            // The handler may run after this object is gone. It therefore holds its own share of
            // the flag and looks at that before it touches any member.
            boost::asio::post(inventory_.io(), [this, alive = alive_, error = std::current_exception()]() {
                if (*alive)
                    finish(error, false);
            });
            return;
        }
        // The limit covers the scan as a whole, not a single part. The scanner is stopped before
        // the answer goes out, and a time-out gives the value false together with the error.
        timer_.start(&inventory_.io(), time_limit_, [this]() {
            scanner_->stop();
            finish(cf_make_exception(cf_make_error_code(zx::EC_NETWORK_TIMEDOUT), ostrav_context), false);
        });
    }

    // Ends the evaluation without an answer: the timer and the scanner are stopped first, then the
    // caller's handler is released.
    void cancel() override
    {
        timer_.cancel();
        scanner_->stop();
        callback_ = nullptr;
    }
    ~threat_category_t() override { *alive_ = false; }

    // Takes the report of one part: an optional check for scan errors, then the match, the sum of
    // types and the cache entry, in that order.
    void on_part_scanned(const scan::scanner_t::part_result_t& result) override
    {
        const auto& part = result.part;
        const zx::ScanReport& report = *result.report;
        if (block_unchecked_) {
            // With block_unchecked_ set, the first part with a scan error ends the whole
            // evaluation with that error. The part is then neither recorded nor cached, so a later
            // condition would have it scanned again. Without the flag, scan errors are passed over
            // here.
            const int e = find_scan_error(report);
            if (e != 0) {
                if (zx::util::get_log_level() <= zx::util::log_level_t::info) {
                    // The descriptor gives null for a number the enum does not know; the log then
                    // shows the bare number.
                    const auto* value = zx::ScanError_descriptor()->FindValueByNumber(e);
                    zx::util::log(zx::util::log_level_t::info,
                                  "scanning error: " + (value ? cf_enum_to_lex(value) : std::to_string(e)));
                }
                scanner_->stop();
                finish(cf_make_exception(cf_make_error_code(cf_scan_result_to_error_code(e)), ""), false);
                return;
            }
        }
        virus_type_set_t types;
        collect_virus_types(report, types);
        const auto hit = types & wanted_;
        // The same test as in record_part, made here first so that the report is copied only when
        // a match will really be stored.
        if (hit.any() != negative_) {
            zx::ScanReport named = report;
            named.set_object(part->name());
            record_part(matches_, part->index(), hit, negative_, named, result.cured_content);
        }
        // Collects all types, not only the wanted ones; on_finished applies the mask.
        found_ |= types;
        // The cache keeps the report whatever this condition wanted, since later conditions may
        // ask for other types. Missing cured content is stored as an empty string, which
        // evaluate_threat_category_in_list reads back as none.
        cache_.insert(part->index(), {report, result.cured_content.value_or(std::string())});
    }

    // The value covers the parts scanned now and those answered from the cache, because found_
    // started with the latter. On an error it is false, even if a wanted type was already found.
    void on_finished(const boost::system::error_code& error) override
    {
        const bool value = error ? false : (wanted_ & found_).any();
        finish(cf_make_exception(error, ostrav_context), value);
    }

private:
    void finish(std::exception_ptr error, bool value) { finish_once(timer_, callback_, error, value); }

    std::unique_ptr<scan::scanner_t> scanner_;
    zx::RuleCondition condition_;
    virus_type_set_t found_;
    virus_type_set_t wanted_;
    std::function<void(const std::exception_ptr&, bool)> callback_;
    se_cache_t& cache_;
    match_set_t& matches_;
    bool block_unchecked_;
    bool negative_;
    std::chrono::milliseconds time_limit_;
    inventory_t& inventory_;
    // Shared with handlers posted to the loop; the destructor sets it to false, which turns
    // handlers still waiting into no-ops.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    answer_timer_t timer_;
};

}  // namespace

// Clamps the requested time to max_threat_scan_time. A request of 0 gets the maximum too, so a
// scan is never left without a time limit.
std::chrono::milliseconds threat_scan_time_limit(const ov::ScanOptions& options)
{
    // 0 sets no limit of the request's own.
    const std::chrono::milliseconds asked(options.scan_timeout_ms());
    if (asked.count() == 0 || asked > max_threat_scan_time)
        return max_threat_scan_time;
    return asked;
}

// Searches a report and its nested items depth first and returns the first error met, or 0 for
// none. SE_CAN_NOT_BE_CURED does not count as an error, but the items below such a report are
// still searched.
int find_scan_error(const zx::ScanReport& report)
{
    if (report.has_error() && report.error() != zx::SE_CAN_NOT_BE_CURED)
        return report.error();
    for (const auto& item : report.item())
        if (const int e = find_scan_error(item))
            return e;
    return 0;
}

// Decides from the cache where it can and scans only the rest. Cached parts are recorded at once,
// and their types travel on as found into the deferred evaluation, so the final value covers both
// groups. The value says whether a wanted type was found; negative steers only the recorded
// matches.
condition_result_t evaluate_threat_category_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                    mime::message_t& message, se_cache_t& cache, match_set_t& parts,
                                                    const ov::ScanOptions& options, bool block_unchecked)
{
    const auto wanted = wanted_types(condition);
    virus_type_set_t found;
    std::list<mime::entity_ptr> to_scan;
    message.for_each_entity(options.mail_max_level(), [&](const mime::entity_ptr& part) {
        if (part->body_empty())
            return;
        // The part's index is the cache key, the same one on_part_scanned stores under.
        const auto cached = cache.find(part->index());
        if (!cached) {
            to_scan.push_back(part);
            return;
        }
        virus_type_set_t types;
        collect_virus_types(cached->report, types);
        const auto hit = types & wanted;
        record_part(parts, part->index(), hit, condition.negative(), cached->report,
                    cached->text.empty() ? boost::none : boost::optional<std::string>(cached->text));
        found |= types;
    });
    // Reached when each part with a body was cached, and also when there is no such part; in the
    // latter case found is empty and the value is false.
    if (to_scan.empty())
        return condition_result_t::now(any_listed_found(condition, found));
    auto scanner = std::make_unique<scan::scanner_t>(inventory.io(), inventory.scanner(), options);
    scanner->prepare(to_scan);
    return condition_result_t::later(std::make_shared<threat_category_t>(std::move(scanner), condition, found, cache,
                                                                         parts, block_unchecked,
                                                                         threat_scan_time_limit(options), inventory));
}

// Rebuilds a look-up's answer as an ordinary list condition, so that written and looked-up
// categories are decided by the same code. The negative flag has to be carried over, because it
// decides which parts are recorded.
zx::RuleCondition make_threat_category_condition(const std::vector<std::string>& strings, bool negative)
{
    zx::RuleCondition condition;
    condition.set_negative(negative);
    auto* list = condition.mutable_threat_category_in_list();
    for (const auto& s : strings)
        find_threat_categories(s, list);
    return condition;
}

condition_result_t evaluate_threat_category_lookup(const zx::RuleCondition& condition, inventory_t& inventory,
                                                   mime::message_t& message, se_cache_t& cache, match_set_t& parts,
                                                   const ov::ScanOptions& options, bool block_unchecked)
{
    const std::string request = condition.has_threat_category_lookup() ? condition.threat_category_lookup() : "";
    const bool negative = condition.negative();
    // The continuation may run after this function has returned. Options and flags are therefore
    // copied into it, while the inventory, message, cache and matches are references that must
    // live until the answer is in.
    return detail::evaluate_lookup(
        inventory.selvad(), request,
        [&inventory, &message, &cache, &parts, options, block_unchecked, negative](const std::vector<std::string>& s) {
            return evaluate_threat_category_in_list(make_threat_category_condition(s, negative), inventory, message,
                                                    cache, parts, options, block_unchecked);
        },
        &inventory.io(), inventory.sibling_timeout());
}

void add_report(const se_cache_t& cache, variables_t* variables)
{
    cache.for_each([variables](const std::string&, const zx::ScanReport& report, const std::string&) {
        *variables->Add()->mutable_scan_report() = report;
    });
}

}  // namespace ks::legacy::rules::conditions
