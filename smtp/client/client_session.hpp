// One outbound SMTP delivery: greeting, EHLO (or HELO), STARTTLS and AUTH as
// configured, XFORWARD when offered, MAIL, RCPT, DATA, the body and QUIT over
// a connection that is already open. The SMTP sender service creates it for
// a message and learns the outcome once, through the completion. A session
// told to keep its connection open skips the QUIT and can carry further
// messages (next), until it is ended with quit.
#pragma once

#include "smtp/client/client_limits.hpp"
#include "smtp/client/client_link.hpp"
#include "smtp/connect.hpp"
#include "smtp/client/dumper.hpp"
#include "smtp/envelope.hpp"

#include "foundation/basic_reader.hpp"
#include "foundation/stream_socket.hpp"

#include <bitset>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}
namespace zx {
enum KestradConfig_RequireTLS : int;
}

namespace ks::smtp::client {

// Shared by the sessions of the sender service; a session keeps the one it
// was created with.
struct config_t {
    std::string hostname;  // EHLO and HELO argument
    std::shared_ptr<boost::asio::ssl::context> ssl_context;
    zx::KestradConfig_RequireTLS require_tls = static_cast<zx::KestradConfig_RequireTLS>(1);  // ALWAYS
    bool debug_ipc = false;
    bool trace_content = false;
    time_limits_t time_limits;
};

class session_t : public ipc_t::delegate_t, public dumper_t {
public:
    using completion_t = std::function<void(std::exception_ptr)>;

    // server_name is what the next hop's certificate must match: the host
    // name or IP address connected to; empty (a UNIX-domain relay) checks the
    // chain only. With a password the session authenticates (AUTH PLAIN over
    // TLS only) with the sender address as user name.
    session_t(std::shared_ptr<const std::string> id, std::shared_ptr<const config_t> config,
              std::optional<std::string> password, connect_t connect, envelope_t envelope,
              std::unique_ptr<ks::util::basic_reader_t<char>> body, std::string server_name);
    session_t(const session_t&) = delete;
    session_t& operator=(const session_t&) = delete;
    // Closes the connection; the completion is not called.
    ~session_t() override;

    // Runs the delivery on a connected socket. The completion is called once,
    // on a later turn: empty when the next hop accepted the message (a
    // proc::partial_delivery_error_t when it deferred some recipients with a
    // 4xx reply), else the failure. The owner may destroy the session in it.
    void start(std::unique_ptr<ks::util::stream_socket_t> socket, completion_t completion);

    // Before start: after a delivery the connection stays open, idle.
    void keep_open() noexcept { keep_open_ = true; }
    // The last delivery succeeded (wholly or in part) and the connection waits
    // for another message; false again once the link failed.
    bool idle() const noexcept { return idle_; }
    // Another delivery over the idle connection, as start does one; never
    // completes before it returns. Not for a session with a password.
    void next(std::shared_ptr<const std::string> id, connect_t connect, envelope_t envelope,
              std::unique_ptr<ks::util::basic_reader_t<char>> body, completion_t completion);
    // The failed delivery never handed its body over: nothing of it can have
    // been accepted, so it may be tried again on another connection.
    bool body_unsent() const noexcept { return body_ != nullptr; }
    // Ends an idle connection with QUIT; the completion is called once,
    // empty, whatever the exchange gives.
    void quit(completion_t completion);
    const std::shared_ptr<const config_t>& config() const noexcept { return config_; }

    void on_greeting(const proto::reply::greeting_t& reply) override;
    void on_ehlo(const proto::reply::ehlo_t& reply) override;
    void on_helo(const proto::reply::helo_t& reply) override;
    void on_xforward(const proto::reply::xforward_t& reply) override;
    void on_starttls(const proto::reply::starttls_t& reply) override;
    void on_tls_handshake() override;
    void on_auth(const proto::reply::auth_t& reply) override;
    void on_mail_from(const proto::reply::mail_from_t& reply) override;
    void on_rcpt_to(const proto::reply::rcpt_to_t& reply) override;
    void on_data(const proto::reply::data_t& reply) override;
    void on_message_body(const proto::reply::message_body_t& reply) override;
    void on_quit(const proto::reply::quit_t& reply) override;
    void on_error(std::exception_ptr error) override;

    void dump_sent(const std::list<boost::string_view>& pieces) override;
    void dump_received(boost::string_view bytes) override;

private:
    enum class body_trace_t { none, announced, traced };
    struct deadline_t;

    void send_ehlo();
    void after_ehlo();
    void run_mail_transaction();
    void fail_with_reply(const char* command, const proto::reply::multiline_reply_t& reply);
    void fail_permanently(const std::string& text);
    void fail_with_text(const char* text);
    void finish_delivered();
    void complete(std::exception_ptr error);
    void arm(std::chrono::milliseconds limit);
    void on_deadline();
    void on_timeout();
    void trace(const char* arrow, boost::string_view text) const;

    std::shared_ptr<const std::string> id_;
    std::shared_ptr<const config_t> config_;
    std::optional<std::string> password_;
    connect_t connect_;
    envelope_t envelope_;
    std::unique_ptr<ks::util::basic_reader_t<char>> body_;
    std::string server_name_;
    std::optional<ipc_t> link_;
    body_trace_t body_trace_ = body_trace_t::none;
    bool auth_pending_ = false;
    bool first_ehlo_ = true;
    bool in_tls_handshake_ = false;
    unsigned rejected_ = 0;
    completion_t completion_;

    // Set from the last EHLO reply before the mail transaction.
    std::bitset<7> xforward_attrs_;
    bool size_offered_ = false;
    // MAIL FROM and RCPT TO arguments; the commands hold views into them.
    std::deque<std::string> arguments_;
    std::size_t rcpt_replies_ = 0;
    // Refused with a 4xx reply: they stay queued for the next attempt.
    std::vector<rcpt_t> deferred_;
    bool in_body_ = false;
    // The next hop has accepted the body: the message is delivered, whatever
    // happens to the QUIT exchange.
    bool delivered_ = false;
    bool keep_open_ = false;
    bool idle_ = false;
    std::chrono::milliseconds awaited_limit_{0};
    std::unique_ptr<deadline_t> deadline_;
};

}  // namespace ks::smtp::client
