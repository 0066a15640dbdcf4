#include "daemon/smtp_sender.hpp"

#include "daemon/buffer_reader.hpp"
#include "daemon/endpoints.hpp"
#include "daemon/ssl_context.hpp"
#include "foundation/log.hpp"
#include "smtp/client_session.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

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

} // namespace

smtp_sender_t::smtp_sender_t(boost::asio::io_context& io, const zx::KestradConfig& config)
    : config_(config), connector_(io)
{
}

smtp_sender_t::~smtp_sender_t()
{
    // A destroyed session calls no completion, so no done runs from here on.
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
    // Only once everything is built: a failed pass leaves the old settings.
    ca_path_ = config_.ca_path();
    client_config_ = std::move(next);
}

void smtp_sender_t::perform(ks::smtp::session_context_t context, done_t done)
{
    const auto& relay = config_.smtp_sender_relay();
    ks::util::stream_endpoint_t endpoint;
    if (relay.has_ip()) {
        // Address texts only: a host name here is a configuration error.
        const auto address = boost::asio::ip::make_address(relay.ip().address());
        endpoint = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(relay.ip().port()));
    } else if (relay.has_local() && !relay.local().empty()) {
        if (relay.local().size() > util::max_local_path)
            throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(),
                                              "SMTP sender relay " + relay.local());
        endpoint = boost::asio::local::stream_protocol::endpoint(relay.local());
    } else {
        throw std::runtime_error("SMTP sender relay isn't specified");
    }
    send(endpoint, std::move(context), boost::none, std::move(done));
}

void smtp_sender_t::send(const ks::util::stream_endpoint_t& endpoint, ks::smtp::session_context_t message,
                         boost::optional<std::string> password, done_t done)
{
    if (!client_config_)
        throw std::logic_error("SMTP sender used before its configuration");
    connector_.async_connect(
        endpoint, wrap([this, endpoint, message = std::move(message), password = std::move(password),
                        done = std::move(done)](std::exception_ptr error,
                                                std::unique_ptr<ks::util::stream_socket_t> socket) mutable {
            on_endpoint_connected(std::move(error), std::move(socket), endpoint, std::move(message),
                                  std::move(password), std::move(done));
        }));
}

void smtp_sender_t::on_endpoint_connected(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket,
                                          const ks::util::stream_endpoint_t& endpoint,
                                          ks::smtp::session_context_t message, boost::optional<std::string> password,
                                          done_t done)
{
    if (error) {
        call_done(done, std::move(error));
        return;
    }
    try {
        // The certificate of a TCP next hop must name the address connected
        // to (its IP SANs); a local relay is checked for its chain only.
        std::string server_name;
        if (const auto* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&endpoint))
            server_name = tcp->address().to_string();
        auto id = message.id ? message.id : std::make_shared<const std::string>("-");
        auto reader = std::make_unique<ks::util::buffer_reader_t>(message.message);
        sessions_.emplace_front(std::move(id), client_config_,
                                password ? std::optional<std::string>(std::move(*password)) : std::nullopt,
                                message.connect ? *message.connect : ks::smtp::connect_t{},
                                message.envelope ? *message.envelope : ks::smtp::envelope_t{}, std::move(reader),
                                std::move(server_name));
    } catch (...) {
        call_done(done, std::current_exception());
        return;
    }
    const auto session = sessions_.begin();
    try {
        session->start(std::move(socket), wrap([this, session, done](std::exception_ptr result) {
            // The session is inside its last step: it touches nothing after this.
            sessions_.erase(session);
            call_done(done, std::move(result));
        }));
    } catch (...) {
        sessions_.erase(session);
        call_done(done, std::current_exception());
    }
}

} // namespace ks::service
