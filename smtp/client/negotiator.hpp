// Moves the outbound SMTP conversation over the socket: the sender writes the
// wire text of a run of commands, the receiver cuts the server's text into
// replies and hands each to the next waiting callback, and the negotiator
// pairs them group by group (the whole batch with pipelining, else one
// command per round trip). Replies are never judged here.
#pragma once

#include "smtp/proto/commands.hpp"
#include "smtp/client/dumper.hpp"
#include "smtp/proto/reply_parser.hpp"

#include "foundation/callback_wrapper.hpp"
#include "foundation/stream_socket.hpp"

#include <boost/system/error_code.hpp>

#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ks::smtp::client {

using reply_callback_t = std::function<void(proto::raw_reply_t)>;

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

class negotiator_t : public sender_t::delegate_t, public receiver_t::delegate_t {
public:
    struct entry_t {
        std::unique_ptr<proto::cmd::basic_cmd_t> command;
        reply_callback_t callback;
    };

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Every entry's reply has been handed on (the callbacks themselves
        // run on later turns). The delegate may destroy the negotiator.
        virtual void on_negotiator_finished() = 0;
        // The first failure; nothing more is sent or read.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    // entries must not be empty; the first group starts at once.
    negotiator_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket, bool pipelining,
                 std::deque<entry_t> entries);
    negotiator_t(const negotiator_t&) = delete;
    negotiator_t& operator=(const negotiator_t&) = delete;

    void on_sender_finished() override;
    void on_receiver_finished() override;
    void on_error(std::exception_ptr error) override;

private:
    void start();

    delegate_t& delegate_;
    dumper_t& dumper_;
    ks::util::stream_socket_t& socket_;
    std::deque<entry_t> entries_;
    std::size_t group_size_;
    std::variant<std::monostate, sender_t, receiver_t> stage_;
};

} // namespace ks::smtp::client
