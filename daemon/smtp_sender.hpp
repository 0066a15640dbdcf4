// The SMTP sender service: every message that leaves the daemon goes through
// it. It connects to the next hop, runs an outbound SMTP session for the
// message and reports the outcome once; it keeps the settings the sessions
// share in line with the configuration. A connection without AUTH is kept
// open for a short while after its delivery and carries the next message to
// the same next hop; one the next hop has given up is replaced by a new one.
// At most max_connections are open at a time; further messages wait for one
// in the order they came.
#pragma once

#include "daemon/service.hpp"
#include "foundation/callback_wrapper.hpp"
#include "foundation/stream_connector.hpp"
#include "foundation/stream_endpoint.hpp"
#include "smtp/client/client_limits.hpp"
#include "smtp/session_context.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
}
namespace ks::smtp::client {
struct config_t;
class session_t;
}  // namespace ks::smtp::client
namespace ks::dns {
class domain_connector_t;
}

namespace ks::service {

class smtp_sender_t : public ks::util::service_t, private ks::util::callback_wrapper_t {
public:
    using done_t = std::function<void(std::exception_ptr)>;

    // The limits other than the defaults are for tests.
    smtp_sender_t(boost::asio::io_context& io, const zx::KestradConfig& config,
                  std::chrono::milliseconds idle_limit = ks::smtp::client::connection_idle_limit,
                  std::size_t max_connections = ks::smtp::client::max_connections,
                  ks::smtp::client::time_limits_t time_limits = {});
    ~smtp_sender_t() override;

    // A new client settings object (and TLS context) only when one of its
    // sources changed; running sessions keep theirs. A bad CA path throws.
    void apply() override;

    // Delivers to a TCP or UNIX-domain next hop; with a password the session
    // authenticates (over TLS only). done is called once, on a later turn,
    // empty on delivery; never once the service is being destroyed.
    void send(const ks::util::stream_endpoint_t& endpoint, ks::smtp::session_context_t message,
              boost::optional<std::string> password, done_t done);

    // Delivers to port 25 of a host name resolved through the daemon's
    // resolver; the next hop's certificate must name the host. Needs the
    // domain connector; done hears "Cannot resolve ..." for a name without
    // addresses.
    void send(const std::string& host, ks::smtp::session_context_t message, boost::optional<std::string> password,
              done_t done);
    void set_domain_connector(ks::dns::domain_connector_t& connector) noexcept { domain_connector_ = &connector; }

    std::shared_ptr<const ks::smtp::client::config_t> client_config() const { return client_config_; }
    // Sessions delivering or idle, and the idle ones alone.
    std::size_t session_count() const noexcept { return sessions_.size(); }
    std::size_t idle_count() const noexcept { return idle_.size(); }
    // Connections open or being opened, and the messages waiting for one.
    std::size_t connection_count() const noexcept { return sessions_.size() + connecting_; }
    std::size_t waiting_count() const noexcept { return waiting_.size(); }

private:
    using session_iterator = std::list<ks::smtp::client::session_t>::iterator;
    struct idle_t {
        session_iterator session;
        ks::util::stream_endpoint_t endpoint;
        std::chrono::steady_clock::time_point since;
    };
    // A message waiting for a connection: to the endpoint, or to the host when one is named.
    struct waiting_t {
        ks::util::stream_endpoint_t endpoint;
        boost::optional<std::string> host;
        ks::smtp::session_context_t message;
        boost::optional<std::string> password;
        done_t done;
    };

    // Starts the delivery now when it may; false when it has to wait.
    bool try_send(waiting_t& w);
    void connect_to_host(const std::string& host, ks::smtp::session_context_t message,
                         boost::optional<std::string> password, done_t done);
    // Starts what waits while connections are free, in order; ends idle
    // connections that no waiting message can use to free theirs.
    void serve_waiting();
    void erase(session_iterator session);

    void connect_and_send(const ks::util::stream_endpoint_t& endpoint, ks::smtp::session_context_t message,
                          boost::optional<std::string> password, done_t done);
    // Sends over a kept connection to endpoint when there is one; false otherwise.
    bool send_on_idle(const ks::util::stream_endpoint_t& endpoint, const ks::smtp::session_context_t& message,
                      const done_t& done);
    std::function<void(std::exception_ptr)> completion(session_iterator session,
                                                       const ks::util::stream_endpoint_t& endpoint,
                                                       ks::smtp::session_context_t message, done_t done, bool reused);
    void park(session_iterator session, const ks::util::stream_endpoint_t& endpoint);
    void close(session_iterator session);
    void arm_idle_timer();
    void on_idle_timer();

    void on_endpoint_connected(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket,
                               const ks::util::stream_endpoint_t& endpoint, ks::smtp::session_context_t message,
                               boost::optional<std::string> password, done_t done,
                               boost::optional<std::string> host_name = boost::none);

    boost::asio::io_context& io_;
    const zx::KestradConfig& config_;
    boost::optional<std::string> ca_path_;
    ks::util::stream_connector_t connector_;
    ks::dns::domain_connector_t* domain_connector_ = nullptr;
    std::shared_ptr<ks::smtp::client::config_t> client_config_;
    std::list<ks::smtp::client::session_t> sessions_;  // newest first
    std::list<idle_t> idle_;                           // longest idle first
    std::chrono::milliseconds idle_limit_;
    boost::asio::steady_timer idle_timer_;
    bool idle_timer_armed_ = false;
    std::size_t max_connections_;
    ks::smtp::client::time_limits_t time_limits_;
    std::size_t connecting_ = 0;  // connects under way
    std::deque<waiting_t> waiting_;
    bool serving_ = false;  // inside serve_waiting
};

}  // namespace ks::service
