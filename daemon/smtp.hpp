// The SMTP entrance: listens on the configured sockets, gives every client an
// identifier and an inbound session, starts a pipeline task for each message,
// resumes the messages the mail queue hands back, and supplies the tasks with
// their policy driver and with the relay to the next hop.
#pragma once

#include "daemon/appinfo_reporter.hpp"
#include "daemon/queue_feed.hpp"
#include "foundation/job_storage.hpp"
#include "daemon/service.hpp"
#include "foundation/stream_acceptor.hpp"
#include "mailq/queue.hpp"
#include "policy/smtp/driver.hpp"
#include "smtp/pipeline/driver.hpp"
#include "smtp/pipeline/send.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct lua_State;

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
}
namespace ks::quorad {
class tie_t;
}
namespace ks::mailq {
class store_t;
}
namespace ks::smtp::server {
class session_t;
struct config_t;
}  // namespace ks::smtp::server
namespace ks::smtp::proc {
class task_t;
}
namespace ks::lua::kestrad {
class mail_event_sender_t;
}

namespace ks::service {

class appstat_reporter_t;
class smtp_sender_t;

// Answers a client over max_sessions_per_client with 421 and closes it. The
// SMTP and BCC entrances share it; `entrance` starts the log line.
void refuse_busy_client(ks::util::stream_acceptor_t::socket_t&& socket, const std::string& entrance,
                        const std::string& id, const std::string& hostname, const boost::asio::ip::address& client);

// Open sessions per TCP client address, for max_sessions_per_client.
using client_counts_t = std::map<boost::asio::ip::address, std::size_t>;

// Counts one more session of a TCP client, or refuses the client with
// refuse_busy_client when it has too many already (false: the socket is gone,
// and so is its place under the acceptor's cap).
bool admit_client(client_counts_t& counts, ks::util::stream_acceptor_t& acceptor,
                  ks::util::stream_acceptor_t::socket_t& socket, const std::string& entrance, const std::string& id,
                  const std::string& hostname, const boost::asio::ip::address& client);
// The end of a session admitted by admit_client (or of a UNIX-domain one):
// its place under the acceptor's cap is free again.
void release_client(client_counts_t& counts, ks::util::stream_acceptor_t& acceptor,
                    const std::optional<boost::asio::ip::address>& client);

// Answers a connection past the entrance's cap with 421 4.3.2 and closes it,
// with one non-blocking send as refuse_busy_client does.
void refuse_over_cap(ks::util::stream_acceptor_t::socket_t&& socket, const std::string& hostname);

// What an inbound session knows of its client before the greeting.
ks::smtp::connect_t connect_facts(const boost::asio::ip::tcp::endpoint* client);

// The server settings of an entrance from the configuration. Running sessions
// keep the settings object they were given; a new host name goes only to
// sessions created from now on.
void apply_server_config(std::shared_ptr<ks::smtp::server::config_t>& server_config, const zx::KestradConfig& config,
                         bool xforward);

// Starts the entrance's two queues from the event loop unless `alive` has
// expired by then; a queue that fails to start goes to the owner's on_error.
void start_queues_later(boost::asio::io_context& io, std::weak_ptr<bool> alive, ks::mailq::queue_t::delegate_t& owner,
                        ks::mailq::queue_t& fresh, mq::Status fresh_status, ks::mailq::queue_t& accepted,
                        mq::Status accepted_status);

// A queue's failure. The queue tries again by itself; dropping it would
// strand the entries of its status until the daemon restarts.
void log_queue_error(mq::Status status, std::exception_ptr error);

class smtp_t final : public ks::util::service_t,
                     public ks::smtp::proc::send_t::performer_t,
                     public ks::smtp::proc::driver_factory_t,
                     public ks::mailq::queue_t::delegate_t,
                     public ks::util::stream_acceptor_t::delegate_t,
                     public ks::lua::smtp::stat_collector_t {
public:
    // The queues of SMTP_FRESH and SMTP_ACCEPTED are made here and started by
    // the first apply: a message resumed before it would meet a sender and a
    // hook that have no configuration yet.
    smtp_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state, ks::quorad::tie_t& tie,
           appstat_reporter_t& appstat, ks::mailq::store_t& store, smtp_sender_t& smtp_sender);
    smtp_t(const smtp_t&) = delete;
    smtp_t& operator=(const smtp_t&) = delete;
    ~smtp_t() override;

    void apply() override;

    // send_t::performer_t: relays an accepted message to smtp_sender_relay.
    void perform(ks::smtp::session_context_t context, std::function<void(std::exception_ptr)> done) override;
    // driver_factory_t: the check step's policy driver.
    std::unique_ptr<ks::smtp::proc::driver_t>
    make_driver(ks::smtp::proc::driver_t::delegate_t& delegate, std::shared_ptr<const std::string> id,
                std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory) override;
    // stat_collector_t: what the policy drivers report of each message.
    void count_request() override;
    void count_result(const ks::lua::smtp::stat_result_t& result) override;
    void send_incident(const zx::NetIncident& incident) override;
    bool mail_events_enabled() override;
    void send_mail_event(const ca::MailEvent& event) override;
    // The statistics daemon's client; without one no mail events are made.
    void set_mail_event_sender(ks::lua::kestrad::mail_event_sender_t* sender) noexcept { events_ = sender; }

    // queue_t::delegate_t
    void on_entry(ks::mailq::entry_t entry) override;
    void on_error(mq::Status status, std::exception_ptr error) override;
    // stream_acceptor_t::delegate_t
    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;
    void on_refuse(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;

    // Fired at the end of every apply; empty when the entrance is in order.
    state_signal_t state_signal;

    std::size_t session_count() const noexcept { return sessions_.size(); }
    std::size_t task_count() const noexcept { return jobs_.size(); }
    const ks::util::stream_endpoint_t& relay() const noexcept { return relay_; }

    // Deliveries handed to the sender and not yet ended, from the queues and
    // from the sessions together.
    std::size_t deliveries() const noexcept { return deliveries_; }

private:
    class session_delegate_t;
    // performer: null for the entrance itself (entries from the queues).
    std::shared_ptr<ks::smtp::proc::task_t> make_task(std::shared_ptr<const std::string> id,
                                                      std::function<void()> on_end = nullptr,
                                                      ks::smtp::proc::send_t::performer_t* performer = nullptr);
    void refuse_busy_client(ks::util::stream_acceptor_t::socket_t&& socket, const std::string& id,
                            const boost::asio::ip::address& client);

    boost::asio::io_context& io_;
    const zx::KestradConfig& config_;
    boost::filesystem::path spool_dir_;
    lua_State* lua_state_;
    ks::quorad::tie_t& tie_;
    appstat_reporter_t& appstat_;
    smtp_sender_t& smtp_sender_;
    ks::mailq::store_t& store_;
    std::shared_ptr<ks::smtp::server::config_t> server_config_;
    ks::util::stream_acceptor_t acceptor_;
    ks::util::stream_endpoint_t relay_;
    std::list<std::shared_ptr<ks::smtp::server::session_t>> sessions_;
    // Open sessions per TCP client address, for max_sessions_per_client.
    std::map<boost::asio::ip::address, std::size_t> sessions_per_client_;
    ks::util::job_storage_t jobs_;
    std::unique_ptr<ks::mailq::queue_t> fresh_queue_;
    std::unique_ptr<ks::mailq::queue_t> accepted_queue_;
    queue_feed_t feed_;
    bool queues_started_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the posted start of the queues
    ks::lua::kestrad::mail_event_sender_t* events_ = nullptr;
    std::size_t deliveries_ = 0;
    fresh_performer_t fresh_performer_{*this, deliveries_};
};

}  // namespace ks::service
