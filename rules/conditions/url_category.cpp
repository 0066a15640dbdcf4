// URL-category conditions: the first condition that finds URLs categorises
// them all once into the request's cache; later ones decide from it.
#include "rules/conditions/answer_timer.hpp"
#include "rules/conditions/name_matchers.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/inventory.hpp"
#include "rules/zxs/url_scanner.hpp"

#include "foundation/make_exception.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "list.pb.h"
#include "rules.pb.h"

#include <boost/asio/post.hpp>

namespace ks::legacy::rules::conditions {
namespace {

constexpr const char* zxs_context = "ZXS";

// Categories outside the set are skipped, as they have no bit to stand for them. Without a
// category list the set stays empty, and no URL can hit it.
url_category_set_t wanted_categories(const zx::RuleCondition& condition)
{
    url_category_set_t set;
    if (condition.has_url_category_in_list())
        for (const auto item : condition.url_category_in_list().item())
            if (item >= 0 && static_cast<std::size_t>(item) < set.size())
                set.set(static_cast<std::size_t>(item));
    return set;
}

// Brings a checker's category list into the form of wanted_categories, so the two can be
// intersected. Duplicates collapse into one bit, and out-of-range numbers are dropped.
url_category_set_t to_set(const url_categories_t& categories)
{
    url_category_set_t set;
    for (const auto c : categories)
        if (c >= 0 && static_cast<std::size_t>(c) < set.size())
            set.set(static_cast<std::size_t>(c));
    return set;
}

// Stores a match if the hit agrees with what the condition asks for, but returns the plain hit.
// With negative set, a part without a wanted category is recorded and still returns false.
bool record(match_set_t& matches, const std::string& key, const url_category_set_t& hit, bool negative)
{
    if (hit.any() != negative) {
        match_t match;
        if (!negative)
            match.url_category = hit;
        matches.add(key, std::move(match));
    }
    return hit.any();
}

// Checks the body and the headers of each cached part without stopping at the first hit, since
// every agreeing part and header has to be recorded. Body matches go to parts under the part's
// index, header matches to headers under the header's own index.
bool evaluate(const url_category_set_t& wanted, const zxs_cache_t& cache, match_set_t& parts, match_set_t& headers,
              bool negative)
{
    int count = 0;
    cache.for_each(
        [&](const mime::entity_ptr& part, const header_categories_t& header_map, const url_categories_t& body) {
            if (record(parts, part->index(), to_set(body) & wanted, negative))
                ++count;
            for (const auto& [index, categories] : header_map)
                if (record(headers, index, to_set(categories) & wanted, negative))
                    ++count;
        });
    return count > 0;
}

// Runs the one URL check whose results later conditions share. The scanner delivers parts to
// on_part_checked, which gathers them in results_; on_finished then evaluates them, fills the
// request's cache and hands over the answer. The cache and both match sets are references and must
// outlive this object.
class url_category_t final : public evaluation_t, public zxs::scanner_t::delegate_t {
public:
    url_category_t(url_category_set_t wanted, boost::optional<zxs_cache_t>& cache, match_set_t& parts,
                   match_set_t& headers, std::unique_ptr<zxs::scanner_t> scanner, bool negative, inventory_t& inventory)
        : wanted_(wanted),
          cache_(cache),
          parts_(parts),
          headers_(headers),
          scanner_(std::move(scanner)),
          negative_(negative),
          inventory_(inventory),
          alive_(std::make_shared<bool>(true))
    {}
    ~url_category_t() override { *alive_ = false; }

    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        callback_ = done;
        // Marks that start is still on the stack. If on_finished arrives now, it only stores its
        // outcome, and start has it delivered later, so the caller is never called back from
        // inside its own call.
        starting_ = true;
        scanner_->start(this);
        starting_ = false;
        if (finished_) {
            // The checker answered inside start: report from the loop.
            boost::asio::post(inventory_.io(), [this, alive = alive_]() {
                // The object may be destroyed or cancelled before the loop gets here; the
                // handler's own copy of the flag shows both.
                if (*alive)
                    deliver();
            });
            return;
        }
        // Started only when the check is still running. A time-out stops the scanner and then
        // takes the same way out as a normal end, through on_finished.
        timer_.start(&inventory_.io(), inventory_.sibling_timeout(), [this]() {
            scanner_->stop();
            on_finished(cf_make_error_code(zx::EC_NETWORK_TIMEDOUT));
        });
    }

    void cancel() override
    {
        timer_.cancel();
        scanner_->stop();
        callback_ = nullptr;
        *alive_ = false;
        // A delivery already posted holds the old flag, now false, and will do nothing. The new
        // flag serves handlers posted after this point.
        alive_ = std::make_shared<bool>(true);
    }

    void on_part_checked(const mime::entity_ptr& part, const header_categories_t& headers,
                         const url_categories_t& categories) override
    {
        results_.add(part, headers, categories);
    }

    // Puts value and error into members before anything is delivered, because the delivery may
    // happen now or later from the loop. The matches are recorded here, so they are in place
    // before the caller hears of the result.
    void on_finished(const boost::system::error_code& error) override
    {
        timer_.cancel();
        value_ = evaluate(wanted_, results_, parts_, headers_, negative_);
        cache_ = results_;
        error_ = cf_make_exception(error, zxs_context);
        finished_ = true;
        if (!starting_)
            deliver();
    }

private:
    // Empties callback_ before the call, so the answer goes out at most once and a call after
    // cancel does nothing.
    void deliver()
    {
        auto callback = std::move(callback_);
        callback_ = nullptr;
        if (callback)
            callback(error_, value_);
    }

    url_category_set_t wanted_;
    // Unset until a check has ended. That it is set, not what it holds, tells the next condition
    // that no new check is needed.
    boost::optional<zxs_cache_t>& cache_;
    zxs_cache_t results_;
    match_set_t& parts_;
    match_set_t& headers_;
    std::function<void(const std::exception_ptr&, bool)> callback_;
    std::unique_ptr<zxs::scanner_t> scanner_;
    bool negative_;
    inventory_t& inventory_;
    std::shared_ptr<bool> alive_;
    bool starting_ = false;
    bool finished_ = false;
    bool value_ = false;
    std::exception_ptr error_;
    answer_timer_t timer_;
};

}  // namespace

// With a filled cache the answer is immediate, also when the cache holds no parts. Otherwise the
// parts within limit are given to a scanner, and the check runs as a deferred evaluation.
condition_result_t evaluate_url_category_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                 mime::message_t& message, boost::optional<zxs_cache_t>& cache,
                                                 match_set_t& parts, match_set_t& headers, unsigned limit)
{
    const auto wanted = wanted_categories(condition);
    if (cache)
        return condition_result_t::now(evaluate(wanted, *cache, parts, headers, condition.negative()));
    std::list<mime::entity_ptr> entities;
    message.for_each_entity(limit, [&entities](const mime::entity_ptr& part) { entities.push_back(part); });
    auto scanner = std::make_unique<zxs::scanner_t>(inventory.zxs_checker());
    // When prepare returns false, no check is started and the value is false. The cache remains
    // unset, so the next condition goes through the preparation again.
    if (!scanner->prepare(entities))
        return condition_result_t::now(false);
    return condition_result_t::later(std::make_shared<url_category_t>(wanted, cache, parts, headers, std::move(scanner),
                                                                      condition.negative(), inventory));
}

// Gives looked-up texts the shape of a written list, so evaluate_url_category_in_list serves both.
// Each text adds its findings to the same list.
zx::RuleCondition make_url_category_condition(const std::vector<std::string>& strings, bool negative)
{
    zx::RuleCondition condition;
    condition.set_negative(negative);
    auto* list = condition.mutable_url_category_in_list();
    for (const auto& s : strings)
        find_url_categories(s, list);
    return condition;
}

condition_result_t evaluate_url_category_lookup(const zx::RuleCondition& condition, inventory_t& inventory,
                                                mime::message_t& message, boost::optional<zxs_cache_t>& cache,
                                                match_set_t& parts, match_set_t& headers, unsigned limit)
{
    const std::string request = condition.has_url_category_lookup() ? condition.url_category_lookup() : "";
    const bool negative = condition.negative();
    // The answer arrives as texts, which become a condition and go through the list evaluation.
    // Message, cache and match sets are captured by reference and have to stay alive until then;
    // limit and negative are copies.
    return detail::evaluate_lookup(
        inventory.selvad(), request,
        [&inventory, &message, &cache, &parts, &headers, limit, negative](const std::vector<std::string>& s) {
            return evaluate_url_category_in_list(make_url_category_condition(s, negative), inventory, message, cache,
                                                 parts, headers, limit);
        },
        &inventory.io(), inventory.sibling_timeout());
}

// Adds one variable for each cached part, holding the union of its body and header categories.
// With body categories 2 and 5 and a header with 5 and 7, the list is 2, 5, 7: each once, in
// ascending order. A part without categories still adds a variable with an empty list.
void add_report(const zxs_cache_t& cache, variables_t* variables)
{
    cache.for_each(
        [variables](const mime::entity_ptr&, const header_categories_t& headers, const url_categories_t& body) {
            auto all = to_set(body);
            for (const auto& [index, categories] : headers)
                all |= to_set(categories);
            auto* list = variables->Add()->mutable_url_category();
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all.test(i))
                    list->add_item(static_cast<zx::UrlCategory>(i));
        });
}

}  // namespace ks::legacy::rules::conditions
