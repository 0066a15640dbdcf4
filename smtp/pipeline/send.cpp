#include "smtp/pipeline/send.hpp"

#include <memory>
#include <utility>

namespace ks::smtp::proc {

send_t::send_t(ks::util::job_t::delegate_t& owner, performer_t& performer) : owned_job_t(owner), performer_(performer)
{}

void send_t::listen(send_source_t& source)
{
    connections_[0] = source.finished_signal.connect([this](session_context_t c) { on_apply_finished(std::move(c)); });
    connections_[1] = source.dropped_signal.connect([this] { on_apply_dropped(); });
}

void send_t::on_apply_finished(session_context_t context)
{
    // The step is destroyed by its own finish; the completion may also come
    // after the whole task is gone (service shutdown) and must then do nothing.
    auto self = weak_self();
    auto done = [this, self](std::exception_ptr error) {
        if (ended(self))
            return;
        result_signal(error);
        finish();
    };
    try {
        performer_.perform(std::move(context), done);
    } catch (...) {
        // A performer that cannot even start a delivery failed it.
        done(std::current_exception());
    }
}

void send_t::on_apply_dropped()
{
    finish();
}

}  // namespace ks::smtp::proc
