/*
 * Answers whether names are present in DNS lists, and hands out a look-up function for a zone only
 * after the zone's test entry has resolved to an A record. The outer engine rebuilds its inner
 * part from the resolver configuration on each config signal; the inner part owns the query
 * manager and the zones tested so far. A request for a zone either finds a test still valid or
 * waits for one, and the function it receives sends its queries through the same resolve path.
 * Answers are delivered from the event loop, and after shutdown they are dropped without a call.
 */
#include "rules/dnsxl/engine.hpp"

#include "dns/client/query.hpp"
#include "dns/client/query_manager.hpp"
#include "dns/client/resolve.hpp"
#include "dns/codec/dump.hpp"
#include "dns/resolver/resolver_config.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "rules/inventory.hpp"

#include "error.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <sstream>

namespace ks::legacy::dnsxl {

namespace {

using zx::util::log_level_t;
namespace client = zx::dns::client;

void log_line(log_level_t level, const std::string& text)
{
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, "DNSXL: " + text);
}

// RFC 5782 section 5: a list carries 127.0.0.2 as its test entry.
constexpr const char* test_entry = "2.0.0.127";

// State of one zone. The last test counts until valid_until; waiters holds the handlers to be
// called when the test now running ends, and being non-empty is the sign that one is running.
struct scanner_entry_t {
    std::chrono::steady_clock::time_point valid_until;
    std::vector<scanner_handler_t> waiters;
};

// Values used where the resolver configuration says nothing; reload replaces only attempts and
// udp_timeout.
client::settings_t default_settings()
{
    client::settings_t s;
    s.attempts = 3;
    s.udp_timeout = 10;
    s.tcp_timeout = 30;
    s.connect_timeout = 30;
    s.idle_timeout = 60;
    s.udp_sockets_per_family = 20;
    s.tcp_connections_per_family = 10;
    s.max_referrals = 64;
    s.max_cname_restarts = 1;
    s.max_dname_restarts = 10;
    s.ipv4 = true;
    s.ipv6 = false;
    s.tcp_on_truncation = true;
    return s;
}

void log_wrong_record(const zx::dns::rrecord_t& record, const zx::dns::message_t& request)
{
    if (zx::util::get_log_level() > log_level_t::error)
        return;
    std::ostringstream out;
    out << "Wrong record in response:\n";
    zx::dns::print_rrecord(out, record, "");
    out << ". Request is:\n";
    zx::dns::print_message(out, request, "");
    log_line(log_level_t::error, out.str());
}

// Returns the address data of an Internet-class A record and null for anything else. Callers log a
// null as a wrong record and go on with the next one.
const zx::dns::a_rrdata_t* a_record(const zx::dns::rrecord_t& record)
{
    if (record.type != zx::dns::rtype::a || record.rclass != zx::dns::rclass::in)
        return nullptr;
    return dynamic_cast<const zx::dns::a_rrdata_t*>(record.data.get());
}

}  // namespace

// Everything that depends on one loaded configuration. Pending operations hold a shared pointer to
// it, so an instance replaced by a reload lives on until its queries and the look-up functions
// handed out are gone.
class engine_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    using resolved_t = std::function<void(const boost::system::error_code&, const std::shared_ptr<client::query_t>&)>;

    impl_t(std::shared_ptr<client::ns_set_t> servers, std::shared_ptr<client::query_manager_t> manager,
           inventory_t& inventory)
        : servers_(std::move(servers)), manager_(std::move(manager))
    {
        // Capturing this is enough, because the scoped connection is cut when the object is
        // destroyed.
        shutdown_connection_ = inventory.shutdown_signal.connect([this]() { shutdown(); });
    }

    boost::asio::io_context& io() { return manager_->get_io_context(); }
    bool shut_down() const { return shut_down_; }

    // Serves a zone from its last test or queues the handler for a new one. In both cases the
    // handler runs later from the loop, never inside this call.
    void get_scanner(const std::string& zone, const scanner_handler_t& handler)
    {
        auto [it, fresh] = zones_.try_emplace(zone);
        // A new entry is given the present time as its end, so the comparison below treats it as
        // expired and a test is started.
        if (fresh)
            it->second.valid_until = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() < it->second.valid_until) {
            boost::asio::post(io(), [self = shared_from_this(), zone, handler]() {
                if (self->shut_down_)
                    return;
                // Looked up again by name, since an iterator kept from the call could be stale by
                // now.
                auto found = self->zones_.find(zone);
                if (found == self->zones_.end())
                    return;
                // The validity may have run out between posting and running; in that case the
                // handler joins the waiters like any other.
                if (std::chrono::steady_clock::now() < found->second.valid_until)
                    handler({}, self->scanner(zone));
                else
                    self->wait_for_test(zone, found->second, handler);
            });
            return;
        }
        wait_for_test(zone, it->second, handler);
    }

    scanner_fn_t scanner(const std::string& zone)
    {
        return [self = shared_from_this(), zone](const std::string& name, const answer_handler_t& handler) {
            self->lookup(name + "." + zone, handler);
        };
    }

private:
    void wait_for_test(const std::string& zone, scanner_entry_t& entry, const scanner_handler_t& handler)
    {
        // Only the first waiter starts a test; the others share its result. Adding the handler
        // after the start is sound because resolve never completes inside the call.
        if (entry.waiters.empty())
            start_validation(zone);
        entry.waiters.push_back(handler);
    }

    // Completions always come from the event loop, also when the transport
    // fails inside the call or the name cannot be encoded.
    void resolve(const std::string& name, resolved_t done)
    {
        // Declared outside the try block so the failure paths can pass it on. It is null if
        // creating the query threw, so callbacks must look at the error before they use the query.
        std::shared_ptr<client::query_t> query;
        try {
            query = client::query_t::create(name, zx::dns::rtype::a, zx::dns::rclass::in, zx::dns::flag::rd);
            client::async_resolve(manager_, servers_, query,
                                  [self = shared_from_this(), done](const std::shared_ptr<client::query_t>& q,
                                                                    const boost::system::error_code& ec) {
                                      // Posted once more, as the resolver may complete while
                                      // async_resolve is still running.
                                      boost::asio::post(self->io(), [self, done, q, ec]() {
                                          // Checked when the handler runs, not when it is posted,
                                          // so a shutdown in between also silences the completion.
                                          if (!self->shut_down_)
                                              done(ec, q);
                                      });
                                  });
        } catch (const boost::system::system_error& e) {
            post_failure(e.code(), query, std::move(done));
        } catch (const std::exception& e) {
            post_failure(cf_error_code_of(e), query, std::move(done));
        }
    }

    void post_failure(boost::system::error_code ec, std::shared_ptr<client::query_t> query, resolved_t done)
    {
        boost::asio::post(io(), [self = shared_from_this(), ec, query, done]() {
            if (!self->shut_down_)
                done(ec, query);
        });
    }

    // Resolves the zone's test entry and gives all waiters the same outcome. Capturing this is
    // enough here: the handler that resolve posts holds a shared pointer while this callback runs.
    void start_validation(const std::string& zone)
    {
        resolve(std::string(test_entry) + "." + zone, [this, zone](const boost::system::error_code& ec,
                                                                   const std::shared_ptr<client::query_t>& query) {
            auto found = zones_.find(zone);
            if (found == zones_.end())
                return;
            boost::system::error_code error = ec;
            std::int32_t ttl = 0;
            if (!error) {
                bool ok = false;
                for (const auto& record : query->answer.answers) {
                    // The first A record decides and lends its TTL; records of other kinds ahead
                    // of it are logged and skipped. The address itself is not compared.
                    if (a_record(record)) {
                        ok = true;
                        ttl = record.ttl;
                        break;
                    }
                    log_wrong_record(record, query->request);
                }
                // A query that succeeds without delivering an A record still counts as a failed
                // test.
                if (!ok)
                    error = zx::dns::make_error_code(3);
            }
            // The list is taken out before any handler runs, because a handler may ask for the
            // same zone again and add itself to it. The emptied list also lets that request start
            // a new test.
            auto waiters = std::move(found->second.waiters);
            found->second.waiters.clear();
            // A failure is not remembered: valid_until stays in the past, and the next request
            // tests the zone again.
            if (error) {
                log_line(log_level_t::error, "Scanner (" + zone + ") validation error: " + error.message());
                for (auto& w : waiters)
                    w(error, scanner_fn_t());
                return;
            }
            // A TTL of 300 spares the zone further tests for five minutes. A negative TTL is
            // raised to 0; then the present waiters are still served, but the next request tests
            // anew.
            found->second.valid_until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(ttl, 0));
            const auto fn = scanner(zone);
            for (auto& w : waiters)
                w({}, fn);
        });
    }

    // Passes on the addresses of all A records. An answer without any gives an empty list and no
    // error, while a failed query gives its error with an empty list.
    void lookup(const std::string& name, const answer_handler_t& handler)
    {
        resolve(name, [handler](const boost::system::error_code& ec, const std::shared_ptr<client::query_t>& query) {
            addresses_t addresses;
            if (ec) {
                handler(ec, addresses);
                return;
            }
            for (const auto& record : query->answer.answers) {
                if (const auto* a = a_record(record))
                    addresses.push_back(a->address);
                else
                    log_wrong_record(record, query->request);
            }
            handler({}, addresses);
        });
    }

    void shutdown()
    {
        // Set first, so completions already posted to the loop see it and do nothing. Clearing the
        // zones then discards the waiters without calling them.
        shut_down_ = true;
        zones_.clear();
        // Dropped, not cancelled: a cancelled query moves on to the next
        // server and would hold the exit for its time-outs there.
        manager_->abandon();
    }

    std::shared_ptr<client::ns_set_t> servers_;
    std::shared_ptr<client::query_manager_t> manager_;
    boost::signals2::scoped_connection shutdown_connection_;
    std::map<std::string, scanner_entry_t> zones_;
    bool shut_down_ = false;
};

std::shared_ptr<engine_t> engine_t::create(inventory_t& inventory)
{
    return std::make_shared<engine_t>(inventory, opaque_t{});
}

// Loads nothing yet. Until the first config signal there is no inner part, and get_scanner answers
// with EC_UNKNOWN_STATE.
engine_t::engine_t(inventory_t& inventory, opaque_t) : inventory_(&inventory), state_(zx::EC_UNKNOWN_STATE)
{
    config_connection_ = inventory.config_signal.connect([this]() { reload(); });
    shutdown_connection_ = inventory.shutdown_signal.connect([this]() { on_shutdown(); });
}

engine_t::~engine_t() = default;

void engine_t::on_shutdown()
{
    // The null pointer marks the shutdown for the outer engine: reload and the error path of
    // get_scanner both stop at it.
    inventory_ = nullptr;
}

// Builds a complete new inner part, so the zones tested under the old configuration are tested
// again. If any step throws, the previous part is dropped as well, and requests are answered with
// EC_BAD_CONFIG until a later reload succeeds.
void engine_t::reload()
{
    if (!inventory_)
        return;
    try {
        const auto config = ks::dns::load_config(inventory_->config().dns_resolver_conf_path());
        auto servers = client::ns_set_t::create();
        for (const auto& address : config.nameservers) {
            log_line(log_level_t::debug, "name-server: " + address.to_string());
            servers->add_address(address, 53);
        }
        auto settings = default_settings();
        if (config.attempts)
            settings.attempts = *config.attempts;
        if (config.timeout)
            settings.udp_timeout = *config.timeout;
        log_line(log_level_t::debug, "attempts: " + std::to_string(settings.attempts));
        log_line(log_level_t::debug, "timeout: " + std::to_string(settings.udp_timeout) + " S");
        auto manager = client::query_manager_t::create(inventory_->io(), settings);
        impl_ = std::make_shared<impl_t>(std::move(servers), std::move(manager), *inventory_);
        state_ = zx::EC_OK;
    } catch (const std::exception& e) {
        log_line(log_level_t::error, cf_exception_text(e));
        impl_.reset();
        state_ = zx::EC_BAD_CONFIG;
    }
}

void engine_t::get_scanner(const std::string& zone, const scanner_handler_t& handler)
{
    // Without a working inner part the handler gets the stored state as its error and an empty
    // function. After a shutdown it is not called at all.
    if (!impl_ || impl_->shut_down()) {
        if (!inventory_)
            return;
        // The weak pointer keeps a waiting answer from prolonging the engine's life; if the engine
        // is gone or shut down when the handler's turn comes, the answer is dropped.
        boost::asio::post(inventory_->io(), [weak = weak_from_this(), handler]() {
            auto self = weak.lock();
            if (self && self->inventory_)
                handler(cf_make_error_code(static_cast<zx::ErrorCode>(self->state_)), scanner_fn_t());
        });
        return;
    }
    impl_->get_scanner(zone, handler);
}

}  // namespace ks::legacy::dnsxl
