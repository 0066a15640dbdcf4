// The walk over a rule set: evaluates conditions in order, drops those that
// held and rules that cannot match any more, applies rule 0's action once
// all its conditions held, and stops at the first satisfied rule whose
// action is final. It knows nothing of conditions or actions: every question
// and change goes through the delegate (the request's processing).
#pragma once

#include <functional>

namespace ks::legacy::rules {

class reductor_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual bool has_rule(int rule) = 0;
        virtual bool has_condition(int rule, int condition) = 0;
        virtual void remove_rule(int rule) = 0;
        virtual void remove_rules_from(int rule) = 0;
        virtual void remove_condition(int rule, int condition) = 0;
        virtual bool is_final_action(int rule) = 0;
        virtual bool apply_first_action() = 0;
        virtual bool can_evaluate(int rule, int condition) = 0;
        // Delivers the raw result (before the negative flag) to `result`,
        // from within this call or later; never when the evaluation failed.
        virtual void evaluate_condition(int rule, int condition, const std::function<void(bool)>& result) = 0;
        virtual bool is_negative(int rule, int condition) = 0;
        // The reduction has ended; the delegate may destroy the reductor here.
        virtual void finish() = 0;
    };

    explicit reductor_t(delegate_t& delegate) : delegate_(delegate) {}
    reductor_t(const reductor_t&) = delete;
    reductor_t& operator=(const reductor_t&) = delete;

    // Returns when the reduction has ended or waits for a deferred result.
    void start();

    int rule() const { return rule_; }
    int condition() const { return condition_; }

private:
    enum class step_t { rule, condition, waiting, done };

    void run();
    void on_condition_result(bool value);
    void apply_result(bool value);
    // Every condition from the current index on was looked at; true when the
    // reduction ended.
    bool rule_done();

    delegate_t& delegate_;
    int rule_ = -1;
    int condition_ = -1;
    step_t next_ = step_t::done;
    // A result delivered from within evaluate_condition, picked up by run().
    bool in_evaluation_ = false;
    bool have_result_ = false;
    bool result_ = false;
};

}  // namespace ks::legacy::rules
