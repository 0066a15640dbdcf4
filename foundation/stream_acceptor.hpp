// The listening sockets of one entrance (SMTP, BCC, milter, spamd, rspamd).
// set_endpoints keeps them equal to the configured list: sockets whose
// endpoint stays are not touched, so a reload never drops a listener or a
// connection that is being accepted.
#pragma once

#include "foundation/io_limits.hpp"
#include "foundation/stream_endpoint.hpp"

#include <boost/variant/variant.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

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
        // A connection came while the cap (over_cap_t::refuse) was reached:
        // the delegate answers it and closes it; it is not counted. Closes
        // it unanswered by default.
        virtual void on_refuse(socket_t&& socket, const endpoint_t& peer);
        // The cap (over_cap_t::wait) was reached and the listeners stopped
        // accepting. A delegate that keeps idle connections may close one
        // here (its connection_closed() resumes the listeners); called just
        // before on_accept of the connection that reached the cap, and must
        // not destroy the acceptor.
        virtual void on_cap_reached() {}
    };
    // A failed accept (no descriptor or memory left, a connection reset
    // while it waited) is the listener's own business: it logs once per
    // report_interval with the number of failed attempts, pauses for
    // limits::accept_retry_pause and accepts again, so no such error reaches
    // the delegate or ends the process.

    // What happens to connections past the cap.
    enum class over_cap_t {
        wait,    // they wait in the listen backlog until one closes
        refuse,  // they are accepted and handed to on_refuse
    };

    // Throws as set_endpoints does; listeners opened before the failure are
    // closed again.
    stream_acceptor_t(boost::asio::io_context& loop, delegate_t* delegate, const std::set<endpoint_t>& endpoints,
                      std::chrono::milliseconds report_interval = limits::accept_failure_report_interval);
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

    // At most `cap` connections handed to on_accept are open at a time (0:
    // no cap); `name` starts the log line said once per report interval
    // while the cap turns connections away. In wait mode, each further
    // listener may have one accept completing as the cap is reached, so
    // the count can pass it by one per extra listener.
    void set_connection_cap(std::size_t cap, over_cap_t past, std::string name);
    // A connection handed to on_accept has closed. Safe to call from the
    // delegate's own calls.
    void connection_closed() noexcept;
    std::size_t open_connections() const noexcept { return open_; }
    // Failed accepts since the start, over all listeners.
    std::uint64_t failed_accepts() const noexcept { return failed_accepts_; }

private:
    class listener_t;

    bool at_cap() const noexcept { return cap_ != 0 && open_ >= cap_; }
    void note_turned_away();
    void resume();

    boost::asio::io_context& loop_;
    delegate_t* delegate_;
    std::chrono::milliseconds report_interval_;
    std::map<endpoint_t, std::unique_ptr<listener_t>> listeners_;
    std::size_t cap_ = 0;
    over_cap_t past_ = over_cap_t::wait;
    std::string name_;
    std::size_t open_ = 0;
    std::uint64_t failed_accepts_ = 0;
    std::uint64_t turned_away_ = 0;  // since the last cap line
    std::chrono::steady_clock::time_point next_cap_line_{};
};

}  // namespace ks::util
