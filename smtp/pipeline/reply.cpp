#include "smtp/pipeline/reply.hpp"

#include <utility>

namespace ks::smtp::proc {

reply_t::reply_t(ks::util::job_t::delegate_t& owner, std::weak_ptr<server::data_responder_t> responder)
    : owned_job_t(owner), responder_(std::move(responder))
{}

void reply_t::listen_save(error_signal_t& result)
{
    connection_ = result.connect([this](auto e) { on_saved(std::move(e)); });
}

void reply_t::on_saved(std::exception_ptr error)
{
    // A session that has gone away hears nothing; the step ends all the same.
    if (auto responder = responder_.lock()) {
        try {
            if (error)
                responder->reply("471", "Try again later");
            else
                responder->reply("250", "Ok");
        } catch (...) {
            // The session's own failure path closes it; the message is
            // already stored or already failed.
        }
    }
    finish();
}

}  // namespace ks::smtp::proc
