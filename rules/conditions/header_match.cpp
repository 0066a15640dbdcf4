// header_match: the message's own header lines against Unicode patterns.
#include "rules/conditions/conditions.hpp"

#include "rules/conditions/pattern.hpp"
#include "rules/mime/message.hpp"

#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "rules.pb.h"

#include <boost/system/system_error.hpp>

namespace ks::legacy::rules::conditions {

namespace {

// Checks header lines against a pattern list and reports the first pattern that hits.
// evaluate_header_match builds one line per field and passes it here with a lazy_patterns_t shared
// by all the fields, whose slots follow the indexes of the pattern list, so both must come from
// the same list. A pattern is requested only when its turn comes.
bool match_line(const std::string& text, const zx::StringList& patterns, lazy_patterns_t& compiled,
                std::string& matched)
{
    for (int i = 0; i < patterns.item_size(); ++i) {
        const std::string& item = patterns.item(i);
        const boost::u32regex* re = nullptr;
        try {
            re = &compiled.get(static_cast<std::size_t>(i), item);
        } catch (const boost::regex_error& e) {
            if (zx::util::get_log_level() <= zx::util::log_level_t::error)
                zx::util::log(zx::util::log_level_t::error,
                              "header_match condition: Cannot process regex '" + item + "': " + e.what());
            // A bad pattern fails the evaluation instead of counting as a miss. One placed after a
            // matching pattern goes unnoticed, since the loop has already returned.
            throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_ARGUMENT), "header_match");
        }
        if (search_pattern(*re, text)) {
            matched = item;
            return true;
        }
    }
    return false;
}

}  // namespace

// For a line the caller has already put together; the lazy_patterns_t lasts for this call only.
bool match_header_line(const std::string& text, const zx::StringList& patterns, std::string& matched)
{
    lazy_patterns_t compiled(static_cast<std::size_t>(patterns.item_size()));
    return match_line(text, patterns, compiled, matched);
}

condition_result_t evaluate_header_match(const zx::RuleCondition& condition, mime::message_t& message,
                                         match_set_t& matches)
{
    std::string pattern;
    const auto& patterns = condition.header_match();
    lazy_patterns_t compiled(static_cast<std::size_t>(patterns.item_size()));
    const bool found = message.root()->for_each_field([&](const mime::field_t& field) {
        // Name and value are joined so that a pattern can anchor on both: name "subject" with
        // value "Hi" is searched as "subject: Hi".
        return match_line(field.lower_name() + ": " + field.utf8_value(), patterns, compiled, pattern);
    });
    // True for a hit on a plain condition or a miss on a negated one; the latter records a match
    // without a pattern.
    if (found != condition.negative()) {
        match_t match;
        if (!condition.negative())
            match.header_regex.emplace(pattern);
        matches.set_whole(std::move(match));
    }
    return condition_result_t::now(found);
}

}  // namespace ks::legacy::rules::conditions
