/*
 * Gathers the URLs of a message part by part, has them checked and unites the categories for each
 * part. prepare fills pending_, which start walks; check_once lets equal URLs share one check and
 * hands its answer to on_answer for each occurrence. on_answer counts down the part's URLs, then
 * reports and erases the part, and the last part also ends the scan. An error ends it through
 * fail, which tells the delegate, while stop says nothing. With nothing pending, start makes no
 * call to the delegate, so the caller has to go by prepare's result.
 */
#include "rules/zxs/url_scanner.hpp"

#include "rules/conditions/limits.hpp"
#include "rules/calendar_text.hpp"

#include "foundation/text_reader.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/system/system_error.hpp>

#include <set>
#include <unordered_set>

namespace ks::legacy::zxs {
namespace {

void log_line(zx::util::log_level_t level, const std::string& text)
{
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, "URL scanner: " + text);
}

// A URL whose host cannot be decoded is checked as written rather than
// failing the request or escaping the check.
ks::url::url_t decode_url(const url_parser::url_match_t& match, std::string_view text)
{
    try {
        return ks::url::make_url(match, text);
    } catch (const std::exception& e) {
        log_line(zx::util::log_level_t::error, std::string("Can not decode URL, checked as written: ") + e.what());
        return ks::url::make_raw_url(match, text);
    }
}

}  // namespace

bool scanner_t::prepare(const std::list<mime::entity_ptr>& parts)
{
    // Occurrences are de-duplicated as they are found: a part's categories
    // are the union over its URLs, so a repeat within a part adds nothing.
    // Past either bound a URL would go unchecked: the evaluation fails
    // instead, before anything is sent.
    std::unordered_set<std::string> distinct;
    // Counts over the whole message and includes repeats, so it bounds the searching, while
    // distinct bounds the checks to be sent.
    std::size_t occurrences = 0;
    const auto fail_past_limit = [this](const std::string& what) {
        log_line(zx::util::log_level_t::error, what);
        // Emptied before the throw, so a refused message leaves nothing that start could send.
        pending_.clear();
        throw boost::system::system_error(cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED), "ZXS: " + what);
    };
    // Adds the URL at match unless its part has it already.
    const auto collect = [&](const url_parser::url_match_t& match, std::string_view text,
                             std::unordered_set<std::string>& seen, const auto& add) {
        // Counted before the test for repeats: with a limit of 3, the same URL written four times
        // fails at the fourth.
        if (++occurrences > rules::conditions::max_url_occurrences_per_message)
            fail_past_limit("URL occurrences per message limit reached (" +
                            std::to_string(rules::conditions::max_url_occurrences_per_message) + ")");
        // The key is the text as written. Two spellings that decode to one URL both get past this
        // point, and check_once joins them later.
        if (!seen.insert(match.to_string(text)).second)
            return true;
        ks::url::url_t url = decode_url(match, text);
        // The same key as in check_once, so the limit counts what start would send: a URL found in
        // two parts adds one.
        distinct.insert(url.to_string());
        if (distinct.size() > rules::conditions::max_url_checks_per_message)
            fail_past_limit("URL checks per message limit reached (" +
                            std::to_string(rules::conditions::max_url_checks_per_message) + "), " +
                            std::to_string(distinct.size()) + " distinct URLs");
        add(std::move(url));
        return true;
    };
    for (const auto& part : parts) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
            log_line(zx::util::log_level_t::debug, "Searching urls in mime entity: id=" + part->name());
        // The two result sets stay null until start makes them.
        pending_part_t pending{part, {}, {}, nullptr, nullptr};
        if (part->is_root()) {
            part->for_each_field([&](const mime::field_t& field) {
                field.for_each_text_part([&](const mime::field_t::text_part_t& text_part) {
                    const std::string text = text_part.text();
                    const std::string index = text_part.index();
                    // A new set for each text part of a field: a URL that stands under two indexes
                    // is kept for both, so that each index gets its categories.
                    std::unordered_set<std::string> seen;
                    ks::url::for_each_url(text, [&](const url_parser::url_match_t& match) {
                        return collect(match, text, seen, [&](ks::url::url_t url) {
                            pending.header_urls.push_back({index, std::move(url)});
                        });
                    });
                });
                return false;
            });
        }
        if (part->is_text()) {
            // No charset hides a part's URLs.
            std::string text = ks::util::to_utf8_lenient(part->decoded_body(), part->charset());
            // Has to come before the search, which would otherwise see a URL broken by calendar
            // line folding in pieces.
            unfold_calendar_text(part->media_subtype(), text);
            std::unordered_set<std::string> seen;
            ks::url::for_each_url(text, [&](const url_parser::url_match_t& match) {
                return collect(match, text, seen,
                               [&](ks::url::url_t url) { pending.body_urls.push_back(std::move(url)); });
            });
        }
        // Each entry holds at least one URL. on_answer relies on it, since a part is reported and
        // erased by the answer to its last URL.
        if (!pending.header_urls.empty() || !pending.body_urls.empty())
            pending_.push_back(std::move(pending));
    }
    return !pending_.empty();
}

void scanner_t::start(delegate_t* delegate)
{
    delegate_ = delegate;
    // Handlers refer to their part by position; answers may arrive inside
    // check and remove parts, so the next one is taken before the checks.
    for (auto part = pending_.begin(); part != pending_.end();) {
        const auto current = part++;
        // Made before the first check, because on_answer writes to both sets and may run inside
        // check.
        current->headers = std::make_shared<rules::header_categories_t>();
        current->categories = std::make_shared<rules::url_categories_t>();
        // Copies: an answer inside check may remove the entry.
        std::vector<header_url_t> headers(current->header_urls.begin(), current->header_urls.end());
        std::vector<ks::url::url_t> bodies(current->body_urls.begin(), current->body_urls.end());
        // A failure inside check clears every part and the delegate.
        for (const auto& h : headers) {
            if (delegate_ == nullptr)
                return;
            // The index is captured by value, as the answer may come after the local copies are
            // gone; on_answer gets a pointer to it just for the call.
            check_once(h.url,
                       [this, current, index = h.index](const std::exception_ptr& e, const checker_t::report_t& r) {
                           on_answer(current, e, r, &index);
                       });
        }
        for (const auto& b : bodies) {
            if (delegate_ == nullptr)
                return;
            check_once(b, [this, current](const std::exception_ptr& e, const checker_t::report_t& r) {
                on_answer(current, e, r, nullptr);
            });
        }
        if (delegate_ == nullptr)
            return;
    }
}

// A URL is answered already, under way or new, and only a new one is sent. If two parts hold the
// same URL, the first call sends the check, the second joins the waiters or takes the kept answer,
// and checks_ grows by one while both deliveries run.
void scanner_t::check_once(const ks::url::url_t& url, deliver_t deliver)
{
    const std::string key = url.to_string();
    if (const auto done = answered_.find(key); done != answered_.end()) {
        // Copied out of answered_, since deliver may lead to the end of this scanner while the
        // error and report are still in use.
        const answer_t answer = done->second;
        deliver(answer.error, answer.report);
        return;
    }
    // The waiter is registered before the check is sent, as the answer may come inside check and
    // looks for its waiters here.
    auto [waiting, fresh] = waiting_.try_emplace(key);
    waiting->second.push_back(std::move(deliver));
    if (!fresh)
        return;
    ++checks_;
    checker_.check(url, wrap([this, key](std::exception_ptr error, checker_t::report_t report) {
                       // Kept before the waiters run. A later occurrence, such as one in a part
                       // that start has not reached yet, is then answered without another check.
                       answered_[key] = answer_t{error, report};
                       auto found = waiting_.find(key);
                       if (found == waiting_.end())
                           return;
                       // Taken out of the map first: a waiter may end in fail or stop, which clear
                       // waiting_ and would pull the list from under the loop.
                       auto waiters = std::move(found->second);
                       waiting_.erase(found);
                       // A waiter may end the scan, or its owner and this scanner with it.
                       const auto alive = alive_;
                       for (auto& w : waiters) {
                           // The flag is tested first, because delegate_ can be read only while
                           // the scanner exists.
                           if (!*alive || delegate_ == nullptr)
                               return;
                           w(error, report);
                       }
                   }));
}

// The two lists serve as counters here: answers may come in another order than the URLs, so the
// entry popped need not be the one answered. A part with one header URL and two body URLs is
// reported on the third answer. A null header_index means a body URL.
void scanner_t::on_answer(part_iterator_t part, const std::exception_ptr& error, const checker_t::report_t& report,
                          const std::string* header_index)
{
    if (header_index)
        part->header_urls.pop_front();
    else
        part->body_urls.pop_front();
    if (error) {
        // fail clears pending_, so part must not be used after this.
        fail(error);
        return;
    }
    if (header_index)
        (*part->headers)[*header_index].insert(report.categories.begin(), report.categories.end());
    else
        part->categories->insert(report.categories.begin(), report.categories.end());
    if (!part->header_urls.empty() || !part->body_urls.empty())
        return;
    // The shared pointers outlive the erased entry. Together with last and delegate they are all
    // that is used from the first delegate call on, so the delegate may destroy the scanner there.
    auto entity = part->part;
    auto headers = part->headers;
    auto categories = part->categories;
    pending_.erase(part);
    const bool last = pending_.empty();
    auto* delegate = delegate_;
    delegate->on_part_checked(entity, *headers, *categories);
    if (last)
        delegate->on_finished({});
}

// State is cleared first and the delegate told last. A null delegate_ is also what stops the loops
// in start and check_once when the failure came from inside them.
void scanner_t::fail(const std::exception_ptr& error)
{
    pending_.clear();
    waiting_.clear();
    invalidate_callbacks();
    auto* delegate = delegate_;
    delegate_ = nullptr;
    if (delegate)
        delegate->on_finished(cf_error_code_of_ptr(error));
}

// Clears the same state as fail. The destructor runs it too, so it has to work on a scan that
// never started or has ended.
void scanner_t::stop()
{
    pending_.clear();
    waiting_.clear();
    invalidate_callbacks();
    delegate_ = nullptr;
}

}  // namespace ks::legacy::zxs
