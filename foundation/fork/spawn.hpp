// fork and exec with pipes for the process runner. Internal to the runner:
// it includes Asio, so only .cpp files include it.
#pragma once

#include <list>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace ks::fork {

// The parent's side of one child; the child's ends are closed already.
struct child_t {
    int pid = -1;
    boost::asio::posix::stream_descriptor error_pipe;   // read end: the child's set-up report
    boost::asio::posix::stream_descriptor stdin_pipe;   // write end
    boost::asio::posix::stream_descriptor stdout_pipe;  // read end
    boost::asio::posix::stream_descriptor stderr_pipe;  // read end
};

// Read and write ends on the event loop; both are close-on-exec, so a child
// started later never inherits them. Throws a system error "pipe()".
std::pair<boost::asio::posix::stream_descriptor, boost::asio::posix::stream_descriptor>
make_pipe(boost::asio::io_context& io);

// Starts program with exactly these arguments (after the program path) and
// this environment, standard streams on pipes or "/dev/null", and nothing
// open above descriptor 2. A failure in the child before exec comes back as a
// message in the error pipe and exit code 127.
child_t spawn(boost::asio::io_context& io, std::string const& program, std::list<std::string> const& args,
              std::map<std::string, std::string> const& env, bool discard_stdout, bool discard_stderr,
              std::string const& directory);

}  // namespace ks::fork
