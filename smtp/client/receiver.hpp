// The reading half of the outbound SMTP conversation: cuts the server's text
// into replies and hands each to the next waiting callback. The negotiator
// runs it.
#pragma once

#include "smtp/client/client_limits.hpp"
#include "smtp/client/dumper.hpp"
#include "smtp/proto/reply_parser.hpp"

#include "foundation/stream_socket.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <boost/system/error_code.hpp>

#include <array>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ks::smtp::client {

using reply_callback_t = std::function<void(proto::raw_reply_t)>;

// Reads replies for the waiting callbacks, posting each reply to its
// callback on a later turn, in order. The callbacks must outlive the receiver.
class receiver_t : private zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Every callback has been posted its reply; no further read runs.
        virtual void on_receiver_finished() = 0;
        virtual void on_error(std::exception_ptr error) = 0;
    };

    // At least one callback. Starts reading at once.
    receiver_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket,
               std::vector<const reply_callback_t*> callbacks);
    receiver_t(const receiver_t&) = delete;
    receiver_t& operator=(const receiver_t&) = delete;

private:
    void read_buffer();
    void on_read(const boost::system::error_code& ec, std::size_t size);
    void process(std::size_t size);
    void fail(std::exception_ptr error);

    delegate_t& delegate_;
    dumper_t& dumper_;
    ks::util::stream_socket_t& socket_;
    std::vector<const reply_callback_t*> callbacks_;
    std::size_t next_ = 0;
    std::array<char, read_buffer_size> read_buf_;
    std::string text_;
    proto::reply_parser_t parser_;
};

}  // namespace ks::smtp::client
