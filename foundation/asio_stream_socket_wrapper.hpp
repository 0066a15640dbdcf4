// The plain socket implementations of stream_socket_t: one Asio TCP or
// UNIX-domain socket, owned. Accepted and connected sockets end up in one of
// these before a protocol session takes them.
#pragma once

#include "foundation/stream_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace ks::util {

template <typename Socket>
class asio_stream_socket_wrapper_t final : public stream_socket_t {
public:
    explicit asio_stream_socket_wrapper_t(Socket&& socket);
    ~asio_stream_socket_wrapper_t() override;

    void close() override;
    executor_type get_executor() override;
    // A write takes at most 64 buffers into one send; the rest is reported
    // as not transferred.
    void async_read_some(buffer_sequence_t<boost::asio::mutable_buffer> buffers, io_completion_t completion) override;
    void async_write_some(buffer_sequence_t<boost::asio::const_buffer> buffers, io_completion_t completion) override;
    using stream_socket_t::async_read_some;
    using stream_socket_t::async_write_some;

    Socket& socket() noexcept { return socket_; }

private:
    Socket socket_;
};

extern template class asio_stream_socket_wrapper_t<boost::asio::ip::tcp::socket>;
extern template class asio_stream_socket_wrapper_t<boost::asio::local::stream_protocol::socket>;

using tcp_stream_socket_t = asio_stream_socket_wrapper_t<boost::asio::ip::tcp::socket>;
using local_stream_socket_t = asio_stream_socket_wrapper_t<boost::asio::local::stream_protocol::socket>;

}  // namespace ks::util
