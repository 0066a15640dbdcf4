// The check step of the BCC entrance: the service's own report mails are
// discarded at once, every other blind copy goes whole to the sandbox
// analyzer as "bcc.eml", and the service decides on the results (a report
// mail to send, or nothing). One statistics event per analysed copy.
#pragma once

#include "sandbox/analysis/analyzer.hpp"

#include "smtp/pipeline/driver.hpp"

#include "foundation/result.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include "event.pb.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ks::tavrix::bcc {

class driver_t : public ks::smtp::proc::driver_t, private zx::util::callback_wrapper_t {
public:
    using message_context_t = std::shared_ptr<const std::string>;

    class judge_t {
    public:
        struct decision_t {
            ks::smtp::proc::verdict_t verdict;
            ca::MailEvent::BccStatus status;
        };

        using decided_t = std::function<void(ks::util::result_t<decision_t>)>;

        virtual ~judge_t() = default;
        // True for a copy that is to be discarded without analysis.
        virtual bool is_own_report(std::shared_ptr<const ks::smtp::envelope_t> envelope) = 0;
        // Hands done the verdict on the copy and its statistics status, or
        // the copy's check error, once: before it returns (nothing to build)
        // or later from the event loop (a report built off it). A throw,
        // with done not called, is the copy's check error too.
        virtual void decide(const message_context_t& context, const std::vector<result_t>& results,
                            std::shared_ptr<const ks::smtp::envelope_t> envelope,
                            std::shared_ptr<ks::memory::const_buffer_t> message, decided_t done) = 0;
    };

    class mail_event_sender_t {
    public:
        virtual ~mail_event_sender_t() = default;
        virtual bool is_enabled() = 0;
        virtual void send_event(ca::MailEvent event) = 0;
    };

    static constexpr const char* sample_name = "bcc.eml";

    driver_t(delegate_t& delegate, analyzer_t& analyzer, mail_event_sender_t& sender, judge_t& judge,
             std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory, message_context_t context);
    // Releases the analysis task: nothing of it outlives the copy's check.
    ~driver_t() override;

    void on_connect(std::shared_ptr<const ks::smtp::connect_t> connect) override;
    void on_envelope(std::shared_ptr<const ks::smtp::envelope_t> envelope) override;
    void on_mail(std::shared_ptr<ks::memory::const_buffer_t> message) override;

private:
    void analyse(std::unique_ptr<cache_t> cache);
    void on_results(std::vector<result_t> results, std::exception_ptr error);
    void on_decision(ks::util::result_t<judge_t::decision_t> decided);
    void release();

    delegate_t& delegate_;
    analyzer_t& analyzer_;
    mail_event_sender_t& sender_;
    judge_t& judge_;
    std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory_;
    std::uint64_t received_;
    message_context_t context_;
    std::shared_ptr<const ks::smtp::envelope_t> envelope_;
    std::shared_ptr<ks::memory::const_buffer_t> message_;
    analyzer_t::handle_t task_;
};

}  // namespace ks::tavrix::bcc
