// Send step: hands an accepted message to the entrance's performer (the SMTP
// sender relaying it to the next hop) and reports how the delivery went.
#pragma once

#include "smtp/pipeline/job.hpp"
#include "smtp/session_context.hpp"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks::smtp::proc {

// A delivery that reached some recipients while the next hop refused others
// with a 4xx reply. The performer reports it as the failure; the entry step
// then keeps only the refused recipients and defers the entry, so nobody gets
// the message twice and nobody loses it.
class partial_delivery_error_t : public std::runtime_error {
public:
    partial_delivery_error_t(const std::string& text, std::vector<rcpt_t> deferred)
        : std::runtime_error(text), deferred_(std::move(deferred))
    {}
    const std::vector<rcpt_t>& deferred() const noexcept { return deferred_; }

private:
    std::vector<rcpt_t> deferred_;
};

class send_t : public owned_job_t {
public:
    // Implemented by the entrance's service. perform calls done exactly once,
    // on the event loop thread; an empty pointer means the message was
    // delivered. A second call, or one after the task has gone, is ignored.
    class performer_t {
    public:
        virtual ~performer_t() = default;
        virtual void perform(session_context_t context, std::function<void(std::exception_ptr)> done) = 0;
    };

    send_t(ks::util::job_t::delegate_t& owner, performer_t& performer);

    void listen(send_source_t& source);

    void on_apply_finished(session_context_t context);
    void on_apply_dropped();

    // Empty when the message was delivered.
    error_signal_t result_signal;

private:
    std::array<scoped_connection, 2> connections_;
    performer_t& performer_;
};

}  // namespace ks::smtp::proc
