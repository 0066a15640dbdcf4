// Collects the changes to one queued entry and sends them as one update when it goes out of scope;
// when the scope is left by an exception nothing is sent.
#pragma once

#include "mail_quarantine_entry.pb.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::mailq {

class scoped_update_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void apply_update(mq::EntryUpdate update, std::shared_ptr<ks::memory::const_buffer_t> message) = 0;
    };

    scoped_update_t(delegate_t& delegate, const mq::Entry& entry);
    scoped_update_t(scoped_update_t&& other) noexcept;
    scoped_update_t& operator=(scoped_update_t&&) = delete;
    scoped_update_t(const scoped_update_t&) = delete;
    scoped_update_t& operator=(const scoped_update_t&) = delete;
    ~scoped_update_t();

    void set_sender(const mq::SmtpSender& sender);
    void set_status(mq::Status status);
    // One more attempt, due again after the delay (whole seconds, from the entry's own count).
    void defer(std::chrono::milliseconds delay);
    void set_message(std::shared_ptr<ks::memory::const_buffer_t> message);
    void set_recipients(const std::vector<mq::SmtpRecipient>& recipients);
    void add_samples(std::string path, const std::vector<std::string>& sample_ids);
    void add_analysis(std::string path, const std::string& sample_id, const std::string& params,
                      const std::string& analysis_id);
    mq::MimePart& find_or_add_part(const std::string& path);

    const mq::EntryUpdate& pending() const { return update_; }

private:
    delegate_t* delegate_;
    const mq::Entry* entry_;
    mq::EntryUpdate update_;
    std::shared_ptr<ks::memory::const_buffer_t> message_;
    // Exceptions in flight when the scope opened: more of them at its end means it is being unwound.
    int exceptions_;
};

}  // namespace ks::mailq
