/*
 * Runs one connection as a chain of callbacks: read until the parser has a request, dispatch it by
 * command, let a driver judge it if the command needs one, write the reply, close. Each callback
 * goes through wrap, so invalidate_callbacks cuts off whatever is still pending. response_ is
 * filled once and then written piece by piece. All paths end in close, where the owner destroys
 * the session, so no member may be touched after a call that can reach it.
 */
#include "filters/spamd/client.hpp"

#include "filters/common/log_text.hpp"
#include "foundation/header_section.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/stream_socket.hpp"

#include <boost/asio/error.hpp>

#include <cstdio>

namespace ks::spamd {

using zx::util::log_level_t;

bool client_t::debug = false;
client_t::time_limits_t client_t::time_limits;

namespace {

bool logs(int level)
{
    // Levels rise with severity: a line is written when its level is at or above the configured
    // one.
    return zx::util::get_log_level() <= level;
}

struct command_row_t {
    std::uint32_t command;
    // The handler runs with the request moved in.
    void (*run)(client_t&, request_t);
};

}  // namespace

client_t::client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
                   const boost::filesystem::path& spool_dir, std::string id)
    : owner_(&owner),
      channel_(std::move(socket), time_limits.request, time_limits.idle),
      factory_(factory),
      id_(std::move(id))
{
    auto file = ks::filters::request_channel_t::open_body_file(
        spool_dir, id_, ": ", [this](int level, const std::string& text) { log(level, text); });
    // Without a file the default-constructed parser stays in place and the session goes on.
    if (file)
        parser_ = request_parser_t(std::move(file));
    // Last, since the read needs the channel and the final parser_.
    async_read();
}

client_t::~client_t()
{
    // Handlers still held by the channel or a driver must not run into a destroyed session.
    invalidate_callbacks();
}

void client_t::log(int level, const std::string& text) const
{
    if (logs(level))
        zx::util::log(static_cast<log_level_t>(level), "Spamd client " + id_ + ": " + text);
}

std::function<void()> client_t::expiry(const char* what)
{
    // what is kept as a bare pointer until the timer fires, so pass string literals.
    return wrap([this, what] {
        // The pending socket operation completes into a dead handler.
        invalidate_callbacks();
        log(1, std::string(what) + ": timed out");
        close();
    });
}

void client_t::async_read()
{
    channel_.read(wrap([this](const boost::system::error_code& ec, std::size_t size) { on_read(ec, size); }),
                  expiry("read"));
}

void client_t::on_read(const boost::system::error_code& ec, std::size_t size)
{
    channel_.complete_read(
        ec, size, debug && logs(0), parser_, [this](int level, const std::string& text) { log(level, text); },
        [this](request_t request) {
            // A request whole in its first read holds what it carries, also
            // one that came compressed: no more than that is counted.
            admission_.complete(request_cost(request.message.size()));
            // The cost above is taken first, because this moves the message away.
            dispatch(std::move(request));
        },
        [this] { read_on(); }, [this] { close(); },
        [this] {
            // Only the status line is sent; the reason does not reach the peer.
            response_ = status_line(65, "EX_DATAERR");
            send_response();
        });
}

std::size_t client_t::request_cost(std::size_t body) const noexcept
{
    // The body as received (the mapped body file), and for PROCESS and
    // HEADERS the driver's copy of the message and the reply built from it.
    return body * (parser_.answer_carries_message() ? 3 : 1) + limits::max_header_bytes;
}

void client_t::read_on()
{
    // Before the headers are complete body_bound is not yet settled, so that flag goes along with
    // the cost. The next read starts from the callback, not from here.
    admission_.read_on(parser_.headers_complete(), request_cost(parser_.body_bound()), channel_,
                       wrap([this] { async_read(); }), expiry("waiting for its share"),
                       [this](int level, const std::string& text) { log(level, text); });
}

void client_t::dispatch(request_t request)
{
    // The lambdas capture nothing and so convert to plain function pointers; one table serves all
    // sessions.
    static const command_row_t table[] = {
        {CHECK, [](client_t& c, request_t r) { c.run_report(std::move(r)); }},
        {SYMBOLS, [](client_t& c, request_t r) { c.run_report(std::move(r)); }},
        {REPORT, [](client_t& c, request_t r) { c.run_report(std::move(r)); }},
        {REPORT_IFSPAM, [](client_t& c, request_t r) { c.run_report(std::move(r)); }},
        {SKIP, [](client_t& c, request_t r) { c.cmd_skip(std::move(r)); }},
        {PING, [](client_t& c, request_t r) { c.cmd_ping(std::move(r)); }},
        {PROCESS, [](client_t& c, request_t r) { c.run_process(std::move(r)); }},
        {TELL, [](client_t& c, request_t r) { c.cmd_tell(std::move(r)); }},
        {HEADERS, [](client_t& c, request_t r) { c.run_process(std::move(r)); }},
    };
    log(1, command_name(request.command));
    for (const auto& row : table) {
        if (row.command == request.command) {
            // SKIP closes the session inside this call, so only the return may follow.
            row.run(*this, std::move(request));
            return;
        }
    }
    throw std::runtime_error("invalid command");
}

void client_t::run_report(request_t request)
{
    // Copied out first: the request is moved into the factory, and the reply still needs both.
    const std::uint32_t command = request.command;
    const std::uint32_t version = request.version;
    // The factory runs before emplace touches driver_. If it throws, the exception leaves through
    // dispatch into complete_read. Index 1 is the report driver.
    auto& driver = driver_.emplace<1>(factory_.make_report_driver(std::move(request), id_));
    driver->run(wrap([this, command, version](std::exception_ptr error, spam_status_t status, std::string text) {
        on_driver(command, version, error, status, std::move(text));
    }));
}

void client_t::run_process(request_t request)
{
    const std::uint32_t command = request.command;
    const std::uint32_t version = request.version;
    // Index 0 of the variant is the process driver; the rest works as in run_report.
    auto& driver = driver_.emplace<0>(factory_.make_process_driver(std::move(request), id_));
    driver->run(wrap([this, command, version](std::exception_ptr error, spam_status_t status, std::string text) {
        on_driver(command, version, error, status, std::move(text));
    }));
}

void client_t::cmd_ping(request_t)
{
    // No driver is asked, and the reply is the status line alone.
    response_ = status_line(0, "PONG");
    send_response();
}

void client_t::cmd_tell(request_t)
{
    // The message has been read in full and is dropped: nothing learns here.
    response_ = status_line(69, "EX_UNAVAILABLE");
    send_response();
}

void client_t::cmd_skip(request_t)
{
    // Ends the connection without a reply.
    close();
}

void client_t::on_driver(std::uint32_t command, std::uint32_t version, std::exception_ptr error, spam_status_t status,
                         std::string text)
{
    // Status and text carry nothing on an error, so the switch is not reached.
    if (error) {
        send_error(error);
        return;
    }
    switch (command) {
    case CHECK:
        // The same form for each version, without Content-length; the driver's text is not sent.
        response_ = "SPAMD/1.1 0 EX_OK\r\n" + spam_line(status) + "\r\n\r\n";
        break;
    case REPORT:
        response_ = make_report_reply(version, spam_line(status), text);
        break;
    case REPORT_IFSPAM:
        // A message that is not spam gets an empty report; newer versions then see
        // "Content-length: 0".
        if (!status.is_spam)
            text.clear();
        response_ = make_report_reply(version, spam_line(status, true), text);
        break;
    case SYMBOLS: {
        // The driver's text is not used. For versions above version_1_2 the body stays at 13 bytes
        // and Content-length says 13.
        std::string body = "ZARNEX_SYMBOL";
        if (version <= version_1_2)
            body += "\r\n";
        response_ = make_report_reply(version, spam_line(status), body);
        break;
    }
    case PROCESS:
        response_ = make_body_reply(version, status, text);
        break;
    default:  // HEADERS
        // The driver hands back the whole message; only its header section goes out, and
        // Content-length counts just that.
        response_ = make_body_reply(version, status, header_section(text));
        break;
    }
    send_response();
}

void client_t::send_error(std::exception_ptr error)
{
    // The details stay in the log, made printable and kept to one line; the peer sees only code
    // 70.
    log(4, ks::filters::printable_line(cf_exception_ptr_text(error)));
    response_ = status_line(70, "EX_SOFTWARE");
    send_response();
}

void client_t::send_response()
{
    // Raw dumps need both the debug switch and a log level of 0.
    if (debug && logs(0))
        log(0, "Response:\n" + ks::filters::printable(response_));
    async_write(0);
}

void client_t::async_write(std::size_t offset)
{
    // Keeps the pointer and the remaining size within response_. The channel is given a pointer
    // into that string, so response_ must not change until the write completes.
    offset = std::min(offset, response_.size());
    channel_.write_some(
        response_.data() + offset, response_.size() - offset,
        wrap([this, offset](const boost::system::error_code& ec, std::size_t size) { on_write(offset, ec, size); }),
        expiry("write"));
}

void client_t::on_write(std::size_t offset, const boost::system::error_code& ec, std::size_t size)
{
    // Stops the time limit of this write before the result is handled.
    channel_.cancel_timer();
    if (ec) {
        log(1, ec.message());
        close();
        return;
    }
    // A write may take only a part: of 100 bytes with 60 written, the next call starts at 60 with
    // 40 left.
    if (offset + size < response_.size()) {
        async_write(offset + size);
        return;
    }
    close();
}

void client_t::close()
{
    log(1, "closing connection");
    // Comes before the channel is closed, so operations that end because of it find dead handlers.
    invalidate_callbacks();
    channel_.close();
    owner_->on_finished();  // destroys this
}

std::string client_t::number_text(double value)
{
    char text[64];
    // %g keeps six significant digits and drops trailing zeros: 5.0 gives "5", 7.25 gives "7.25".
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string client_t::status_line(int code, const std::string& text)
{
    return "SPAMD/1.1 " + std::to_string(code) + " " + text + "\r\n";
}

std::string client_t::spam_line(const spam_status_t& status, bool yes_no)
{
    // A spam score of 7.5 against 5 gives "Spam: True ; 7.5 / 5", or "Yes" in place of "True" with
    // yes_no. The line has no line end; callers add it.
    const char* flag = yes_no ? (status.is_spam ? "Yes" : "No") : (status.is_spam ? "True" : "False");
    return std::string("Spam: ") + flag + " ; " + number_text(status.score) + " / " + number_text(status.threshold);
}

std::string client_t::make_report_reply(std::uint32_t version, const std::string& line, const std::string& text)
{
    // Content-length counts the text alone, not the verdict line or the empty line.
    if (version > version_1_2)
        return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(text.size()) + "\r\n" + line + "\r\n\r\n" +
               text;
    return "SPAMD/1.1 0 EX_OK\r\n" + line + "\r\n\r\n" + text;
}

std::string client_t::make_body_reply(std::uint32_t version, const spam_status_t& status, const std::string& text)
{
    // Three forms: above version_1_2 length and verdict, at version_1_2 the length only, below it
    // neither.
    if (version > version_1_2)
        return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(text.size()) + "\r\n" + spam_line(status) +
               "\r\n\r\n" + text;
    if (version == version_1_2)
        return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    // The text follows the status line directly, with no empty line between.
    return "SPAMD/1.0 0 EX_OK\r\n" + text;
}

std::string client_t::header_section(const std::string& message)
{
    // Up to and with the empty line that ends it (bare LF line ends too); a
    // text whose first line is no header field has none.
    return message.substr(0, ks::util::find_header_section(message).body);
}

}  // namespace ks::spamd
