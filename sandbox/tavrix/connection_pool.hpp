// Between the sandbox client and the connector: fresh connections for
// requests and WebSockets, and a bounded list of handed-back connections,
// the most recently parked handed out first, each closed once parked for
// longer than the age limit.
#pragma once

#include "sandbox/tavrix/connector.hpp"
#include "sandbox/tavrix/limits.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>

namespace zx::tavrix {

class connection_pool_t {
public:
    using clock_t = std::chrono::steady_clock;

    connection_pool_t(boost::asio::io_context& io, connector_t& connector, unsigned max_idle,
                      clock_t::duration max_age = limits::parked_connection_age);
    ~connection_pool_t();

    void connect(connector_t::stream_callback_t callback);
    void connect_ws(connector_t::websocket_callback_t callback);
    // Parks a connection whose exchange ended cleanly; the oldest parked one
    // goes when the list is full.
    void put(std::unique_ptr<util::stream_socket_t> connection);
    // The most recently parked connection (posted, never within the call) or
    // a fresh one; true when a parked one is handed over.
    bool get(connector_t::stream_callback_t callback);
    void clear();
    // Closes the connections parked for longer than the age limit.
    void expire();

    std::size_t idle() const noexcept { return idle_.size(); }

private:
    struct entry_t {
        std::unique_ptr<util::stream_socket_t> connection;
        clock_t::time_point parked;
    };

    void arm();

    boost::asio::io_context& io_;
    connector_t& connector_;
    unsigned max_idle_;
    clock_t::duration max_age_;
    std::list<entry_t> idle_;  // oldest first
    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> timer_alive_;
};

}  // namespace zx::tavrix
