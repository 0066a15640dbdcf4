/*
 * Turns a host, an optional proxy and a TLS context into a verified TLS stream, wrapped as a byte
 * stream or a WebSocket stream. Each connect call lists an attempt and starts it; control then
 * runs through look-up, TCP, the proxy's tunnel if there is one, and the TLS handshake, each
 * completion starting the next step. The attempt's stored callback doubles as its state: it is
 * emptied before the result is reported, so late completions find nothing to do. Context and
 * connection info must be set before connecting, and the list lets the destructor stop attempts
 * still under way.
 */
#include "sandbox/tavrix/connector.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>

namespace zx::tavrix {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using tls_stream_t = asio::ssl::stream<tcp::socket>;

websocket_t::~websocket_t() = default;
resolver_t::~resolver_t() = default;
connector_t::~connector_t() = default;

namespace {

// Closing is immediate, with no TLS or WebSocket goodbye; operations pending on the socket
// complete with an error. A failed close is thrown, so callers that must not throw have to catch
// it.
void close_socket(tcp::socket& socket)
{
    boost::system::error_code ec;
    socket.close(ec);
    if (ec)
        throw boost::system::system_error(ec, "close");
}

}  // namespace

class tls_connector_t::wrapped_socket_t final : public util::stream_socket_t {
public:
    explicit wrapped_socket_t(tls_stream_t&& stream) : stream_(std::move(stream)) {}

    void close() override { close_socket(stream_.next_layer()); }
    executor_type get_executor() override { return stream_.next_layer().get_executor(); }
    void async_read_some(util::buffer_sequence_t<asio::mutable_buffer> buffers, io_completion_t completion) override
    {
        // The TLS engine fills one buffer per read.
        asio::mutable_buffer first;
        // Empty buffers are skipped because a read into one completes with zero bytes and a caller
        // looping until its data arrives would make no progress. With sizes 0, 4096 and 100 the
        // read fills at most the 4096; the caller reads again for the rest. If all are empty, the
        // read covers zero bytes.
        for (const auto& b : buffers)
            if (b.size() != 0) {
                first = b;
                break;
            }
        stream_.async_read_some(first, std::move(completion));
    }
    void async_write_some(util::buffer_sequence_t<asio::const_buffer> buffers, io_completion_t completion) override
    {
        asio::const_buffer first;
        // The same choice as for reading: one non-empty buffer per call, so the count reported may
        // be less than the whole sequence and the caller must write again with what remains.
        for (const auto& b : buffers)
            if (b.size() != 0) {
                first = b;
                break;
            }
        stream_.async_write_some(first, std::move(completion));
    }
    using util::stream_socket_t::async_read_some;
    using util::stream_socket_t::async_write_some;

private:
    tls_stream_t stream_;
};

class tls_connector_t::wrapped_websocket_t final : public websocket_t {
public:
    explicit wrapped_websocket_t(tls_stream_t&& stream) : ws_(std::move(stream)) {}

    // Two layers down: the WebSocket stream holds the TLS stream, which holds the TCP socket.
    executor_type get_executor() override { return ws_.next_layer().next_layer().get_executor(); }
    void close() override { close_socket(ws_.next_layer().next_layer()); }

    void async_read_some(boost::beast::flat_buffer& buffer,
                         std::function<void(boost::system::error_code, bool, std::size_t)> callback) override
    {
        // A limit of 0 leaves the size of the read to Beast. The completion uses this object, so
        // it must outlive the read, as must the buffer. On an error the message is reported as
        // incomplete without asking the stream.
        ws_.async_read_some(buffer, 0,
                            [this, callback = std::move(callback)](boost::system::error_code ec, std::size_t n) {
                                callback(ec, !ec && ws_.is_message_done(), n);
                            });
    }

    void async_handshake(std::string_view target, std::shared_ptr<request_params_t> params,
                         std::function<void(boost::system::error_code)> callback) override
    {
        // Must be set before the handshake starts, since Beast applies the decorator while
        // building the upgrade request. An empty parameter leaves that header as Beast made it.
        // The stream keeps the decorator, and with it a share of params.
        ws_.set_option(websocket::stream_base::decorator([params](websocket::request_type& request) {
            if (!params->host.empty())
                request.set(http::field::host, params->host);
            if (!params->authorization.empty())
                request.set(http::field::authorization, params->authorization);
            if (!params->user_agent.empty())
                request.set(http::field::user_agent, params->user_agent);
        }));
        ws_.async_handshake(params->host, target, std::move(callback));
    }

    void async_teardown(bool server_role, std::function<void(boost::system::error_code)> callback) override
    {
        // Works on the TLS layer directly, so no WebSocket close frame is sent here; the role
        // tells Beast which side it is acting for when it ends the TCP connection.
        boost::beast::async_teardown(server_role ? boost::beast::role_type::server : boost::beast::role_type::client,
                                     ws_.next_layer(), std::move(callback));
    }

    void async_write(util::buffer_sequence_t<asio::const_buffer> buffers,
                     std::function<void(boost::system::error_code, std::size_t)> callback) override
    {
        // Marks the outgoing message as text rather than binary, and has to precede the write that
        // sends it. The memory behind the buffers must stay valid until the callback, and a second
        // write may not start before then.
        ws_.text(true);
        ws_.async_write(buffers, std::move(callback));
    }

private:
    websocket::stream<tls_stream_t> ws_;
};

// One connection attempt: resolve, TCP, the proxy's tunnel, TLS. Its pending
// operations hold it; the connector abandons it (closing the socket) when it
// goes first.
struct tls_connector_t::attempt_t : std::enable_shared_from_this<attempt_t>, ks::util::callback_wrapper_t {
    using done_t = std::function<void(std::unique_ptr<tls_stream_t>, std::exception_ptr)>;

    // Takes its own shares of the settings current at the time of the connect, so replacing the
    // context, host or proxy in the connector affects later attempts only.
    attempt_t(asio::io_context& io, std::shared_ptr<asio::ssl::context> context, resolver_t* resolver,
              std::shared_ptr<util::connection_info_t> connection, std::shared_ptr<util::proxy_info_t> proxy)
        : io(io),
          context(std::move(context)),
          resolver(resolver),
          connection(std::move(connection)),
          proxy(std::move(proxy)),
          socket(io),
          timer(io)
    {}

    // The callback is stored before anything can go wrong, because fail reports through it. A
    // failure found here is reported before start returns, so the caller must be ready for its
    // callback by then.
    void start(done_t on_done, std::chrono::milliseconds limit)
    {
        done = std::move(on_done);
        if (!context || !connection || connection->host.empty())
            return fail(make_error_code(boost::system::errc::not_connected));
        // One timer covers the whole attempt and is not restarted between steps: with the default
        // 30 s, a look-up and connect taking 29 s leave 1 s for the rest.
        timer.expires_after(limit);
        timer.async_wait(wrap([this, self = shared_from_this()](const boost::system::error_code& ec) {
            // Checking ec alone is not enough: an expiry already queued when the timer is
            // cancelled still arrives without an error, and an empty done shows that the result
            // has been reported.
            if (!ec && done)
                fail(asio::error::timed_out);
        }));
        // Behind a proxy only the proxy's own name is looked up here; the API host travels as text
        // in the CONNECT request.
        const std::string& host = proxy ? proxy->host : connection->host;
        const std::uint16_t port = proxy ? proxy->port : connection->port;
        boost::system::error_code parse_error;
        // An address literal, IPv4 or IPv6, goes straight to the connect step, so it works even
        // with no resolver.
        const auto literal = asio::ip::make_address(host, parse_error);
        if (!parse_error)
            return on_resolve({}, {tcp::endpoint(literal, port)});
        if (!resolver)
            return fail(asio::error::host_not_found, "Cannot resolve " + host);
        auto self = shared_from_this();
        resolver->resolve(host, wrap([this, self, host, port](boost::system::error_code ec,
                                                              std::vector<asio::ip::address_v4> addresses) {
                              // A look-up that succeeds with no addresses is turned into an error,
                              // so the connect step gets at least one endpoint.
                              if (!ec && addresses.empty())
                                  ec = asio::error::host_not_found;
                              // The name goes with the error: "Non-Existent Domain" alone names nothing.
                              if (ec)
                                  return fail(ec, "Cannot resolve " + host);
                              std::vector<tcp::endpoint> endpoints;
                              for (const auto& a : addresses)
                                  endpoints.emplace_back(a, port);
                              on_resolve(ec, std::move(endpoints));
                          }));
    }

    void on_resolve(boost::system::error_code ec, std::vector<tcp::endpoint> endpoints)
    {
        // The look-up is not cancelled by the timer, so its answer may come after the attempt has
        // failed; going on would connect a socket nobody waits for.
        if (!done)
            return;
        if (ec)
            return fail(ec);
        auto self = shared_from_this();
        // The endpoints are tried in order until one accepts; ec is set only when none did.
        asio::async_connect(socket, endpoints, wrap([this, self](boost::system::error_code ec, const tcp::endpoint&) {
                                if (!done)
                                    return;
                                if (ec)
                                    return fail(ec);
                                if (proxy)
                                    connect_to_proxy();
                                else
                                    handshake();
                            }));
    }

    void connect_to_proxy()
    {
        const std::string target = connection->host + ":" + std::to_string(connection->port);
        // Kept in a member because the write refers to the request until it completes. Version 11
        // puts HTTP/1.1 on the request line, and a host named host with port 443 gives the target
        // host:443.
        connect_request = std::make_unique<http::request<http::empty_body>>(http::verb::connect, target,
                                                                            static_cast<int>(proxy->version));
        connect_request->set(http::field::host, target);
        auto self = shared_from_this();
        http::async_write(socket, *connect_request, wrap([this, self](boost::system::error_code ec, std::size_t) {
                              if (!done)
                                  return;
                              if (ec)
                                  return fail(ec);
                              check_proxy_connection();
                          }));
    }

    void check_proxy_connection()
    {
        proxy_reply = std::make_unique<http::response_parser<http::empty_body>>();
        // The tunnel starts right after the header, so the parser is told to expect no body,
        // whatever length the header announces.
        proxy_reply->skip(true);
        auto self = shared_from_this();
        http::async_read_header(socket, read_buffer, *proxy_reply,
                                wrap([this, self](boost::system::error_code ec, std::size_t) {
                                    if (!done)
                                        return;
                                    if (ec)
                                        return fail(ec);
                                    // A refusal surfaces as the TLS handshake's failure.
                                    handshake();
                                }));
    }

    void handshake()
    {
        // The socket moves into the stream here. From now on the live socket is the stream's next
        // layer, which is why fail and abandon close both.
        stream = std::make_unique<tls_stream_t>(std::move(socket), *context);
        // SNI carries host names only (RFC 6066 3); an address is checked
        // against the certificate's IP names.
        boost::system::error_code not_address;
        asio::ip::make_address(connection->host, not_address);
        // The name is sent in the first handshake message, so it has to be set before
        // async_handshake.
        if (not_address && !SSL_set_tlsext_host_name(stream->native_handle(), connection->host.c_str()))
            return fail(
                boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        // Without verify_peer a client handshake would go on despite a bad certificate. The name
        // checked is the API host even when the TCP connection leads to a proxy.
        stream->set_verify_mode(asio::ssl::verify_peer);
        stream->set_verify_callback(asio::ssl::host_name_verification(connection->host));
        auto self = shared_from_this();
        stream->async_handshake(asio::ssl::stream_base::client, wrap([this, self](boost::system::error_code ec) {
                                    if (!done)
                                        return;
                                    if (ec)
                                        return fail(ec);
                                    timer.cancel();
                                    // The callback is moved out and done emptied before the call,
                                    // so a late timer completion cannot report a second result.
                                    auto callback = std::move(done);
                                    done = nullptr;
                                    if (callback)
                                        callback(std::move(stream), nullptr);
                                }));
    }

    // Closing the socket ends whatever step is still pending; its completion
    // then finds the attempt finished.
    void fail(boost::system::error_code ec, const std::string& what = {})
    {
        // Emptying done first makes the completions set off by the closes below return early. The
        // callback runs last, once the attempt is fully shut down, since it removes the attempt
        // from the connector's list and runs the caller's code.
        auto callback = std::move(done);
        done = nullptr;
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        // Not destroyed here: a handshake may still be pending on it.
        if (stream)
            stream->next_layer().close(ignored);
        if (callback)
            callback(nullptr, std::make_exception_ptr(what.empty() ? boost::system::system_error(ec)
                                                                   : boost::system::system_error(ec, what)));
    }

    // The connector is gone: nothing is reported any more.
    void abandon()
    {
        // The stored callback refers to the connector and its list, so it must be dropped, not
        // called. Operations still pending may keep the attempt itself alive after the connector
        // has gone.
        invalidate_callbacks();
        done = nullptr;
        timer.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        if (stream)
            stream->next_layer().close(ignored);
    }

    asio::io_context& io;
    std::shared_ptr<asio::ssl::context> context;
    // Not owned, and may be null; it has to outlive the look-ups started on it.
    resolver_t* resolver;
    std::shared_ptr<util::connection_info_t> connection;
    std::shared_ptr<util::proxy_info_t> proxy;
    tcp::socket socket;
    std::unique_ptr<http::request<http::empty_body>> connect_request;
    boost::beast::flat_buffer read_buffer;
    std::unique_ptr<http::response_parser<http::empty_body>> proxy_reply;
    // Null until the TLS handshake step, and handed to the callback on success.
    std::unique_ptr<tls_stream_t> stream;
    asio::steady_timer timer;
    // Non-empty exactly while the attempt is running and has yet to report.
    done_t done;
};

// Until set_ssl_context and set_connection_info have supplied a context and a host, every connect
// fails with not_connected.
tls_connector_t::tls_connector_t(asio::io_context& io, resolver_t* resolver, std::chrono::milliseconds limit)
    : io_(io), resolver_(resolver), limit_(limit)
{}

tls_connector_t::~tls_connector_t()
{
    // No callback is called by abandon, so the list does not change during the loop.
    for (auto& attempt : attempts_)
        attempt->abandon();
}

void tls_connector_t::set_ssl_context(asio::ssl::context&& context)
{
    // A new shared object each time: attempts under way keep the context they started with.
    context_ = std::make_shared<asio::ssl::context>(std::move(context));
}

void tls_connector_t::set_connection_info(std::shared_ptr<util::connection_info_t> info)
{
    connection_ = std::move(info);
}

void tls_connector_t::set_proxy_info(std::shared_ptr<util::proxy_info_t> info)
{
    proxy_ = std::move(info);
}

std::size_t tls_connector_t::pending() const noexcept
{
    return attempts_.size();
}

void tls_connector_t::connect(stream_callback_t callback)
{
    auto attempt = std::make_shared<attempt_t>(io_, context_, resolver_, connection_, proxy_);
    // Listed before it starts, because start may fail at once and its callback then erases this
    // position. List iterators stay valid while other attempts come and go.
    auto position = attempts_.insert(attempts_.begin(), attempt);
    attempt->start(wrap([this, position, callback = std::move(callback)](std::unique_ptr<tls_stream_t> stream,
                                                                         std::exception_ptr error) {
                       // Erased before the caller hears of the result, so pending() no longer
                       // counts this attempt and the callback may begin another connect.
                       attempts_.erase(position);
                       if (stream)
                           callback(std::make_unique<wrapped_socket_t>(std::move(*stream)), nullptr);
                       else
                           callback(nullptr, error);
                   }),
                   limit_);
}

// The same path as connect. The stream delivered has finished TLS but not the WebSocket upgrade,
// so the receiver must run async_handshake before reading or writing messages.
void tls_connector_t::connect_ws(websocket_callback_t callback)
{
    auto attempt = std::make_shared<attempt_t>(io_, context_, resolver_, connection_, proxy_);
    auto position = attempts_.insert(attempts_.begin(), attempt);
    attempt->start(wrap([this, position, callback = std::move(callback)](std::unique_ptr<tls_stream_t> stream,
                                                                         std::exception_ptr error) {
                       attempts_.erase(position);
                       if (stream)
                           callback(std::make_unique<wrapped_websocket_t>(std::move(*stream)), nullptr);
                       else
                           callback(nullptr, error);
                   }),
                   limit_);
}

}  // namespace zx::tavrix
