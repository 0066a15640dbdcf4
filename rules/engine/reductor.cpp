#include "rules/engine/reductor.hpp"

namespace ks::legacy::rules {

// A loop rather than the nested calls the walk reads as: conditions decided
// at once would otherwise grow the stack with the size of the rule set.

void reductor_t::start()
{
    rule_ = 0;
    condition_ = -1;
    next_ = step_t::rule;
    run();
}

void reductor_t::run()
{
    for (;;) {
        switch (next_) {
        case step_t::rule:
            if (!delegate_.has_rule(rule_)) {
                next_ = step_t::done;
                delegate_.finish();
                return;
            }
            condition_ = 0;
            next_ = step_t::condition;
            break;
        case step_t::condition: {
            bool found = false;
            while (delegate_.has_condition(rule_, condition_)) {
                if (delegate_.can_evaluate(rule_, condition_)) {
                    found = true;
                    break;
                }
                ++condition_;
            }
            if (!found) {
                if (rule_done())
                    return;
                break;
            }
            next_ = step_t::waiting;
            have_result_ = false;
            in_evaluation_ = true;
            delegate_.evaluate_condition(rule_, condition_, [this](bool value) { on_condition_result(value); });
            in_evaluation_ = false;
            if (!have_result_)
                return;  // a deferred result, or the processing ended
            apply_result(result_);
            break;
        }
        case step_t::waiting:
        case step_t::done:
            return;
        }
    }
}

void reductor_t::on_condition_result(bool value)
{
    if (next_ != step_t::waiting || have_result_)
        return;  // a result nobody waits for any more
    if (in_evaluation_) {
        have_result_ = true;
        result_ = value;
        return;
    }
    apply_result(value);
    run();
}

void reductor_t::apply_result(bool value)
{
    if (value == delegate_.is_negative(rule_, condition_)) {
        delegate_.remove_rule(rule_);
        next_ = step_t::rule;
    } else {
        delegate_.remove_condition(rule_, condition_);
        next_ = step_t::condition;
    }
}

bool reductor_t::rule_done()
{
    if (condition_ > 0) {
        // Conditions that could not be evaluated stay for the client.
        ++rule_;
        next_ = step_t::rule;
        return false;
    }
    const bool applied = rule_ == 0 && delegate_.apply_first_action();
    if (delegate_.is_final_action(rule_)) {
        if (delegate_.has_rule(rule_ + 1))
            delegate_.remove_rules_from(rule_ + 1);
        next_ = step_t::done;
        delegate_.finish();
        return true;
    }
    if (applied)
        delegate_.remove_rule(rule_);
    else
        ++rule_;
    next_ = step_t::rule;
    return false;
}

}  // namespace ks::legacy::rules
