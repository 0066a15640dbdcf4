// One rule processing: parses the request's message, lets the reductor walk
// the rule set, dispatches each condition to its entry point, applies the
// actions the daemon can carry out (repack, header changes, template root),
// writes the changed message back and reports once through its callback.
#pragma once

#include "rules/engine/caches.hpp"
#include "rules/engine/check_record.hpp"
#include "rules/engine/evaluation.hpp"
#include "rules/engine/header_transforms.hpp"
#include "rules/engine/reductor.hpp"

#include "dnsxl.pb.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace ks::legacy {
class inventory_t;
}
namespace ks::legacy::mime {
class message_t;
}
namespace ks::legacy::repacker {
class repack_job_t;
}

namespace ks::legacy::rules {

class processing_t final : public reductor_t::delegate_t, public std::enable_shared_from_this<processing_t> {
public:
    processing_t(inventory_t& inventory, processing_task_data_t& task, done_t callback);
    ~processing_t() override;
    processing_t(const processing_t&) = delete;
    processing_t& operator=(const processing_t&) = delete;

    // Once, right after construction, through a shared pointer. A completion
    // reached within run is delivered later, through the event loop.
    void run();
    // The record is going away: the running evaluation is cancelled and no
    // completion is delivered.
    void cancel();

    bool has_rule(int rule) override;
    bool has_condition(int rule, int condition) override;
    void remove_rule(int rule) override;
    void remove_rules_from(int rule) override;
    void remove_condition(int rule, int condition) override;
    bool is_final_action(int rule) override;
    bool apply_first_action() override;
    bool can_evaluate(int rule, int condition) override;
    void evaluate_condition(int rule, int condition, const std::function<void(bool)>& result) override;
    bool is_negative(int rule, int condition) override;
    void finish() override;

private:
    using completion_handler_t = void (processing_t::*)(const std::exception_ptr&);

    // A large message is parsed on the worker; start_rules follows on the
    // loop once it is back.
    void parse_on_worker();
    void on_parse_failed(const std::exception_ptr& error);
    void start_rules();
    void deferred_completion(const std::exception_ptr& error);
    void on_finished(const std::exception_ptr& error);
    void complete(const std::exception_ptr& error);
    condition_result_t dispatch(const zx::RuleCondition& condition, message_matches_t& matches);
    void on_evaluated(int rule, int condition, const std::function<void(bool)>& result, const std::exception_ptr& error,
                      bool value);
    // The template root a request names, kept inside templates_dir; used
    // only while this request's notice is rendered.
    void apply_templates_dir(const std::string& requested);
    void collect_repack_matches();
    bool commit();
    // On the loop: the report, the password and the notice; null when the
    // repack failed (error_ says why).
    std::unique_ptr<repacker::repack_job_t> prepare_repack();
    // Repack, header edits and the new message bytes: on the worker when
    // the work is heavy, with complete() held back until it is done.
    void rewrite(std::unique_ptr<repacker::repack_job_t> job);
    struct rewritten_t;
    // Touches only what it is given: runs on the worker or on the loop.
    static void rewrite_message(mime::message_t& message, repacker::repack_job_t* job, const header_transforms_t& edits,
                                rewritten_t& out);
    void take_rewritten(rewritten_t& rewritten);
    void on_rewritten(const std::exception_ptr& failure);
    void build_report();
    void add_variables();
    void on_shutdown();

    reductor_t reductor_;
    inventory_t& inventory_;
    processing_task_data_t& task_;
    done_t callback_;
    std::shared_ptr<mime::message_t> message_;
    boost::signals2::scoped_connection shutdown_connection_;
    completion_handler_t completion_handler_;
    std::exception_ptr error_;
    boost::optional<ks::MimeScanReport> report_;
    struct current_evaluation_t {
        bool evaluated = false;
        bool value = false;
        std::shared_ptr<evaluation_t> evaluation;
    } current_evaluation_;
    se_cache_t se_cache_;
    boost::optional<zxs_cache_t> zxs_cache_;
    boost::optional<float> spam_score_;
    std::vector<zx::DNSxLReport> src_ip_dnsxl_reports_;
    std::vector<zx::DNSxLReport> url_host_dnsxl_reports_;
    boost::optional<std::string> repack_description_;
    header_transforms_t header_edits_;
    bool repacked_ = false;
    // Size of the request's message: small ones are rewritten on the loop.
    std::size_t message_size_ = 0;
    // The worker holds message_ (moved out) until its rewrite is back; a
    // completion reached meanwhile waits for it.
    bool rewriting_ = false;
    bool finish_waiting_ = false;
    bool complete_waiting_ = false;
    std::exception_ptr waiting_error_;
    boost::optional<boost::filesystem::path> templates_root_;
};

}  // namespace ks::legacy::rules
