/*
 * Implements the abstract byte stream over a concrete Asio socket, TCP or UNIX-domain. Reads and
 * writes both go through start_io, which hands Asio either the single buffer or a light view of
 * the list, and keeps that list alive until the completion has run. Only the list is kept, not the
 * bytes it points to.
 */
#include "foundation/asio_stream_socket_wrapper.hpp"

#include <boost/system/system_error.hpp>

namespace ks::util {

stream_socket_t::~stream_socket_t() = default;

namespace {

// A view over a buffer list that is kept alive on the heap by the completion,
// so that Asio copies two iterators instead of the whole list.
template <typename Buffer>
struct list_view_t {
    using value_type = Buffer;
    using const_iterator = typename buffer_sequence_t<Buffer>::const_iterator;
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
};

template <typename Socket, typename Buffer, typename Start>
void start_io(Socket& socket, buffer_sequence_t<Buffer>&& buffers, stream_socket_t::io_completion_t&& completion,
              Start start)
{
    // An Asio buffer counts as a sequence of one by itself. An empty list does not match and goes
    // on as a view whose two iterators are equal.
    if (buffers.size() == 1) {
        // The common case needs no list at all.
        start(socket, buffers.front(), std::move(completion));
        return;
    }
    auto held = std::make_unique<buffer_sequence_t<Buffer>>(std::move(buffers));
    // Taken before held moves into the handler: moving the unique_ptr leaves the list in place, so
    // both iterators stay valid, whereas moving the list itself would invalidate its end iterator.
    list_view_t<Buffer> view{held->cbegin(), held->cend()};
    start(socket, view,
          [held = std::move(held), completion = std::move(completion)](const boost::system::error_code& ec,
                                                                       std::size_t n) { completion(ec, n); });
}

}  // namespace

template <typename Socket>
asio_stream_socket_wrapper_t<Socket>::asio_stream_socket_wrapper_t(Socket&& socket) : socket_(std::move(socket))
{}

template <typename Socket>
asio_stream_socket_wrapper_t<Socket>::~asio_stream_socket_wrapper_t() = default;

template <typename Socket>
void asio_stream_socket_wrapper_t<Socket>::close()
{
    boost::system::error_code ec;
    // Operations still pending complete with operation_aborted.
    socket_.close(ec);
    if (ec)
        throw boost::system::system_error(ec, "close");
}

template <typename Socket>
stream_socket_t::executor_type asio_stream_socket_wrapper_t<Socket>::get_executor()
{
    return socket_.get_executor();
}

template <typename Socket>
void asio_stream_socket_wrapper_t<Socket>::async_read_some(buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                                                           io_completion_t completion)
{
    // The lambda is generic because start_io passes it either a plain buffer or a view, and either
    // the bare completion or the handler that owns the list.
    start_io(socket_, std::move(buffers), std::move(completion),
             [](Socket& s, const auto& b, auto&& h) { s.async_read_some(b, std::move(h)); });
}

template <typename Socket>
void asio_stream_socket_wrapper_t<Socket>::async_write_some(buffer_sequence_t<boost::asio::const_buffer> buffers,
                                                            io_completion_t completion)
{
    start_io(socket_, std::move(buffers), std::move(completion),
             [](Socket& s, const auto& b, auto&& h) { s.async_write_some(b, std::move(h)); });
}

// The member templates are defined in this source file, so a further socket type needs its own
// instantiation here to link.
template class asio_stream_socket_wrapper_t<boost::asio::ip::tcp::socket>;
template class asio_stream_socket_wrapper_t<boost::asio::local::stream_protocol::socket>;

}  // namespace ks::util
