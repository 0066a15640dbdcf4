#include "daemon/smtp_sender.hpp"

#include "foundation/buffer_reader.hpp"
#include "daemon/util/endpoints.hpp"
#include "daemon/util/ssl_context.hpp"
#include "dns/resolver/domain_connector.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/log.hpp"
#include "smtp/client/client_session.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace ks::service {

namespace {

// Runs on the event loop: what the caller's completion throws is logged, not
// let out into the loop.
void call_done(const smtp_sender_t::done_t& done, std::exception_ptr result) noexcept
{
    try {
        done(std::move(result));
    } catch (...) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, "SMTP sender: delivery completion failed: " +
                                                            zx::util::exception_text(std::current_exception()));
    }
}

}  // namespace

smtp_sender_t::smtp_sender_t(boost::asio::io_context& io, const zx::KestradConfig& config,
                             std::chrono::milliseconds idle_limit, std::size_t max_connections,
                             ks::smtp::client::time_limits_t time_limits)
    : io_(io),
      config_(config),
      connector_(io),
      idle_limit_(idle_limit),
      idle_timer_(io),
      max_connections_(std::max<std::size_t>(max_connections, 1)),
      time_limits_(time_limits)
{}

smtp_sender_t::~smtp_sender_t()
{
    // A destroyed session calls no completion, so no done runs from here on;
    // nor does that of a message still waiting.
    waiting_.clear();
    idle_.clear();
    sessions_.clear();
}

void smtp_sender_t::apply()
{
    if (client_config_ && client_config_->hostname == config_.hostname() && ca_path_ &&
        *ca_path_ == config_.ca_path() && client_config_->require_tls == config_.smtp_require_tls() &&
        client_config_->debug_ipc == config_.smtp_debug_ipc() &&
        client_config_->trace_content == config_.smtp_trace_content())
        return;
    auto next = std::make_shared<ks::smtp::client::config_t>();
    next->hostname = config_.hostname();
    next->require_tls = config_.smtp_require_tls();
    next->ssl_context = std::make_shared<boost::asio::ssl::context>(util::make_client_ssl_context(config_.ca_path()));
    next->debug_ipc = config_.smtp_debug_ipc();
    next->trace_content = config_.smtp_trace_content();
    next->time_limits = time_limits_;
    // Only once everything is built: a failed pass leaves the old settings.
    ca_path_ = config_.ca_path();
    client_config_ = std::move(next);
}

void smtp_sender_t::send(const ks::util::stream_endpoint_t& endpoint, ks::smtp::session_context_t message,
                         boost::optional<std::string> password, done_t done)
{
    if (!client_config_)
        throw std::logic_error("SMTP sender used before its configuration");
    waiting_t w{endpoint, boost::none, std::move(message), std::move(password), std::move(done)};
    // Behind messages already waiting: they go first.
    if (waiting_.empty() && try_send(w))
        return;
    waiting_.push_back(std::move(w));
    serve_waiting();
}

void smtp_sender_t::send(const std::string& host, ks::smtp::session_context_t message,
                         boost::optional<std::string> password, done_t done)
{
    if (!client_config_)
        throw std::logic_error("SMTP sender used before its configuration");
    if (!domain_connector_)
        throw std::logic_error("SMTP sender has no resolver for host names");
    waiting_t w{ks::util::stream_endpoint_t(), host, std::move(message), std::move(password), std::move(done)};
    if (waiting_.empty() && try_send(w))
        return;
    waiting_.push_back(std::move(w));
    serve_waiting();
}

bool smtp_sender_t::try_send(waiting_t& w)
{
    if (!w.password && !w.host && send_on_idle(w.endpoint, w.message, w.done))
        return true;
    if (connection_count() >= max_connections_)
        return false;
    if (w.host)
        connect_to_host(*w.host, std::move(w.message), std::move(w.password), std::move(w.done));
    else
        connect_and_send(w.endpoint, std::move(w.message), std::move(w.password), std::move(w.done));
    return true;
}

void smtp_sender_t::serve_waiting()
{
    if (serving_)
        return;
    serving_ = true;
    // Reset on every way out: a service left serving would start nothing again.
    struct reset_t {
        bool& flag;
        ~reset_t() { flag = false; }
    } reset{serving_};
    while (!waiting_.empty()) {
        if (try_send(waiting_.front())) {
            waiting_.pop_front();
            continue;
        }
        // Every connection is taken, and no kept one could take the first
        // waiting message: the longest idle goes to make room.
        if (idle_.empty())
            break;
        const auto session = idle_.front().session;
        idle_.pop_front();
        const auto before = connection_count();
        close(session);
        if (connection_count() == before)
            break;  // it ends after its QUIT, and serves again then
    }
}

void smtp_sender_t::erase(session_iterator session)
{
    sessions_.erase(session);
    serve_waiting();
}

void smtp_sender_t::connect_to_host(const std::string& host, ks::smtp::session_context_t message,
                                    boost::optional<std::string> password, done_t done)
{
    ++connecting_;
    domain_connector_->connect(
        host, 25,
        wrap([this, host, message = std::move(message), password = std::move(password),
              done = std::move(done)](std::exception_ptr error, boost::asio::ip::tcp::socket socket) mutable {
            --connecting_;
            boost::system::error_code ec;
            const ks::util::stream_endpoint_t endpoint =
                socket.is_open() ? socket.remote_endpoint(ec) : boost::asio::ip::tcp::endpoint();
            std::unique_ptr<ks::util::stream_socket_t> wrapped;
            if (!error)
                wrapped = std::make_unique<ks::util::asio_stream_socket_wrapper_t<boost::asio::ip::tcp::socket>>(
                    std::move(socket));
            on_endpoint_connected(std::move(error), std::move(wrapped), endpoint, std::move(message),
                                  std::move(password), std::move(done), host);
        }));
}

void smtp_sender_t::connect_and_send(const ks::util::stream_endpoint_t& endpoint, ks::smtp::session_context_t message,
                                     boost::optional<std::string> password, done_t done)
{
    ++connecting_;
    connector_.async_connect(
        endpoint,
        wrap([this, endpoint, message = std::move(message), password = std::move(password), done = std::move(done)](
                 std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket) mutable {
            --connecting_;
            on_endpoint_connected(std::move(error), std::move(socket), endpoint, std::move(message),
                                  std::move(password), std::move(done));
        }));
}

void smtp_sender_t::on_endpoint_connected(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket,
                                          const ks::util::stream_endpoint_t& endpoint,
                                          ks::smtp::session_context_t message, boost::optional<std::string> password,
                                          done_t done, boost::optional<std::string> host_name)
{
    if (error) {
        serve_waiting();  // the connection it would have taken is free
        call_done(done, std::move(error));
        return;
    }
    try {
        // The certificate of a TCP next hop must name the address connected
        // to (its IP SANs); a local relay is checked for its chain only.
        // A next hop named by a host name must hold a certificate for that name.
        std::string server_name;
        if (host_name)
            server_name = *host_name;
        else if (const auto* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&endpoint))
            server_name = tcp->address().to_string();
        auto id = message.id ? message.id : std::make_shared<const std::string>("-");
        auto reader = std::make_unique<ks::util::buffer_reader_t>(message.message);
        sessions_.emplace_front(
            std::move(id), client_config_, password ? std::optional<std::string>(std::move(*password)) : std::nullopt,
            message.connect ? *message.connect : ks::smtp::connect_t{},
            message.envelope ? *message.envelope : ks::smtp::envelope_t{}, std::move(reader), std::move(server_name));
    } catch (...) {
        serve_waiting();
        call_done(done, std::current_exception());
        return;
    }
    const auto session = sessions_.begin();
    // A session that authenticated stays with that sender's message alone.
    // A connection to a named host is not kept: idle ones are found again by endpoint.
    if (!password && !host_name)
        session->keep_open();
    try {
        session->start(std::move(socket), completion(session, endpoint, std::move(message), done, false));
    } catch (...) {
        erase(session);
        call_done(done, std::current_exception());
    }
}

bool smtp_sender_t::send_on_idle(const ks::util::stream_endpoint_t& endpoint,
                                 const ks::smtp::session_context_t& message, const done_t& done)
{
    if (!message.envelope || message.envelope->recipients.empty())
        return false;
    for (;;) {
        // The connection used last is the likeliest to be still open.
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const idle_t& i) { return i.endpoint == endpoint; });
        if (it == idle_.rend())
            return false;
        const auto session = it->session;
        idle_.erase(std::next(it).base());
        if (!session->idle() || session->config() != client_config_) {
            close(session);
            continue;
        }
        try {
            auto id = message.id ? message.id : std::make_shared<const std::string>("-");
            session->next(std::move(id), message.connect ? *message.connect : ks::smtp::connect_t{}, *message.envelope,
                          std::make_unique<ks::util::buffer_reader_t>(message.message),
                          completion(session, endpoint, message, done, true));
            return true;
        } catch (...) {
            sessions_.erase(session);
        }
    }
}

std::function<void(std::exception_ptr)> smtp_sender_t::completion(session_iterator session,
                                                                  const ks::util::stream_endpoint_t& endpoint,
                                                                  ks::smtp::session_context_t message, done_t done,
                                                                  bool reused)
{
    return wrap([this, session, endpoint, message = std::move(message), done = std::move(done),
                 reused](std::exception_ptr result) mutable {
        // The session is inside its last step: it touches nothing after this.
        if (result && reused && session->body_unsent()) {
            // The kept connection could not take the message (the next hop
            // closed it, or refused before the body): a new one gets it.
            sessions_.erase(session);
            connect_and_send(endpoint, std::move(message), boost::none, std::move(done));
            return;
        }
        if (session->idle()) {
            park(session, endpoint);
            // A message waiting for this next hop takes the kept connection,
            // once the session is out of its completion.
            if (!waiting_.empty())
                boost::asio::post(io_, wrap([this] { serve_waiting(); }));
        } else {
            erase(session);
        }
        call_done(done, std::move(result));
    });
}

void smtp_sender_t::park(session_iterator session, const ks::util::stream_endpoint_t& endpoint)
{
    idle_.push_back({session, endpoint, std::chrono::steady_clock::now()});
    if (idle_.size() > ks::smtp::client::max_idle_connections) {
        const auto oldest = idle_.front().session;
        idle_.pop_front();
        close(oldest);
    }
    arm_idle_timer();
}

void smtp_sender_t::close(session_iterator session)
{
    if (!session->idle()) {
        erase(session);
        return;
    }
    try {
        session->quit(wrap([this, session](std::exception_ptr) { erase(session); }));
    } catch (...) {
        erase(session);
    }
}

void smtp_sender_t::arm_idle_timer()
{
    if (idle_timer_armed_ || idle_.empty())
        return;
    idle_timer_armed_ = true;
    idle_timer_.expires_at(idle_.front().since + idle_limit_);
    idle_timer_.async_wait(wrap([this](const boost::system::error_code& ec) {
        idle_timer_armed_ = false;
        if (!ec)
            on_idle_timer();
    }));
}

void smtp_sender_t::on_idle_timer()
{
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && idle_.front().since + idle_limit_ <= now) {
        const auto session = idle_.front().session;
        idle_.pop_front();
        close(session);
    }
    arm_idle_timer();
}

}  // namespace ks::service
