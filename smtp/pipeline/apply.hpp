// Apply step: once it holds both the message and the verdict, turns an ACCEPT
// into the session context to send (with the verdict's replacements) and
// anything else into "nothing to send". For a new message it also waits until
// the message is safely queued, so nothing is relayed that could be lost.
#pragma once

#include "smtp/pipeline/job.hpp"

#include <array>
#include <exception>
#include <memory>
#include <string>

namespace ks::smtp::proc {

class apply_t : public owned_job_t, public send_source_t {
public:
    apply_t(ks::util::job_t::delegate_t& owner, std::shared_ptr<const std::string> id);

    void listen(message_source_t& source);
    void listen_check(verdict_signal_t& verdict, error_signal_t& error);
    // New messages: nothing is handed on before the save step reports success.
    void listen_save(error_signal_t& result);

    void on_connect(std::shared_ptr<const connect_t> connect);
    void on_envelope(std::shared_ptr<const envelope_t> envelope);
    void on_message(std::shared_ptr<ks::memory::const_buffer_t> message);
    void on_verdict(std::shared_ptr<const verdict_t> verdict);
    void on_receive_error(std::exception_ptr error);
    void on_check_error(std::exception_ptr error);
    void on_saved(std::exception_ptr error);

private:
    void try_apply();
    void abort(const char* what, const std::exception_ptr& error);

    std::array<scoped_connection, 7> connections_;
    std::shared_ptr<const std::string> id_;
    std::shared_ptr<const connect_t> connect_;
    std::shared_ptr<const envelope_t> envelope_;
    std::shared_ptr<ks::memory::const_buffer_t> message_;
    std::shared_ptr<const verdict_t> verdict_;
    bool saved_ = true;
};

}  // namespace ks::smtp::proc
