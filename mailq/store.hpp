// The daemon's handle on queued entries: stores new messages, removes entries, makes the
// per-status queues, and keeps the ids of the entries this process holds (the in-use set).
// An entry whose removal the service did not confirm stays in use, so that no queue hands it
// out again, and its removal is sent again on every new link, and after removal_resend on the
// link it failed on, until the service confirms it. An update goes the same way: until the
// service confirmed every update of an entry, the entry's release is held back, so no queue
// hands out the record the lost update would have changed (a partial delivery's recipients).
#pragma once

#include "foundation/guarded_timer.hpp"
#include "mailq/entry.hpp"
#include "mailq/queue.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/variant/variant.hpp>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace ks::mailq {

class mailq_t;

class store_t {
public:
    using released_signal_t =
        boost::signals2::signal_type<void(mq::Status, const mq::QueueKey&),
                                     boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using new_entry_callback_t = std::function<void(boost::variant<std::exception_ptr, entry_t>)>;

    store_t(boost::asio::io_context& loop, mailq_t& mailq);
    store_t(const store_t&) = delete;
    store_t& operator=(const store_t&) = delete;
    ~store_t();

    // Stores a new message; the buffer's descriptor goes to the service, the bytes are not copied.
    void new_entry(mq::Status status, mq::Entry entry, std::shared_ptr<ks::memory::const_buffer_t> message,
                   new_entry_callback_t callback);
    // The callback hears the first answer only: success, or the failure after which the removal
    // is sent again on each new link. An answer that the entry is gone counts as removed.
    void remove_entry(std::uint64_t id, std::function<void(std::exception_ptr)> callback);
    // One queue per status for the life of the store; the queue is not started.
    std::unique_ptr<queue_t> make_queue(mq::Status status, queue_t::delegate_t& delegate);
    void release(mq::Status status, const mq::QueueKey& key);
    // Sends an update of an entry this process holds; the callback hears the first answer only.
    void update_entry(std::uint64_t id, const mq::EntryUpdate& update,
                      std::shared_ptr<ks::memory::const_buffer_t> message, std::function<void(std::exception_ptr)> callback);

    bool in_use(std::uint64_t id) const { return in_use_.count(id) != 0; }
    std::size_t in_use_count() const { return in_use_.size(); }
    std::size_t unconfirmed_removals() const { return removals_.size(); }
    std::size_t unconfirmed_updates() const { return updates_.size(); }
    void set_removal_resend(std::chrono::steady_clock::duration wait) { removal_resend_ = wait; }
    std::optional<std::chrono::milliseconds> longest_wait(std::uint64_t id) const;
    // Every back-off starts again from the plain interval, as the configuration was reloaded.
    void restart_back_offs();
    // The attempts an entry's back-off counts from: 0 until the first restart_back_offs(), then
    // the attempts it had made when it was first backed off after the last one.
    std::uint64_t back_off_base(std::uint64_t id, std::uint64_t attempts);
    void note_wait(std::uint64_t id, std::chrono::milliseconds wait);
    released_signal_t& released_signal() { return released_; }

private:
    friend class entry_t;
    void register_id(std::uint64_t id) { in_use_.insert(id); }
    void send_removal(std::uint64_t id, std::function<void(std::exception_ptr)> callback);
    void send_update(std::uint64_t id, const mq::EntryUpdate& update,
                     std::shared_ptr<ks::memory::const_buffer_t> message, std::function<void(std::exception_ptr)> callback);
    void on_update_answer(std::uint64_t id, std::exception_ptr error);
    void resend_unconfirmed();
    void arm_resend();

    // The updates of one entry not yet confirmed: everything asked since the
    // first of them, merged in order, and the release they hold back.
    struct unconfirmed_update_t {
        mq::EntryUpdate update;
        std::shared_ptr<ks::memory::const_buffer_t> message;
        unsigned in_flight = 0;  // requests on their way
        bool failed = false;     // one of them failed: the merged update goes again
        std::optional<std::pair<mq::Status, mq::QueueKey>> release;
    };

    boost::asio::io_context& loop_;
    mailq_t& mailq_;
    std::bitset<5> made_;
    std::set<std::uint64_t> in_use_;
    released_signal_t released_;
    // Removals not yet confirmed, by entry id: true while a request for it is on its way.
    std::map<std::uint64_t, bool> removals_;
    std::map<std::uint64_t, unconfirmed_update_t> updates_;
    boost::signals2::scoped_connection linked_;
    ks::util::guarded_timer_t resend_timer_;
    std::chrono::steady_clock::duration removal_resend_;
    bool resend_armed_ = false;
    std::map<std::uint64_t, std::chrono::milliseconds> longest_waits_;
    bool back_offs_restarted_ = false;
    std::map<std::uint64_t, std::uint64_t> back_off_bases_;
};

}  // namespace ks::mailq
