// One UDP query socket of the query manager's pool: sends queries with
// re-sends on timeout and matches answers on id, source and question;
// anything else that arrives is ignored.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"

namespace zx::dns::client {

class udp_socket_t : public std::enable_shared_from_this<udp_socket_t> {
public:
    using endpoint_t = boost::asio::ip::udp::endpoint;

    // Opens the socket and binds it to a port the kernel chooses; raises the
    // system error.
    static std::shared_ptr<udp_socket_t> create(boost::asio::io_context& io, const boost::asio::ip::udp& protocol,
                                                const settings_t& settings);
    ~udp_socket_t();

    void async_query(const endpoint_t& endpoint, const std::shared_ptr<query_t>& query, std::uint32_t attempt,
                     query_handler_t handler);
    void close();
    // Closes the socket and drops every pending query, handler uncalled.
    void abandon();
    std::size_t pending() const noexcept { return pending_.size(); }
    endpoint_t local_endpoint() const;

private:
    struct pending_t {
        endpoint_t endpoint;
        std::shared_ptr<query_t> query;
        query_handler_t handler;
        std::uint32_t attempt = 0;
        timer_ptr_t timer;
    };

    udp_socket_t(boost::asio::io_context& io, const settings_t& settings);
    void start_send();
    void on_sent(std::uint16_t id, const std::shared_ptr<query_t>& query, const boost::system::error_code& ec);
    void start_receive();
    void on_receive(const boost::system::error_code& ec, std::size_t size);
    void on_timeout(std::uint16_t id, const std::shared_ptr<query_t>& query);
    void fail_all(const boost::system::error_code& ec);
    // Removes the entry and runs its handler.
    void complete(std::map<std::uint16_t, pending_t>::iterator it, const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    settings_t settings_;
    boost::asio::ip::udp::socket socket_;
    bool receiving_ = false;
    bool sending_ = false;
    std::deque<std::pair<std::uint16_t, std::shared_ptr<query_t>>> send_queue_;
    endpoint_t sender_;
    bytes_t buffer_;
    std::map<std::uint16_t, pending_t> pending_;
};

}  // namespace zx::dns::client
