#include "foundation/ssl_stream_wrapper.hpp"

#include <string>

namespace ks::util {

namespace {
// One TLS record holds at most 16 KiB of plain text.
constexpr std::size_t max_joined_write = 16384;
}  // namespace

template <typename NextLayer>
asio_ssl_stream_wrapper_t<NextLayer>::~asio_ssl_stream_wrapper_t() = default;

template <typename NextLayer>
void asio_ssl_stream_wrapper_t<NextLayer>::close()
{
    stream.next_layer().socket().close();
}

template <typename NextLayer>
stream_socket_t::executor_type asio_ssl_stream_wrapper_t<NextLayer>::get_executor()
{
    return stream.next_layer().get_executor();
}

template <typename NextLayer>
void asio_ssl_stream_wrapper_t<NextLayer>::async_read_some(buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                                                           io_completion_t completion)
{
    // The TLS engine decrypts into the first non-empty buffer only.
    boost::asio::mutable_buffer first;
    for (const auto& b : buffers)
        if (b.size() != 0) {
            first = b;
            break;
        }
    stream.async_read_some(first, std::move(completion));
}

template <typename NextLayer>
void asio_ssl_stream_wrapper_t<NextLayer>::async_write_some(buffer_sequence_t<boost::asio::const_buffer> buffers,
                                                            io_completion_t completion)
{
    if (buffers.size() <= 1) {
        stream.async_write_some(buffers.empty() ? boost::asio::const_buffer() : buffers.front(), std::move(completion));
        return;
    }
    // The TLS engine encrypts the first buffer only; a reply made of several
    // short ranges is joined so that it goes out as one record.
    auto joined = std::make_shared<std::string>();
    for (const auto& b : buffers) {
        if (joined->size() + b.size() > max_joined_write)
            break;
        joined->append(static_cast<const char*>(b.data()), b.size());
    }
    if (joined->empty()) {
        stream.async_write_some(buffers.front(), std::move(completion));
        return;
    }
    stream.async_write_some(boost::asio::buffer(*joined),
                            [joined, completion = std::move(completion)](const boost::system::error_code& ec,
                                                                         std::size_t n) { completion(ec, n); });
}

template class asio_ssl_stream_wrapper_t<wrapped_stream_socket_t>;

std::unique_ptr<ssl_stream_socket_t> make_ssl_stream_socket(std::unique_ptr<stream_socket_t> socket,
                                                            boost::asio::ssl::context& context)
{
    return std::make_unique<ssl_stream_socket_t>(wrapped_stream_socket_t(std::move(socket)), context);
}

}  // namespace ks::util
