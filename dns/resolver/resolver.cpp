/*
 * Turns typed look-ups into queries and delivers the answers to callbacks. The record look-ups
 * meet in resolve_records, which maps failures to DNS response codes; resolve reduces its records
 * to their data, and the typed methods pick out and convert the kind they want. Host look-ups go
 * to the dual-stack resolver instead. set_config has to run first, since it creates the query
 * manager; until then look-ups complete with Server Failure. Callbacks run through call_guarded,
 * so an exception from one stops there.
 */
#include "dns/resolver/resolver.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "dns/client/query_manager.hpp"
#include "dns/client/resolve.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/log.hpp"

namespace ks::dns {
namespace {

using zx::dns::client::query_t;

// A caller's callback that throws must not unwind the event loop.
template <typename F, typename... Args>
void call_guarded(const F& callback, Args&&... args) noexcept
{
    try {
        callback(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        // Building or writing the log text can throw too, and an exception leaving this noexcept
        // function would terminate the process.
        try {
            zx::util::log(zx::util::log_level_t::error, std::string("DNS: completion failed: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// Wraps a callback for values of type E as one for record data. Entries that are not a Data are
// dropped: an answer with one CNAME and two A records gives resolve_a two addresses.
template <typename Data, typename E, typename Convert>
resolver_t::callback_t<std::shared_ptr<zx::dns::rrdata_t>> convert(resolver_t::callback_t<E> callback, Convert fn)
{
    return [callback = std::move(callback), fn](const boost::system::error_code& ec,
                                                std::vector<std::shared_ptr<zx::dns::rrdata_t>> list) {
        std::vector<E> out;
        out.reserve(list.size());
        for (const auto& data : list)
            if (auto* d = dynamic_cast<const Data*>(data.get()))
                out.push_back(fn(*d));
        callback(ec, std::move(out));
    };
}

}  // namespace

resolver_t::resolver_t(boost::asio::io_context& io) : io_(io) {}

resolver_t::~resolver_t()
{
    // Queries still in flight end with the resolver: their handlers belong
    // to callers that go with it, and each holds the query manager.
    if (manager_)
        manager_->abandon();
}

// May be called again: the manager is kept and only its settings change. A time-out or attempt
// count that config leaves unset goes back to the settings_t default, not to the value set before.
void resolver_t::set_config(const resolver_config_t& config)
{
    zx::dns::client::settings_t settings;
    if (config.timeout) {
        settings.udp_timeout = *config.timeout;
        settings.tcp_timeout = *config.timeout;
    }
    if (config.attempts)
        settings.attempts = *config.attempts;
    if (!manager_)
        manager_ = zx::dns::client::query_manager_t::create(io_, settings);
    else
        manager_->set_settings(settings);
    config_ = config;
}

// Built anew for each look-up from the current configuration and port, so a change of either
// applies from the next look-up on.
std::shared_ptr<zx::dns::client::ns_set_t> resolver_t::make_set() const
{
    auto set = zx::dns::client::ns_set_t::create();
    if (config_)
        for (const auto& address : config_->nameservers)
            set->add_address(address, port_);
    return set;
}

// Passes on only the data of each record. The TTL is lost here, which is why resolve_txt_ttl calls
// resolve_records directly.
void resolver_t::resolve(const std::string& name, zx::dns::rtype_t type,
                         callback_t<std::shared_ptr<zx::dns::rrdata_t>> callback)
{
    resolve_records(
        name, type,
        [callback = std::move(callback)](const boost::system::error_code& ec, std::vector<zx::dns::rrecord_t> records) {
            rrdata_list_t list;
            list.reserve(records.size());
            for (auto& record : records)
                list.push_back(std::move(record.data));
            callback(ec, std::move(list));
        });
}

void resolver_t::resolve_records(const std::string& name, zx::dns::rtype_t type, records_callback_t callback)
{
    using records_t = std::vector<zx::dns::rrecord_t>;
    // Shared because the completion that uses the callback is moved into async_resolve, and the
    // catch block still needs the callback if that call throws.
    auto shared = std::make_shared<records_callback_t>(std::move(callback));
    if (!manager_) {
        // Not configured yet: nothing to ask.
        boost::asio::post(io_, [shared] { call_guarded(*shared, zx::dns::make_error_code(2), records_t{}); });
        return;
    }
    auto set = make_set();
    auto query = query_t::create(name, type, zx::dns::rclass::in, zx::dns::flag::rd);
    auto completion = [shared, name](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
        // A server's response code passes through unchanged. The errors handled after this become
        // code 2, so the callback sees a single error category.
        if (ec && ec.category() == zx::dns::error_category()) {
            call_guarded(*shared, ec, records_t{});
            return;
        }
        if (ec) {
            if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
                zx::util::log(zx::util::log_level_t::debug,
                              "Bad dns query for hostname \"" + ks::util::log_escape(name) + "\": " + ec.message());
            // Still Server Failure, with the cause in its text.
            const bool timed_out = ec == boost::system::errc::timed_out;
            call_guarded(*shared, timed_out ? zx::dns::make_timed_out_error() : zx::dns::make_error_code(2),
                         records_t{});
            return;
        }
        // Success is code 0 of the DNS category, like the failures. The answers are moved out of
        // the query, which is finished with them; an empty list here means the name has no such
        // records.
        call_guarded(*shared, zx::dns::make_error_code(0), std::move(q->answer.answers));
    };
    try {
        zx::dns::client::async_resolve(manager_, set, query, std::move(completion));
    } catch (const boost::system::system_error& e) {
        // A DNS error thrown while the query is being started is posted, so the callback does not
        // run inside the caller's own call. Any other exception goes to the caller in place of a
        // completion.
        if (e.code().category() != zx::dns::error_category())
            throw;
        boost::asio::post(io_, [shared, ec = e.code()] { call_guarded(*shared, ec, records_t{}); });
    }
}

void resolver_t::resolve_a(const std::string& name, callback_t<boost::asio::ip::address_v4> callback)
{
    resolve(name, zx::dns::rtype::a,
            convert<zx::dns::a_rrdata_t>(std::move(callback), [](const zx::dns::a_rrdata_t& d) { return d.address; }));
}

void resolver_t::resolve_aaaa(const std::string& name, callback_t<boost::asio::ip::address_v6> callback)
{
    resolve(name, zx::dns::rtype::aaaa,
            convert<zx::dns::aaaa_rrdata_t>(std::move(callback),
                                            [](const zx::dns::aaaa_rrdata_t& d) { return d.address; }));
}

void resolver_t::resolve_ptr(const std::string& name, callback_t<std::string> callback)
{
    resolve(name, zx::dns::rtype::ptr,
            convert<zx::dns::ptr_rrdata_t>(std::move(callback), [](const zx::dns::ptr_rrdata_t& d) { return d.name; }));
}

void resolver_t::resolve_txt(const std::string& name, callback_t<std::string> callback)
{
    resolve(name, zx::dns::rtype::txt,
            convert<zx::dns::txt_rrdata_t>(std::move(callback), [](const zx::dns::txt_rrdata_t& d) {
                // One character string holds at most 255 bytes, so longer text is split over
                // several. They are joined with nothing in between: "v=spf1 " and "-all" give
                // "v=spf1 -all".
                std::string joined;
                for (const auto& s : d.strings)
                    joined += s;
                return joined;
            }));
}

void resolver_t::resolve_txt_ttl(const std::string& name, ttl_callback_t callback)
{
    resolve_records(
        name, zx::dns::rtype::txt,
        [callback = std::move(callback)](const boost::system::error_code& ec, std::vector<zx::dns::rrecord_t> records) {
            std::vector<std::string> out;
            // Starting at the largest value lets the first record's TTL take its place; with no
            // records it stays 0.
            std::int64_t ttl = records.empty() ? 0 : INT32_MAX;
            for (const auto& record : records) {
                // Taken over every record before its type is checked, because an alias limits the
                // life of the answer too: a CNAME with 60 and a TXT with 300 give 60. A negative
                // TTL counts as 0.
                ttl = std::min<std::int64_t>(ttl, std::max(record.ttl, 0));
                if (const auto* d = dynamic_cast<const zx::dns::txt_rrdata_t*>(record.data.get())) {
                    std::string joined;
                    for (const auto& s : d->strings)
                        joined += s;
                    out.push_back(std::move(joined));
                }
            }
            callback(ec, std::move(out), ec || out.empty() ? 0 : static_cast<std::uint32_t>(ttl));
        });
}

void resolver_t::resolve_mx(const std::string& name, callback_t<std::string> callback)
{
    resolve(name, zx::dns::rtype::mx,
            [callback = std::move(callback)](const boost::system::error_code& ec, rrdata_list_t list) {
                // RFC 5321 5.1: preferences are unsigned 16-bit numbers.
                std::multimap<std::uint16_t, std::string> ordered;
                // A multimap keeps equal keys in insertion order, so 20 b, 10 a, 10 c comes out as
                // a, c, b. As unsigned numbers 40000 sorts after 10; as a signed 16-bit value it
                // would be negative and come first.
                for (const auto& data : list)
                    if (auto* mx = dynamic_cast<const zx::dns::mx_rrdata_t*>(data.get()))
                        ordered.emplace(mx->preference, mx->exchange);
                std::vector<std::string> out;
                out.reserve(ordered.size());
                for (auto& [preference, exchange] : ordered)
                    out.push_back(std::move(exchange));
                callback(ec, std::move(out));
            });
}

// Bypasses resolve_records, which asks for one record type, while this look-up returns IPv4 and
// IPv6 addresses in one list.
void resolver_t::resolve_host(std::string name, callback_t<boost::asio::ip::address> callback)
{
    auto shared = std::make_shared<callback_t<boost::asio::ip::address>>(std::move(callback));
    if (!manager_) {
        // Posted so that the callback does not run from inside resolve_host, just as in
        // resolve_records.
        boost::asio::post(io_, [shared] {
            call_guarded(*shared, zx::dns::make_error_code(2), std::vector<boost::asio::ip::address>{});
        });
        return;
    }
    zx::dns::client::async_dual_stack_resolve(
        manager_, make_set(), std::move(name),
        [shared](const boost::system::error_code& ec, std::vector<boost::asio::ip::address> addresses) {
            call_guarded(*shared, ec, std::move(addresses));
        });
}

}  // namespace ks::dns
