// Ready streams to the sandbox-analysis service: TCP (directly or through an
// HTTP proxy's CONNECT tunnel), TLS with the server name set and the
// certificate verified against the API host, then a byte stream for HTTP
// requests or a WebSocket stream ready for its upgrade.
#pragma once

#include "sandbox/tavrix/request_params.hpp"

#include "foundation/stream_socket.hpp"
#include "foundation/zx/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace zx::tavrix {

namespace util {

using stream_socket_t = ks::util::stream_socket_t;
template <typename Buffer>
using buffer_sequence_t = ks::util::buffer_sequence_t<Buffer>;

struct connection_info_t {
    std::string host;  // name or address literal; also the TLS server name
    std::uint16_t port = 443;
};

struct proxy_info_t {
    std::string host;
    std::uint16_t port = 0;
    unsigned version = 11;  // of the CONNECT request line
};

}  // namespace util

class websocket_t {
public:
    using executor_type = util::stream_socket_t::executor_type;

    virtual ~websocket_t();
    virtual executor_type get_executor() = 0;
    // Closes the TCP socket at once; throws boost::system::system_error ("close").
    virtual void close() = 0;
    // The next part of an incoming message, appended to buffer; the callback
    // learns whether the message is now complete.
    virtual void async_read_some(boost::beast::flat_buffer& buffer,
                                 std::function<void(boost::system::error_code, bool, std::size_t)> callback) = 0;
    // The RFC 6455 upgrade with Host, Authorization and User-Agent from params.
    virtual void async_handshake(std::string_view target, std::shared_ptr<request_params_t> params,
                                 std::function<void(boost::system::error_code)> callback) = 0;
    // TLS close notification, then the TCP teardown of the given role.
    virtual void async_teardown(bool server_role, std::function<void(boost::system::error_code)> callback) = 0;
    // The buffers as one complete text message.
    virtual void async_write(util::buffer_sequence_t<boost::asio::const_buffer> buffers,
                             std::function<void(boost::system::error_code, std::size_t)> callback) = 0;
};

class resolver_t {
public:
    using callback_t = std::function<void(boost::system::error_code, std::vector<boost::asio::ip::address_v4>)>;
    virtual ~resolver_t();
    virtual void resolve(const std::string& name, callback_t callback) = 0;
};

class connector_t {
public:
    using stream_callback_t = std::function<void(std::unique_ptr<util::stream_socket_t>, std::exception_ptr)>;
    using websocket_callback_t = std::function<void(std::unique_ptr<websocket_t>, std::exception_ptr)>;

    virtual ~connector_t();
    virtual void connect(stream_callback_t callback) = 0;
    virtual void connect_ws(websocket_callback_t callback) = 0;
};

// The longest a connection may take from the name look-up to the end of the
// TLS handshake, the proxy's tunnel included: a proxy or a service that
// accepts and then says nothing must not hold a request for ever.
inline constexpr std::chrono::milliseconds connect_limit{30000};

class tls_connector_t : public connector_t, private zx::util::callback_wrapper_t {
public:
    class wrapped_socket_t;
    class wrapped_websocket_t;

    tls_connector_t(boost::asio::io_context& io, resolver_t* resolver, std::chrono::milliseconds limit = connect_limit);
    ~tls_connector_t() override;

    void set_ssl_context(boost::asio::ssl::context&& context);
    void set_connection_info(std::shared_ptr<util::connection_info_t> info);
    // An empty pointer: no proxy.
    void set_proxy_info(std::shared_ptr<util::proxy_info_t> info);
    std::shared_ptr<const util::proxy_info_t> proxy_info() const noexcept { return proxy_; }

    void connect(stream_callback_t callback) override;
    void connect_ws(websocket_callback_t callback) override;

    // Connects begun and not yet reported (for the owner's teardown checks).
    std::size_t pending() const noexcept;

private:
    struct attempt_t;

    boost::asio::io_context& io_;
    resolver_t* resolver_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::shared_ptr<util::connection_info_t> connection_;
    std::shared_ptr<util::proxy_info_t> proxy_;
    std::list<std::shared_ptr<attempt_t>> attempts_;
};

}  // namespace zx::tavrix
