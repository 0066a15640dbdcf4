// Opens a TCP connection to a host name: resolves it through the daemon's
// resolver and tries its addresses in order, each under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dns/limits.hpp"

namespace ks::dns {

class resolver_t;

using zx::dns::limits::host_connect_timeout;

class domain_connector_t {
public:
    using completion_t = std::function<void(std::exception_ptr, boost::asio::ip::tcp::socket)>;

    domain_connector_t(boost::asio::io_context& io, resolver_t& resolver) : io_(io), resolver_(resolver) {}

    // The completion runs once, from the event loop: a connected socket, or
    // the resolution error or the last address's connect error.
    void connect(const std::string& host, std::uint16_t port, completion_t completion);
    // For tests: a shorter handshake limit.
    void set_connect_timeout(std::chrono::milliseconds limit) noexcept { timeout_ = limit; }

private:
    boost::asio::io_context& io_;
    resolver_t& resolver_;
    std::chrono::milliseconds timeout_ = host_connect_timeout;
};

}  // namespace ks::dns
