// The native check entrance: the rule engine over the inventory of the
// rule-engine service, and the native check server on actual_socket whose
// sessions run their checks through it as front end 0. Its statistics go
// through the inventory to the statistics reporter, its incidents to quorad.
#pragma once

#include "daemon/service.hpp"
#include "rules/engine/engine.hpp"
#include "rules/inventory.hpp"
#include "rules/native/server.hpp"

#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
}
namespace ks::quorad {
class tie_t;
}

namespace ks::service {

class native_t final : public ks::util::service_t {
public:
    // Nothing listens before the first apply. The inventory is the
    // rule-engine service's, applied before this one.
    native_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::legacy::inventory_t& inventory,
             ks::quorad::tie_t& tie);
    native_t(const native_t&) = delete;
    native_t& operator=(const native_t&) = delete;
    // Closes the socket and every session; unhooks the inventory.
    ~native_t() override;

    // Listens on actual_socket, or nowhere without it.
    void apply() override;

    std::size_t client_count() const noexcept { return server_.client_count(); }

    // Forwarded from the server; the client counter watches them.
    boost::signals2::signal<void()> client_connected;
    boost::signals2::signal<void()> client_disconnected;

private:
    const zx::KestradConfig& config_;
    ks::legacy::inventory_t& inventory_;
    ks::legacy::rules::engine_t engine_;
    ks::legacy::client::server_t server_;  // after the engine: sessions end first
};

}  // namespace ks::service
