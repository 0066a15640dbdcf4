#include "rules/inventory.hpp"

#include "kestrad_config.pb.h"
#include "rules/templates/observer.hpp"

namespace ks::legacy {

inventory_t::inventory_t(templates::tables_t* strings)
    : strings(strings), config_(std::make_unique<zx::KestradConfig>()),
      templates_(std::make_unique<templates::observer_t>([this]() -> const zx::KestradConfig& { return *config_; },
                                                         config_signal, strings))
{
}

inventory_t::~inventory_t() = default;

void inventory_t::set_config(const zx::KestradConfig& config)
{
    *config_ = config;
    config_signal();
}

void inventory_t::shutdown()
{
    shutdown_signal();
}

} // namespace ks::legacy
