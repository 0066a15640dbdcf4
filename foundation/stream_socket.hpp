// The asynchronous byte stream behind every connection of the daemon: IPC
// links, SMTP sessions and the filter protocols read and write through it, so
// the same code runs over TCP, UNIX-domain sockets and TLS.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

namespace ks::util {

// Buffers handed to one read or write; copying the list copies the pointers,
// not the bytes, which must stay valid until the operation completes.
template <typename Buffer>
using buffer_sequence_t = std::list<Buffer>;

class stream_socket_t {
public:
    using executor_type = boost::asio::any_io_executor;
    // Called once, on the socket's event loop, never inside the starting call.
    using io_completion_t = std::function<void(const boost::system::error_code&, std::size_t)>;

    virtual ~stream_socket_t();

    // Closes the connection; throws boost::system::system_error ("close").
    virtual void close() = 0;
    virtual executor_type get_executor() = 0;
    // Reads at least one byte unless an error occurs; the end of the stream
    // arrives as boost::asio::error::eof.
    virtual void async_read_some(buffer_sequence_t<boost::asio::mutable_buffer> buffers,
                                 io_completion_t completion) = 0;
    // Writes as much of the buffers, in order, as one send takes.
    virtual void async_write_some(buffer_sequence_t<boost::asio::const_buffer> buffers, io_completion_t completion) = 0;

    // Any Asio buffer sequence and any completion handler, also a move-only
    // one: what Asio's composed operations (async_read, async_write, the TLS
    // stream) need of an AsyncReadStream / AsyncWriteStream.
    template <typename MutableBufferSequence, typename Handler>
    void async_read_some(const MutableBufferSequence& buffers, Handler&& handler)
    {
        buffer_sequence_t<boost::asio::mutable_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                            boost::asio::buffer_sequence_end(buffers));
        async_read_some(std::move(list), share_handler(std::forward<Handler>(handler)));
    }

    template <typename ConstBufferSequence, typename Handler>
    void async_write_some(const ConstBufferSequence& buffers, Handler&& handler)
    {
        buffer_sequence_t<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                          boost::asio::buffer_sequence_end(buffers));
        async_write_some(std::move(list), share_handler(std::forward<Handler>(handler)));
    }

private:
    template <typename Handler>
    static io_completion_t share_handler(Handler&& handler)
    {
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        return [held](const boost::system::error_code& ec, std::size_t n) { std::move (*held)(ec, n); };
    }
};

}  // namespace ks::util
