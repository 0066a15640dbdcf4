#include "filters/rspamd/client.hpp"

#include "filters/common/log_text.hpp"
#include "filters/rspamd/http_header_check.hpp"
#include "foundation/ascii.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/stream_socket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/filesystem/operations.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/write.hpp>

#include <cstdint>
#include <limits>
#include <sstream>

namespace ks::rspamd {

namespace http = boost::beast::http;
using zx::util::log_level_t;

bool client_t::debug = false;
time_limits_t client_t::time_limits;

struct client_t::io_t {
    explicit io_t(std::unique_ptr<ks::util::stream_socket_t> s) : socket(std::move(s)), timer(socket->get_executor()) {}
    std::unique_ptr<ks::util::stream_socket_t> socket;
    boost::asio::steady_timer timer;
    boost::beast::flat_buffer buffer;
    std::unique_ptr<http::request_parser<http_body_t>> parser;
    // Counts the armings of timer: an expiry already queued when its
    // operation completed (the same turn) carries an older count.
    std::uint64_t timer_generation = 0;
};

// A response and the serializer that writes it, alive until the write ends.
struct client_t::outgoing_t {
    explicit outgoing_t(unsigned status) : response(static_cast<http::status>(status), 11), serializer(response) {}
    http::response<http::string_body> response;
    http::response_serializer<http::string_body> serializer;
};

namespace {

bool logs(int level)
{
    return zx::util::get_log_level() <= level;
}

bool is_check_target(std::string_view target)
{
    return target == "/check" || target == "/checkv2";
}

// A request the client could not have sent whole and well formed; a dropped
// or stalled connection is not one.
bool is_malformed(const boost::system::error_code& ec)
{
    if (ec.category() == boost::system::error_code(http::error::end_of_stream).category())
        return ec != http::error::end_of_stream && ec != http::error::partial_message;
    return ec == boost::system::errc::bad_message;
}

// What one read of a header asks for: more than the largest header, so that
// a header refused for its size leaves little unread behind it (unread bytes
// make the close a reset, which can cost the client the answer).
constexpr std::size_t header_read_size = 16384;

const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

std::string dump(const nlohmann::json& document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

client_t::client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket, driver_factory_t& factory,
                   const boost::filesystem::path& spool_dir, std::string id)
    : owner_(&owner),
      factory_(factory),
      spool_dir_(spool_dir),
      id_(std::move(id)),
      io_(std::make_shared<io_t>(std::move(socket)))
{
    read_request();
}

client_t::~client_t()
{
    invalidate_callbacks();
    if (io_) {
        io_->timer.cancel();
        try {
            io_->socket->close();
        } catch (const std::exception&) {
        }
    }
}

void client_t::log(int level, const std::string& text) const
{
    if (logs(level))
        zx::util::log(static_cast<log_level_t>(level), "Rspamd client " + id_ + ": " + text);
}

void client_t::arm_timer(std::chrono::milliseconds limit, const char* what)
{
    arm_timer_at(std::chrono::steady_clock::now() + limit, what);
}

void client_t::arm_timer_at(std::chrono::steady_clock::time_point deadline, const char* what)
{
    const std::uint64_t generation = ++io_->timer_generation;
    io_->timer.expires_at(deadline);
    io_->timer.async_wait(wrap([this, what, generation](const boost::system::error_code& ec) {
        if (ec || !io_ || io_->timer_generation != generation)
            return;
        invalidate_callbacks();
        log(1, std::string(what) + ": timed out");
        close();
    }));
}

void client_t::stop_timer() noexcept
{
    ++io_->timer_generation;
    io_->timer.cancel();
}

void client_t::read_request()
{
    const auto path = spool_dir_ / boost::filesystem::unique_path(id_ + "-%%%%.eml");
    boost::system::error_code ec;
    zx::util::scoped_fd_t file = ks::memory::create_temp_file(path, ec);
    if (ec || !file) {
        log(4, "Unable dump message to " + ks::util::quoted_path(path.string()) + ": " + ec.message());
        file = zx::util::scoped_fd_t();
    } else {
        log(0, "Message will be dumped to: " + ks::util::quoted_path(path.string()));
    }
    io_->parser = std::make_unique<http::request_parser<http_body_t>>(std::piecewise_construct,
                                                                      std::forward_as_tuple(&id_, std::move(file)));
    io_->parser->body_limit(limits::max_message_size);
    io_->parser->eager(true);
    // Each request answers as its own method asks: a HEAD before must not
    // strip the body of this one's answer.
    head_ = false;
    admission_.reset();
    arm_timer(time_limits.request, "read");
    read_header();
}

void client_t::read_header()
{
    // The header's bytes stay in the buffer until they make a whole header,
    // which the parser then reads at once; a bad byte is refused as soon as
    // it has come, however the network split the header.
    const auto kept = io_->buffer.data();
    const header_check_t check = check_header(std::string_view(static_cast<const char*>(kept.data()), kept.size()));
    if (check.error) {
        on_header(check.error);
        return;
    }
    if (check.complete) {
        // In this turn, as a read that brought the rest would be: an expiry
        // queued beside that read is then stale.
        boost::system::error_code ec;
        io_->buffer.consume(io_->parser->put(io_->buffer.data(), ec));
        on_header(ec);
        return;
    }
    auto io = io_;
    io->socket->async_read_some(io->buffer.prepare(header_read_size),
                                wrap([this, io](const boost::system::error_code& ec, std::size_t n) {
                                    io->buffer.commit(n);
                                    if (!ec)
                                        read_header();
                                    else if (ec == boost::asio::error::eof)
                                        on_header(io->buffer.size() == 0 ? http::error::end_of_stream
                                                                         : http::error::partial_message);
                                    else
                                        on_header(ec);
                                }));
}

void client_t::on_header(const boost::system::error_code& ec)
{
    if (ec) {
        on_read(ec);
        return;
    }
    // The body runs under what is left of the limit. Armed anew, so that an
    // expiry queued with this read is stale: a body already in the buffer
    // completes before the new one.
    const auto deadline = io_->timer.expiry();
    stop_timer();
    arm_timer_at(deadline, "read");
    const auto& message = io_->parser->get();
    // Known from the header on: every answer from here on, a refused
    // 100-continue or a body that cannot be completed, follows it.
    head_ = message.method() == http::verb::head;
    const bool expects_continue = !io_->parser->is_done() && message.version() >= 11 &&
                                  ks::util::iequals(message[http::field::expect], "100-continue");
    if (expects_continue && !is_check_target(message.target())) {
        // The client holds the body back for this answer: no request can follow.
        stop_timer();
        keep_alive_ = false;
        send_error(400, "invalid command", "protocol-error");
        return;
    }
    admit_body(expects_continue);
}

void client_t::admit_body(bool expects_continue)
{
    // The body as received or decompressed, bounded by its declared length
    // unless it is compressed or chunked; the answer is a report, no copy.
    const auto& message = io_->parser->get();
    const auto length = io_->parser->content_length();
    const std::size_t body = length && message.find("Compression") == message.end()
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits::max_message_size))
                                 : limits::max_message_size;
    const std::size_t cost = body + limits::max_header_bytes;
    auto next = [this, expects_continue] {
        if (expects_continue)
            send_continue();
        else
            read_body();
    };
    if (io_->parser->is_done()) {
        // Whole in the reads of its header: what it holds is known, also
        // when it came compressed.
        admission_.complete(message.body().size() + limits::max_header_bytes);
        next();
        return;
    }
    if (admission_.read_on(true, cost, wrap([this, next] {
            arm_timer(time_limits.request, "read");
            next();
        }))) {
        next();
        return;
    }
    // It waits under what is left of the request's limit, armed above.
    log(1, ks::filters::request_admission_t::waiting_line(cost));
}

void client_t::send_continue()
{
    auto io = io_;
    boost::asio::async_write(*io->socket, boost::asio::buffer(continue_line),
                             wrap([this, io](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) {
                                     on_read(ec);
                                     return;
                                 }
                                 read_body();
                             }));
}

void client_t::read_body()
{
    auto io = io_;
    http::async_read(*io->socket, io->buffer, *io->parser,
                     wrap([this, io](const boost::system::error_code& ec, std::size_t) { on_read(ec); }));
}

void client_t::on_read(const boost::system::error_code& ec)
{
    stop_timer();
    // The header may have come with a body that failed in the same read.
    if (io_->parser->is_header_done())
        head_ = io_->parser->get().method() == http::verb::head;
    if (ec) {
        const std::string& failed_finish = io_->parser->get().body().finish_error();
        if (!failed_finish.empty()) {
            // The request came whole; only its body could not be completed.
            keep_alive_ = false;
            send_error(400, failed_finish, "protocol-error");
            return;
        }
        if (ec == http::error::end_of_stream)
            log(1, "disconnected");
        else
            log(1, "read: " + ec.message());
        if (is_malformed(ec)) {
            // What follows in the stream cannot be told from this request.
            keep_alive_ = false;
            head_ = false;
            send_error(400, "malformed request: " + ec.message(), "protocol-error");
            return;
        }
        close();
        return;
    }
    auto& message = io_->parser->get();
    keep_alive_ = message.keep_alive();
    const std::string target(message.target());
    if (!is_check_target(target)) {
        send_error(400, "invalid command", "protocol-error");
        return;
    }
    request_t request;
    request.command = target;
    request.message = message.body().take_message();
    for (const auto& field : message)
        request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    log(1, ks::filters::printable_line(target));
    try {
        cmd_check(std::move(request));
    } catch (const std::exception& e) {
        // A factory that cannot make a driver is a failed check.
        const std::string text = ks::filters::printable_line(cf_exception_text(e));
        log(4, text);
        send_error(503, cf_exception_text(e), "task-error");
    }
}

void client_t::cmd_check(request_t request)
{
    driver_ = factory_.make_driver(std::move(request), "Rspamd client ", id_);
    driver_->run(wrap([this](std::exception_ptr error, report_t report) { on_result(error, std::move(report)); }));
}

void client_t::on_result(std::exception_ptr error, report_t report)
{
    if (error) {
        const std::string text = cf_exception_ptr_text(error);
        log(4, ks::filters::printable_line(text));
        send_error(503, text, "task-error");
        return;
    }
    async_write(200, report_document(report));
    driver_.reset();
}

void client_t::send_error(unsigned status, const std::string& text, const std::string& domain)
{
    log(1, "Response error: code " + std::to_string(status) + ": " + ks::filters::printable_line(text));
    async_write(status, error_document(text, domain));
}

void client_t::async_write(unsigned status, std::string body)
{
    auto out = std::make_shared<outgoing_t>(status);
    auto& response = out->response;
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    response.content_length(response.body().size());
    arm_timer(time_limits.idle, "cannot write response to client");
    auto io = io_;
    const bool head = head_;
    auto done = wrap([this, io, out, head](const boost::system::error_code& ec, std::size_t) {
        std::string written;
        if (!ec && debug && logs(0)) {
            std::ostringstream text;
            if (head)
                text << out->response.base();
            else
                text << out->response;
            written = text.str();
        }
        on_write(ec, written);
    });
    // A HEAD response has the fields of its answer and never a body: a kept
    // connection would read those bytes as the next response.
    if (head)
        http::async_write_header(*io->socket, out->serializer, std::move(done));
    else
        http::async_write(*io->socket, out->serializer, std::move(done));
}

void client_t::on_write(const boost::system::error_code& ec, const std::string& written)
{
    stop_timer();
    if (ec) {
        log(1, "cannot write response to client: " + ec.message());
        close();
        return;
    }
    if (debug && logs(0))
        log(0, "Response:\n" + ks::filters::printable(written));
    if (keep_alive_)
        read_request();
    else
        close();
}

void client_t::close()
{
    log(1, "closing connection");
    invalidate_callbacks();
    driver_.reset();
    if (io_) {
        io_->timer.cancel();
        try {
            io_->socket->close();
        } catch (const std::exception&) {
        }
        io_.reset();
    }
    owner_->on_finished();  // destroys this
}

std::string client_t::error_document(const std::string& text, const std::string& domain)
{
    nlohmann::json document = nlohmann::json::object();
    document["error"] = text;
    if (!domain.empty())
        document["error_domain"] = domain;
    return dump(document);
}

std::string client_t::report_document(const report_t& report)
{
    nlohmann::json document = nlohmann::json::object();
    document["action"] = report.action;
    document["is_skipped"] = report.is_skipped;
    document["is_spam"] = report.is_spam;
    document["required_score"] = report.required_score;
    document["score"] = report.score;
    if (!report.symbols.empty()) {
        nlohmann::json symbols = nlohmann::json::object();
        for (const auto& s : report.symbols) {
            nlohmann::json symbol = nlohmann::json::object();
            if (s.description)
                symbol["description"] = *s.description;
            symbol["name"] = s.name;
            if (!s.options.empty())
                symbol["options"] = s.options;
            symbol["score"] = s.score;
            symbols[s.name] = std::move(symbol);
        }
        document["symbols"] = std::move(symbols);
    }
    return dump(document);
}

}  // namespace ks::rspamd
