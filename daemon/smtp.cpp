/*
 * Takes mail in over SMTP and passes it to one next hop. An accepted connection becomes a session
 * in sessions_, and its data starts a task from make_task; entries left in the store come back
 * through two queues and feed_, which gets its tasks the same way. Unless given another performer,
 * a task delivers through perform to relay_. The constructor only wires the parts: apply sets the
 * relay and server configuration, opens the listeners and, the first time, posts the start of the
 * queues.
 */
#include "daemon/smtp.hpp"

#include "daemon/appstat_reporter.hpp"
#include "daemon/connection_caps.hpp"
#include "daemon/util/endpoints.hpp"
#include "daemon/quorad/tie.hpp"
#include "daemon/smtp_sender.hpp"
#include "daemon/util/ssl_context.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/session_id.hpp"
#include "foundation/stream_socket.hpp"
#include "mailq/entry.hpp"
#include "mailq/store.hpp"
#include "lua/names.hpp"
#include "lua/zx/state.hpp"
#include "lua/mail_event_sender.hpp"
#include "smtp/server/server_session.hpp"
#include "smtp/pipeline/pipeline_log.hpp"
#include "smtp/pipeline/task.hpp"

#include "error.pb.h"
#include "kestrad_config.pb.h"
#include "mail_quarantine_entry.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/apply_visitor.hpp>

#include <lua.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <type_traits>
#include <variant>

namespace ks::service {

namespace {

using zx::util::log_level_t;

bool logs(log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

// Protobuf gives an empty name for a number the enum does not declare; such a status is shown as
// its number, so an undeclared 99 would read "99".
std::string status_name(mq::Status status)
{
    const auto& name = mq::Status_Name(status);
    return name.empty() ? std::to_string(static_cast<int>(status)) : name;
}

}  // namespace

// Ties a session to its place in sessions_: the session owns this delegate, and the delegate holds
// the list iterator, which stays valid while other sessions come and go.
class smtp_t::session_delegate_t final : public ks::smtp::server::session_t::delegate_t {
public:
    session_delegate_t(smtp_t* owner, std::list<std::shared_ptr<ks::smtp::server::session_t>>::iterator position,
                       std::shared_ptr<const std::string> session_id, std::optional<boost::asio::ip::address> client,
                       std::string peer)
        : owner_(owner),
          position_(position),
          session_id_(std::move(session_id)),
          client_(std::move(client)),
          peer_(std::move(peer))
    {}

    void on_data() override
    {
        // No end callback, since this task did not come from the feed, and fresh_performer_ in
        // place of the service's own perform.
        auto task = owner_->make_task(session_id_, nullptr, &owner_->fresh_performer_);
        std::shared_ptr<ks::smtp::server::session_t> session = *position_;
        task->start_new(owner_->store_, owner_->spool_dir_, session, session);
    }

    // Erasing may destroy the session and this delegate: nothing after it.
    void on_finished() override
    {
        // The end of what "Accepted(...)" began, at the same level.
        if (logs(log_level_t::info))
            zx::util::log(log_level_t::info, "SMTP client " + *session_id_ + ": Disconnected(" + peer_ + ")");
        // Reads client_, a member of this delegate, so it has to come before the erase.
        release_client(owner_->sessions_per_client_, owner_->acceptor_, client_);
        owner_->sessions_.erase(position_);
    }

private:
    smtp_t* owner_;
    std::list<std::shared_ptr<ks::smtp::server::session_t>>::iterator position_;
    std::shared_ptr<const std::string> session_id_;
    std::optional<boost::asio::ip::address> client_;
    std::string peer_;
};

// Nothing listens yet: the acceptor starts with no endpoints, and relay_ is a placeholder with
// port 0 until apply sets it.
smtp_t::smtp_t(boost::asio::io_context& io, const zx::KestradConfig& config, lua_State* lua_state,
               ks::quorad::tie_t& tie, appstat_reporter_t& appstat, ks::mailq::store_t& store,
               smtp_sender_t& smtp_sender)
    : io_(io),
      config_(config),
      lua_state_(lua_state),
      tie_(tie),
      appstat_(appstat),
      smtp_sender_(smtp_sender),
      store_(store),
      server_config_(std::make_shared<ks::smtp::server::config_t>()),
      acceptor_(io, this, {}),
      relay_(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0)),
      feed_([this](auto id, auto on_end) { return make_task(std::move(id), std::move(on_end)); }, *this, mq::SMTP_FRESH,
            mq::SMTP_ACCEPTED)
{
    // Made but not started, as entries must not arrive before the configuration is applied. The
    // feed gets bare pointers, which the destructor clears before the queues go.
    fresh_queue_ = store_.make_queue(mq::SMTP_FRESH, *this);
    accepted_queue_ = store_.make_queue(mq::SMTP_ACCEPTED, *this);
    feed_.set_queues(fresh_queue_.get(), accepted_queue_.get());
}

smtp_t::~smtp_t()
{
    // First, so that a posted queue start or a delivery callback that runs later sees its weak
    // pointer expired and leaves the service alone.
    alive_.reset();
    // Fields go in reverse order; the queues first, so no entry arrives for
    // a task that could no longer be kept.
    feed_.set_queues(nullptr, nullptr);
    accepted_queue_.reset();
    fresh_queue_.reset();
}

// Runs for the first configuration and for reloads. Endpoints, relay and TLS settings are read
// before the acceptor is touched, so one that throws leaves the listening sockets as they were.
void smtp_t::apply()
{
    auto endpoints =
        config_.has_smtp_socket() ? util::make_endpoints(config_.smtp_socket(), "smtp_socket") : util::endpoint_set_t{};

    if (!endpoints.empty()) {
        const auto& relay = config_.smtp_sender_relay();
        if (config_.has_smtp_sender_relay() && relay.has_ip()) {
            auto address = boost::asio::ip::make_address(relay.ip().address());  // no host names
            relay_ =
                boost::asio::ip::tcp::endpoint(address, util::checked_port(relay.ip().port(), "smtp_sender_relay"));
        } else if (config_.has_smtp_sender_relay() && relay.has_local() && !relay.local().empty()) {
            if (relay.local().size() > util::max_local_path)
                throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(),
                                                  "SMTP: SenderRelay " + relay.local());
            relay_ = boost::asio::local::stream_protocol::endpoint(relay.local());
        } else {
            throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "SMTP: SenderRelay socket isn't specified");
        }
    }

    apply_server_config(server_config_, config_, true);

    util::open_endpoints(acceptor_, endpoints, "smtp_socket");
    // The cap relies on connection_closed being called once for each accepted connection: by
    // admit_client on a refusal, otherwise by release_client.
    acceptor_.set_connection_cap(connection_cap(entrance_t::smtp), ks::util::stream_acceptor_t::over_cap_t::refuse,
                                 "SMTP");
    util::log_endpoints(log_level_t::notice, "SMTP: Listening at ", endpoints);

    boost::filesystem::path spool(config_.spool_dir());
    if (spool != spool_dir_)
        spool_dir_ = spool;

    // Once the whole first configuration is in force (the hook, the sender,
    // the change of user): later from the event loop, after the application
    // has applied every service. A pass that fails ends the process first.
    if (!queues_started_) {
        // Set before the posted start has run, so a second apply in between does not post it
        // again.
        queues_started_ = true;
        start_queues_later(io_, alive_, *this, *fresh_queue_, mq::SMTP_FRESH, *accepted_queue_, mq::SMTP_ACCEPTED);
    } else {
        // A reload may have mended the hook or the next hop: what backed off waits the plain interval again.
        store_.restart_back_offs();
    }

    state_signal(std::exception_ptr());
}

void smtp_t::on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                       const ks::util::stream_acceptor_t::endpoint_t& peer)
{
    auto id = std::make_shared<const std::string>(ks::util::make_session_id());
    std::string peer_text = util::endpoint_text(peer);
    if (logs(log_level_t::info))
        zx::util::log(log_level_t::info, "SMTP client " + *id + ": Accepted(" + peer_text + ")");
    // Null for a local-socket peer, which has no address and so is not counted per client.
    const auto* tcp = boost::get<boost::asio::ip::tcp::endpoint>(&peer);
    if (tcp && !admit_client(sessions_per_client_, acceptor_, socket, "SMTP", *id, server_config_->hostname,
                             tcp->address()))
        return;
    auto stream = util::make_stream_socket(std::move(socket));
    const auto facts = connect_facts(tcp);

    // The list slot comes first, empty, because the delegate needs its iterator and the session
    // needs the delegate; the slot is filled once the session is built.
    sessions_.emplace_front();
    auto position = sessions_.begin();
    auto delegate = std::make_unique<session_delegate_t>(
        this, position, id, tcp ? std::optional<boost::asio::ip::address>(tcp->address()) : std::nullopt,
        std::move(peer_text));
    *position = std::make_shared<ks::smtp::server::session_t>(std::move(delegate), id, facts, std::move(stream),
                                                              server_config_);
}

void smtp_t::refuse_busy_client(ks::util::stream_acceptor_t::socket_t&& socket, const std::string& id,
                                const boost::asio::ip::address& client)
{
    service::refuse_busy_client(std::move(socket), "SMTP", id, server_config_->hostname, client);
}

void smtp_t::on_refuse(ks::util::stream_acceptor_t::socket_t&& socket, const ks::util::stream_acceptor_t::endpoint_t&)
{
    refuse_over_cap(std::move(socket), server_config_->hostname);
}

// Returns true with the client counted, or false with the socket answered and closed. With a limit
// of 2, counts 0 and 1 become 1 and 2, and a third connection is refused with the count still 2.
// Each true needs one release_client with the same address.
bool admit_client(client_counts_t& counts, ks::util::stream_acceptor_t& acceptor,
                  ks::util::stream_acceptor_t::socket_t& socket, const std::string& entrance, const std::string& id,
                  const std::string& hostname, const boost::asio::ip::address& client)
{
    auto& open = counts[client];
    if (open >= ks::smtp::server::max_sessions_per_client) {
        refuse_busy_client(std::move(socket), entrance, id, hostname, client);
        // No session will report the end of this connection, so its place under the cap is given
        // back here.
        acceptor.connection_closed();
        return false;
    }
    ++open;
    return true;
}

// Undoes one admission; a peer without an address only gives back its place under the cap. A count
// of 2 becomes 1 and stays, while 1 becomes 0 and is erased, so the map does not keep clients that
// have left.
void release_client(client_counts_t& counts, ks::util::stream_acceptor_t& acceptor,
                    const std::optional<boost::asio::ip::address>& client)
{
    acceptor.connection_closed();
    if (!client)
        return;
    auto counted = counts.find(*client);
    if (counted != counts.end() && --counted->second == 0)
        counts.erase(counted);
}

ks::smtp::connect_t connect_facts(const boost::asio::ip::tcp::endpoint* client)
{
    ks::smtp::connect_t facts;
    if (client) {
        facts.address = client->address();
        facts.port = client->port();
    }
    facts.proto = "SMTP";
    return facts;
}

// Takes the pointer by reference because a changed hostname replaces the object: holders of the
// earlier one keep its hostname. The TLS context and xforward are written into the current object,
// so with an unchanged hostname its present holders share them too.
void apply_server_config(std::shared_ptr<ks::smtp::server::config_t>& server_config, const zx::KestradConfig& config,
                         bool xforward)
{
    ks::smtp::server::debug_ipc = config.smtp_debug_ipc();
    ks::smtp::server::trace_content = config.smtp_trace_content();

    if (config.hostname() != server_config->hostname) {
        auto next = std::make_shared<ks::smtp::server::config_t>(*server_config);
        next->hostname = config.hostname();
        server_config = std::move(next);
    }
    // TLS needs both certificate and key; either one empty turns it off without an error. The
    // context is made anew on each call, and if that throws, the assignment does not happen and
    // the earlier context stays.
    if (config.smtp_ssl_certificate().empty() || config.smtp_ssl_key().empty())
        server_config->ssl_context.reset();
    else
        server_config->ssl_context = std::make_shared<boost::asio::ssl::context>(
            util::make_server_ssl_context(config.smtp_ssl_certificate(), config.smtp_ssl_key()));
    server_config->xforward = xforward;
}

// The queues and the owner are captured by reference, so they must live as long as the object that
// alive watches; once that has expired, the handler touches none of them.
void start_queues_later(boost::asio::io_context& io, std::weak_ptr<bool> alive, ks::mailq::queue_t::delegate_t& owner,
                        ks::mailq::queue_t& fresh, mq::Status fresh_status, ks::mailq::queue_t& accepted,
                        mq::Status accepted_status)
{
    boost::asio::post(io, [alive = std::move(alive), &owner, &fresh, fresh_status, &accepted, accepted_status] {
        if (alive.expired())
            return;
        for (auto* queue : {&fresh, &accepted}) {
            // Caught per queue, so a fresh queue that fails to start does not keep the accepted
            // one from starting.
            try {
                queue->start();
            } catch (...) {
                owner.on_error(queue == &fresh ? fresh_status : accepted_status, std::current_exception());
            }
        }
    });
}

void log_queue_error(mq::Status status, std::exception_ptr error)
{
    if (logs(log_level_t::error))
        zx::util::log(log_level_t::error, "Error occurred while processing " + status_name(status) + " queue" + ": " +
                                              cf_exception_ptr_text(error));
}

// The reply goes out with one non-blocking send on the fresh socket, whose
// send buffer is empty: no session, no timer, nothing kept for the client.
void refuse_busy_client(ks::util::stream_acceptor_t::socket_t&& socket, const std::string& entrance,
                        const std::string& id, const std::string& hostname, const boost::asio::ip::address& client)
{
    const std::string address = client.to_string();
    if (logs(log_level_t::notice))
        zx::util::log(log_level_t::notice, entrance + " client " + id + ": Too many connections from " + address);
    const std::string reply = "421 4.7.0 " + hostname + " Error: too many connections from " + address + "\r\n";
    // Throws if the socket is a local one; on_accept asks for admission only for TCP peers.
    auto& tcp = boost::get<boost::asio::ip::tcp::socket>(socket);
    // MSG_DONTWAIT keeps the event loop from blocking, and MSG_NOSIGNAL turns a peer already gone
    // into an error instead of SIGPIPE. The result is dropped, as the socket is closed either way.
    [[maybe_unused]] const auto sent =
        ::send(tcp.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    boost::system::error_code ignored;
    tcp.close(ignored);
}

void refuse_over_cap(ks::util::stream_acceptor_t::socket_t&& socket, const std::string& hostname)
{
    const std::string reply = "421 4.3.2 " + hostname + " Error: too many connections, try again later\r\n";
    boost::apply_visitor(
        [&reply](auto& s) {
            [[maybe_unused]] const auto sent =
                ::send(s.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            boost::system::error_code ignored;
            s.close(ignored);
        },
        socket);
}

// Builds the task for new and resumed mail alike. A null performer means the service itself, whose
// perform sends to relay_.
std::shared_ptr<ks::smtp::proc::task_t> smtp_t::make_task(std::shared_ptr<const std::string> id,
                                                          std::function<void()> on_end,
                                                          ks::smtp::proc::send_t::performer_t* performer)
{
    // Stays accept when the setting is absent or ACCEPT; another value means discard. With
    // smtp_timeout 0 the task gets no time limit, whatever the action.
    ks::smtp::proc::verdict_t on_timeout = ks::smtp::proc::accept_t{};
    if (config_.has_smtp_timeout_action() && config_.smtp_timeout_action() != zx::KestradConfig::ACCEPT)
        on_timeout = ks::smtp::proc::discard_t{};
    std::optional<std::uint64_t> time_limit;
    if (config_.smtp_timeout() != 0)
        time_limit = config_.smtp_timeout();

    // The entry is made first because the task is constructed with it; on_end is in place before
    // the task exists.
    auto& entry = jobs_.add();
    entry.on_end = std::move(on_end);
    auto task = std::make_shared<ks::smtp::proc::task_t>(
        entry, io_, *this, performer ? *performer : static_cast<ks::smtp::proc::send_t::performer_t&>(*this),
        config_.smtp_retry_interval(), time_limit, on_timeout, std::move(id), mq::SMTP_FRESH, mq::SMTP_ACCEPTED);
    entry.job = task;
    return task;
}

void smtp_t::on_entry(ks::mailq::entry_t entry)
{
    feed_.resume(std::move(entry));
}

void smtp_t::on_error(mq::Status status, std::exception_ptr error)
{
    log_queue_error(status, error);
}

std::unique_ptr<ks::smtp::proc::driver_t>
smtp_t::make_driver(ks::smtp::proc::driver_t::delegate_t& delegate, std::shared_ptr<const std::string> id,
                    std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory)
{
    // The configured smtp_hook behind the wrapper that adds the modifier's
    // changes to its result; a missing hook fails when the wrapper calls it.
    // lua_t::apply (daemon/lua.cpp) stores the hook under this key.
    const int top = lua_gettop(lua_state_);
    // The wrapper is pushed as the function and the hook as its one argument. The call replaces
    // both by one result, which is on top of the stack when the driver is constructed.
    zx::lua::registry_get(lua_state_, ks::lua::names::make_modifications_wrapper);
    zx::lua::registry_get(lua_state_, ks::lua::names::smtp_hook_function);
    if (lua_pcall(lua_state_, 1, 1, 0) != LUA_OK) {
        // The text is copied before settop removes the message from the stack.
        const std::string text = zx::lua::error_text(lua_state_);
        lua_settop(lua_state_, top);
        throw std::runtime_error("smtp_hook wrapper: " + text);
    }
    return std::make_unique<ks::lua::smtp::driver_t>(delegate, lua_state_, *this, spool_dir_, std::move(id),
                                                     std::move(cache_factory));
}

void smtp_t::count_request()
{
    appstat_.count_in(fe_smtp);
}

void smtp_t::count_result(const ks::lua::smtp::stat_result_t& result)
{
    // The last branch counts whatever is not passed, rejected or repacked as an error, so a new
    // alternative would land there without a compile error.
    std::visit(
        [this](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ks::lua::smtp::passed_t>)
                appstat_.count_passed(fe_smtp);
            else if constexpr (std::is_same_v<T, ks::lua::smtp::rejected_t>)
                appstat_.count_rejected(fe_smtp, block_category(r.reason));
            else if constexpr (std::is_same_v<T, ks::lua::smtp::repacked_t>)
                appstat_.count_repacked(fe_smtp, block_category(r.reason));
            else
                appstat_.count_error(fe_smtp);
        },
        result);
}

void smtp_t::send_incident(const zx::NetIncident& incident)
{
    tie_.send_incident(incident);
}

bool smtp_t::mail_events_enabled()
{
    return events_ != nullptr && events_->mail_events_enabled();
}

// Without a sender the event is dropped silently.
void smtp_t::send_mail_event(const ca::MailEvent& event)
{
    if (events_ != nullptr)
        events_->send_mail_event(event);
}

void smtp_t::perform(ks::smtp::session_context_t context, std::function<void(std::exception_ptr)> done)
{
    // At the default level this is the one line that shows a message left for
    // the next hop; failures have the entry's deferral line.
    auto id = context.id;
    // Raised before send, so the count is right even if the callback runs from within it.
    ++deliveries_;
    // The relay is copied into the callback, so the log line names the hop used even if a reload
    // changes relay_ meanwhile. done is called whether or not the service still exists.
    smtp_sender_.send(relay_, std::move(context), boost::none,
                      [this, alive = std::weak_ptr<bool>(alive_), id, relay = relay_,
                       done = std::move(done)](std::exception_ptr error) {
                          if (!alive.expired())
                              --deliveries_;
                          if (!error && id && zx::util::get_log_level() <= zx::util::log_level_t::info)
                              ks::smtp::proc::log_step(zx::util::log_level_t::info, "Entry", *id,
                                                       "Relayed to " + ks::util::to_string(relay));
                          done(error);
                      });
}

}  // namespace ks::service
