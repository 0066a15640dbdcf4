// Moves the outbound SMTP conversation over the socket: the sender writes the
// wire text of a run of commands, the receiver cuts the server's text into
// replies and hands each to the next waiting callback, and the negotiator
// pairs them group by group (the whole batch with pipelining, else one
// command per round trip). Replies are never judged here.
#pragma once

#include "smtp/client/receiver.hpp"
#include "smtp/client/sender.hpp"
#include "smtp/proto/commands.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <variant>

namespace ks::smtp::client {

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

}  // namespace ks::smtp::client
