/*
 * Counts the running tasks to decide when a queue may give out its next entry. An entry enters
 * through resume, which starts a task and then either restarts the entry's queue or marks it held;
 * the task's end callback leads to on_task_end, which restarts held queues. For mail straight from
 * a session, a performer applies its bound by failing the send.
 */
#include "daemon/queue_feed.hpp"

#include "smtp/pipeline/task.hpp"

#include <stdexcept>

namespace ks::service {

queue_feed_t::queue_feed_t(task_maker_t make_task, ks::mailq::queue_t::delegate_t& owner, mq::Status fresh_status,
                           mq::Status accepted_status, std::size_t limit)
    : make_task_(std::move(make_task)),
      owner_(owner),
      fresh_status_(fresh_status),
      accepted_status_(accepted_status),
      limit_(limit)
{}

void queue_feed_t::set_queues(ks::mailq::queue_t* fresh, ks::mailq::queue_t* accepted)
{
    fresh_ = fresh;
    accepted_ = accepted;
    if (!fresh_)
        fresh_held_ = false;
    if (!accepted_)
        accepted_held_ = false;
}

void queue_feed_t::resume(ks::mailq::entry_t entry)
{
    const auto status = entry.status();
    const bool fresh = status == fresh_status_;
    if (!fresh && status != accepted_status_)
        return;
    auto id = std::make_shared<const std::string>(entry.record().session_id());
    auto task = make_task_(std::move(id), [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired())
            on_task_end();
    });
    // Counted before the task starts, so that a task ending inside its start call is already in
    // running_. With a limit of 2, the first entry gives 1 and restarts its queue, the second
    // gives 2 and marks it held.
    ++running_;
    if (fresh)
        task->start_fresh(std::move(entry));
    else
        task->start_accepted(std::move(entry));
    // The queue stays stopped until asked: at the bound, a task's end asks it.
    auto* queue = fresh ? fresh_ : accepted_;
    if (!queue)
        return;
    if (running_ < limit_)
        queue->start();
    else
        (fresh ? fresh_held_ : accepted_held_) = true;
}

void queue_feed_t::on_task_end()
{
    --running_;
    if (running_ >= limit_)
        return;
    if (fresh_held_) {
        // Cleared before the start, so that an entry handed out at once can set the mark again.
        fresh_held_ = false;
        start(fresh_, fresh_status_);
    }
    // The count is compared again because the fresh queue, served first, may have used the free
    // place.
    if (accepted_held_ && running_ < limit_) {
        accepted_held_ = false;
        start(accepted_, accepted_status_);
    }
}

void queue_feed_t::start(ks::mailq::queue_t* queue, mq::Status status)
{
    if (!queue)
        return;
    try {
        queue->start();
    } catch (...) {
        owner_.on_error(status, std::current_exception());
    }
}

void fresh_performer_t::perform(ks::smtp::session_context_t context, std::function<void(std::exception_ptr)> done)
{
    if (deliveries_ >= ks::smtp::client::max_queued_deliveries) {
        done(std::make_exception_ptr(std::runtime_error(
            std::to_string(deliveries_) + " deliveries wait for the next hop; the entry waits in the queue")));
        return;
    }
    performer_.perform(std::move(context), std::move(done));
}

}  // namespace ks::service
