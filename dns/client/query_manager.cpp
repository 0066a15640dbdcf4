/*
 * Sends a query over UDP to one server, or to the servers of a set in turn, and moves to a TCP
 * connection when an answer comes back truncated. The set overload calls the iterator overload,
 * which tries one endpoint at a time through the endpoint overload and calls itself for the next
 * server on failure. UDP sockets come from a round-robin pool per family, TCP connections from a
 * table keyed by endpoint. Completion handlers hold a shared pointer to the manager, so it has to
 * be owned by a shared_ptr and lives while queries are in flight.
 */
#include "dns/client/query_manager.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "dns/client/tcp_socket.hpp"
#include "dns/client/udp_socket.hpp"

namespace zx::dns::client {
namespace {

// Wraps an errno value such as EINVAL in the system category, so it compares equal to errors the
// sockets report themselves.
boost::system::error_code sys_error(int value)
{
    return {value, boost::system::system_category()};
}

}  // namespace

std::shared_ptr<query_manager_t> query_manager_t::create(boost::asio::io_context& io, const settings_t& settings)
{
    return std::shared_ptr<query_manager_t>(new query_manager_t(io, settings));
}

query_manager_t::query_manager_t(boost::asio::io_context& io, const settings_t& settings) : io_(io), settings_(settings)
{
    // A setting of 0 still gives one slot, because pick_socket divides by the pool size. The pool
    // of a disabled family stays empty, so callers check family_enabled before they pick.
    const std::uint32_t slots = settings.udp_sockets_per_family ? settings.udp_sockets_per_family : 1;
    if (settings.ipv4)
        udp4_.resize(slots);
    if (settings.ipv6)
        udp6_.resize(slots);
}

query_manager_t::~query_manager_t() = default;

bool query_manager_t::family_enabled(const endpoint_t& endpoint) const noexcept
{
    return endpoint.address().is_v4() ? settings_.ipv4 : settings_.ipv6;
}

// Round robin over the slots of one family, creating sockets on first use. Throws when a socket
// cannot be made, which async_query turns into an error for that query alone.
std::shared_ptr<udp_socket_t> query_manager_t::pick_socket(bool v6)
{
    auto& pool = v6 ? udp6_ : udp4_;
    auto& cursor = v6 ? cursor6_ : cursor4_;
    // The cursor moves before it is used: with 20 slots the first pick is slot 1, and slot 19 is
    // followed by slot 0.
    cursor = (cursor + 1) % static_cast<std::uint32_t>(pool.size());
    slot_t& slot = pool[cursor];
    // A socket that served its share is left to finish its pending queries
    // and replaced by one on a new random port.
    if (!slot.socket || slot.served >= udp_queries_per_socket) {
        // Only a socket with pending queries is worth remembering, so that cancel() and abandon()
        // can still reach it. Expired entries are swept out first, which keeps the list from
        // growing with every replacement.
        if (slot.socket && slot.socket->pending() > 0) {
            retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                          [](const std::weak_ptr<udp_socket_t>& s) { return s.expired(); }),
                           retired_.end());
            retired_.push_back(slot.socket);
        }
        slot.socket =
            udp_socket_t::create(io_, v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), settings_);
        slot.served = 0;
    }
    ++slot.served;
    return slot.socket;
}

void query_manager_t::async_query(const endpoint_t& endpoint, const std::shared_ptr<query_t>& query,
                                  query_handler_t handler)
{
    if (!family_enabled(endpoint)) {
        handler(query, sys_error(ENOPROTOOPT));
        return;
    }
    std::shared_ptr<udp_socket_t> socket;
    try {
        // Encoding comes before the pick, so a name that cannot be encoded throws without using up
        // a socket's share of queries.
        query->udp_request();
        socket = pick_socket(!endpoint.address().is_v4());
    } catch (const boost::system::system_error& e) {
        // A name that cannot be encoded, or no socket: only this query fails.
        boost::asio::post(io_, [query, handler = std::move(handler), ec = e.code()] { handler(query, ec); });
        return;
    } catch (const std::overflow_error&) {
        boost::asio::post(io_, [query, handler = std::move(handler)] { handler(query, make_error_code(1)); });
        return;
    }
    socket->async_query(endpoint, query, 0,
                        [self = shared_from_this(), endpoint, handler = std::move(handler)](
                            const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
                            // The same query goes to the same endpoint again over TCP. The setting
                            // is read when the answer arrives; with it off, the truncated answer
                            // is handed over as it is.
                            if (!ec && (q->answer.flags & flag::tc) && self->settings_.tcp_on_truncation)
                                self->async_tcp_query(endpoint, q, handler);
                            else
                                handler(q, ec);
                        });
}

void query_manager_t::async_tcp_query(const endpoint_t& endpoint, const std::shared_ptr<query_t>& query,
                                      query_handler_t handler)
{
    if (!family_enabled(endpoint)) {
        handler(query, sys_error(ENOPROTOOPT));
        return;
    }
    auto& table = endpoint.address().is_v4() ? tcp4_ : tcp6_;
    const boost::asio::ip::tcp::endpoint key(endpoint.address(), endpoint.port());
    // One connection per endpoint is shared by all queries to it. An entry whose socket has closed
    // can stay in the table, since tcp_socket_t connects again on its next query.
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() > settings_.tcp_connections_per_family) {
            // Room is made from an entry that is already closed if there is one, as dropping it
            // disturbs no open connection.
            for (auto e = table.begin(); e != table.end(); ++e) {
                if (!e->second->is_open()) {
                    table.erase(e);
                    break;
                }
            }
            if (table.size() > settings_.tcp_connections_per_family) {
                // Otherwise a random connection goes, at an index from 0 to size - 1. It is closed
                // before it is erased: its outstanding operations keep the object alive and fail
                // its queries with operation_aborted.
                auto victim = table.begin();
                std::advance(victim, std::rand() % static_cast<int>(table.size()));
                victim->second->close();
                table.erase(victim);
            }
        }
        it = table.emplace(key, tcp_socket_t::create(io_, key, settings_)).first;
    }
    it->second->async_query(query, std::move(handler));
}

// Needs a non-empty range, because `first` is dereferenced and stepped over unchecked. The
// iterators are kept until the last server has been tried, so the caller has to keep the container
// alive.
void query_manager_t::async_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last,
                                  const std::shared_ptr<query_t>& query, query_handler_t handler)
{
    // Servers of a disabled family are skipped here. With IPv6 off and the servers v4, v6, v4, a
    // failure of the first leads straight to the third.
    auto next = std::next(first);
    while (next != last && !family_enabled(*next))
        ++next;
    async_query(*first, query,
                [self = shared_from_this(), next, last,
                 handler = std::move(handler)](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
                    // As the C library does: SERVFAIL, NOTIMP and REFUSED
                    // leave the query to the next server; NXDOMAIN and the
                    // others are the answer.
                    const auto rcode = q->answer.rcode;
                    const bool failed = ec || rcode == 2 || rcode == 4 || rcode == 5;
                    // When no server is left, the last one's result is delivered, and a SERVFAIL
                    // there arrives with no error in `ec`; the set overload below turns the rcode
                    // into one.
                    if (failed && next != last)
                        self->async_query(next, last, q, handler);
                    else
                        handler(q, ec);
                });
}

void query_manager_t::async_query(const std::shared_ptr<ns_set_t>& set, const std::shared_ptr<query_t>& query,
                                  query_handler_t handler)
{
    if (set->empty()) {
        boost::asio::post(io_, [query, handler = std::move(handler)] { handler(query, sys_error(EINVAL)); });
        return;
    }
    // Capturing `set` keeps the iterators handed over here valid until the handler has run.
    async_query(set->begin(), set->end(), query,
                [self = shared_from_this(), set, handler = std::move(handler)](const std::shared_ptr<query_t>& q,
                                                                               const boost::system::error_code& ec) {
                    if (ec)
                        handler(q, ec);
                    else
                        handler(q, make_error_code(q->answer.rcode));
                });
}

template <typename End>
void query_manager_t::drop_connections(End end)
{
    cursor4_ = cursor6_ = 0;
    // The list is taken out of the member before any socket is ended, and a socket that has
    // finished in the meantime fails to lock and is passed over.
    auto retired = std::move(retired_);
    retired_.clear();
    for (const auto& weak : retired)
        if (auto socket = weak.lock())
            end(*socket);
    for (auto* pool : {&udp4_, &udp6_})
        for (auto& slot : *pool) {
            if (slot.socket)
                end(*slot.socket);
            // The slot is emptied but the pool keeps its size, so the next query simply creates a
            // new socket there.
            slot = slot_t{};
        }
    for (auto* table : {&tcp4_, &tcp6_}) {
        for (auto& [endpoint, connection] : *table)
            end(*connection);
        table->clear();
    }
}

void query_manager_t::cancel()
{
    // On TCP, close() leaves the pending queries in place, and the aborted operations then call
    // their handlers from the loop.
    drop_connections([](auto& connection) { connection.close(); });
}

void query_manager_t::abandon()
{
    // On TCP, abandon() discards the pending queries together with their handlers, so nothing is
    // reported.
    drop_connections([](auto& connection) { connection.abandon(); });
}

}  // namespace zx::dns::client
