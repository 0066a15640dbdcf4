#include "mailq/store.hpp"

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/error.hpp"
#include "mailq/mailq.hpp"

namespace ks::mailq {

store_t::store_t(boost::asio::io_context& loop, mailq_t& mailq) : loop_(loop), mailq_(mailq) {}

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
    mailq_.remove_entry(id, [this, id, callback = std::move(callback)](std::exception_ptr error) {
        in_use_.erase(id);
        callback(error);
    });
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
