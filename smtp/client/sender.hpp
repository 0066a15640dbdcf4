// The writing half of the outbound SMTP conversation: writes the wire text of
// a run of commands and says when all of it is out. The negotiator runs it.
#pragma once

#include "smtp/client/dumper.hpp"
#include "smtp/proto/commands.hpp"

#include "foundation/stream_socket.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <boost/system/error_code.hpp>

#include <exception>
#include <list>
#include <vector>

namespace ks::smtp::client {

// Writes the commands' pieces, each complete command followed by CR LF. The
// commands must outlive the sender.
class sender_t : private zx::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Every command has been written. The delegate may destroy the sender.
        virtual void on_sender_finished() = 0;
        // A write failed (or a command could not render). Reported once;
        // the delegate may destroy the sender.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    // Starts writing at once; reports only from later turns of the loop.
    sender_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket,
             std::vector<proto::cmd::basic_cmd_t*> commands);
    sender_t(const sender_t&) = delete;
    sender_t& operator=(const sender_t&) = delete;

private:
    void fill();
    void send_buffer();
    void on_written(const boost::system::error_code& ec, std::size_t written);
    void fail(std::exception_ptr error);

    delegate_t& delegate_;
    dumper_t& dumper_;
    ks::util::stream_socket_t& socket_;
    std::vector<proto::cmd::basic_cmd_t*> commands_;
    std::size_t current_ = 0;
    std::list<boost::string_view> pending_;
};

}  // namespace ks::smtp::client
