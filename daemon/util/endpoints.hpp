// Listener endpoint settings: turn a configured socket list into the endpoint
// set an acceptor set keeps open, name an endpoint in log lines, and wrap an
// accepted socket into the stream a protocol session takes.
#pragma once

#include "foundation/stream_acceptor.hpp"
#include "foundation/stream_endpoint.hpp"

#include <boost/variant/variant.hpp>

#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace zx {
class AnySocketList;
}
namespace zx::util {
enum class log_level_t : int;
}
namespace ks::util {
class stream_socket_t;
}

namespace ks::service::util {

using endpoint_set_t = std::set<ks::util::stream_endpoint_t>;
using accepted_socket_t = ks::util::stream_acceptor_t::socket_t;

// Longest UNIX socket path that fits sun_path with its terminating NUL.
inline constexpr std::size_t max_local_path = sizeof(sockaddr_un::sun_path) - 1;

// Addresses are address texts only (no host names); duplicates collapse.
// Throws boost::system::system_error on a bad address or a path too long,
// and a configuration error naming field on a port above 65535.
endpoint_set_t make_endpoints(const zx::AnySocketList& list, const char* field = "socket");

// Opens and closes acceptor's listeners to match endpoints; a failure keeps
// its error code and names field before the path or address.
void open_endpoints(ks::util::stream_acceptor_t& acceptor, const endpoint_set_t& endpoints, const char* field);

// The configured port as a TCP port; above 65535 a configuration error
// (EC_BAD_CONFIG) "<field>: port <n> is out of range".
unsigned short checked_port(std::uint32_t port, const char* field);

// "local socket" or "TCP <address>:<port>" ([...] for IPv6).
std::string endpoint_text(const ks::util::stream_endpoint_t& endpoint);

// One line per endpoint: prefix and the path or address:port.
void log_endpoints(zx::util::log_level_t level, const std::string& prefix, const endpoint_set_t& endpoints);

std::unique_ptr<ks::util::stream_socket_t> make_stream_socket(accepted_socket_t&& socket);

}  // namespace ks::service::util
