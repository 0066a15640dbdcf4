// One background thread for work that would block the event loop (the local
// SQLite store). Tasks run one at a time in posting order; results and
// failures come back to the owner's event loop, where the completions run.
#pragma once

#include "foundation/result.hpp"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace ks::util {

class async_worker_t {
public:
    class task_t {
    public:
        virtual ~task_t() = default;
        virtual void run() = 0;
    };

    template <typename F>
    class task_wrapper_t final : public task_t {
    public:
        explicit task_wrapper_t(F f) : f_(std::move(f)) {}
        void run() override { f_(); }

    private:
        F f_;
    };

    // Called on the owner's loop with what a task without completion threw
    // (a std::exception); the worker goes on with the next task.
    using error_handler_t = std::function<void(std::exception_ptr)>;

    // Without an error handler such failures are logged at error level.
    explicit async_worker_t(boost::asio::io_context& owner, error_handler_t on_error = nullptr);
    async_worker_t(const async_worker_t&) = delete;
    async_worker_t& operator=(const async_worker_t&) = delete;
    // stop(): a task under way runs to its end, queued ones are dropped and
    // their completions never called.
    ~async_worker_t();

    // The first post starts the thread.
    void post(std::unique_ptr<task_t> task);

    // Runs work() on the worker thread; completion(result_t<value>) runs on
    // the owner's loop, or completion(std::exception_ptr), empty on success,
    // for work without a value. A completion whose loop is destroyed first
    // is never called.
    template <typename Work, typename Completion>
    void post(Work&& work, Completion&& completion);

    // A mark kept for the owner (the store: "not initialised yet"); the
    // worker itself never looks at it.
    void set_flag();
    void clear_flag();
    bool get_flag();

    // Interrupts and joins the thread, then drops every queued task. From the
    // worker thread itself it throws boost::thread_resource_error (EDEADLK).
    void stop();

private:
    void loop();
    void post_to_owner(std::function<void()> handler);
    static bool is_interruption(const std::exception_ptr& e);

    boost::asio::io_context& owner_;
    error_handler_t on_error_;
    boost::mutex mutex_;
    boost::condition_variable wake_;
    boost::thread thread_;
    bool started_ = false;
    bool flag_ = false;
    std::deque<std::unique_ptr<task_t>> queue_;
};

template <typename Work, typename Completion>
void async_worker_t::post(Work&& work, Completion&& completion)
{
    using value_t = std::invoke_result_t<std::decay_t<Work>&>;
    // The completion is shared so that a move-only one fits the
    // std::function that carries it back to the loop.
    auto done = std::make_shared<std::decay_t<Completion>>(std::forward<Completion>(completion));
    auto task = [this, work = std::forward<Work>(work), done]() mutable {
        if constexpr (std::is_void_v<value_t>) {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
                if (is_interruption(error))
                    throw;
            }
            post_to_owner([done, error] { (*done)(error); });
        } else {
            auto result = std::make_shared<std::unique_ptr<result_t<value_t>>>();
            try {
                *result = std::make_unique<result_t<value_t>>(std::in_place_index<0>, work());
            } catch (...) {
                auto error = std::current_exception();
                if (is_interruption(error))
                    throw;
                *result = std::make_unique<result_t<value_t>>(std::in_place_index<1>, error);
            }
            post_to_owner([done, result] { (*done)(std::move(**result)); });
        }
    };
    post(std::make_unique<task_wrapper_t<decltype(task)>>(std::move(task)));
}

}  // namespace ks::util
