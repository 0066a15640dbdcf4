// Reply step: answers the client's DATA once the save step has finished:
// "250 Ok" when the message is in the queue, "471 Try again later" otherwise.
#pragma once

#include "smtp/pipeline/job.hpp"
#include "smtp/server/server_session.hpp"

#include <exception>
#include <memory>

namespace ks::smtp::proc {

class reply_t : public owned_job_t {
public:
    reply_t(ks::util::job_t::delegate_t& owner, std::weak_ptr<server::data_responder_t> responder);

    void listen_save(error_signal_t& result);
    void on_saved(std::exception_ptr error);

private:
    scoped_connection connection_;
    std::weak_ptr<server::data_responder_t> responder_;
};

}  // namespace ks::smtp::proc
