#include "foundation/fork/process_runner.hpp"

#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "foundation/fork/cemetery.hpp"
#include "foundation/fork/fork_limits.hpp"
#include "foundation/fork/spawn.hpp"
#include "foundation/log_layer.hpp"
#include "foundation/zx/error.hpp"

namespace ks::fork {
namespace {

constexpr char log_prefix[] = "Process runner: ";
// Room added to a collection buffer before each read; it doubles with the
// content so that a large output costs few reallocations.
constexpr std::size_t min_read_room = 128;

void log_line(cf_log_t::level_t level, std::string const& text)
{
    if (cf_log_threshold <= level)
        cf_log_write(level, log_prefix + text);
}

std::string take_program(std::list<std::string>& args)
{
    if (args.empty())
        return {};
    std::string program = std::move(args.front());
    args.pop_front();
    return program;
}

bool would_block(boost::system::error_code const& ec)
{
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// Room for the next read: doubling with the content, but never past the
// output limit (one byte more shows that the limit was passed).
std::size_t read_room(std::size_t collected)
{
    std::size_t const left = collected < limits::child_output ? limits::child_output - collected : 0;
    return std::min(std::max(min_read_room, collected), left + 1);
}

// Reads what pipe holds without waiting: up to end of file, or until it would
// block, or past the output limit (collected counts both streams). The child
// has ended, so all it wrote is in the pipe already; only a descendant still
// holding the write end could add more, and waiting for it would stall the
// event loop for as long as it lives.
void read_rest(boost::asio::posix::stream_descriptor& pipe, boost::asio::streambuf& buffer, std::size_t& collected,
               boost::system::error_code& ec)
{
    ec = {};
    pipe.non_blocking(true, ec);
    while (!ec && collected <= limits::child_output) {
        std::size_t const n = pipe.read_some(buffer.prepare(read_room(collected)), ec);
        buffer.commit(n);
        collected += n;
    }
    if (ec == boost::asio::error::eof || would_block(ec))
        ec = {};
}

std::string output_limit_text()
{
    return "wrote more than " + std::to_string(limits::child_output >> 20) + " MiB of output";
}

std::string text_of(boost::asio::streambuf const& buffer)
{
    boost::asio::const_buffer const data = buffer.data();
    return {static_cast<char const*>(data.data()), data.size()};
}

}  // namespace

class process_runner_t::task_t : public ks::util::callback_wrapper_t {
public:
    // The callback is taken last, so that it stays with the caller when
    // spawning fails.
    task_t(boost::asio::io_context& io, options_t& options, callback_t&& callback_in)
        : collect_stdout(options.collect_stdout),
          collect_stderr(options.collect_stderr),
          child(start(io, options)),
          callback(std::move(callback_in)),
          timer(io)
    {}

    bool collect_stdout;
    bool collect_stderr;
    boost::asio::streambuf stdout_buffer;
    boost::asio::streambuf stderr_buffer;
    std::string stdin_data;
    child_t child;
    callback_t callback;
    boost::asio::steady_timer timer;
    // Bytes of both streams so far.
    std::size_t collected = 0;
    // Why the runner killed the child, if it did.
    std::string stopped;

private:
    static child_t start(boost::asio::io_context& io, options_t& options)
    {
        std::string const program = take_program(options.args);
        return spawn(io, program, options.args, options.env, !options.collect_stdout, !options.collect_stderr,
                     options.workdir);
    }
};

process_runner_t::process_runner_t(boost::asio::io_context& io, cemetery_t& cemetery) : io_(io), cemetery_(cemetery) {}

process_runner_t::~process_runner_t() = default;

process_runner_t::handle_t process_runner_t::run(options_t options, callback_t callback)
{
    std::string stdin_data = std::move(options.stdin_data);
    auto task = tasks_.end();
    try {
        task = tasks_.emplace(tasks_.end(), io_, options, std::move(callback));
        task->stdin_data = std::move(stdin_data);

        cemetery_.watch(task->child.pid, task->wrap([this, task](std::exception_ptr error, int status) {
            on_child_exit(task, std::move(error), status);
        }));

        task->timer.expires_after(options.run_time_limit);
        task->timer.async_wait(
            task->wrap([this, task, limit = options.run_time_limit](boost::system::error_code const& ec) {
                if (!ec)
                    stop(task,
                         "ran longer than " + (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                                         : std::to_string(limit.count()) + " ms"));
            }));

        if (task->collect_stdout) {
            task->child.stdout_pipe.non_blocking(true);
            drain(task, true);
        }
        if (task->collect_stderr) {
            task->child.stderr_pipe.non_blocking(true);
            drain(task, false);
        }

        // An empty stdin_data completes at once: the child sees end of file.
        boost::asio::async_write(task->child.stdin_pipe, boost::asio::buffer(task->stdin_data),
                                 task->wrap([task](boost::system::error_code const& ec, std::size_t) {
                                     boost::system::error_code ignored;
                                     task->child.stdin_pipe.close(ignored);
                                     if (ec)
                                         log_line(cf_log_t::Warning, "Cannot write to stdin: " + ec.message());
                                 }));
        return handle_t(nullptr, task->wrap([this, task](void*) {
            task->callback = nullptr;
            stop(task, "is no longer waited for");
        }));
    } catch (...) {
        if (task != tasks_.end()) {
            callback = std::move(task->callback);
            tasks_.erase(task);
        }
        post_callback(std::move(callback), std::current_exception(), result_t{});
    }
    return nullptr;
}

void process_runner_t::stop(task_list_t::iterator task, std::string why)
{
    if (!task->stopped.empty())
        return;
    task->stopped = why;
    log_line(cf_log_t::Warning, "Killing child process " + std::to_string(task->child.pid) + ": it " + why);
    // Its group: what it started would otherwise run on. A descendant that
    // left the group (setsid) is out of reach.
    if (::kill(-task->child.pid, SIGKILL) != 0)
        ::kill(task->child.pid, SIGKILL);
    // No more reads: what it wrote is not wanted any more.
    boost::system::error_code ignored;
    task->child.stdout_pipe.close(ignored);
    task->child.stderr_pipe.close(ignored);
}

void process_runner_t::drain(task_list_t::iterator task, bool is_stdout)
{
    auto& pipe = is_stdout ? task->child.stdout_pipe : task->child.stderr_pipe;
    auto& buffer = is_stdout ? task->stdout_buffer : task->stderr_buffer;
    boost::system::error_code ec;
    for (;;) {
        std::size_t const n = pipe.read_some(buffer.prepare(read_room(task->collected)), ec);
        if (would_block(ec))
            break;
        if (ec)
            return;  // end of file or a failure: the rest is read after the end
        buffer.commit(n);
        task->collected += n;
        if (task->collected > limits::child_output) {
            stop(task, output_limit_text());
            return;
        }
    }
    pipe.async_wait(boost::asio::posix::descriptor_base::wait_read,
                    task->wrap([this, task, is_stdout](boost::system::error_code const& ec) {
                        if (ec == boost::asio::error::operation_aborted)
                            return;  // closed by stop()
                        if (ec == boost::asio::error::eof)
                            log_line(cf_log_t::Debug, "Pipe closed");
                        else if (ec)
                            log_line(cf_log_t::Warning, "Cannot read from pipe: " + ec.message());
                        else
                            drain(task, is_stdout);
                    }));
}

void process_runner_t::on_child_exit(task_list_t::iterator task, std::exception_ptr error, int status)
{
    // From here on the runner no longer knows the task; it is destroyed, with
    // its descriptors, when this function returns.
    task_list_t done;
    done.splice(done.end(), tasks_, task);
    callback_t callback = std::move(task->callback);
    if (!callback)
        return;  // its waiter is gone; the child is reaped all the same
    try {
        if (!task->stopped.empty()) {
            throw std::runtime_error("Child process " + std::to_string(task->child.pid) + " was killed: it " +
                                     task->stopped);
        }
        if (error) {
            throw std::runtime_error("Cannot wait termination of child process " + std::to_string(task->child.pid) +
                                     ": " + cf_exception_ptr_text(error));
        }
        result_t result;
        boost::system::error_code ec;
        if (WIFEXITED(status)) {
            int const code = WEXITSTATUS(status);
            // Only a failed exit can carry a set-up report: a successful exec
            // closed the error pipe unwritten.
            if (code != 0) {
                boost::asio::streambuf report;
                std::size_t report_size = 0;
                read_rest(task->child.error_pipe, report, report_size, ec);
                if (ec)
                    throw std::runtime_error("Cannot read error pipe: " + ec.message());
                if (report.size() != 0)
                    throw std::runtime_error(text_of(report));
            }
            result.exit_status = code;
        } else if (WIFSIGNALED(status)) {
            result.exit_signal = WTERMSIG(status);
        }
        if (task->collect_stderr) {
            read_rest(task->child.stderr_pipe, task->stderr_buffer, task->collected, ec);
            if (ec)
                throw std::runtime_error("Cannot read stderr: " + ec.message());
            result.stderr_text = text_of(task->stderr_buffer);
        }
        if (task->collect_stdout) {
            read_rest(task->child.stdout_pipe, task->stdout_buffer, task->collected, ec);
            if (ec)
                throw std::runtime_error("Cannot read stdout: " + ec.message());
            result.stdout_text = text_of(task->stdout_buffer);
        }
        if (task->collected > limits::child_output)
            throw std::runtime_error("Child process " + std::to_string(task->child.pid) + " " + output_limit_text());
        post_callback(std::move(callback), nullptr, std::move(result));
    } catch (...) {
        post_callback(std::move(callback), std::current_exception(), result_t{});
    }
}

void process_runner_t::post_callback(callback_t callback, std::exception_ptr error, result_t result)
{
    boost::asio::post(io_, guard_.wrap([callback = std::move(callback), error, result = std::move(result)]() mutable {
        if (callback)
            callback(error, std::move(result));
    }));
}

}  // namespace ks::fork
