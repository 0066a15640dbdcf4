// The rule engine's inventory: the copy of the configuration its members read
// and the signals on which they follow each configuration and the shutdown.
// It owns the template loader; the rule engine, the native server's owner and
// the DNS block-list engine join it with their subsystem.
#pragma once

#include "rules/templates/translations.hpp"

#include <boost/signals2/signal.hpp>

#include <memory>

namespace zx {
class KestradConfig;
}

namespace ks::legacy {

namespace templates {
class observer_t;
}

class inventory_t {
public:
    // `strings` are the strings service's tables, which outlive the inventory.
    explicit inventory_t(templates::tables_t* strings);
    inventory_t(const inventory_t&) = delete;
    inventory_t& operator=(const inventory_t&) = delete;
    ~inventory_t();

    // Keeps a copy, then fires the configuration signal; a member's failure
    // leaves it towards the caller.
    void set_config(const zx::KestradConfig& config);
    // Fires the shutdown signal.
    void shutdown();

    // Empty until the first set_config.
    const zx::KestradConfig& config() const { return *config_; }

    boost::signals2::signal<void()> shutdown_signal;
    boost::signals2::signal<void()> config_signal;

private:
    std::unique_ptr<zx::KestradConfig> config_;
    std::unique_ptr<templates::observer_t> templates_;
};

} // namespace ks::legacy
