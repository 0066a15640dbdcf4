// Child reaper: collects the wait status of every child of the daemon and
// tells whoever started one how it ended. The application calls reap() from
// its SIGCHLD wait; the process runner registers each child with watch().
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ks::fork {

class cemetery_t {
public:
    // error is empty when status is a wait status as waitpid() gives it.
    using handler_t = std::function<void(std::exception_ptr error, int status)>;

    explicit cemetery_t(boost::asio::io_context& io);
    cemetery_t(const cemetery_t&) = delete;
    cemetery_t& operator=(const cemetery_t&) = delete;

    // Registers handler for pid, or posts it at once when the child has
    // already ended. A waitpid() failure reaches the handler, never the caller.
    void watch(int pid, handler_t const& handler);
    // Collects every child whose state changed since the previous call.
    void reap();

private:
    boost::asio::io_context& io_;
    std::map<int, handler_t> registrations_;
};

// " terminated with code N", " terminated by signal N", " stopped by signal N"
// or " continued": follows a pid directly in log lines.
std::string status_text(int status);

}  // namespace ks::fork
