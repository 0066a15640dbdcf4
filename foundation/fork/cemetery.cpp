/*
 * Collects child wait statuses with non-blocking waitpid() calls and posts each final one to the
 * handler registered for that pid. watch() asks about one pid and stores the handler while the
 * child lives; reap() later looks handlers up in the same map. A child must be watched before the
 * next reap(), which would otherwise consume its status and leave watch() with ECHILD.
 */
#include "foundation/fork/cemetery.hpp"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/zx/log.hpp"

namespace ks::fork {
namespace {

// Stopped and continued children are reported too, so that they are logged
// and keep their registration instead of looking like an end.
constexpr int wait_flags = WNOHANG | WUNTRACED | WCONTINUED;

bool is_final(int status)
{
    return WIFEXITED(status) || WIFSIGNALED(status);
}

void log_status(zx::util::log_level_t level, char const* what, int pid, int status)
{
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, std::string("Cemetery: ") + what + std::to_string(pid) + status_text(status));
}

// Handlers run from the event loop, not inside watch() or reap(), so one that calls watch() cannot
// disturb the map while reap() works on it.
void post_handler(boost::asio::io_context& io, cemetery_t::handler_t handler, std::exception_ptr error, int status)
{
    boost::asio::post(io, [handler = std::move(handler), error, status] { handler(error, status); });
}

}  // namespace

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return " terminated with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return " terminated by signal " + std::to_string(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return " stopped by signal " + std::to_string(WSTOPSIG(status));
    if (WIFCONTINUED(status))
        return " continued";
    return {};
}

cemetery_t::cemetery_t(boost::asio::io_context& io) : io_(io) {}

void cemetery_t::watch(int pid, handler_t const& handler)
{
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, wait_flags)) < 0 && errno == EINTR) {
    }
    // 0 means the child exists but has no state change to report yet.
    if (got == 0) {
        registrations_[pid] = handler;
        return;
    }
    if (got < 0) {
        auto error =
            std::make_exception_ptr(boost::system::system_error(errno, boost::system::system_category(), "waitpid()"));
        post_handler(io_, handler, error, 0);
        return;
    }
    // This waitpid() has consumed the status, so reap() will not see an end found here; a stop or
    // continue still leaves the end to come.
    if (is_final(status))
        post_handler(io_, handler, nullptr, status);
    else
        registrations_[pid] = handler;
    log_status(zx::util::log_level_t::debug, "child with pid ", pid, status);
}

void cemetery_t::reap()
{
    // Pending SIGCHLDs merge, so three ended children may raise one signal; loop until nothing is
    // left to collect.
    for (;;) {
        int status = 0;
        pid_t const pid = ::waitpid(-1, &status, wait_flags);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            return;  // ECHILD: nobody left
        }
        if (pid == 0)
            return;
        auto const it = registrations_.find(pid);
        if (it == registrations_.end()) {
            log_status(zx::util::log_level_t::error, "unexpected child with pid ", pid, status);
            continue;
        }
        if (is_final(status)) {
            // The kernel may reuse a collected pid, so its entry goes now.
            handler_t handler = std::move(it->second);
            registrations_.erase(it);
            post_handler(io_, std::move(handler), nullptr, status);
        }
        log_status(zx::util::log_level_t::debug, "child with pid ", pid, status);
    }
}

}  // namespace ks::fork
