// The service that holds the rule engine's inventory: every configuration the
// daemon applies is handed to it, so the template root, edited templates and
// the translation tables follow each reload.
#pragma once

#include "daemon/service.hpp"
#include "daemon/strings.hpp"
#include "rules/inventory.hpp"

namespace zx {
class KestradConfig;
}

namespace ks::service {

class legacy_inventory_t final : public ks::util::service_t {
public:
    // The configuration is the application's and the tables the strings
    // service's; both outlive this service.
    legacy_inventory_t(const zx::KestradConfig& config, strings_t::tables_t& strings);
    // Shuts the inventory down before it is destroyed.
    ~legacy_inventory_t() override;

    void apply() override;

    ks::legacy::inventory_t& inventory() noexcept { return inventory_; }

private:
    const zx::KestradConfig& config_;
    ks::legacy::inventory_t inventory_;
};

} // namespace ks::service
