#include "smtp/client/client_session.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"
#include "smtp/address_text.hpp"
#include "smtp/pipeline/send.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

namespace ks::smtp::client {
namespace {

// The handshake failed because the next hop's certificate did not verify (unknown CA, wrong name).
bool certificate_unverified(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code().category() == boost::asio::error::get_ssl_category() &&
               ERR_GET_REASON(static_cast<unsigned long>(e.code().value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    } catch (...) {
        return false;
    }
}

}  // namespace

using zx::util::log_level_t;
namespace reply = proto::reply;
namespace cmd = proto::cmd;
namespace ext = proto::ext;

// The one time limit in force: moved forward at every send and receive, so
// that it bounds each wait for a reply and each write. Moving it only
// records the new deadline; the wait is re-armed when it expires early, so a
// message sent in thousands of chunks costs no timer operation per chunk.
struct session_t::deadline_t {
    explicit deadline_t(const ks::util::stream_socket_t::executor_type& executor) : timer(executor) {}
    ~deadline_t() { *guard = true; }

    boost::asio::steady_timer timer;
    std::shared_ptr<bool> guard = std::make_shared<bool>(false);
    std::chrono::steady_clock::time_point at;
    bool waiting = false;
};

namespace {

// A reply line from the next hop as it may appear in an error text.
std::string printable(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty())
            text += ' ';
        for (const char c : line)
            text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return text;
}

std::string reply_text(const reply::multiline_reply_t& r)
{
    return std::string(r.code.c_str()) + " " + printable(r.lines);
}

}  // namespace

session_t::session_t(std::shared_ptr<const std::string> id, std::shared_ptr<const config_t> config,
                     std::optional<std::string> password, connect_t connect, envelope_t envelope,
                     std::unique_ptr<ks::util::basic_reader_t<char>> body, std::string server_name)
    : id_(std::move(id)),
      config_(std::move(config)),
      password_(std::move(password)),
      connect_(std::move(connect)),
      envelope_(std::move(envelope)),
      body_(std::move(body)),
      server_name_(std::move(server_name))
{
    if (!body_)
        throw std::invalid_argument("SMTP client session without a message");
}

session_t::~session_t()
{
    // The link holds the connection; its pending callbacks do nothing once it is gone.
    link_.reset();
}

void session_t::start(std::unique_ptr<ks::util::stream_socket_t> socket, completion_t completion)
{
    completion_ = std::move(completion);
    deadline_ = std::make_unique<deadline_t>(socket->get_executor());
    link_.reset();
    link_.emplace(*this, *this);
    awaited_limit_ = config_->time_limits.command;
    arm(config_->time_limits.greeting);
    link_->connect(std::move(socket));
}

void session_t::next(std::shared_ptr<const std::string> id, connect_t connect, envelope_t envelope,
                     std::unique_ptr<ks::util::basic_reader_t<char>> body, completion_t completion)
{
    if (!idle_ || !link_ || password_ || !body || envelope.recipients.empty())
        throw std::logic_error("SMTP client session cannot take another message");
    idle_ = false;
    id_ = std::move(id);
    connect_ = std::move(connect);
    envelope_ = std::move(envelope);
    body_ = std::move(body);
    arguments_.clear();
    rcpt_replies_ = 0;
    rejected_ = 0;
    deferred_.clear();
    delivered_ = false;
    in_body_ = false;
    body_trace_ = body_trace_t::none;
    completion_ = std::move(completion);
    awaited_limit_ = config_->time_limits.command;
    arm(awaited_limit_);
    run_mail_transaction();
}

void session_t::quit(completion_t completion)
{
    idle_ = false;
    // Whatever happens to the exchange now, nothing is lost.
    delivered_ = true;
    deferred_.clear();
    completion_ = std::move(completion);
    awaited_limit_ = config_->time_limits.command;
    arm(awaited_limit_);
    link_->send_quit(std::make_unique<cmd::quit_t>());
}

// ---- conversation

void session_t::on_greeting(const reply::greeting_t& r)
{
    if (r.code.is_failure()) {
        fail_with_reply("the connection", r);
        return;
    }
    send_ehlo();
}

void session_t::send_ehlo()
{
    link_->send_ehlo(std::make_unique<cmd::ehlo_t>(config_->hostname));
}

void session_t::on_ehlo(const reply::ehlo_t& r)
{
    using zx::KestradConfig;
    if (r.code.is_failure()) {
        // After STARTTLS the server has spoken ESMTP already: a refusal now
        // is a broken server, and HELO would lose TLS-only settings.
        if (!first_ehlo_ || config_->require_tls == KestradConfig::ALWAYS || password_) {
            fail_with_text("server does not support ESMTP but it is required for TLS and authentication");
            return;
        }
        link_->send_helo(std::make_unique<cmd::helo_t>(config_->hostname));
        return;
    }

    bool pipelining = false;
    bool starttls = false;
    std::bitset<ext::auth_t::sasl_count> mechanisms;
    xforward_attrs_.reset();
    size_offered_ = ext::offers_size(r.lines);
    for (const auto& extension : ext::parse_extensions(r.lines)) {
        if (boost::get<ext::pipelining_t>(&extension))
            pipelining = true;
        else if (boost::get<ext::starttls_t>(&extension))
            starttls = true;
        else if (const auto* x = boost::get<ext::xforward_t>(&extension))
            xforward_attrs_ = x->attrs;
        else if (const auto* a = boost::get<ext::auth_t>(&extension))
            mechanisms = a->mechanisms;
    }

    if (!first_ehlo_) {
        // RFC 3207 4.2: what the server said before TLS no longer holds.
        link_->set_pipelining(pipelining);
        if (!password_) {
            run_mail_transaction();
            return;
        }
        if (!mechanisms.test(ext::auth_t::PLAIN)) {
            fail_with_text("no supported authentication methods");
            return;
        }
        auth_pending_ = true;
        link_->send_auth(std::make_unique<cmd::auth_t>(envelope_.mail.sender, *password_));
        return;
    }

    first_ehlo_ = false;
    if (pipelining)
        link_->enable_pipelining();
    switch (config_->require_tls) {
    case KestradConfig::NEVER:
        run_mail_transaction();
        return;
    case KestradConfig::IF_SUPPORTED:
        if (starttls)
            break;
        if (password_)
            fail_with_text("server does not support STARTTLS but authentication is required");
        else
            run_mail_transaction();
        return;
    default:  // ALWAYS
        if (!starttls) {
            fail_with_text("STARTTLS is not supported but is required");
            return;
        }
        break;
    }
    link_->send_starttls(std::make_unique<cmd::starttls_t>());
}

void session_t::on_helo(const reply::helo_t& r)
{
    if (r.code.is_failure()) {
        fail_with_reply("HELO", r);
        return;
    }
    run_mail_transaction();
}

void session_t::on_xforward(const reply::xforward_t& r)
{
    if (r.code.is_failure() && zx::util::get_log_level() <= log_level_t::warning)
        zx::util::log(log_level_t::warning, std::string("Cannot send xforward: ") + r.code.c_str());
}

void session_t::on_starttls(const reply::starttls_t& r)
{
    if (r.code.is_failure()) {
        fail_with_reply("STARTTLS", r);
        return;
    }
    if (!config_->ssl_context) {
        fail_with_text("no TLS context for STARTTLS");
        return;
    }
    arm(config_->time_limits.command);
    in_tls_handshake_ = true;
    link_->do_tls_handshake(*config_->ssl_context, server_name_);
}

void session_t::on_tls_handshake()
{
    in_tls_handshake_ = false;
    // RFC 3207 4.2: the client must discard what it knew and ask again.
    send_ehlo();
}

void session_t::on_auth(const reply::auth_t& r)
{
    auth_pending_ = false;
    if (r.code.is_failure()) {
        fail_with_reply("AUTH", r);
        return;
    }
    run_mail_transaction();
}

void session_t::run_mail_transaction()
{
    // An address that is not one path would end its command early and write
    // commands of its own: it never goes out, and as the next hop could only
    // refuse it, it counts as refused for good. A local part the server took
    // quoted goes out quoted again.
    if (const char* fault = sending_fault(envelope_.mail.sender, address_role_t::sender)) {
        fail_permanently("sender <" + ks::util::log_escape(envelope_.mail.sender) + "> not sent: " + fault);
        return;
    }
    const bool had_recipients = !envelope_.recipients.empty();
    std::erase_if(envelope_.recipients, [this](const rcpt_t& rcpt) {
        const char* fault = sending_fault(rcpt.recipient, address_role_t::recipient);
        if (fault != nullptr && zx::util::get_log_level() <= log_level_t::warning)
            zx::util::log(log_level_t::warning, "SMTP client " + *id_ + ": recipient <" +
                                                    ks::util::log_escape(rcpt.recipient) + "> rejected: " + fault);
        return fault != nullptr;
    });
    if (had_recipients && envelope_.recipients.empty()) {
        fail_permanently("no recipient address that can be sent");
        return;
    }
    // Without a recipient DATA would be refused; nothing is sent to nobody.
    if (envelope_.recipients.empty()) {
        fail_with_text("no recipients");
        return;
    }
    // One turn: with pipelining all of it leaves in one write.
    link_->begin_batch();
    if (xforward_attrs_.any() && connect_.xforwarded)
        link_->send_xforward(std::make_unique<cmd::xforward_t>(xforward_attrs_, connect_));
    arguments_.push_back("<" + path_text(envelope_.mail.sender) + ">");
    // RFC 1870: a next hop that takes no message this large refuses it at
    // MAIL FROM, before the body goes out.
    if (size_offered_ && body_)
        if (const auto size = body_->size_hint())
            arguments_.back() += " SIZE=" + std::to_string(*size);
    link_->send_mail_from(std::make_unique<cmd::mail_from_t>(arguments_.back()));
    for (const auto& rcpt : envelope_.recipients) {
        std::string argument = "<" + path_text(rcpt.recipient) + ">";
        for (const auto& parameter : rcpt.esmtp)
            argument += " " + parameter;
        arguments_.push_back(std::move(argument));
        link_->send_rcpt_to(std::make_unique<cmd::rcpt_to_t>(arguments_.back()));
    }
    link_->send_data(std::make_unique<cmd::data_t>());
}

void session_t::on_mail_from(const reply::mail_from_t& r)
{
    if (r.code.is_failure())
        fail_with_reply("MAIL FROM", r);
}

void session_t::on_rcpt_to(const reply::rcpt_to_t& r)
{
    const auto index = rcpt_replies_++;
    if (r.code.is_failure()) {
        ++rejected_;
        const bool temporary = r.code.c_str()[0] == '4';
        if (index < envelope_.recipients.size()) {
            const auto& rcpt = envelope_.recipients[index];
            if (temporary)
                deferred_.push_back(rcpt);
            if (zx::util::get_log_level() <= log_level_t::warning)
                zx::util::log(log_level_t::warning, "SMTP client " + *id_ + ": recipient <" +
                                                        ks::util::log_escape(rcpt.recipient) +
                                                        (temporary ? "> deferred: " : "> rejected: ") + reply_text(r));
        }
    }
    if (rejected_ == envelope_.recipients.size()) {
        if (deferred_.empty())
            // Every refusal was permanent: the error carries the last reply's
            // code, as a refused command's does, so that the retries back off.
            complete(std::make_exception_ptr(
                boost::system::system_error(r.code.make_error_code(), "server rejected all recipients")));
        else
            // Only the recipients refused for now come back for the next attempt.
            complete(std::make_exception_ptr(
                proc::partial_delivery_error_t("server rejected all recipients", std::move(deferred_))));
    }
}

void session_t::on_data(const reply::data_t& r)
{
    if (r.code.str() != "354") {
        fail_with_reply("DATA", r);
        return;
    }
    body_trace_ = body_trace_t::announced;
    in_body_ = true;
    awaited_limit_ = config_->time_limits.data_end;
    link_->send_message_body(std::make_unique<cmd::message_body_t>(std::move(body_)));
}

void session_t::on_message_body(const reply::message_body_t& r)
{
    body_trace_ = body_trace_t::none;
    in_body_ = false;
    awaited_limit_ = config_->time_limits.command;
    if (r.code.is_failure()) {
        fail_with_reply("the message", r);
        return;
    }
    delivered_ = true;
    if (keep_open_) {
        idle_ = true;
        finish_delivered();
        return;
    }
    link_->send_quit(std::make_unique<cmd::quit_t>());
}

void session_t::on_quit(const reply::quit_t&)
{
    finish_delivered();
}

void session_t::on_error(std::exception_ptr error)
{
    idle_ = false;  // a broken connection carries nothing more
    // After the body was accepted a lost QUIT exchange changes nothing:
    // reporting it would send the message a second time.
    if (delivered_) {
        finish_delivered();
        return;
    }
    if (in_tls_handshake_ && config_->require_tls == zx::KestradConfig::IF_SUPPORTED && certificate_unverified(error))
        error = std::make_exception_ptr(std::runtime_error(
            zx::util::exception_text(error) +
            " (smtp_require_tls IF_SUPPORTED verifies the certificate a next hop offers with STARTTLS, and this one"
            " never delivers: for a loopback reinjection listener set smtp_require_tls: NEVER, or -o"
            " smtpd_tls_security_level=none on that Postfix listener; else add its CA to ca_path)"));
    complete(std::move(error));
}

// ---- ending

void session_t::fail_with_reply(const char* command, const reply::multiline_reply_t& r)
{
    // what() ends in the code: "next hop refused MAIL FROM (5.1.0 Bad sender): 550".
    complete(std::make_exception_ptr(boost::system::system_error(
        r.code.make_error_code(), std::string("next hop refused ") + command + " (" + printable(r.lines) + ")")));
}

void session_t::fail_permanently(const std::string& text)
{
    // As a 5xx refusal: retrying the same envelope cannot succeed.
    complete(std::make_exception_ptr(
        boost::system::system_error(proto::reply_code_t(553).make_error_code(), "not sent to the next hop: " + text)));
}

void session_t::fail_with_text(const char* text)
{
    complete(std::make_exception_ptr(std::runtime_error(text)));
}

void session_t::finish_delivered()
{
    if (deferred_.empty()) {
        complete(nullptr);
        return;
    }
    const auto text = "next hop deferred " + std::to_string(deferred_.size()) + " of " +
                      std::to_string(envelope_.recipients.size()) + " recipients";
    complete(std::make_exception_ptr(proc::partial_delivery_error_t(text, std::move(deferred_))));
}

void session_t::complete(std::exception_ptr error)
{
    if (!completion_)
        return;
    if (deadline_) {
        *deadline_->guard = true;
        deadline_->waiting = false;  // a later delivery over this connection arms anew
        boost::system::error_code ignored;
        deadline_->timer.cancel(ignored);
    }
    auto completion = std::move(completion_);
    completion_ = nullptr;
    // The owner destroys the session in there: no member is touched after.
    try {
        completion(std::move(error));
    } catch (...) {
        if (zx::util::get_log_level() <= log_level_t::error)
            zx::util::log(log_level_t::error, "SMTP client: delivery completion failed: " +
                                                  zx::util::exception_text(std::current_exception()));
    }
}

// ---- time limits

void session_t::arm(std::chrono::milliseconds limit)
{
    if (!deadline_ || !completion_)
        return;
    auto& d = *deadline_;
    const auto at = std::chrono::steady_clock::now() + limit;
    const bool sooner = at < d.at;
    d.at = at;
    if (d.waiting && !sooner)
        return;  // the running wait expires first and looks again
    *d.guard = true;
    d.guard = std::make_shared<bool>(false);
    d.waiting = true;
    d.timer.expires_at(at);
    d.timer.async_wait([this, guard = d.guard](const boost::system::error_code& ec) {
        if (*guard || ec == boost::asio::error::operation_aborted)
            return;
        on_deadline();
    });
}

void session_t::on_deadline()
{
    auto& d = *deadline_;
    d.waiting = false;
    if (std::chrono::steady_clock::now() < d.at) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(d.at - std::chrono::steady_clock::now());
        d.at = {};
        arm(left + std::chrono::milliseconds(1));
        return;
    }
    on_timeout();
}

void session_t::on_timeout()
{
    on_error(std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::timed_out, "no answer from the next hop")));
}

// ---- trace

void session_t::dump_sent(const std::list<boost::string_view>& pieces)
{
    // A body chunk that is not the last waits only for its write; the last
    // one and everything else wait for a reply.
    const bool final_piece = !pieces.empty() && pieces.back() == "\r\n";
    arm(in_body_ && !final_piece ? config_->time_limits.write : awaited_limit_);

    if (!config_->debug_ipc || zx::util::get_log_level() > log_level_t::debug)
        return;
    auto joined = [&pieces] {
        std::string text;
        for (const auto& p : pieces)
            text.append(p.data(), p.size());
        return text;
    };
    if (auth_pending_) {
        trace(" --> ", "*** AUTH string ***");
    } else if (config_->trace_content) {
        trace(" --> ", joined());
    } else if (body_trace_ == body_trace_t::announced) {
        trace(" --> ", "*** message body ***");
        body_trace_ = body_trace_t::traced;
    } else if (body_trace_ == body_trace_t::none) {
        trace(" --> ", joined());
    }
}

void session_t::dump_received(boost::string_view bytes)
{
    arm(awaited_limit_);
    if (!config_->debug_ipc || zx::util::get_log_level() > log_level_t::debug)
        return;
    trace(" <-- ", bytes);
}

void session_t::trace(const char* arrow, boost::string_view text) const
{
    const std::string prefix = "SMTP client " + *id_ + arrow;
    std::size_t from = 0;
    do {
        auto lf = text.find('\n', from);
        auto line = text.substr(from, lf == boost::string_view::npos ? boost::string_view::npos : lf - from);
        if (lf != boost::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        zx::util::log(log_level_t::debug, prefix + std::string(line.data(), line.size()));
        if (lf == boost::string_view::npos)
            break;
        from = lf + 1;
    } while (from < text.size());
}

}  // namespace ks::smtp::client
