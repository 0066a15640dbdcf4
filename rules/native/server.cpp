#include "rules/native/server.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/socket_file.hpp"
#include "foundation/zx/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/variant/get.hpp>

#include <set>

namespace ks::legacy::client {

using zx::util::log_level_t;

namespace {

void notice(const std::string& text)
{
    if (zx::util::get_log_level() <= log_level_t::notice)
        zx::util::log(log_level_t::notice, text);
}

}  // namespace

server_t::server_t(boost::asio::io_context& io, processor_factory_t factory)
    : io_(io),
      factory_(std::move(factory)),
      acceptor_(
          std::make_unique<ks::util::stream_acceptor_t>(io, this, std::set<ks::util::stream_acceptor_t::endpoint_t>{}))
{
    make_pool();
}

server_t::~server_t() = default;

void server_t::make_pool()
{
    pool_ = std::make_unique<pool_t>();
    pool_->connected.connect([this] { connected(); });
    pool_->disconnected.connect([this] { disconnected(); });
    pool_->disconnected.connect([this] { acceptor_->connection_closed(); });
}

void server_t::set_connection_cap(std::size_t cap)
{
    acceptor_->set_connection_cap(cap, ks::util::stream_acceptor_t::over_cap_t::wait, "Native server");
}

void server_t::on_cap_reached()
{
    client_t* longest = nullptr;
    pool_->for_each([&longest](client_t& client) {
        if (client.idle() && (longest == nullptr || client.last_frame() < longest->last_frame()))
            longest = &client;
    });
    if (longest != nullptr)
        longest->close_idle();
}

void server_t::set_path(const std::string& path)
{
    if (path == path_)
        return;
    std::set<ks::util::stream_acceptor_t::endpoint_t> endpoints;
    if (!path.empty()) {
        // Throws for a path longer than sun_path holds, before anything changes.
        endpoints.insert(boost::asio::local::stream_protocol::endpoint(path));
    }
    if (!path_.empty())
        notice("Stopping native server at: " + path_);
    if (!path.empty())
        notice("Starting native server at: " + path);
    const std::string old = path_;
    path_.clear();
    acceptor_->set_endpoints(endpoints);
    path_ = path;
    remove_old(old);
}

void server_t::remove_old(const std::string& path)
{
    // Closing a listener leaves its file; a later client would get "refused"
    // instead of "no such file". Only a socket is removed.
    boost::system::error_code ec;
    if (!path.empty())
        ks::util::remove_socket_file(path, ec);
}

void server_t::stop()
{
    if (!path_.empty())
        notice("Stopping native server at: " + path_);
    acceptor_->set_endpoints({});
    remove_old(path_);
    path_.clear();
    // Every session ends now; the client count follows as for a peer close.
    const std::size_t open = pool_->size();
    pool_.reset();
    make_pool();
    for (std::size_t i = 0; i < open; ++i) {
        acceptor_->connection_closed();
        disconnected();
    }
}

void server_t::on_accept(ks::util::stream_acceptor_t::socket_t&& socket, const ks::util::stream_acceptor_t::endpoint_t&)
{
    auto* local = boost::get<boost::asio::local::stream_protocol::socket>(&socket);
    if (local == nullptr) {
        acceptor_->connection_closed();
        return;  // only ever given a UNIX-domain path
    }
    try {
        pool_->emplace(std::make_unique<ks::util::local_stream_socket_t>(std::move(*local)), factory_());
    } catch (const std::exception& e) {
        acceptor_->connection_closed();
        // Runs in the accept completion: the connection is dropped, the
        // listener goes on.
        if (zx::util::get_log_level() <= log_level_t::error)
            zx::util::log(log_level_t::error, std::string("native server: connection dropped: ") + e.what());
    }
}

}  // namespace ks::legacy::client
