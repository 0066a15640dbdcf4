// Where a listener listens or a connector connects: a TCP address and port or
// a UNIX-domain socket path. Ordered as the variant orders them: every TCP
// endpoint before every UNIX one, TCP by address (IPv4 first) then port,
// UNIX by path.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

#include <string>

namespace ks::util {

using stream_endpoint_t = boost::variant<boost::asio::ip::tcp::endpoint, boost::asio::local::stream_protocol::endpoint>;

// "192.0.2.1:25", "[2001:db8::1]:25" or the socket path.
std::string to_string(const stream_endpoint_t& endpoint);

}  // namespace ks::util
