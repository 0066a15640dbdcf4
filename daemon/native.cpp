#include "daemon/native.hpp"

#include "daemon/quorad/tie.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>

namespace ks::service {

namespace {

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
    server_.stop();
    inventory_.send_incident = nullptr;
}

void native_t::apply()
{
    server_.set_path(config_.actual_socket());
}

}  // namespace ks::service
