// Between an entrance's two queues (fresh and accepted) and its tasks: hands
// each entry a queue gives out to a new task and asks that queue for the
// next while the entrance has fewer than its bound of handed-out tasks
// running. Each such task holds its message file and waits for a next-hop
// connection; a queue held back at the bound starts again as tasks end.
#pragma once

#include "mailq/entry.hpp"
#include "mailq/queue.hpp"
#include "smtp/client/client_limits.hpp"
#include "smtp/pipeline/send.hpp"

#include "mail_quarantine_kestrad_ipc.pb.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace ks::smtp::proc {
class task_t;
}

namespace ks::service {

class queue_feed_t {
public:
    // Makes a task for an entry; on_end goes to the task's job entry.
    using task_maker_t = std::function<std::shared_ptr<ks::smtp::proc::task_t>(std::shared_ptr<const std::string> id,
                                                                               std::function<void()> on_end)>;

    queue_feed_t(task_maker_t make_task, ks::mailq::queue_t::delegate_t& owner, mq::Status fresh_status,
                 mq::Status accepted_status, std::size_t limit = ks::smtp::client::max_queued_deliveries);
    queue_feed_t(const queue_feed_t&) = delete;
    queue_feed_t& operator=(const queue_feed_t&) = delete;

    // The queues entries come from; either may be null (no more entries from it).
    void set_queues(ks::mailq::queue_t* fresh, ks::mailq::queue_t* accepted);

    // From the fresh status as a fresh task, from the accepted status as an
    // accepted one; then the entry's queue is started again unless the bound
    // is reached.
    void resume(ks::mailq::entry_t entry);

    std::size_t running() const noexcept { return running_; }

private:
    void on_task_end();
    // Starts a queue; a failure goes to the owner's on_error.
    void start(ks::mailq::queue_t* queue, mq::Status status);

    task_maker_t make_task_;
    ks::mailq::queue_t::delegate_t& owner_;
    mq::Status fresh_status_;
    mq::Status accepted_status_;
    std::size_t limit_;
    ks::mailq::queue_t* fresh_ = nullptr;
    ks::mailq::queue_t* accepted_ = nullptr;
    std::size_t running_ = 0;
    // Queues that handed out an entry at the bound and wait for a task to end.
    bool fresh_held_ = false;
    bool accepted_held_ = false;
    // The tasks' end callbacks outlive nothing: they check this first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The performer of mail fresh from a session: past max_queued_deliveries
// deliveries under way it does not wait for a connection, holding its
// message file, but fails the send so that the entry goes back to the queue
// and comes out again as a due entry, bounded by the queue feed like any
// other.
class fresh_performer_t final : public ks::smtp::proc::send_t::performer_t {
public:
    // deliveries: the entrance's count of deliveries handed to the sender
    // and not yet ended, from the queues and the sessions together.
    fresh_performer_t(ks::smtp::proc::send_t::performer_t& performer, const std::size_t& deliveries) noexcept
        : performer_(performer), deliveries_(deliveries)
    {}
    void perform(ks::smtp::session_context_t context, std::function<void(std::exception_ptr)> done) override;

private:
    ks::smtp::proc::send_t::performer_t& performer_;
    const std::size_t& deliveries_;
};

}  // namespace ks::service
