// The native check server: listens on one UNIX-domain socket (the
// configured actual_socket) and gives every accepted connection a client
// session whose checks run through the rule engine as the native front end.
#pragma once

#include "rules/engine/check_record.hpp"
#include "rules/native/client.hpp"

#include "foundation/client_pool.hpp"
#include "foundation/stream_acceptor.hpp"

#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ks::legacy::client {

class server_t final : public ks::util::stream_acceptor_t::delegate_t {
public:
    // Called once per connection for the processor of its session.
    using processor_factory_t = std::function<rules::processor_t()>;

    // Listens nowhere until set_path.
    server_t(boost::asio::io_context& io, processor_factory_t factory);
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;
    // Open sessions go with the pool, without a disconnected signal.
    ~server_t() override;

    // Listens on `path`, or nowhere when it is empty; an unchanged path
    // touches nothing. Throws boost::system::system_error when the socket
    // cannot be opened (a path too long for sun_path included); open
    // sessions are not affected either way.
    void set_path(const std::string& path);

    // Closes the listening socket and every session; their checks are
    // dropped and their processings cancelled.
    void stop();

    // At most `cap` connections open (0: none); past it the connection idle
    // longest is closed, or, with none idle, new ones wait in the backlog.
    void set_connection_cap(std::size_t cap);

    std::size_t client_count() const noexcept { return pool_->size(); }
    const std::string& path() const noexcept { return path_; }

    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t& peer) override;
    void on_cap_reached() override;

    // Once per accepted connection and once per ended session.
    boost::signals2::signal<void()> connected;
    boost::signals2::signal<void()> disconnected;

private:
    using pool_t = ks::util::client_pool_t<client_t>;
    void make_pool();
    static void remove_old(const std::string& path);

    boost::asio::io_context& io_;
    processor_factory_t factory_;
    std::string path_;
    std::unique_ptr<ks::util::stream_acceptor_t> acceptor_;
    std::unique_ptr<pool_t> pool_;
};

}  // namespace ks::legacy::client
