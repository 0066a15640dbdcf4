// Follows the entries of one status: fetches their keys page by page, waits until the first is
// due, fetches that entry and hands it to the delegate; one entry per start(). An entry held by
// this process, removed since it was listed, or due later than its key said is skipped; a key
// the cursor has passed is kept by the queue itself, since the service lists only what follows.
// After the link to the service failed the queue lists again from its start. An entry the service
// cannot hand over (refused, or its message file cannot be mapped) holds only itself: its key is
// filed again here, due after a back-off, and the queue goes on with the keys behind it.
#pragma once

#include "foundation/zx/callback_wrapper.hpp"
#include "mailq/entry.hpp"
#include "foundation/guarded_timer.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/optional/optional.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <exception>
#include <functional>
#include <vector>

namespace ks::mailq {

class mailq_t;
class store_t;

class queue_t final : public zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // A due entry of the queue's status; the queue stops until start() is called again.
        virtual void on_entry(entry_t entry) = 0;
        // A request of the queue failed; the queue tries again by itself later.
        virtual void on_error(mq::Status status, std::exception_ptr error) = 0;
    };

    queue_t(const queue_t&) = delete;
    queue_t& operator=(const queue_t&) = delete;
    ~queue_t();

    void start();

    // Waits after an empty page and after a failure; for tests and tuning.
    void set_poll_interval(std::chrono::steady_clock::duration poll, std::chrono::steady_clock::duration retry)
    {
        poll_interval_ = poll;
        retry_interval_ = retry;
    }

    mq::Status status() const { return status_; }
    bool running() const { return running_; }
    const std::deque<mq::QueueKey>& keys() const { return keys_; }

private:
    friend class store_t;
    queue_t(delegate_t& delegate, mailq_t& mailq, store_t& store, boost::asio::io_context& loop, mq::Status status);

    void get_keys();
    void on_keys(std::uint64_t asked_ts, std::exception_ptr error, std::vector<mq::QueueKey> keys);
    void schedule();
    bool at_or_before_cursor(const mq::QueueKey& key) const;
    // Files the key in order, replacing the entry's earlier one; true when the front changed.
    bool file_key(const mq::QueueKey& key);
    void get_entry(std::uint64_t entry_id);
    void on_entry_answer(std::exception_ptr error, mq::Entry entry, zx::util::scoped_fd_t fd);
    // The entry could not be handed out: logged at its first failure in a row, filed again later.
    void entry_fault(std::uint64_t id, const std::string& text);
    void next_key();
    void on_queue_change(mq::Status status, const std::vector<mq::QueueKey>& keys);
    void on_key_released(mq::Status status, const mq::QueueKey& key);
    void on_relist();
    void restart_listing();
    void forget_answers();
    void stall();
    void resume();
    void guarded(const std::function<void()>& step);
    void on_timer_error(const boost::system::error_code& ec);

    delegate_t& delegate_;
    mailq_t& mailq_;
    store_t& store_;
    mq::Status status_;
    std::deque<mq::QueueKey> keys_;
    boost::signals2::scoped_connection queue_change_;
    boost::signals2::scoped_connection key_released_;
    boost::signals2::scoped_connection relist_;
    bool running_ = false;
    bool waiting_empty_poll_ = false;      // the last page was empty; the poll timer asks again
    bool listing_ = false;  // a page is on its way
    bool fetching_ = false;  // an entry is on its way
    // Keys after the cursor that came back while the page was on its way.
    std::vector<mq::QueueKey> released_since_listing_;
    // The last page was short: nothing followed the cursor when it was made.
    bool listed_to_end_ = false;
    std::uint64_t cursor_ts_ = 0;
    boost::optional<std::uint64_t> cursor_id_;
    struct fault_t {
        unsigned count = 0;        // failures in a row
        std::uint64_t due_ts = 0;  // not asked for before this second
    };
    std::map<std::uint64_t, fault_t> faults_;
    ks::util::guarded_timer_t poll_timer_;
    ks::util::guarded_timer_t due_timer_;
    std::chrono::steady_clock::duration poll_interval_;
    std::chrono::steady_clock::duration retry_interval_;
};

}  // namespace ks::mailq
