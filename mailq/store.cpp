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
    linked_ = mailq_.linked_signal().connect([this] { resend_removals(); });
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
    removals_[id] = true;
    try {
        mailq_.remove_entry(id, [this, id, callback = std::move(callback)](std::exception_ptr error) {
            // A link lost before the answer leaves the service's record unknown: the entry may
            // still be stored, and would be listed and delivered again.
            if (error && !entry_gone(error)) {
                removals_[id] = false;
                arm_removal_resend();
                if (callback)
                    callback(error);
                return;
            }
            removals_.erase(id);
            in_use_.erase(id);
            longest_waits_.erase(id);
            if (callback)
                callback(nullptr);
        });
    } catch (...) {
        removals_[id] = false;
        arm_removal_resend();
        throw;
    }
}

void store_t::arm_removal_resend()
{
    // One timer for all of them: a service that keeps refusing hears them once per wait.
    if (std::exchange(resend_armed_, true))
        return;
    resend_timer_.arm(removal_resend_, [this](const boost::system::error_code& ec) {
        resend_armed_ = false;
        if (!ec)
            resend_removals();
    });
}

void store_t::resend_removals()
{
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
    in_use_.erase(key.entry_id());
    released_(status, key);
}

}  // namespace ks::mailq
