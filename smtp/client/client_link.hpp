// The transport half of the outbound SMTP session: reads the greeting, then
// carries each command to the server and its reply, typed after the command,
// back to the session. It never judges a reply; every failure of the
// transport (read, write, parse, handshake) is one error to the session.
#pragma once

#include "smtp/client/command_queue.hpp"
#include "smtp/client/dumper.hpp"
#include "smtp/proto/replies.hpp"

#include "foundation/stream_socket.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace ks::smtp::client {

class ipc_t : public cmd_queue_t::delegate_t, private zx::util::callback_wrapper_t {
public:
    // Implemented by the session. Every operation runs on its own turn of
    // the event loop; the session may destroy the link inside any of them.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_greeting(const proto::reply::greeting_t& reply) = 0;
        virtual void on_ehlo(const proto::reply::ehlo_t& reply) = 0;
        virtual void on_helo(const proto::reply::helo_t& reply) = 0;
        virtual void on_xforward(const proto::reply::xforward_t& reply) = 0;
        virtual void on_starttls(const proto::reply::starttls_t& reply) = 0;
        virtual void on_tls_handshake() = 0;
        virtual void on_auth(const proto::reply::auth_t& reply) = 0;
        virtual void on_mail_from(const proto::reply::mail_from_t& reply) = 0;
        virtual void on_rcpt_to(const proto::reply::rcpt_to_t& reply) = 0;
        virtual void on_data(const proto::reply::data_t& reply) = 0;
        virtual void on_message_body(const proto::reply::message_body_t& reply) = 0;
        virtual void on_quit(const proto::reply::quit_t& reply) = 0;
        // Any failure of the link, and an exception out of one of the
        // operations above.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    ipc_t(delegate_t& delegate, dumper_t& dumper);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    ~ipc_t() override;

    // Takes the connected socket and reads the greeting. Called once.
    void connect(std::unique_ptr<ks::util::stream_socket_t> socket);

    // Only after on_greeting. Each reply goes to the delegate operation of
    // its command.
    void send_ehlo(std::unique_ptr<proto::cmd::ehlo_t> cmd);
    void send_helo(std::unique_ptr<proto::cmd::helo_t> cmd);
    void send_xforward(std::unique_ptr<proto::cmd::xforward_t> cmd);
    void send_starttls(std::unique_ptr<proto::cmd::starttls_t> cmd);
    void send_auth(std::unique_ptr<proto::cmd::auth_t> cmd);
    void send_mail_from(std::unique_ptr<proto::cmd::mail_from_t> cmd);
    void send_rcpt_to(std::unique_ptr<proto::cmd::rcpt_to_t> cmd);
    void send_data(std::unique_ptr<proto::cmd::data_t> cmd);
    void send_message_body(std::unique_ptr<proto::cmd::message_body_t> cmd);
    void send_quit(std::unique_ptr<proto::cmd::quit_t> cmd);

    void enable_pipelining() { queue_->set_pipelining(true); }
    // What the EHLO after STARTTLS says replaces what was known before it.
    void set_pipelining(bool on) { queue_->set_pipelining(on); }
    void begin_batch() { queue_->begin_batch(); }
    // See cmd_queue_t::handshake; success is on_tls_handshake on a later turn.
    void do_tls_handshake(boost::asio::ssl::context& context, const std::string& server_name);

    void error(std::exception_ptr error) override;

    class greeter_t;

private:
    // operation(delegate, reply) calls the delegate operation that takes Reply.
    template <typename Reply, typename Command, typename Operation>
    void do_send(std::unique_ptr<Command> command, Operation operation);
    void on_greeted(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket,
                    std::optional<proto::raw_reply_t> reply);
    // Runs one delegate operation; an exception out of it becomes on_error
    // while the link still exists.
    template <typename Call>
    void deliver(Call&& call);

    delegate_t& delegate_;
    dumper_t& dumper_;
    std::shared_ptr<greeter_t> greeter_;
    std::optional<cmd_queue_t> queue_;
    std::shared_ptr<char> life_ = std::make_shared<char>();
};

}  // namespace ks::smtp::client
