// Private to the inbound session (server_session.cpp, server_commands.cpp):
// the session state, its I/O steps and the command handlers.
#pragma once

#include "foundation/callback_wrapper.hpp"
#include "foundation/stream_socket.hpp"
#include "smtp/server/body_parser.hpp"
#include "smtp/server/command_parser.hpp"
#include "smtp/server/server_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace ks::smtp::server {

class session_t::impl_t : public std::enable_shared_from_this<session_t::impl_t> {
public:
    enum class state_t : std::uint32_t {
        greeted = 0,
        ready = 1,
        starting_tls = 2,
        in_transaction = 3,
        receiving_data = 4,
        waiting_for_handler = 5,
        waiting_for_answer = 6,
        closed = 7,
        quitting = 8,
    };

    static constexpr std::size_t receive_buffer_size = 65536;

    using receive_buffer_t = std::array<char, receive_buffer_size>;

    impl_t(std::unique_ptr<delegate_t> delegate, std::shared_ptr<const std::string> id, const connect_t& facts,
           std::unique_ptr<ks::util::stream_socket_t> socket, std::shared_ptr<const config_t> config);
    ~impl_t();

    void start();
    void set_data_handler(std::weak_ptr<data_handler_t> handler);
    void reply(std::string_view code, std::string_view text);
    void close() noexcept;

private:
    // One reply: byte ranges over constant texts, the configuration's host
    // name or the reply's own storage.
    struct reply_t {
        boost::container::small_vector<boost::asio::const_buffer, 8> ranges;
        std::string storage;
    };
    using handler_t = void (impl_t::*)(const std::string& argument);
    enum class trace_form_t { verb, escaped_argument, raw_argument };
    struct command_row_t {
        verb_t verb;
        const char* trace_prefix;  // "HELO ", "MAIL FROM:", "DATA", ...
        trace_form_t trace;
        handler_t handler;
        bool junk;  // moves no message: counts toward max_junk_commands
    };
    static const std::array<command_row_t, 10> command_table;

    // I/O steps.
    void async_read_next();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void async_write_next();
    void on_write(const boost::system::error_code& ec, std::size_t n);
    void start_tls();
    void on_handshake(const boost::system::error_code& ec);
    void arm_timer(std::chrono::milliseconds limit);
    void arm_deadline(std::chrono::steady_clock::time_point at);
    void wait_for_deadline();
    void extend_data_deadline(std::size_t received);
    void on_timeout(const boost::system::error_code& ec);

    void process_input();
    void process_held();
    void run_command(const command_t& command);
    void count_refusal(std::size_t replies_before);
    void close_over_limit(const char* log_text, const char* reply_text);
    void receive_body();
    void end_of_data();
    void accept_data();
    void reset_transaction();
    void queue_reply(std::string_view code, std::string_view text);
    void queue_line(std::string_view line);
    reply_t& new_reply();
    void reply_queued();
    void fail(std::exception_ptr error);
    void finish();

    bool command_state() const noexcept
    {
        return state == state_t::greeted || state == state_t::ready || state == state_t::in_transaction;
    }
    bool xforward_allowed() const noexcept;
    bool tracing() const noexcept;
    void trace(const std::string& text) const;
    void log_info(const std::string& text) const;
    bool has_handler() const { return !data_handler.expired(); }

    // Command handlers (server_commands.cpp).
    void handle_helo(const std::string& argument);
    void handle_ehlo(const std::string& argument);
    void handle_xforward(const std::string& argument);
    void handle_starttls(const std::string& argument);
    void handle_mail(const std::string& argument);
    void handle_rcpt(const std::string& argument);
    void handle_data(const std::string& argument);
    void handle_rset(const std::string& argument);
    void handle_quit(const std::string& argument);
    void handle_noop(const std::string& argument);

    ks::util::callback_wrapper_t callbacks;
    std::unique_ptr<delegate_t> delegate;
    std::weak_ptr<data_handler_t> data_handler;
    bool answer_stored = false;
    std::array<char, 3> answer_code{};
    std::string answer_text;
    std::shared_ptr<const std::string> id;
    connect_t facts;
    std::unique_ptr<ks::util::stream_socket_t> socket;
    std::shared_ptr<const config_t> config;
    state_t state = state_t::greeted;
    std::optional<connect_t> forwarded_facts;
    envelope_t envelope;
    bool reading = false;
    command_parser_t parser;
    std::unique_ptr<receive_buffer_t> receive_buffer;
    std::uint32_t end = 0;
    std::uint32_t begin = 0;
    body_parser_t body_parser;
    bool writing = false;
    bool holding_writes = false;  // replies wait until the input at hand is processed
    std::deque<reply_t> write_queue;

    // Beyond the basic session: TLS status, the DATA answer queued, the time
    // limit, the reading pause of a full write queue.
    bool tls_active = false;
    std::shared_ptr<boost::asio::ssl::context> tls_context;  // kept while the wrapper uses it
    bool answer_queued = false;  // the DATA answer of this transaction is in the write queue
    bool timed_out = false;
    bool input_paused = false;
    bool command_completed = false;  // a command line ended since the last read
    // Since the last message received: commands refused with 5xx, commands that move no message.
    std::size_t errors = 0;
    std::size_t junk_commands = 0;
    std::chrono::steady_clock::time_point data_deadline;
    // The time limit in force (max: none). Moving it later only records it;
    // the wait in progress notices when it ends early and waits again, so a
    // command costs no timer operation.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    unsigned timer_waits = 0;  // waits started and not yet completed
    boost::asio::steady_timer timer;
};

}  // namespace ks::smtp::server
