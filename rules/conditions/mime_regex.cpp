// body_match, body_part_header_match and attachment_name_match: the parts
// of the message, one by one, against Unicode patterns.
#include "rules/conditions/conditions.hpp"

#include "rules/conditions/pattern.hpp"
#include "rules/mime/message.hpp"

#include "foundation/make_exception.hpp"
#include "foundation/text_reader.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "rules.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

namespace ks::legacy::rules::conditions {
namespace {

// Decides three conditions by searching regex patterns in the entities of a message, walked up to
// a limit. Patterns come compiled from compile_pattern or lazy_patterns_t, first_found or a local
// loop picks the first that hits, and record files the part's outcome in the match set and folds
// it into the overall result. That result is the raw one: the negative flag only steers which
// parts are recorded. Body and attachment checks finish inside the call, while the header check
// does its work in start and reports through the event loop.
void log_error(const std::string& text)
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error, text);
}

using compiled_t = std::vector<std::shared_ptr<boost::u32regex>>;

// Records the outcome of one part that the condition looked at.
template <typename Member>
void record(bool matched, const zx::RuleCondition& condition, const std::string& index, const std::string& pattern,
            Member member, match_set_t& matches, bool& overall)
{
    // The raw outcome is collected before the negative flag is looked at. With two parts, one of
    // them hit, overall ends up true either way; a plain condition records the part that hit, a
    // negative one the part that did not.
    overall = overall || matched;
    if (matched == condition.negative())
        return;
    if (condition.negative()) {
        // A part recorded by a negative condition was hit by no pattern, so its entry names none.
        matches.add(index, match_t());
        return;
    }
    match_t match;
    match.*member = boost::optional<std::string>(boost::in_place_init, pattern);
    matches.add(index, std::move(match));
}

// The first compiled pattern found in the subject, or null.
const std::string* first_found(const compiled_t& compiled, const zx::StringList& patterns, const std::string& subject)
{
    // compiled[i] must belong to patterns.item(i), so both lists keep the same order and the
    // earliest pattern in the rule wins. The returned pointer refers into patterns and lives no
    // longer than it does.
    for (std::size_t i = 0; i < compiled.size(); ++i)
        if (search_pattern(*compiled[i], subject))
            return &patterns.item(static_cast<int>(i));
    return nullptr;
}

// Runs the whole search synchronously in start and posts only the outcome. The condition is
// copied, but the message, the match set and the loop are held by reference and must still exist
// when start runs.
class body_part_header_evaluation_t final : public evaluation_t,
                                            public std::enable_shared_from_this<body_part_header_evaluation_t> {
public:
    body_part_header_evaluation_t(boost::asio::io_context& io, const zx::RuleCondition& condition,
                                  mime::message_t& message, match_set_t& matches, unsigned limit)
        : io_(io), condition_(condition), message_(message), matches_(matches), limit_(limit)
    {}

    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        const auto& patterns = condition_.body_part_header_match();
        compiled_t compiled;
        // All patterns are compiled before the walk, so a single bad one fails the condition even
        // when an earlier pattern would have hit or there is no part to search.
        for (const auto& item : patterns.item()) {
            try {
                compiled.push_back(std::make_shared<boost::u32regex>(compile_pattern(item)));
            } catch (const boost::regex_error& e) {
                log_error("body_part_header_match: Cannot process regex '" + item + "': " + e.what());
                return complete(done, cf_make_error_code(zx::EC_INVALID_ARGUMENT), false);
            }
        }
        bool overall = false;
        try {
            message_.for_each_entity(limit_, [&](const mime::entity_ptr& part) {
                const std::string* found = nullptr;
                part->for_each_field([&](const mime::field_t& field) {
                    // Name and value are joined so that a pattern can be tied to one header: a
                    // Subject field with the value Hi is searched as "subject: Hi", which
                    // ^subject: finds.
                    found = first_found(compiled, patterns, field.lower_name() + ": " + field.utf8_value());
                    return found != nullptr;
                });
                record(found != nullptr, condition_, part->index(), found ? *found : std::string(),
                       &match_t::body_part_header_regex, matches_, overall);
            });
        } catch (const boost::system::system_error& e) {
            log_error(std::string("body_part_header_match: ") + e.what());
            return complete(done, e.code(), false);
        }
        complete(done, {}, overall);
    }

    // The flag is shared with the posted handler, so cancelling works between the post and the
    // call, even if this object is gone by then.
    void cancel() override { *cancelled_ = true; }

private:
    // Always through the loop: never from within start.
    void complete(const std::function<void(const std::exception_ptr&, bool)>& done,
                  const boost::system::error_code& code, bool value)
    {
        // Everything is captured by value and this is not, so the handler does not depend on the
        // lifetime of the evaluation.
        boost::asio::post(io_, [done, cancelled = cancelled_, code, value] {
            if (*cancelled)
                return;
            done(cf_make_exception(code, "body_part_header match"), value);
        });
    }

    boost::asio::io_context& io_;
    zx::RuleCondition condition_;
    mime::message_t& message_;
    match_set_t& matches_;
    unsigned limit_;
    std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
};

}  // namespace

condition_result_t evaluate_body_match(const zx::RuleCondition& condition, unsigned limit, mime::message_t& message,
                                       match_set_t& matches)
{
    const auto& patterns = condition.body_match();
    // Compiled on first use: with the patterns foo and bar, bar is compiled only once some text
    // part does not contain foo.
    lazy_patterns_t compiled(static_cast<std::size_t>(patterns.item_size()));
    bool overall = false;
    message.for_each_entity(limit, [&](const mime::entity_ptr& part) {
        // Parts skipped here and below never reach record, so a negative condition does not list
        // an empty or non-text part as unmatched.
        if (part->body_empty())
            return;
        if (!part->is_text())
            return;
        // No charset hides a part's words: what cannot be converted is
        // searched as U+FFFD.
        const std::string text = ks::util::to_utf8_lenient(part->decoded_body(), part->charset());
        const std::string* found = nullptr;
        for (int i = 0; i < patterns.item_size() && found == nullptr; ++i) {
            const std::string& item = patterns.item(i);
            const boost::u32regex* re = nullptr;
            try {
                re = &compiled.get(static_cast<std::size_t>(i), item);
            } catch (const boost::regex_error& e) {
                log_error("body_match condition: Cannot process regex '" + item + "': " + e.what());
                // Leaves the walk and evaluate_body_match itself: the caller gets an exception and
                // no result, whatever earlier parts gave.
                throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_ARGUMENT));
            }
            if (search_pattern(*re, text))
                found = &item;
        }
        record(found != nullptr, condition, part->index(), found ? *found : std::string(), &match_t::body_regex,
               matches, overall);
    });
    return condition_result_t::now(overall);
}

// Compiles every pattern up front, unlike evaluate_body_match, and reports a bad one by throwing
// with the pattern in the text instead of logging it.
condition_result_t evaluate_attachment_name_match(const zx::RuleCondition& condition, mime::message_t& message,
                                                  match_set_t& matches, unsigned limit)
{
    const auto& patterns = condition.attachment_name_match();
    compiled_t compiled;
    for (const auto& item : patterns.item()) {
        try {
            compiled.push_back(std::make_shared<boost::u32regex>(compile_pattern(item)));
        } catch (const boost::regex_error& e) {
            throw cf_exception_t(cf_make_error_code(zx::EC_INVALID_ARGUMENT),
                                 "Cannot process regex '" + item + "': " + e.what());
        }
    }
    bool overall = false;
    message.for_each_entity(limit, [&](const mime::entity_ptr& part) {
        // A part without a disposition is not judged at all, so it is not recorded for a negative
        // condition either.
        if (!part->has_disposition())
            return;
        // File names come out of the model as valid UTF-8: a raw 8-bit name
        // is searched, not a failure of the whole check.
        const std::string* found = first_found(compiled, patterns, part->file_name());
        record(found != nullptr, condition, part->index(), found ? *found : std::string(),
               &match_t::attachment_name_regex, matches, overall);
    });
    return condition_result_t::now(overall);
}

// Nothing is compiled or searched until start is called on the returned evaluation, so a bad
// pattern surfaces through done and not here.
condition_result_t evaluate_body_part_header_match(boost::asio::io_context& io, const zx::RuleCondition& condition,
                                                   mime::message_t& message, match_set_t& matches, unsigned limit)
{
    return condition_result_t::later(
        std::make_shared<body_part_header_evaluation_t>(io, condition, message, matches, limit));
}

}  // namespace ks::legacy::rules::conditions
