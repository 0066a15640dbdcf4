// One queued entry held by this process: its id, status, record and message bytes. Its owner
// ends it with release() (due again later) or remove(); destroying it does neither.
#pragma once

#include "foundation/zx/scoped_fd.hpp"
#include "mailq/scoped_update.hpp"

#include "mail_quarantine_entry.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace ks::memory {
class const_buffer_t;
}

namespace ks::mailq {

class mailq_t;
class store_t;

class entry_t final : public scoped_update_t::delegate_t {
public:
    entry_t(entry_t&& other) noexcept;
    entry_t& operator=(entry_t&& other) noexcept;
    entry_t(const entry_t&) = delete;
    entry_t& operator=(const entry_t&) = delete;
    ~entry_t() override;

    std::uint64_t id() const { return id_; }
    mq::Status status() const { return status_; }
    const mq::Entry& record() const { return record_; }
    const std::shared_ptr<ks::memory::const_buffer_t>& message() const { return message_; }

    scoped_update_t update() { return scoped_update_t(*this, record_); }
    void apply_update(mq::EntryUpdate update, std::shared_ptr<ks::memory::const_buffer_t> message) override;
    void remove();
    void release();
    // The longest wait this process has given the entry's deferrals, if it deferred it before
    // (remembered by the store across fetches; a record keeps only its due time).
    std::optional<std::chrono::milliseconds> longest_wait() const;
    void note_wait(std::chrono::milliseconds wait);
    // The attempts its back-off counts from (see store_t::back_off_base).
    std::uint64_t back_off_base() const;

private:
    friend class store_t;
    friend class queue_t;

    // A new entry, just stored with the message buffer.
    entry_t(mailq_t& mailq, store_t& store, std::uint64_t id, mq::Status status, mq::Entry record,
            std::shared_ptr<ks::memory::const_buffer_t> message);
    // A fetched entry: maps message_size bytes of the received file; throws when it cannot.
    entry_t(mailq_t& mailq, store_t& store, std::uint64_t id, mq::Status status, mq::Entry record,
            zx::util::scoped_fd_t file);

    mailq_t* mailq_;
    store_t* store_;
    std::uint64_t id_;
    mq::Status status_;
    mq::Entry record_;
    std::shared_ptr<ks::memory::const_buffer_t> message_;
};

}  // namespace ks::mailq
