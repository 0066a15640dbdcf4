// The listening sockets of one entrance (SMTP, BCC, milter, spamd, rspamd).
// set_endpoints keeps them equal to the configured list: sockets whose
// endpoint stays are not touched, so a reload never drops a listener or a
// connection that is being accepted.
#pragma once

#include "foundation/stream_endpoint.hpp"

#include <boost/variant/variant.hpp>

#include <map>
#include <memory>
#include <set>

namespace boost::asio {
class io_context;
}

namespace ks::util {

class stream_acceptor_t {
public:
    using endpoint_t = stream_endpoint_t;
    // Index 0 TCP, 1 UNIX-domain, as endpoint_t.
    using socket_t = boost::variant<boost::asio::ip::tcp::socket, boost::asio::local::stream_protocol::socket>;

    class delegate_t {
    public:
        virtual ~delegate_t();
        // A connection was accepted; the socket (close-on-exec, TCP_NODELAY
        // for TCP) is the delegate's. The delegate may change the endpoints
        // or destroy the acceptor inside the call.
        virtual void on_accept(socket_t&& socket, const endpoint_t& peer) = 0;
    };
    // A failed accept (no descriptor or memory left, a connection reset
    // while it waited) is the listener's own business: it logs the first
    // failure of a burst, pauses for limits::accept_retry_pause and accepts
    // again, so no such error reaches the delegate or ends the process.

    // Throws as set_endpoints does; listeners opened before the failure are
    // closed again.
    stream_acceptor_t(boost::asio::io_context& loop, delegate_t* delegate, const std::set<endpoint_t>& endpoints);
    stream_acceptor_t(const stream_acceptor_t&) = delete;
    stream_acceptor_t& operator=(const stream_acceptor_t&) = delete;
    // No delegate call follows.
    ~stream_acceptor_t();

    // Closes the listeners whose endpoint is not in the set, then opens the
    // missing ones, both in ascending order. A failure to open throws
    // boost::system::system_error ("Cannot bind to <endpoint>", ...) and stops
    // there: what was closed or opened before stays so.
    void set_endpoints(const std::set<endpoint_t>& endpoints);

    // The endpoints listened on, ascending.
    std::set<endpoint_t> endpoints() const;

private:
    class listener_t;

    boost::asio::io_context& loop_;
    delegate_t* delegate_;
    std::map<endpoint_t, std::unique_ptr<listener_t>> listeners_;
};

}  // namespace ks::util
