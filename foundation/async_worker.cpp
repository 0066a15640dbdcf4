#include "foundation/async_worker.hpp"

#include "foundation/zx/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>

#include <cerrno>

namespace ks::util {

async_worker_t::async_worker_t(boost::asio::io_context& owner, error_handler_t on_error)
    : owner_(owner), on_error_(std::move(on_error))
{}

async_worker_t::~async_worker_t()
{
    stop();
}

void async_worker_t::post(std::unique_ptr<task_t> task)
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() != 1)
        return;  // busy: the loop finds the task after the current one
    if (!started_) {
        // Made under the lock, which the loop takes first: a task that reads
        // thread_ (stop() from the worker) sees it whole, not half assigned.
        started_ = true;
        thread_ = boost::thread([this] { loop(); });
        return;
    }
    lock.unlock();
    wake_.notify_one();
}

void async_worker_t::set_flag()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    flag_ = true;
}

void async_worker_t::clear_flag()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    flag_ = false;
}

bool async_worker_t::get_flag()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return flag_;
}

void async_worker_t::stop()
{
    if (thread_.joinable()) {
        thread_.interrupt();
        if (thread_.get_id() == boost::this_thread::get_id())
            throw boost::thread_resource_error(EDEADLK, "boost thread: trying joining itself");
        thread_.join();
    }
    std::deque<std::unique_ptr<task_t>> dropped;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        dropped.swap(queue_);
    }
    // Destroyed outside the lock: a task's destructor may do anything.
}

void async_worker_t::post_to_owner(std::function<void()> handler)
{
    boost::asio::post(owner_, std::move(handler));
}

bool async_worker_t::is_interruption(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const boost::thread_interrupted&) {
        return true;
    } catch (...) {
        return false;
    }
}

void async_worker_t::loop()
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    for (;;) {
        try {
            boost::this_thread::interruption_point();
            while (queue_.empty())
                wake_.wait(lock);
            // The slot stays in the queue while the task runs, so that a
            // post meanwhile sees a busy worker and does not signal.
            std::unique_ptr<task_t> task = std::move(queue_.front());
            lock.unlock();
            try {
                task->run();
            } catch (const std::exception&) {
                auto error = std::current_exception();
                // The worker may be gone when this runs: carry a copy.
                post_to_owner([on_error = on_error_, error] {
                    if (on_error) {
                        on_error(error);
                    } else if (zx::util::get_log_level() <= zx::util::log_level_t::error) {
                        zx::util::log(zx::util::log_level_t::error,
                                      "Async worker: task failed: " + zx::util::exception_text(error));
                    }
                });
            }
            task.reset();
            lock.lock();
            queue_.pop_front();
        } catch (const boost::thread_interrupted&) {
            return;
        }
    }
}

}  // namespace ks::util
