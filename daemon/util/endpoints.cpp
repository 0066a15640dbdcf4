/*
 * Turns configured sockets into an ordered set of endpoints, hands such a set to an acceptor, and
 * names or wraps what comes of it. Building the set opens no socket, so a bad entry throws before
 * open_endpoints touches a listener. The errors raised here begin with the caller's field name,
 * which tells the reader of the log which setting to correct.
 */
#include "daemon/util/endpoints.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"

#include "list.pb.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace ks::service::util {

unsigned short checked_port(std::uint32_t port, const char* field)
{
    // Tested while still 32 bits wide: cast directly to a 16-bit port, 65536 would turn into 0.
    // Port 0 itself passes.
    if (port > 65535)
        throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG),
                             std::string(field) + ": port " + std::to_string(port) + " is out of range");
    return static_cast<unsigned short>(port);
}

endpoint_set_t make_endpoints(const zx::AnySocketList& list, const char* field)
{
    endpoint_set_t endpoints;
    for (const auto& socket : list.socket()) {
        // An entry with neither an IP nor a local part adds nothing, so the resulting set can be
        // empty.
        if (socket.has_ip()) {
            // The parse error, naming the field and the value: host names are
            // refused, not resolved.
            boost::system::error_code ec;
            const auto address = boost::asio::ip::make_address(socket.ip().address(), ec);
            if (ec)
                throw boost::system::system_error(ec, std::string(field) + ": address \"" +
                                                          ks::util::log_escape(socket.ip().address()) +
                                                          "\" is not an IP address");
            endpoints.insert(boost::asio::ip::tcp::endpoint(address, checked_port(socket.ip().port(), field)));
        } else if (socket.has_local()) {
            // With the 108-byte sun_path of Linux, a path of 107 bytes passes and one of 108 is
            // refused. Testing here lets the error name the field and the path, which the
            // endpoint's own constructor could not.
            if (socket.local().size() > max_local_path)
                throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(),
                                                  std::string(field) + ": socket path " +
                                                      ks::util::log_escape(socket.local()) + " is longer than " +
                                                      std::to_string(max_local_path) + " bytes");
            endpoints.insert(boost::asio::local::stream_protocol::endpoint(socket.local()));
        }
    }
    return endpoints;
}

void open_endpoints(ks::util::stream_acceptor_t& acceptor, const endpoint_set_t& endpoints, const char* field)
{
    try {
        acceptor.set_endpoints(endpoints);
    } catch (const boost::system::system_error& e) {
        // The code decides what follows (a permission error asks for a restart).
        throw cf_exception_t(e.code(), std::string(field) + ": " + e.what());
    }
}

std::string endpoint_text(const ks::util::stream_endpoint_t& endpoint)
{
    // which() is the position in the variant's type list, so reordering the types of
    // stream_endpoint_t would swap the two texts. The path is left out for a local socket.
    if (endpoint.which() == 1)
        return "local socket";
    return "TCP " + ks::util::to_string(endpoint);
}

void log_endpoints(zx::util::log_level_t level, const std::string& prefix, const endpoint_set_t& endpoints)
{
    for (const auto& endpoint : endpoints)
        if (zx::util::get_log_level() <= level)
            zx::util::log(level, prefix + ks::util::to_string(endpoint));
}

std::unique_ptr<ks::util::stream_socket_t> make_stream_socket(accepted_socket_t&& socket)
{
    // Given a pointer, get returns null for a socket of another type; given a reference, as below,
    // it throws. A third socket type in the variant would therefore end in boost::bad_get. The
    // socket is moved out, leaving the caller's variant with a moved-from one.
    if (auto* tcp = boost::get<boost::asio::ip::tcp::socket>(&socket))
        return std::make_unique<ks::util::tcp_stream_socket_t>(std::move(*tcp));
    return std::make_unique<ks::util::local_stream_socket_t>(
        std::move(boost::get<boost::asio::local::stream_protocol::socket>(socket)));
}

}  // namespace ks::service::util
