/*
 * Carries one connection from its first read to its close. The constructor starts reading; each
 * completed read goes through the channel and the parser, which lead to another read, to the
 * driver or to the close. The driver's report becomes the reply text, which is written in as many
 * steps as the socket needs. Completions and timeouts are wrapped callbacks, so invalidating them
 * keeps late ones from reaching a session that has ended.
 */
#include "filters/rspamd/legacy_client.hpp"

#include "filters/common/log_text.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/stream_socket.hpp"

#include <boost/asio/error.hpp>

#include <locale>
#include <sstream>

namespace ks::rspamd {

using zx::util::log_level_t;

bool legacy_client_t::debug = false;
time_limits_t legacy_client_t::time_limits;

namespace {

// Levels grow with severity: a configured level of 1 lets 1 and 4 through but not 0.
bool logs(int level)
{
    return zx::util::get_log_level() <= level;
}

}  // namespace

legacy_client_t::legacy_client_t(delegate_t& owner, std::unique_ptr<ks::util::stream_socket_t> socket,
                                 driver_factory_t& factory, const boost::filesystem::path& spool_dir, std::string id)
    : owner_(&owner),
      channel_(std::move(socket), time_limits.request, time_limits.idle),
      factory_(factory),
      id_(std::move(id))
{
    auto file = ks::filters::request_channel_t::open_body_file(
        spool_dir, id_, ":", [this](int level, const std::string& text) { log(level, text); });
    // Without a file the default-constructed parser stays in use. Either way the parser must be in
    // place before the first read starts.
    if (file)
        parser_ = legacy_request_parser_t(std::move(file));
    async_read();
}

legacy_client_t::~legacy_client_t()
{
    invalidate_callbacks();
}

void legacy_client_t::log(int level, const std::string& text) const
{
    if (logs(level))
        zx::util::log(static_cast<log_level_t>(level), "Rspamd legacy client " + id_ + ": " + text);
}

// The pointer is kept until the timer fires, so what must outlive the wait; the callers pass
// string literals.
std::function<void()> legacy_client_t::expiry(const char* what)
{
    return wrap([this, what] {
        // Comes first, so that the completion of the operation that timed out cannot run on this
        // session.
        invalidate_callbacks();
        log(1, std::string(what) + ": timed out");
        close();
    });
}

void legacy_client_t::async_read()
{
    channel_.read(wrap([this](const boost::system::error_code& ec, std::size_t size) { on_read(ec, size); }),
                  expiry("read"));
}

void legacy_client_t::on_read(const boost::system::error_code& ec, std::size_t size)
{
    channel_.complete_read(
        ec, size, debug && logs(0), parser_, [this](int level, const std::string& text) { log(level, text); },
        [this](request_t request) {
            // A request whole in its first read holds what it carries, also
            // one that came compressed: no more than that is counted.
            admission_.complete(request_cost(request.message.size()));
            process_request(std::move(request));
        },
        [this] { read_on(); }, [this] { close(); }, [this] { close(); });
}

std::size_t legacy_client_t::request_cost(std::size_t body) noexcept
{
    // The body; the answer is a report, no copy of the message.
    return body + limits::max_header_bytes;
}

// The final size is not known yet, so the share is asked for by the parser's bound on the body,
// not by the bytes received. The wait has its own timeout, which ends the session like a failed
// read.
void legacy_client_t::read_on()
{
    admission_.read_on(parser_.headers_complete(), request_cost(parser_.body_bound()), channel_,
                       wrap([this] { async_read(); }), expiry("waiting for its share"),
                       [this](int level, const std::string& text) { log(level, text); });
}

void legacy_client_t::process_request(request_t request)
{
    // Logged before the request is moved into the driver.
    log(1, ks::filters::printable_line(request.command));
    // Kept as a member so that the driver lives until its result arrives, or goes with the
    // session.
    driver_ = factory_.make_driver(std::move(request), "Rspamd legacy client ", id_);
    driver_->run(wrap([this](std::exception_ptr error, report_t report) { on_result(error, std::move(report)); }));
}

void legacy_client_t::on_result(std::exception_ptr error, report_t report)
{
    if (error) {
        log(4, ks::filters::printable_line(cf_exception_ptr_text(error)));
        close();
        return;
    }
    async_write(make_reply(report));
}

void legacy_client_t::async_write(std::string reply)
{
    write_some(std::make_shared<std::string>(std::move(reply)), 0);
}

// Sends the reply from offset on and calls itself for the rest: if 50 of 120 bytes go out, the
// next call sends 70 from offset 50. The callback shares ownership of the text, which keeps the
// bytes valid while the write is pending. Each step gets a new timeout.
void legacy_client_t::write_some(std::shared_ptr<std::string> reply, std::size_t offset)
{
    channel_.write_some(reply->data() + offset, reply->size() - offset,
                        wrap([this, reply, offset](const boost::system::error_code& ec, std::size_t size) {
                            channel_.cancel_timer();
                            if (!ec && offset + size < reply->size()) {
                                write_some(reply, offset + size);
                                return;
                            }
                            // The session is gone when this returns, so nothing may follow it.
                            on_write(*reply, ec);
                        }),
                        expiry("cannot write response"));
}

void legacy_client_t::on_write(const std::string& reply, const boost::system::error_code& ec)
{
    if (ec)
        log(1, "cannot write response: " + ec.message());
    else if (debug && logs(0))
        log(0, "response:\n" + ks::filters::printable(reply));
    close();
}

// Callbacks are invalidated before the channel closes, so operations ended by the close do not
// come back here. Callers must return at once without touching a member.
void legacy_client_t::close()
{
    log(1, "closing connection");
    invalidate_callbacks();
    channel_.close();
    owner_->on_finished();  // destroys this
}

std::string legacy_client_t::number_text(double value)
{
    std::ostringstream out;
    // Keeps the decimal point and leaves out digit grouping whatever the global locale is: 1234.5
    // gives "1234.50".
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(2);
    out << value;
    return out.str();
}

// A spam report with scores 7.5, 5 and 10 gives "Metric: default; True; 7.50 / 5.00 / 10.00".
// Without symbols the reply ends after the action line; no end marker is added, as the connection
// closes after the write.
std::string legacy_client_t::make_reply(const report_t& report)
{
    std::string reply = "RSPAMD/1.3 0 EX_OK\r\n";
    reply += "Metric: default; ";
    reply += report.is_spam ? "True" : "False";
    reply += "; " + number_text(report.score) + " / " + number_text(report.required_score) + " / " +
             number_text(report.reserved_score) + "\r\n";
    reply += "Action: " + report.action + "\r\n";
    for (const auto& symbol : report.symbols)
        reply += "Symbol: " + symbol.name + "(" + number_text(symbol.score) + ")\r\n";
    return reply;
}

}  // namespace ks::rspamd
