// TLS over any stream_socket_t: STARTTLS swaps a session's plain socket for
// one of these, and the session's read and write code stays the same. Used by
// the inbound session (server role) and the outbound client (client role);
// include it only from .cpp files, it pulls in Asio's SSL stream.
#pragma once

#include "foundation/stream_socket.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <utility>

namespace ks::util {

// The plain connection presented to the SSL stream as an Asio stream.
class wrapped_stream_socket_t {
public:
    using executor_type = stream_socket_t::executor_type;
    using lowest_layer_type = wrapped_stream_socket_t;

    explicit wrapped_stream_socket_t(std::unique_ptr<stream_socket_t> socket) : socket_(std::move(socket)) {}

    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }

    // Handlers of the SSL stream's internal operations are move-only: the
    // socket's generic adapter moves them into shared ownership.
    template <typename MutableBufferSequence, typename Handler>
    void async_read_some(const MutableBufferSequence& buffers, Handler&& handler)
    {
        socket_->async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <typename ConstBufferSequence, typename Handler>
    void async_write_some(const ConstBufferSequence& buffers, Handler&& handler)
    {
        socket_->async_write_some(buffers, std::forward<Handler>(handler));
    }

    stream_socket_t& socket() { return *socket_; }

private:
    std::unique_ptr<stream_socket_t> socket_;
};

template <typename NextLayer>
class asio_ssl_stream_wrapper_t final : public stream_socket_t {
public:
    asio_ssl_stream_wrapper_t(NextLayer&& next, boost::asio::ssl::context& context) : stream(std::move(next), context)
    {}
    ~asio_ssl_stream_wrapper_t() override;

    // Closes the plain socket at once: no close alert, no TLS shutdown.
    void close() override;
    executor_type get_executor() override;
    void async_read_some(buffer_sequence_t<boost::asio::mutable_buffer> buffers, io_completion_t completion) override;
    void async_write_some(buffer_sequence_t<boost::asio::const_buffer> buffers, io_completion_t completion) override;
    using stream_socket_t::async_read_some;
    using stream_socket_t::async_write_some;

    // The owner runs the handshake on it directly, in its own role.
    boost::asio::ssl::stream<NextLayer> stream;
};

extern template class asio_ssl_stream_wrapper_t<wrapped_stream_socket_t>;

using ssl_stream_socket_t = asio_ssl_stream_wrapper_t<wrapped_stream_socket_t>;

// The context must outlive the wrapper. Throws boost::system::system_error
// when no TLS engine can be made from the context.
std::unique_ptr<ssl_stream_socket_t> make_ssl_stream_socket(std::unique_ptr<stream_socket_t> socket,
                                                            boost::asio::ssl::context& context);

}  // namespace ks::util
