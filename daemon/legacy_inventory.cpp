/*
 * Links the rule engine's inventory to the daemon in both directions: apply passes the current
 * configuration in, and the counts the engine reports come back through the private count
 * overrides, which relay them unchanged to the statistics reporter.
 */
#include "daemon/legacy_inventory.hpp"

#include "daemon/appstat_reporter.hpp"

namespace ks::service {

// inventory_ is initialised from checker_ and this, so checker_ has to stay declared before it in
// the class: members are initialised in declaration order.
legacy_inventory_t::legacy_inventory_t(boost::asio::io_context& io, const zx::KestradConfig& config,
                                       const clients_t& clients, strings_t::tables_t& strings,
                                       appstat_reporter_t& appstat)
    : config_(config),
      appstat_(appstat),
      checker_(clients.lirvex),
      inventory_({io, clients.scanner, clients.antispam, checker_, clients.selvad, &strings, this})
{}

legacy_inventory_t::~legacy_inventory_t()
{
    inventory_.shutdown();
}

void legacy_inventory_t::apply()
{
    inventory_.set_config(config_);
}

void legacy_inventory_t::count_in(int front_end)
{
    appstat_.count_in(front_end);
}

void legacy_inventory_t::count_passed(int front_end)
{
    appstat_.count_passed(front_end);
}

void legacy_inventory_t::count_rejected(int front_end, int category)
{
    appstat_.count_rejected(front_end, category);
}

void legacy_inventory_t::count_repacked(int front_end, int category)
{
    appstat_.count_repacked(front_end, category);
}

void legacy_inventory_t::count_error(int front_end)
{
    appstat_.count_error(front_end);
}

}  // namespace ks::service
