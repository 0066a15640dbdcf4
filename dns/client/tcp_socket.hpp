// One reusable TCP connection to one name server: any number of queries at
// once, each framed with a 2-byte length, answers matched by id. A query
// that went out on a connection kept from before, or on one that has
// answered since, is sent once more on a fresh connection when the server
// closes before any byte of the next answer: servers close connections
// they think idle, or after some number of queries.
#pragma once

#include <array>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dns/client/query.hpp"
#include "dns/client/settings.hpp"

namespace zx::dns::client {

class tcp_socket_t : public std::enable_shared_from_this<tcp_socket_t> {
public:
    using endpoint_t = boost::asio::ip::tcp::endpoint;

    static std::shared_ptr<tcp_socket_t> create(boost::asio::io_context& io, const endpoint_t& endpoint,
                                                const settings_t& settings);
    ~tcp_socket_t();

    void async_query(const std::shared_ptr<query_t>& query, query_handler_t handler);
    void close();
    // Closes the connection and drops every pending query, handler uncalled.
    void abandon();
    bool is_open() const noexcept { return socket_.is_open(); }
    std::size_t pending() const noexcept { return pending_.size(); }

private:
    struct pending_t {
        std::shared_ptr<query_t> query;
        query_handler_t handler;
        // Written on a connection that was open before it: the server may
        // have closed that one while idle without our noticing.
        bool reused = false;
        bool resent = false;
    };

    tcp_socket_t(boost::asio::io_context& io, const endpoint_t& endpoint, const settings_t& settings);
    void async_query();
    void on_connect(std::uint64_t generation, const boost::system::error_code& ec);
    void do_write();
    void async_wait();
    void on_length(std::uint64_t generation, const boost::system::error_code& ec, std::size_t bytes);
    void on_answer(std::uint64_t generation, const boost::system::error_code& ec);
    // Closes the connection and fails every pending query; with resend, the
    // queries that went out on a connection that had worked are sent again
    // instead, on a fresh connection (once each).
    void fail_all(const boost::system::error_code& ec, bool resend = false);
    // Closes the connection and stops its timers; later completions are stale.
    void reset();
    static void cancel(timer_ptr_t& timer);

    boost::asio::io_context& io_;
    settings_t settings_;
    boost::asio::ip::tcp::socket socket_;
    endpoint_t endpoint_;
    bool connecting_ = false;
    bool reading_ = false;
    bool writing_ = false;
    // This connection has delivered an answer.
    bool answered_ = false;
    // Completions of an earlier connection (closed by fail_all) carry an older
    // generation and are ignored, so a late timer cannot close a new connection.
    std::uint64_t generation_ = 0;
    bytes_t output_;
    bytes_t in_flight_;
    std::array<std::uint8_t, 2> length_{};
    bytes_t read_buffer_;
    timer_ptr_t connect_timer_;
    timer_ptr_t read_timer_;
    timer_ptr_t idle_timer_;
    std::map<std::uint16_t, pending_t> pending_;
};

}  // namespace zx::dns::client
