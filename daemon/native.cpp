/*
 * Puts the rule engine behind the native check socket: the server asks for a processor and the
 * engine creates it over the inventory, whose incidents leave through the tie.
 */
#include "daemon/native.hpp"

#include "daemon/connection_caps.hpp"
#include "daemon/quorad/tie.hpp"
#include "daemon/util/endpoints.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace ks::service {

namespace {

// Runs inside the initialiser list, so the incident hook is in place before the engine is built
// over the inventory.
ks::legacy::inventory_t& hooked(ks::legacy::inventory_t& inventory, ks::quorad::tie_t& tie)
{
    inventory.send_incident = [&tie](const zx::NetIncident& incident) { tie.send_incident(incident); };
    return inventory;
}

}  // namespace

native_t::native_t(boost::asio::io_context& io, const zx::KestradConfig& config, ks::legacy::inventory_t& inventory,
                   ks::quorad::tie_t& tie)
    : config_(config),
      inventory_(hooked(inventory, tie)),
      engine_(inventory_),
      server_(io, [this] { return engine_.create_processor(ks::legacy::interface_native); })
{
    server_.connected.connect([this] { client_connected(); });
    server_.disconnected.connect([this] { client_disconnected(); });
}

native_t::~native_t()
{
    // Stopped before the hook is cleared, so that sessions end while it still works. The inventory
    // isn't owned here and would otherwise keep a reference to the tie.
    server_.stop();
    inventory_.send_incident = nullptr;
}

void native_t::apply()
{
    const std::string& path = config_.actual_socket();
    // A path of exactly max_local_path bytes passes; a longer one is refused before the server is
    // touched.
    if (path.size() > util::max_local_path)
        throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category(),
                                          "actual_socket: socket path " + ks::util::log_escape(path) +
                                              " is longer than " + std::to_string(util::max_local_path) + " bytes");
    try {
        server_.set_path(path);
        server_.set_connection_cap(connection_cap(entrance_t::native));
    } catch (const boost::system::system_error& e) {
        // The code decides what follows (a permission error asks for a restart).
        throw cf_exception_t(e.code(), "actual_socket: " + std::string(e.what()));
    }
}

}  // namespace ks::service
