#include "foundation/stream_acceptor.hpp"

#include "foundation/callback_wrapper.hpp"
#include "foundation/io_limits.hpp"
#include "foundation/socket_file.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/apply_visitor.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

namespace ks::util {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::system_error;
using local_t = asio::local::stream_protocol;

namespace {

[[noreturn]] void throw_errno(const char* what)
{
    throw system_error(error_code(errno, boost::system::system_category()), what);
}

void throw_if(const error_code& ec, const std::string& what)
{
    if (ec)
        throw system_error(ec, what);
}

void set_cloexec(int fd, const char* what)
{
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        throw_errno(what);
}

// A socket file nobody listens on any more is left behind by a process that
// ended without removing it. Connecting tells: refused means stale; a live
// listener (even one with a full backlog) answers otherwise.
bool is_stale_socket(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return false;
    }
    path.copy(addr.sun_path, path.size());
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    bool stale = rc == -1 && errno == ECONNREFUSED;
    ::close(fd);
    return stale;
}

asio::ip::tcp::acceptor open_tcp(asio::io_context& loop, const asio::ip::tcp::endpoint& endpoint)
{
    asio::ip::tcp::acceptor acceptor(loop);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    throw_if(ec, "Cannot open stream acceptor");
    set_cloexec(acceptor.native_handle(), "fcntl");
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    throw_if(ec, "Cannot set reuse address socket option");
    // Linux lets an IPv6 wildcard take the IPv4 port as well, so a list
    // holding both 0.0.0.0:25 and [::]:25 would fail to bind; keep the two
    // families apart.
    if (endpoint.address().is_v6()) {
        acceptor.set_option(asio::ip::v6_only(true), ec);
        throw_if(ec, "Cannot set IPv6-only socket option");
    }
    acceptor.bind(endpoint, ec);
    throw_if(ec, "Cannot bind to " + to_string(stream_endpoint_t(endpoint)));
    acceptor.listen(limits::listen_backlog, ec);
    throw_if(ec, "listen");
    return acceptor;
}

local_t::acceptor open_local(asio::io_context& loop, const local_t::endpoint& endpoint)
{
    local_t::acceptor acceptor(loop);
    error_code ec;
    acceptor.open(local_t(), ec);
    throw_if(ec, "Cannot open stream acceptor");
    set_cloexec(acceptor.native_handle(), "fcntl");
    acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use && is_stale_socket(endpoint.path())) {
        error_code removed;
        if (remove_socket_file(endpoint.path(), removed))
            acceptor.bind(endpoint, ec);
    }
    throw_if(ec, "Cannot bind to " + endpoint.path());
    local_t::endpoint bound = acceptor.local_endpoint(ec);
    throw_if(ec, "local_endpoint");
    while (::chmod(bound.path().c_str(), limits::unix_listener_mode) != 0) {
        if (errno != EINTR)
            throw_errno("chmod");
    }
    acceptor.listen(limits::listen_backlog, ec);
    throw_if(ec, "listen");
    return acceptor;
}

}  // namespace

stream_acceptor_t::delegate_t::~delegate_t() = default;

void stream_acceptor_t::delegate_t::on_refuse(socket_t&& socket, const endpoint_t&)
{
    boost::apply_visitor(
        [](auto& s) {
            error_code ignored;
            s.close(ignored);
        },
        socket);
}

namespace {

void log_at(zx::util::log_level_t level, const std::string& text)
{
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, text);
}

std::string seconds_text(std::chrono::milliseconds interval)
{
    const auto ms = interval.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

// One listening socket and its accept loop; at most one accept is pending,
// guarded by the listener's own flag so that closing it silences it.
class stream_acceptor_t::listener_t : public callback_wrapper_t {
public:
    listener_t(stream_acceptor_t& owner, const endpoint_t& endpoint)
        : owner_(owner), endpoint_(endpoint), acceptor_(open(owner, endpoint)), pause_(owner.loop_),
          report_(owner.loop_)
    {}
    ~listener_t() { invalidate_callbacks(); }

    void do_accept()
    {
        if (pending_)
            return;
        if (owner_.past_ == over_cap_t::wait && owner_.at_cap()) {
            paused_ = true;
            return;
        }
        paused_ = false;
        pending_ = true;
        std::visit([this](auto& acceptor) { do_accept(acceptor); }, acceptor_);
    }

    // Accepting again once the cap has room; a listener in its retry pause
    // goes on when the pause ends.
    void resume()
    {
        if (paused_)
            do_accept();
    }

private:
    using acceptor_t = std::variant<asio::ip::tcp::acceptor, local_t::acceptor>;

    static acceptor_t open(stream_acceptor_t& owner, const endpoint_t& endpoint)
    {
        if (const auto* tcp = boost::get<asio::ip::tcp::endpoint>(&endpoint))
            return acceptor_t(std::in_place_index<0>, open_tcp(owner.loop_, *tcp));
        return acceptor_t(std::in_place_index<1>, open_local(owner.loop_, boost::get<local_t::endpoint>(endpoint)));
    }

    template <typename Acceptor>
    void do_accept(Acceptor& acceptor)
    {
        using socket_type = typename Acceptor::protocol_type::socket;
        // The peer endpoint is written while the accept is pending; it lives
        // with the handler, not with the listener, which may be gone by then.
        auto peer = std::make_shared<typename Acceptor::endpoint_type>();
        acceptor.async_accept(*peer, wrap([this, peer](const error_code& ec, socket_type socket) {
            pending_ = false;
            on_accept(ec, std::move(socket), *peer);
        }));
    }

    template <typename Socket, typename Endpoint>
    void on_accept(const error_code& ec, Socket socket, const Endpoint& peer)
    {
        if (ec) {
            on_accept_error(ec);
            return;
        }
        failing_ = false;
        if (outstanding_ > 0) {
            log_at(zx::util::log_level_t::notice, "Accepting at " + to_string(endpoint_) + " again after " +
                                                      std::to_string(outstanding_) + " failed attempts");
            outstanding_ = 0;
        }
        if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) == -1) {
            // Only this connection is lost; the entrance keeps accepting.
            error_code fail(errno, boost::system::system_category());
            log_at(zx::util::log_level_t::error, "Dropped an accepted connection: fcntl: " + fail.message());
            do_accept();
            return;
        }
        if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
            // Pipelined replies must not wait for the peer's delayed ACK.
            error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        stream_acceptor_t& owner = owner_;
        if (owner.past_ == over_cap_t::refuse && owner.at_cap()) {
            owner.note_turned_away();
            do_accept();
            owner.delegate_->on_refuse(socket_t(std::move(socket)), endpoint_t(peer));
            return;
        }
        ++owner.open_;
        // The next accept goes first: the delegate may destroy this listener.
        do_accept();
        if (paused_) {
            owner.note_turned_away();
            owner.delegate_->on_cap_reached();
        }
        owner.delegate_->on_accept(socket_t(std::move(socket)), endpoint_t(peer));
    }

    // Every accept error is survived. EMFILE and the like leave the
    // connection in the backlog, so the retry waits a little. At the
    // descriptor limit every closed connection lets one accept through, so
    // failure and success alternate; the line is said once per report
    // interval and names the attempts that failed since the last one.
    void on_accept_error(const error_code& ec)
    {
        ++owner_.failed_accepts_;
        failing_ = true;
        last_error_ = ec.message();
        if (!reporting_) {
            log_at(zx::util::log_level_t::error, "Cannot accept at " + to_string(endpoint_) + ": " + last_error_ +
                                                     "; trying again every " +
                                                     std::to_string(limits::accept_retry_pause.count()) + " ms");
            outstanding_ = 1;
            start_report();
        } else {
            ++unreported_;
        }
        pause_.expires_after(limits::accept_retry_pause);
        pause_.async_wait(wrap([this](const error_code& waited) {
            if (!waited)
                do_accept();
        }));
    }

    void start_report()
    {
        reporting_ = true;
        report_.expires_after(owner_.report_interval_);
        report_.async_wait(wrap([this](const error_code& waited) {
            if (!waited)
                on_report_due();
        }));
    }

    void on_report_due()
    {
        reporting_ = false;
        if (unreported_ == 0)
            return;
        log_at(zx::util::log_level_t::error,
               "Cannot accept at " + to_string(endpoint_) + ": " + last_error_ + ": " + std::to_string(unreported_) +
                   " failed attempts in the last " + seconds_text(owner_.report_interval_) +
                   (failing_ ? "; trying again every " + std::to_string(limits::accept_retry_pause.count()) + " ms"
                             : "; accepting again"));
        outstanding_ = failing_ ? unreported_ : 0;
        unreported_ = 0;
        start_report();
    }

    stream_acceptor_t& owner_;
    endpoint_t endpoint_;
    acceptor_t acceptor_;
    asio::steady_timer pause_;
    asio::steady_timer report_;
    bool pending_ = false;    // an accept is under way
    bool paused_ = false;     // stopped at the cap
    bool failing_ = false;    // the last accept failed
    bool reporting_ = false;  // a line was said less than an interval ago
    std::uint64_t outstanding_ = 0;  // failures said and not yet followed by "again"
    std::uint64_t unreported_ = 0;   // failures since the last line
    std::string last_error_;
};

stream_acceptor_t::stream_acceptor_t(asio::io_context& loop, delegate_t* delegate,
                                     const std::set<endpoint_t>& endpoints, std::chrono::milliseconds report_interval)
    : loop_(loop), delegate_(delegate), report_interval_(report_interval)
{
    set_endpoints(endpoints);
}

void stream_acceptor_t::set_connection_cap(std::size_t cap, over_cap_t past, std::string name)
{
    cap_ = cap;
    past_ = past;
    name_ = std::move(name);
    resume();
}

void stream_acceptor_t::connection_closed() noexcept
{
    if (open_ > 0)
        --open_;
    if (!at_cap())
        resume();
}

void stream_acceptor_t::resume()
{
    for (auto& [endpoint, listener] : listeners_)
        listener->resume();
}

// Said once per report interval while the cap turns connections away, with
// the number turned away since the last line.
void stream_acceptor_t::note_turned_away()
{
    ++turned_away_;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_cap_line_)
        return;
    next_cap_line_ = now + report_interval_;
    const std::string what = past_ == over_cap_t::refuse ? " refused" : " left waiting in the listen backlog";
    log_at(zx::util::log_level_t::notice, name_ + ": " + std::to_string(cap_) +
                                              " connections open, the cap; further ones are" + what + " (" +
                                              std::to_string(turned_away_) + " since the last such line)");
    turned_away_ = 0;
}

stream_acceptor_t::~stream_acceptor_t() = default;

void stream_acceptor_t::set_endpoints(const std::set<endpoint_t>& endpoints)
{
    std::vector<endpoint_t> to_remove;
    std::vector<endpoint_t> to_add;
    auto held = listeners_.begin();
    auto wanted = endpoints.begin();
    while (held != listeners_.end() || wanted != endpoints.end()) {
        if (wanted == endpoints.end() || (held != listeners_.end() && held->first < *wanted)) {
            to_remove.push_back(held->first);
            ++held;
        } else if (held == listeners_.end() || *wanted < held->first) {
            to_add.push_back(*wanted);
            ++wanted;
        } else {
            ++held;
            ++wanted;
        }
    }
    for (const auto& endpoint : to_remove)
        listeners_.erase(endpoint);
    for (const auto& endpoint : to_add) {
        auto listener = std::make_unique<listener_t>(*this, endpoint);
        listener->do_accept();
        listeners_.emplace(endpoint, std::move(listener));
    }
}

std::set<stream_acceptor_t::endpoint_t> stream_acceptor_t::endpoints() const
{
    std::set<endpoint_t> result;
    for (const auto& [endpoint, listener] : listeners_)
        result.insert(endpoint);
    return result;
}

}  // namespace ks::util
