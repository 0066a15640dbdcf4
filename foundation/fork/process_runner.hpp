// Child-process runner: starts external programs for the scripts with an
// exact argument vector and environment, feeds their standard input, collects
// their output and reports how they ended, all on the event loop. The end of
// a child is learnt from the cemetery, which the application drives.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/callback_wrapper.hpp"
#include "foundation/fork/fork_limits.hpp"

namespace boost::asio {
class io_context;
}

namespace ks::fork {

class cemetery_t;

class process_runner_t {
public:
    struct options_t {
        // The program path first (used as is, no PATH search), then its
        // arguments.
        std::list<std::string> args;
        // The child's whole environment; nothing is inherited.
        std::map<std::string, std::string> env;
        // Written to the child's standard input, which is then closed.
        std::string stdin_data;
        // Streams not collected go to "/dev/null".
        bool collect_stdout = false;
        bool collect_stderr = false;
        // Empty keeps the daemon's directory.
        std::string workdir;
        // Past it the child is killed and the call fails.
        std::chrono::milliseconds run_time_limit = limits::child_run_time;
    };

    // On success exactly one of exit_signal and exit_status is set.
    struct result_t {
        std::optional<int> exit_signal;
        std::optional<int> exit_status;
        std::string stdout_text;
        std::string stderr_text;
    };

    using callback_t = std::function<void(std::exception_ptr error, result_t result)>;

    process_runner_t(boost::asio::io_context& io, cemetery_t& cemetery);
    process_runner_t(const process_runner_t&) = delete;
    process_runner_t& operator=(const process_runner_t&) = delete;
    // Drops every running task without calling its callback; the children
    // are neither signalled nor waited for.
    ~process_runner_t();

    // Dropping the last copy before the callback ran kills the child: its
    // waiter is gone. The child is still reaped; the callback is not called.
    using handle_t = std::shared_ptr<void>;

    // Starts one child and returns at once. Never throws: every failure
    // reaches callback, which is always posted to the event loop and called
    // exactly once unless the runner is destroyed or the handle dropped
    // first. A child that writes more than limits::child_output or runs
    // longer than its run_time_limit is killed and the call fails.
    [[nodiscard]] handle_t run(options_t options, callback_t callback);

private:
    class task_t;
    using task_list_t = std::list<task_t>;

    void drain(task_list_t::iterator task, bool is_stdout);
    // Kills the child; its end is still awaited through the cemetery.
    void stop(task_list_t::iterator task, std::string why);
    void on_child_exit(task_list_t::iterator task, std::exception_ptr error, int status);
    void post_callback(callback_t callback, std::exception_ptr error, result_t result);

    boost::asio::io_context& io_;
    cemetery_t& cemetery_;
    task_list_t tasks_;
    // Keeps callbacks already posted from running once the runner is gone.
    ks::util::callback_wrapper_t guard_;
};

}  // namespace ks::fork
