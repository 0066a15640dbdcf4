// Envelope pattern conditions: byte-oriented patterns against the sender
// and the recipients the request carried.
#include "rules/conditions/conditions.hpp"

#include "rules.pb.h"

#include <boost/regex.hpp>

namespace ks::legacy::rules::conditions {
namespace {

// Tests the envelope sender and recipients against lists of case-insensitive Perl patterns. Each
// evaluator runs find_matching_pattern on its addresses, records a whole match where the outcome
// calls for one, and returns its answer at once. That answer is not inverted for negative(), which
// here only steers what enters the match set.
void record_whole(match_set_t& matches, match_t match)
{
    matches.set_whole(std::move(match));
}

}  // namespace

// Patterns are tried in list order with an unanchored search, so "b@c" hits "ab@cd". The first
// hit's source text goes to matched, which stays untouched on failure. An empty list gives false,
// and a malformed pattern lets boost::regex_error out.
bool find_matching_pattern(const std::string& text, const zx::StringList& patterns, std::string& matched)
{
    for (const auto& item : patterns.item()) {
        const boost::regex re(item, boost::regex_constants::perl | boost::regex_constants::icase);
        if (boost::regex_search(text, re)) {
            matched = item;
            return true;
        }
    }
    return false;
}

condition_result_t evaluate_smtp_mail_from_match(const zx::RuleCondition& condition, const std::string& sender,
                                                 match_set_t& matches)
{
    std::string pattern;
    const bool found = find_matching_pattern(sender, condition.smtp_mail_from_match(), pattern);
    if (found && !condition.negative()) {
        match_t match;
        match.mail_from_regex = pattern;
        record_whole(matches, std::move(match));
    } else if (!found && condition.negative()) {
        // No pattern matched, so the record made for the negated condition names none.
        record_whole(matches, {});
    }
    return condition_result_t::now(found);
}

condition_result_t evaluate_smtp_rcpt_to_match(const zx::RuleCondition& condition,
                                               const std::vector<std::string>& recipients, match_set_t& matches)
{
    std::string pattern;
    bool found = false;
    // Stops at the first recipient that matches, so pattern belongs to that one; without
    // recipients found stays false.
    for (const auto& recipient : recipients)
        if ((found = find_matching_pattern(recipient, condition.smtp_rcpt_to_match(), pattern)))
            break;
    if (found && !condition.negative()) {
        match_t match;
        match.rcpt_to_regex = pattern;
        record_whole(matches, std::move(match));
    } else if (!found && condition.negative()) {
        record_whole(matches, {});
    }
    return condition_result_t::now(found);
}

condition_result_t evaluate_smtp_rcpt_to_all_match(const zx::RuleCondition& condition,
                                                   const std::vector<std::string>& recipients, match_set_t& matches)
{
    std::set<std::string> found_patterns;
    // One recipient without a hit decides false and drops the patterns gathered so far. An empty
    // recipient list skips the loop and gives true.
    for (const auto& recipient : recipients) {
        std::string pattern;
        if (!find_matching_pattern(recipient, condition.smtp_rcpt_to_all_match(), pattern)) {
            if (condition.negative())
                record_whole(matches, {});
            return condition_result_t::now(false);
        }
        // Being a set, it reports two patterns when three recipients hit "x", "y" and "x".
        found_patterns.insert(pattern);
    }
    match_t match;
    match.rcpt_to_all_regex = std::move(found_patterns);
    record_whole(matches, std::move(match));
    return condition_result_t::now(true);
}

}  // namespace ks::legacy::rules::conditions
