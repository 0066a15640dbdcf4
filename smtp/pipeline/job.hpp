// The pipeline's step model: every step of a message task, and the task
// itself, is a job that tells its owner once when it has ended. Steps never
// call each other; they emit single-threaded signals that later steps listen
// to, each through a scoped connection cut when the listener is destroyed.
#pragma once

#include "foundation/job.hpp"
#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"
#include "smtp/session_context.hpp"
#include "smtp/pipeline/verdict.hpp"

#include "foundation/signal.hpp"

#include <cassert>
#include <exception>
#include <memory>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::smtp::proc {

// Everything runs on the event loop thread: the signals take no lock.
template <typename Signature>
using signal_t = ks::util::signal_t<Signature>;

using connect_signal_t = signal_t<void(std::shared_ptr<const connect_t>)>;
using envelope_signal_t = signal_t<void(std::shared_ptr<const envelope_t>)>;
using message_signal_t = signal_t<void(std::shared_ptr<ks::memory::const_buffer_t>)>;
using error_signal_t = signal_t<void(std::exception_ptr)>;
using verdict_signal_t = signal_t<void(std::shared_ptr<const verdict_t>)>;
using context_signal_t = signal_t<void(session_context_t)>;
using dropped_signal_t = signal_t<void()>;

using scoped_connection = ks::util::scoped_connection_t;

// A job that knows its owner (a job storage entry). finish() is the job's
// last action: the owner destroys the job inside that call. Jobs are always
// created shared, so a handler that may outlive its job holds weak_self().
class owned_job_t : public ks::util::job_t, public std::enable_shared_from_this<owned_job_t> {
public:
    owned_job_t(const owned_job_t&) = delete;
    owned_job_t& operator=(const owned_job_t&) = delete;

    // True once the job has been destroyed or has finished (a caller may
    // still hold it for the length of a call).
    static bool ended(const std::weak_ptr<owned_job_t>& self) noexcept
    {
        auto job = self.lock();
        return !job || job->finished_;
    }

protected:
    explicit owned_job_t(ks::util::job_t::delegate_t& owner) noexcept : owner_(&owner) {}

    void finish()
    {
        assert(!finished_ && "job finished twice");
        finished_ = true;
        owner_->on_finished();
    }
    bool finished() const noexcept { return finished_; }
    std::weak_ptr<owned_job_t> weak_self() noexcept { return weak_from_this(); }

private:
    ks::util::job_t::delegate_t* owner_;
    bool finished_ = false;
};

// What the receive step and the queue reader of a fresh entry emit, in this
// order: facts, envelope, then the complete message or an error.
struct message_source_t {
    connect_signal_t connect_signal;
    envelope_signal_t envelope_signal;
    message_signal_t message_signal;
    error_signal_t error_signal;
};

// What the apply step and the queue reader of an accepted entry emit: one
// message ready to send, or nothing to send.
struct send_source_t {
    context_signal_t finished_signal;
    dropped_signal_t dropped_signal;
};

}  // namespace ks::smtp::proc
