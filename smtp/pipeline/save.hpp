// Save step: stores a newly received message as a fresh mail queue entry
// before anything else happens to it, and reports whether that worked; only
// then is the client answered.
#pragma once

#include "mailq/entry.hpp"
#include "smtp/pipeline/job.hpp"

#include "mail_quarantine_entry.pb.h"

#include <array>
#include <exception>
#include <memory>
#include <string>

namespace ks::mailq {
class store_t;
}

namespace ks::smtp::proc {

class save_t : public owned_job_t {
public:
    // How the save step (and the queue readers) hand the queue entry to the
    // entry step. Exactly one of the three is called per message.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The message is in the queue; the entry is now the delegate's.
        virtual void set_entry(ks::mailq::entry_t entry) = 0;
        // The message was not stored.
        virtual void on_save_error(std::exception_ptr error) = 0;
        // The check discarded the message before its body arrived; nothing stored.
        virtual void on_discarded() = 0;
    };

    save_t(ks::util::job_t::delegate_t& owner, ks::mailq::store_t& store, std::weak_ptr<delegate_t> delegate,
           std::shared_ptr<const std::string> id, mq::Status status);

    void listen(message_source_t& source);
    void listen_check(verdict_signal_t& verdict);

    void on_connect(std::shared_ptr<const connect_t> connect);
    void on_envelope(std::shared_ptr<const envelope_t> envelope);
    void on_receive_message(std::shared_ptr<ks::memory::const_buffer_t> message);
    void on_receive_error(std::exception_ptr error);
    void on_verdict(std::shared_ptr<const verdict_t> verdict);

    // Empty when the message was stored.
    error_signal_t result_signal;

private:
    void on_stored(std::exception_ptr error, ks::mailq::entry_t* entry);

    std::array<scoped_connection, 5> connections_;
    ks::mailq::store_t& store_;
    std::weak_ptr<delegate_t> delegate_;
    std::shared_ptr<const std::string> id_;
    mq::Status status_;
    std::shared_ptr<const connect_t> connect_;
    mq::Entry record_;
    bool received_ = false;
    // A record that could not be made fails the save once the body is complete.
    std::exception_ptr record_error_;
};

}  // namespace ks::smtp::proc
