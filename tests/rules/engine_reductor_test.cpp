// The reductor over a model rule set: which rules and conditions stay, which
// actions are applied, with conditions decided at once, later, or never.
#include "rules/engine/reductor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using ks::legacy::rules::reductor_t;

// u: cannot be evaluated; t/f: raw result true/false decided at once;
// T/F: the same, delivered later; a leading '!' sets the negative flag.
struct condition_t {
    bool evaluable = true;
    bool deferred = false;
    bool value = false;
    bool negative = false;
};

struct rule_t {
    int id;
    std::deque<condition_t> conditions;
    bool final = false;
    bool applies = true;  // what apply_first_action answers for it
};

// Each letter, with an optional '!' before it, becomes one condition: "!tu" gives two, a negated
// true and one that cannot be evaluated. An empty string gives a rule that holds from the start.
rule_t rule(int id, const std::string& conditions, bool final = false, bool applies = true)
{
    rule_t r{id, {}, final, applies};
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        condition_t c;
        if (conditions[i] == '!') {
            c.negative = true;
            // Moves on to the letter that the '!' belongs to. After a trailing '!' the index
            // equals size(), where a const string yields a null character, so the default branch
            // reports it.
            ++i;
        }
        switch (conditions[i]) {
        case 'u':
            c.evaluable = false;
            break;
        case 't':
            c.value = true;
            break;
        case 'f':
            c.value = false;
            break;
        case 'T':
            c.value = true;
            c.deferred = true;
            break;
        case 'F':
            c.value = false;
            c.deferred = true;
            break;
        default:
            // Records a failure without stopping: the condition is still added with its default
            // value, false.
            ADD_FAILURE() << "bad condition " << conditions[i];
        }
        r.conditions.push_back(c);
    }
    return r;
}

// Indexes passed in are current positions, not ids: after remove_rule(0) the former rule 1 answers
// to index 0. The ids stay fixed, so the tests can tell which rules survived.
class model_t : public reductor_t::delegate_t {
public:
    // Copies the rules, so reducing the model leaves the caller's table intact. A deque keeps
    // removal at the front cheap, which the long rule set below depends on.
    explicit model_t(const std::vector<rule_t>& rules) : rules(rules.begin(), rules.end()) {}

    bool has_rule(int i) override { return i < int(rules.size()); }
    bool has_condition(int i, int j) override { return j < int(rules.at(i).conditions.size()); }
    void remove_rule(int i) override { rules.erase(rules.begin() + i); }
    // Keeps rules 0 to i-1. The index must not exceed the current count, as resize would then
    // append blank rules.
    void remove_rules_from(int i) override { rules.resize(i); }
    void remove_condition(int i, int j) override
    {
        auto& c = rules.at(i).conditions;
        c.erase(c.begin() + j);
    }
    bool is_final_action(int i) override { return rules.at(i).final; }
    // Looks at position 0 only and leaves the rule in place; taking it out is a separate
    // remove_rule call. A refusal records nothing in applied.
    bool apply_first_action() override
    {
        if (!rules.at(0).applies)
            return false;
        applied.push_back(rules.at(0).id);
        return true;
    }
    bool can_evaluate(int i, int j) override { return rules.at(i).conditions.at(j).evaluable; }
    // Reports the raw value and ignores the negative flag, which the reductor has to fetch through
    // is_negative and combine itself.
    void evaluate_condition(int i, int j, const std::function<void(bool)>& result) override
    {
        ++evaluations;
        const auto& c = rules.at(i).conditions.at(j);
        if (c.deferred) {
            // There is one slot, so at most one result can be outstanding. The value is copied
            // beside it, because the condition may be gone by the time of delivery.
            pending = result;
            pending_value = c.value;
            return;
        }
        // Runs the callback before this method returns. The callback may erase the condition c
        // refers to, so c must not be used after this call.
        result(c.value);
    }
    bool is_negative(int i, int j) override { return rules.at(i).conditions.at(j).negative; }
    void finish() override { ++finished; }

    // Delivers deferred results until none is pending.
    void settle()
    {
        // The slot is emptied before the call because delivering one result may start the next
        // deferred evaluation, which fills the slot again. Clearing it afterwards would lose that
        // callback and stall the walk.
        while (pending) {
            auto deliver = std::move(pending);
            pending = nullptr;
            deliver(pending_value);
        }
    }

    // "id/conditions left" per rule.
    std::string left() const
    {
        std::string out;
        for (const auto& r : rules)
            out += (out.empty() ? "" : " ") + std::to_string(r.id) + "/" + std::to_string(r.conditions.size());
        return out;
    }
    std::string applied_ids() const
    {
        std::string out;
        for (int id : applied)
            out += (out.empty() ? "" : " ") + std::to_string(id);
        return out;
    }

    std::deque<rule_t> rules;
    std::vector<int> applied;
    int finished = 0;
    int evaluations = 0;
    std::function<void(bool)> pending;
    bool pending_value = false;
};

struct reduction_case_t {
    const char* name;
    std::vector<rule_t> rules;
    const char* left;
    const char* applied;
};

TEST(Reductor, ReducesRuleSets)
{
    // For example, "tutu" loses both true conditions and keeps the two undecided ones, giving
    // "0/2"; with rule 0 undecided, no action is applied, although rule 1 holds.
    const std::vector<reduction_case_t> cases = {
        {"empty rule set", {}, "", ""},
        {"unconditional final rule 0 drops the rest", {rule(0, "", true), rule(1, "t"), rule(2, "")}, "0/0", "0"},
        {"applied non-final rule 0 goes, rule 1 applies in the same pass",
         {rule(0, ""), rule(1, "", true), rule(2, "")},
         "1/0",
         "0 1"},
        {"rule 1 holds behind an undecided rule 0: kept, not applied", {rule(0, "u"), rule(1, "tt")}, "0/1 1/0", ""},
        {"final rule 1 behind an undecided rule 0 drops the rest",
         {rule(0, "u"), rule(1, "t", true), rule(2, ""), rule(3, "t")},
         "0/1 1/0",
         ""},
        {"negative with raw true fails its rule", {rule(0, "!t"), rule(1, "", true)}, "1/0", "1"},
        {"negative with raw false holds", {rule(0, "!f", true), rule(1, "")}, "0/0", "0"},
        {"a condition that fails removes the rule whatever was undecided before it",
         {rule(0, "tuf"), rule(1, "u")},
         "1/1",
         ""},
        {"a rule keeps only its undecided conditions", {rule(0, "tutu"), rule(1, "")}, "0/2 1/0", ""},
        {"an action not applied leaves rule 0 and the walk goes on",
         {rule(0, "", false, false), rule(1, "t", true)},
         "0/0 1/0",
         ""},
        {"no rule matches", {rule(0, "f"), rule(1, "tf")}, "", ""},
        {"deferred results walk like immediate ones", {rule(0, "TtF"), rule(1, "T", true), rule(2, "")}, "1/0", "1"},
        {"deferred negative", {rule(0, "!F"), rule(1, "!T")}, "", "0"},
    };
    for (const auto& row : cases) {
        model_t model(row.rules);
        reductor_t reductor(model);
        reductor.start();
        // Does nothing for rows without deferred conditions, since the walk has then already ended
        // inside start().
        model.settle();
        EXPECT_EQ(model.left(), row.left) << row.name;
        EXPECT_EQ(model.applied_ids(), row.applied) << row.name;
        EXPECT_EQ(model.finished, 1) << row.name;
    }
}

TEST(Reductor, WaitsForADeferredResult)
{
    // The first 't' is decided and removed at once, then 'T' suspends the walk. That leaves two
    // conditions in rule 0, and rule 1 is still untouched.
    model_t model({rule(0, "tTt", true), rule(1, "")});
    reductor_t reductor(model);
    reductor.start();
    EXPECT_EQ(model.finished, 0);
    EXPECT_EQ(model.left(), "0/2 1/0");
    ASSERT_TRUE(model.pending);
    EXPECT_EQ(reductor.rule(), 0);
    // The waiting condition was written second but now sits at index 0, because the one before it
    // has been removed.
    EXPECT_EQ(reductor.condition(), 0);

    // Copied rather than moved out, since the same callback is called a second time below.
    auto deliver = model.pending;
    model.pending = nullptr;
    deliver(true);
    EXPECT_EQ(model.finished, 1);
    EXPECT_EQ(model.left(), "0/0");
    EXPECT_EQ(model.applied_ids(), "0");

    // A result delivered twice is not acted on again.
    deliver(false);
    EXPECT_EQ(model.finished, 1);
    EXPECT_EQ(model.left(), "0/0");
}

TEST(Reductor, NoResultMeansNoProgress)
{
    // A failed evaluation never calls back: the walk stays where it was and
    // nothing else is asked of the delegate.
    model_t model({rule(0, "T"), rule(1, "t")});
    reductor_t reductor(model);
    reductor.start();
    model.pending = nullptr;
    EXPECT_EQ(model.finished, 0);
    // One evaluation means that rule 1, which could be decided at once, was not tried while rule 0
    // was waiting.
    EXPECT_EQ(model.evaluations, 1);
    EXPECT_EQ(model.left(), "0/1 1/1");
}

// Each of the 20000 rules fails at its fourth condition, so 80000 results arrive synchronously
// before the last rule adds 50000 more. Handling each result by recursing into the next step would
// nest that deep.
TEST(Reductor, LongRuleSetsDoNotGrowTheStack)
{
    std::vector<rule_t> rules;
    for (int i = 0; i < 20000; ++i)
        rules.push_back(rule(i, "tttf"));
    // Covers depth along the conditions of one rule, where the loop above covers depth along the
    // rules.
    rules.push_back(rule(20000, std::string(50000, 't'), true));
    model_t model(rules);
    reductor_t reductor(model);
    reductor.start();
    EXPECT_EQ(model.left(), "20000/0");
    EXPECT_EQ(model.applied_ids(), "20000");
    EXPECT_EQ(model.finished, 1);
}

}  // namespace
