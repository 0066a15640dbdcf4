// The server side of one inbound SMTP connection (SMTP and BCC entrances):
// greets, answers the commands, collects the connection facts and the
// envelope, and hands the DATA body to the pipeline's receive step. DATA is
// answered by the pipeline through data_responder_t once the message is stored.
#pragma once

#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"
#include "smtp/server/server_limits.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}
namespace ks::util {
class stream_socket_t;
}

namespace ks::smtp::server {

// Process-wide trace switches, set by the services from smtp_debug_ipc and
// smtp_trace_content: commands, replies and the TLS handshake; the DATA body.
extern bool debug_ipc;
extern bool trace_content;

// The settings of one entrance, shared read-only by its sessions.
struct config_t {
    std::string hostname;
    // Null: STARTTLS is neither offered nor accepted.
    std::shared_ptr<boost::asio::ssl::context> ssl_context;
    // XFORWARD offered and accepted; even then only from clients on a local
    // socket or a loopback address, since the attributes replace what the
    // daemon knows of the client.
    bool xforward = false;

    std::size_t max_line_length = default_max_line_length;
    std::size_t max_recipients = default_max_recipients;
    std::size_t max_queued_replies = default_max_queued_replies;
    std::size_t max_errors = default_max_errors;
    std::size_t max_junk_commands = default_max_junk_commands;
    std::chrono::milliseconds command_timeout = default_command_timeout;
    std::chrono::milliseconds data_block_timeout = default_data_block_timeout;
    std::chrono::milliseconds answer_timeout = default_answer_timeout;
};

class data_responder_t {
public:
    virtual ~data_responder_t();
    // The answer to DATA: code is three characters ("250", "471"). Written at
    // once when the body has ended, else kept and written when it ends.
    virtual void reply(std::string_view code, std::string_view text) = 0;
};

class session_t : public data_responder_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t();
        // DATA was accepted with at least one recipient; the owner starts a
        // message task, which attaches its receive step with set_data_handler
        // (also from inside this call).
        virtual void on_data() = 0;
        // Called once when the session has ended (QUIT written, clean close
        // by the client, or failure), as the last thing the session does: the
        // owner may destroy the session inside. Not called when the owner
        // destroys the session first.
        virtual void on_finished() = 0;
    };

    // The receiver of one DATA body: begin, any number of data, end; or
    // error instead of the rest. Held weakly and called only while it exists;
    // it must be gone once it has received end or error.
    class data_handler_t {
    public:
        virtual ~data_handler_t();
        virtual void begin(connect_t facts, envelope_t&& envelope) = 0;
        // Points into the session's receive buffer; valid during the call.
        virtual void data(const void* bytes, std::size_t size) = 0;
        virtual void end() = 0;
        virtual void error(std::exception_ptr error) = 0;
    };

    // Queues the greeting and starts reading at once.
    session_t(std::unique_ptr<delegate_t> delegate, std::shared_ptr<const std::string> id, const connect_t& facts,
              std::unique_ptr<ks::util::stream_socket_t> socket, std::shared_ptr<const config_t> config);
    session_t(const session_t&) = delete;
    session_t& operator=(const session_t&) = delete;
    // Closes the connection without calling on_finished.
    ~session_t() override;

    void set_data_handler(std::weak_ptr<data_handler_t> handler);
    void reply(std::string_view code, std::string_view text) override;

    class impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};

}  // namespace ks::smtp::server
