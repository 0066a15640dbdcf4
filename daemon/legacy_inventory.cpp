#include "daemon/legacy_inventory.hpp"

namespace ks::service {

legacy_inventory_t::legacy_inventory_t(const zx::KestradConfig& config, strings_t::tables_t& strings)
    : config_(config), inventory_(&strings)
{
}

legacy_inventory_t::~legacy_inventory_t()
{
    inventory_.shutdown();
}

void legacy_inventory_t::apply()
{
    inventory_.set_config(config_);
}

} // namespace ks::service
