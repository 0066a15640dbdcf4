#include "mailq/store.hpp"

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/error.hpp"
#include "mailq/limits.hpp"
#include "mailq/mailq.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ks::mailq {

store_t::store_t(boost::asio::io_context& loop, mailq_t& mailq)
    : loop_(loop), mailq_(mailq), resend_timer_(loop), removal_resend_(limits::removal_resend)
{
    linked_ = mailq_.linked_signal().connect([this] { resend_unconfirmed(); });
}

store_t::~store_t() = default;

void store_t::new_entry(mq::Status status, mq::Entry entry, std::shared_ptr<ks::memory::const_buffer_t> message,
                        new_entry_callback_t callback)
{
    entry.set_message_size(message ? message->size() : 0);
    auto fd = ks::memory::shared_file(message);
    // The request and the entry it stores share one record instead of a copy each.
    auto shared = std::make_shared<mq::Entry>(std::move(entry));
    mailq_.put_entry(status, shared, std::move(fd),
                     [this, status, shared, message = std::move(message),
                      callback = std::move(callback)](std::exception_ptr error, std::uint64_t id) mutable {
                         if (error) {
                             callback(error);
                             return;
                         }
                         mq::Entry stored = shared.use_count() == 1 ? std::move(*shared) : *shared;
                         callback(entry_t(mailq_, *this, id, status, std::move(stored), std::move(message)));
                     });
}

void store_t::remove_entry(std::uint64_t id, std::function<void(std::exception_ptr)> callback)
{
    send_removal(id, std::move(callback));
}

void store_t::send_removal(std::uint64_t id, std::function<void(std::exception_ptr)> callback)
{
    // The removal ends whatever an update still had to change.
    updates_.erase(id);
    removals_[id] = true;
    try {
        mailq_.remove_entry(id, [this, id, callback = std::move(callback)](std::exception_ptr error) {
            // A link lost before the answer leaves the service's record unknown: the entry may
            // still be stored, and would be listed and delivered again.
            if (error && !entry_gone(error)) {
                removals_[id] = false;
                arm_resend();
                if (callback)
                    callback(error);
                return;
            }
            removals_.erase(id);
            in_use_.erase(id);
            longest_waits_.erase(id);
            back_off_bases_.erase(id);
            if (callback)
                callback(nullptr);
        });
    } catch (...) {
        removals_[id] = false;
        arm_resend();
        throw;
    }
}

void store_t::update_entry(std::uint64_t id, const mq::EntryUpdate& update,
                           std::shared_ptr<ks::memory::const_buffer_t> message,
                           std::function<void(std::exception_ptr)> callback)
{
    unconfirmed_update_t& pending = updates_[id];
    // A later recipient list or message replaces an earlier one, as at the service.
    if (update.smtp_recipient_size() > 0)
        pending.update.clear_smtp_recipient();
    pending.update.MergeFrom(update);
    if (message)
        pending.message = message;
    send_update(id, update, std::move(message), std::move(callback));
}

void store_t::send_update(std::uint64_t id, const mq::EntryUpdate& update,
                          std::shared_ptr<ks::memory::const_buffer_t> message,
                          std::function<void(std::exception_ptr)> callback)
{
    ++updates_[id].in_flight;
    try {
        mailq_.update_entry(id, update, std::move(message),
                            [this, id, callback = std::move(callback)](std::exception_ptr error) {
                                on_update_answer(id, error);
                                if (callback)
                                    callback(error);
                            });
    } catch (...) {
        on_update_answer(id, std::current_exception());
        throw;
    }
}

void store_t::on_update_answer(std::uint64_t id, std::exception_ptr error)
{
    const auto it = updates_.find(id);
    if (it == updates_.end())
        return;  // removed meanwhile
    unconfirmed_update_t& pending = it->second;
    --pending.in_flight;
    // A link lost before the answer leaves the record unknown; an entry
    // gone has nothing left to change.
    if (error && !entry_gone(error)) {
        pending.failed = true;
        arm_resend();
        return;
    }
    if (pending.in_flight > 0 || pending.failed)
        return;
    const auto release = std::move(pending.release);
    updates_.erase(it);
    if (release)
        this->release(release->first, release->second);
}

void store_t::arm_resend()
{
    // One timer for all of them: a service that keeps refusing hears them once per wait.
    if (std::exchange(resend_armed_, true))
        return;
    resend_timer_.arm(removal_resend_, [this](const boost::system::error_code& ec) {
        resend_armed_ = false;
        if (!ec)
            resend_unconfirmed();
    });
}

void store_t::resend_unconfirmed()
{
    std::vector<std::uint64_t> updates;
    for (const auto& [id, pending] : updates_)
        if (pending.failed && pending.in_flight == 0)
            updates.push_back(id);
    for (const auto id : updates) {
        unconfirmed_update_t& pending = updates_.at(id);
        pending.failed = false;
        const mq::EntryUpdate merged = pending.update;
        try {
            send_update(id, merged, pending.message, {});
        } catch (...) {
            // Stays unconfirmed for the next link; its failure was logged when it was first sent.
        }
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, sending] : removals_)
        if (!sending)
            ids.push_back(id);
    for (const auto id : ids) {
        try {
            send_removal(id, {});
        } catch (...) {
            // Stays unconfirmed for the next link; its failure was logged when it was first asked.
        }
    }
}

std::optional<std::chrono::milliseconds> store_t::longest_wait(std::uint64_t id) const
{
    const auto it = longest_waits_.find(id);
    if (it == longest_waits_.end())
        return std::nullopt;
    return it->second;
}

void store_t::note_wait(std::uint64_t id, std::chrono::milliseconds wait)
{
    const auto it = longest_waits_.find(id);
    if (it != longest_waits_.end()) {
        it->second = std::max(it->second, wait);
        return;
    }
    // Entries removed by others are never erased: the memory is bounded instead.
    if (longest_waits_.size() >= limits::remembered_waits)
        longest_waits_.clear();
    longest_waits_.emplace(id, wait);
}

void store_t::restart_back_offs()
{
    back_offs_restarted_ = true;
    back_off_bases_.clear();
    // The longest back-off is reached, and said, once more.
    longest_waits_.clear();
}

std::uint64_t store_t::back_off_base(std::uint64_t id, std::uint64_t attempts)
{
    if (!back_offs_restarted_)
        return 0;
    // Bounded as the waits are; an entry forgotten so starts from its attempts again.
    if (back_off_bases_.size() >= limits::remembered_waits && back_off_bases_.count(id) == 0)
        back_off_bases_.clear();
    const auto [it, added] = back_off_bases_.emplace(id, attempts);
    return std::min(it->second, attempts);
}

std::unique_ptr<queue_t> store_t::make_queue(mq::Status status, queue_t::delegate_t& delegate)
{
    // Values above 4 lie outside the set: bitset::test throws std::out_of_range for them.
    if (made_.test(static_cast<std::size_t>(status))) {
        std::string name = mq::Status_Name(status);
        if (name.empty())
            name = std::to_string(static_cast<int>(status));
        throw cf_proto_exception_t(zx::EC_INVALID_STATE, name + " queue is already made");
    }
    made_.set(static_cast<std::size_t>(status));
    return std::unique_ptr<queue_t>(new queue_t(delegate, mailq_, *this, loop_, status));
}

void store_t::release(mq::Status status, const mq::QueueKey& key)
{
    const auto pending = updates_.find(key.entry_id());
    if (pending != updates_.end()) {
        // Listed now, the entry would be read as the service still has it.
        pending->second.release.emplace(status, key);
        return;
    }
    in_use_.erase(key.entry_id());
    released_(status, key);
}

}  // namespace ks::mailq
