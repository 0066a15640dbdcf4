// The transport of the DNS client: sends a prepared query to one name server
// or to the servers of a set in turn, over a pool of UDP sockets with
// re-sends, and again over TCP when an answer is truncated.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"

namespace zx::dns::client {

class udp_socket_t;
class tcp_socket_t;

class query_manager_t : public std::enable_shared_from_this<query_manager_t> {
public:
    using settings_t = client::settings_t;
    using endpoint_t = boost::asio::ip::udp::endpoint;

    static std::shared_ptr<query_manager_t> create(boost::asio::io_context& io, const settings_t& settings);
    ~query_manager_t();

    const settings_t& get_settings() const noexcept { return settings_; }
    // Sockets made before keep their copy; pool sizes and families stay.
    void set_settings(const settings_t& settings) { settings_ = settings; }
    boost::asio::io_context& get_io_context() noexcept { return io_; }

    // Every variant calls its handler exactly once, unless abandon() drops
    // it first; a disabled family fails at once, inside the call, everything
    // else completes from the loop.
    void async_query(const std::shared_ptr<ns_set_t>& set, const std::shared_ptr<query_t>& query,
                     query_handler_t handler);
    void async_query(const endpoint_t& endpoint, const std::shared_ptr<query_t>& query, query_handler_t handler);
    void async_query(ns_set_t::const_iterator first, ns_set_t::const_iterator last,
                     const std::shared_ptr<query_t>& query, query_handler_t handler);
    void async_tcp_query(const endpoint_t& endpoint, const std::shared_ptr<query_t>& query, query_handler_t handler);
    // Both reach the sockets retired from the pools that still carry queries.
    void cancel();
    // Ends every query in flight without calling its handler: for an owner
    // that goes away, whose handlers must not run, and whose queries would
    // otherwise keep this manager alive through them.
    void abandon();

    std::size_t tcp_connections(bool v6) const noexcept { return (v6 ? tcp6_ : tcp4_).size(); }

private:
    // Ends each socket and connection with `end`, then lets go of them all.
    template <typename End>
    void drop_connections(End end);

    struct slot_t {
        std::shared_ptr<udp_socket_t> socket;
        std::uint32_t served = 0;
    };
    using tcp_table_t = std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<tcp_socket_t>>;

    query_manager_t(boost::asio::io_context& io, const settings_t& settings);
    bool family_enabled(const endpoint_t& endpoint) const noexcept;
    std::shared_ptr<udp_socket_t> pick_socket(bool v6);

    boost::asio::io_context& io_;
    settings_t settings_;
    std::uint32_t cursor4_ = 0;
    std::uint32_t cursor6_ = 0;
    std::vector<slot_t> udp4_;
    std::vector<slot_t> udp6_;
    // Sockets replaced after their share of queries, kept alive only by the
    // queries they still wait for.
    std::vector<std::weak_ptr<udp_socket_t>> retired_;
    tcp_table_t tcp4_;
    tcp_table_t tcp6_;
};

}  // namespace zx::dns::client
