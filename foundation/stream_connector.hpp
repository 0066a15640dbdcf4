// Opens outbound connections (SMTP next hops, sibling daemons) to a TCP
// address or a UNIX-domain path and hands back the connected stream.
#pragma once

#include "foundation/io_limits.hpp"
#include "foundation/stream_endpoint.hpp"
#include "foundation/stream_socket.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace ks::util {

class stream_connector_t {
public:
    using endpoint_t = stream_endpoint_t;
    // Exactly one of the two is set.
    using completion_t = std::function<void(std::exception_ptr, std::unique_ptr<stream_socket_t>)>;
    // For the descriptor-passing links, which need the plain UNIX socket.
    using local_completion_t = std::function<void(std::exception_ptr, boost::asio::local::stream_protocol::socket)>;

    explicit stream_connector_t(boost::asio::io_context& loop,
                                std::chrono::milliseconds time_limit = limits::connect_time_limit);

    // One non-blocking attempt under the time limit; a connect still pending
    // then fails with boost::asio::error::timed_out. TCP sockets get
    // TCP_NODELAY. The completion runs on the loop, never inside this call.
    void async_connect(const endpoint_t& endpoint, completion_t completion);
    void async_connect_local(const boost::asio::local::stream_protocol::endpoint& endpoint,
                             local_completion_t completion);

private:
    boost::asio::io_context& loop_;
    std::chrono::milliseconds time_limit_;
};

}  // namespace ks::util
