#include "smtp/server/server_session_impl.hpp"

#include "foundation/make_error.hpp"
#include "foundation/spare_pool.hpp"
#include "foundation/ssl_stream_wrapper.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace ks::smtp::server {

bool debug_ipc = false;
bool trace_content = false;

namespace {
// What the session waits for the last reply once a time limit has passed.
constexpr std::chrono::milliseconds goodbye_timeout{10000};

// Receive buffers of ended sessions kept for the next ones: as many as a
// busy entrance has sessions coming and going at once (a client that sends
// one message per connection turns them all over), at most 8 MiB.
constexpr std::size_t kept_receive_buffers = 128;
// Replies of a pipelined group that one write takes at most.
constexpr std::size_t max_replies_per_write = 64;

using receive_pool_t = ks::util::spare_pool_t<session_t::impl_t::receive_buffer_t, kept_receive_buffers>;

// The code without the source location Asio attaches, which would only
// lengthen every log line about a client that went away.
std::exception_ptr io_error(const boost::system::error_code& ec, const char* text = nullptr)
{
    const boost::system::error_code plain(ec.value(), ec.category());
    return text ? ks::util::make_error(plain, text) : ks::util::make_error(plain);
}
}  // namespace

data_responder_t::~data_responder_t() = default;
session_t::delegate_t::~delegate_t() = default;
session_t::data_handler_t::~data_handler_t() = default;

session_t::session_t(std::unique_ptr<delegate_t> delegate, std::shared_ptr<const std::string> id,
                     const connect_t& facts, std::unique_ptr<ks::util::stream_socket_t> socket,
                     std::shared_ptr<const config_t> config)
    : impl_(std::make_shared<impl_t>(std::move(delegate), std::move(id), facts, std::move(socket), std::move(config)))
{
    impl_->start();
}

session_t::~session_t()
{
    impl_->close();
}

// Both entry points hold the state for the duration of the call: the owner
// may destroy the session inside on_finished, which they can reach.
void session_t::set_data_handler(std::weak_ptr<data_handler_t> handler)
{
    auto self = impl_;
    self->set_data_handler(std::move(handler));
}

void session_t::reply(std::string_view code, std::string_view text)
{
    auto self = impl_;
    self->reply(code, text);
}

session_t::impl_t::impl_t(std::unique_ptr<delegate_t> delegate, std::shared_ptr<const std::string> id,
                          const connect_t& facts, std::unique_ptr<ks::util::stream_socket_t> socket,
                          std::shared_ptr<const config_t> config)
    : delegate(std::move(delegate)),
      id(std::move(id)),
      facts(facts),
      socket(std::move(socket)),
      config(std::move(config)),
      parser(this->config->max_line_length),
      // Not zero-filled: an idle session touches only the pages its reads fill.
      receive_buffer(receive_pool_t::take()),
      timer(this->socket->get_executor())
{}

// Pending operations hold the state alive until they complete, so the
// socket (and a TLS stream with its buffers) outlives them.
session_t::impl_t::~impl_t()
{
    receive_pool_t::give(std::move(receive_buffer));
}

void session_t::impl_t::start()
{
    queue_reply("220", config->hostname);
    arm_timer(config->command_timeout);
    async_read_next();
}

bool session_t::impl_t::tracing() const noexcept
{
    return debug_ipc && zx::util::get_log_level() <= zx::util::log_level_t::debug;
}

void session_t::impl_t::trace(const std::string& text) const
{
    zx::util::log(zx::util::log_level_t::debug, "SMTP server " + *id + ": " + text);
}

void session_t::impl_t::log_info(const std::string& text) const
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::info)
        zx::util::log(zx::util::log_level_t::info, "SMTP server " + *id + ": " + text);
}

bool session_t::impl_t::xforward_allowed() const noexcept
{
    if (!config->xforward)
        return false;
    if (!facts.address)
        return true;  // a client on a local socket
    const auto& a = *facts.address;
    if (a.is_v4())
        return a.to_v4().is_loopback();
    const auto v6 = a.to_v6();
    return v6.is_loopback() ||
           (v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback());
}

// ---- reading and input processing

void session_t::impl_t::async_read_next()
{
    if (reading || state == state_t::closed)
        return;
    auto& buffer = *receive_buffer;
    if (begin == end) {
        begin = end = 0;
    } else if (end == buffer.size() && begin > 0) {
        // Bytes kept while waiting (a pipelined group behind the body) move
        // to the front, so that a read can still notice a vanished client.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    if (end == buffer.size())
        return;  // full while waiting; the time limit still runs
    reading = true;
    auto self = shared_from_this();
    socket->async_read_some(
        boost::asio::buffer(buffer.data() + end, buffer.size() - end),
        callbacks.wrap([self](const boost::system::error_code& ec, std::size_t n) { self->on_read(ec, n); }));
}

void session_t::impl_t::on_read(const boost::system::error_code& ec, std::size_t n)
{
    reading = false;
    if (ec) {
        if (ec == boost::asio::error::eof && state == state_t::ready && begin == end) {
            finish();  // the client left between transactions
            return;
        }
        fail(io_error(ec));
        return;
    }
    end += static_cast<std::uint32_t>(n);
    if (state == state_t::receiving_data)
        extend_data_deadline(n);
    command_completed = false;
    try {
        process_held();
    } catch (const std::exception&) {
        // The data handler failed (its buffer cannot grow): the message is
        // aborted through its error, the client hears nothing more.
        fail(std::current_exception());
        return;
    }
    // The next command's deadline starts when the last one ended; a read
    // that only adds to an unfinished line leaves it where it is.
    if (command_completed && command_state())
        arm_timer(config->command_timeout);
}

void session_t::impl_t::process_input()
{
    for (;;) {
        switch (state) {
        case state_t::greeted:
        case state_t::ready:
        case state_t::in_transaction: {
            if (write_queue.size() >= config->max_queued_replies) {
                // A client that pipelines without reading its replies: stop
                // until the queue drains.
                input_paused = true;
                return;
            }
            if (begin == end) {
                async_read_next();
                return;
            }
            auto r = parse_command_line(parser, receive_buffer->data() + begin, end - begin);
            begin += static_cast<std::uint32_t>(r.consumed);
            if (r.command) {
                command_completed = true;
                run_command(*r.command);
            }
            break;
        }
        case state_t::receiving_data:
            if (begin == end) {
                async_read_next();
                return;
            }
            receive_body();
            break;
        case state_t::waiting_for_handler:
        case state_t::waiting_for_answer:
            // Bytes that arrive now are kept for when commands are read
            // again; the pending read notices a client that goes away.
            async_read_next();
            return;
        case state_t::starting_tls:
        case state_t::closed:
        case state_t::quitting:
            return;
        }
    }
}

// The replies to the commands of one read go out together, in one write.
void session_t::impl_t::process_held()
{
    holding_writes = true;
    try {
        process_input();
    } catch (...) {
        holding_writes = false;
        throw;
    }
    holding_writes = false;
    async_write_next();
}

void session_t::impl_t::run_command(const command_t& command)
{
    const std::size_t replies_before = write_queue.size();
    const bool unsupported = command.too_long || command.verb == verb_t::unsupported;
    const command_row_t* row = unsupported ? nullptr : &command_table[static_cast<std::size_t>(command.verb)];
    if ((unsupported || row->junk) && ++junk_commands > config->max_junk_commands) {
        close_over_limit("Too many commands without a message", "Error: too many commands");
        return;
    }
    if (command.too_long) {
        log_info("Line too long");
        queue_line("500 5.5.0 Line too long\r\n");
    } else if (unsupported) {
        queue_line("502 5.5.2 Unsupported command\r\n");
    } else {
        if (tracing()) {
            std::string line = "<-- ";
            line += row->trace_prefix;
            if (row->trace == trace_form_t::escaped_argument)
                line += escape(command.argument.data(), command.argument.size());
            else if (row->trace == trace_form_t::raw_argument)
                line += command.argument;
            trace(line);
        }
        try {
            (this->*row->handler)(command.argument);
        } catch (const std::exception&) {
            fail(std::current_exception());
            return;
        }
    }
    count_refusal(replies_before);
}

// Every handler queues exactly one reply; a 5xx one is the client's error.
void session_t::impl_t::count_refusal(std::size_t replies_before)
{
    if (!command_state() || write_queue.size() <= replies_before)
        return;
    const auto& first = write_queue.back().ranges.front();
    if (first.size() == 0 || *static_cast<const char*>(first.data()) != '5')
        return;
    if (++errors >= config->max_errors)
        close_over_limit("Too many errors", "Error: too many errors");
}

void session_t::impl_t::close_over_limit(const char* log_text, const char* reply_text)
{
    log_info(log_text);
    state = state_t::quitting;
    arm_timer(std::min(config->command_timeout, goodbye_timeout));
    queue_reply("421", "4.7.0 " + config->hostname + " " + reply_text);
}

// The framing (end of data, dot-unstuffing) is the body parser's; the
// session hands its pieces to the data handler.
void session_t::impl_t::receive_body()
{
    char* const buffer = receive_buffer->data();
    if (trace_content && zx::util::get_log_level() <= zx::util::log_level_t::debug)
        trace("<-- " + escape(buffer + begin, end - begin));
    while (state == state_t::receiving_data && begin < end) {
        const auto r = parse_body(body_parser, buffer + begin, end - begin);
        begin += static_cast<std::uint32_t>(r.consumed);
        if (r.size != 0) {
            if (auto handler = data_handler.lock())
                handler->data(r.content, r.size);
        }
        if (r.end) {
            end_of_data();
            return;
        }
    }
}

void session_t::impl_t::end_of_data()
{
    // A message moved: the client is doing what the session is for.
    errors = 0;
    junk_commands = 0;
    state = state_t::waiting_for_answer;
    arm_timer(config->answer_timeout);
    if (auto handler = data_handler.lock())
        handler->end();
    if (state == state_t::waiting_for_answer && answer_stored && !answer_queued) {
        answer_queued = true;
        queue_reply(std::string_view(answer_code.data(), answer_code.size()), answer_text);
    }
}

void session_t::impl_t::accept_data()
{
    auto handler = data_handler.lock();
    handler->begin(forwarded_facts ? *forwarded_facts : facts, std::move(envelope));
    envelope = envelope_t{};
    if (state == state_t::closed)
        return;
    state = state_t::receiving_data;
    body_parser = body_parser_t{};
    data_deadline = std::chrono::steady_clock::now() + config->data_block_timeout;
    arm_timer(config->data_block_timeout);
    queue_line("354 Terminate data with <CRLF>.<CRLF>\r\n");
}

void session_t::impl_t::set_data_handler(std::weak_ptr<data_handler_t> handler)
{
    data_handler = std::move(handler);
    if (state != state_t::waiting_for_handler)
        return;
    if (!has_handler()) {
        // The task ended before it could take the body (its message file
        // could not be made): DATA is answered with its stored answer, no
        // body follows, and the transaction ends.
        state = state_t::waiting_for_answer;
        answer_queued = true;
        if (answer_stored)
            queue_reply(std::string_view(answer_code.data(), answer_code.size()), answer_text);
        else
            queue_reply("471", "Try again later");
        return;
    }
    try {
        accept_data();
        process_input();
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

void session_t::impl_t::reply(std::string_view code, std::string_view text)
{
    if (code.size() != 3)
        code = "451";  // the pipeline's own texts are all three digits
    if (state == state_t::waiting_for_answer) {
        if (!answer_queued) {
            answer_queued = true;
            queue_reply(code, text);
        }
        return;
    }
    // Before the body (also while waiting for the handler, which may still
    // come) the answer is kept for the end-of-data line; a handler that never
    // comes gets it from set_data_handler or the time limit.
    answer_stored = true;
    std::copy(code.begin(), code.end(), answer_code.begin());
    answer_text.assign(text);
}

void session_t::impl_t::reset_transaction()
{
    answer_stored = false;
    answer_queued = false;
    answer_text.clear();
    envelope = envelope_t{};
    forwarded_facts.reset();
    state = state_t::ready;
}

// ---- writing

session_t::impl_t::reply_t& session_t::impl_t::new_reply()
{
    return write_queue.emplace_back();
}

void session_t::impl_t::queue_reply(std::string_view code, std::string_view text)
{
    auto& r = new_reply();
    r.storage.reserve(code.size() + text.size() + 3);
    r.storage.append(code).append(" ").append(text).append("\r\n");
    r.ranges.emplace_back(r.storage.data(), r.storage.size());
    reply_queued();
}

void session_t::impl_t::queue_line(std::string_view line)
{
    auto& r = new_reply();
    r.ranges.emplace_back(line.data(), line.size());
    reply_queued();
}

void session_t::impl_t::reply_queued()
{
    if (tracing()) {
        std::string text;
        for (const auto& range : write_queue.back().ranges)
            text += escape(static_cast<const char*>(range.data()), range.size());
        for (auto at = text.find("\\r\\n"); at != std::string::npos; at = text.find("\\r\\n", at))
            text.erase(at, 4);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        trace("--> " + text);
    }
    async_write_next();
}

void session_t::impl_t::async_write_next()
{
    if (writing || holding_writes || write_queue.empty() || state == state_t::closed)
        return;
    writing = true;
    // The replies of a pipelined group go out in one write.
    ks::util::buffer_sequence_t<boost::asio::const_buffer> list;
    std::size_t replies = 0;
    for (const auto& r : write_queue) {
        if (replies++ == max_replies_per_write)
            break;
        list.insert(list.end(), r.ranges.begin(), r.ranges.end());
    }
    auto self = shared_from_this();
    socket->async_write_some(std::move(list), callbacks.wrap([self](const boost::system::error_code& ec,
                                                                    std::size_t n) { self->on_write(ec, n); }));
}

void session_t::impl_t::on_write(const boost::system::error_code& ec, std::size_t n)
{
    writing = false;
    if (ec) {
        fail(io_error(ec));
        return;
    }
    while (n > 0 && !write_queue.empty()) {
        auto& ranges = write_queue.front().ranges;
        while (n > 0 && !ranges.empty()) {
            if (n >= ranges.front().size()) {
                n -= ranges.front().size();
                ranges.erase(ranges.begin());
            } else {
                ranges.front() += n;
                n = 0;
            }
        }
        if (ranges.empty())
            write_queue.pop_front();
    }
    if (write_queue.empty()) {
        switch (state) {
        case state_t::waiting_for_answer:
            if (!answer_queued)
                break;  // the 354 went out; the answer is still to come
            reset_transaction();
            arm_timer(config->command_timeout);
            try {
                process_held();
            } catch (const std::exception&) {
                fail(std::current_exception());
            }
            return;
        case state_t::quitting:
            if (timed_out)
                fail(ks::util::make_error("SMTP session timed out"));
            else
                finish();
            return;
        case state_t::starting_tls:
            start_tls();
            return;
        default:
            break;
        }
    }
    if (input_paused && write_queue.size() < config->max_queued_replies) {
        input_paused = false;
        try {
            process_held();
        } catch (const std::exception&) {
            fail(std::current_exception());
            return;
        }
    }
    async_write_next();
}

// ---- TLS

void session_t::impl_t::start_tls()
{
    if (begin != end) {
        // Commands sent behind STARTTLS before its reply would be taken as
        // if they had come over TLS (RFC 3207 section 6).
        fail(ks::util::make_error("TLS handshake failed"));
        return;
    }
    try {
        tls_context = config->ssl_context;
        auto wrapper = ks::util::make_ssl_stream_socket(std::move(socket), *tls_context);
        auto& stream = wrapper->stream;
        socket = std::move(wrapper);
        arm_timer(config->command_timeout);
        auto self = shared_from_this();
        stream.async_handshake(boost::asio::ssl::stream_base::server,
                               callbacks.wrap([self](const boost::system::error_code& ec) { self->on_handshake(ec); }));
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

void session_t::impl_t::on_handshake(const boost::system::error_code& ec)
{
    if (ec) {
        // At info: no data handler is there to log it, and a client that
        // cannot agree on TLS is what an administrator looks for.
        log_info("TLS handshake failed: " + ec.message());
        fail(io_error(ec, "TLS handshake failed"));
        return;
    }
    tls_active = true;
    if (tracing())
        trace("TLS handshake completed");
    // RFC 3207 section 4.2: everything learnt from the client before TLS
    // is forgotten; the client starts again with EHLO.
    reset_transaction();
    facts.helo.reset();
    state = state_t::greeted;
    arm_timer(config->command_timeout);
    try {
        process_input();
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

// ---- time limits

void session_t::impl_t::arm_timer(std::chrono::milliseconds limit)
{
    if (state == state_t::closed)
        return;
    if (limit.count() <= 0) {
        deadline = std::chrono::steady_clock::time_point::max();
        timer.cancel();
        return;
    }
    arm_deadline(std::chrono::steady_clock::now() + limit);
}

void session_t::impl_t::arm_deadline(std::chrono::steady_clock::time_point at)
{
    deadline = at;
    // A wait that ends at or before the new deadline is left running.
    if (timer_waits == 0 || at < timer.expiry())
        wait_for_deadline();
}

void session_t::impl_t::wait_for_deadline()
{
    timer.expires_at(deadline);  // cancels a wait still running
    auto self = shared_from_this();
    ++timer_waits;
    timer.async_wait(callbacks.wrap([self](const boost::system::error_code& ec) { self->on_timeout(ec); }));
}

void session_t::impl_t::extend_data_deadline(std::size_t received)
{
    if (state == state_t::closed || config->data_block_timeout.count() <= 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(min_data_rate)));
    data_deadline = std::min(now + config->data_block_timeout, data_deadline + earned);
    arm_deadline(data_deadline);
}

void session_t::impl_t::on_timeout(const boost::system::error_code&)
{
    // Cancelled and expired waits alike: the deadline decides.
    --timer_waits;
    if (state == state_t::closed || deadline == std::chrono::steady_clock::time_point::max())
        return;
    if (std::chrono::steady_clock::now() < deadline) {
        if (timer_waits == 0)
            wait_for_deadline();  // the deadline moved on while waiting
        return;
    }
    if (timed_out || state == state_t::starting_tls) {
        fail(ks::util::make_error("SMTP session timed out"));
        return;
    }
    log_info("Timeout exceeded");
    timed_out = true;
    state = state_t::quitting;
    arm_timer(std::min(config->command_timeout, goodbye_timeout));
    queue_reply("421", "4.4.2 " + config->hostname + " Error: timeout exceeded");
}

// ---- the end

void session_t::impl_t::close() noexcept
{
    callbacks.invalidate_callbacks();
    state = state_t::closed;
    try {
        timer.cancel();
        if (socket)
            socket->close();
    } catch (const std::exception&) {
        // already closed by the peer's reset; nothing more to release
    }
}

void session_t::impl_t::finish()
{
    close();
    if (delegate)
        delegate->on_finished();
}

void session_t::impl_t::fail(std::exception_ptr error)
{
    if (state == state_t::closed)
        return;
    close();
    if (auto handler = data_handler.lock())
        handler->error(error);
    if (delegate)
        delegate->on_finished();
}

}  // namespace ks::smtp::server
