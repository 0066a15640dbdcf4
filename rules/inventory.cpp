#include "rules/inventory.hpp"

#include "kestrad_config.pb.h"
#include "rules/dnsxl/engine.hpp"
#include "rules/templates/observer.hpp"

#include "foundation/async_worker.hpp"

namespace ks::legacy {

void stat_counter_t::count_in(interface_t i)
{
    if (reporter_)
        reporter_->count_in(static_cast<int>(i));
}

void stat_counter_t::count_passed(interface_t i)
{
    if (reporter_)
        reporter_->count_passed(static_cast<int>(i));
}

void stat_counter_t::count_rejected(interface_t i, block_category_t c)
{
    if (reporter_)
        reporter_->count_rejected(static_cast<int>(i), static_cast<int>(c));
}

void stat_counter_t::count_repacked(interface_t i, block_category_t c)
{
    if (reporter_)
        reporter_->count_repacked(static_cast<int>(i), static_cast<int>(c));
}

void stat_counter_t::count_error(interface_t i)
{
    if (reporter_)
        reporter_->count_error(static_cast<int>(i));
}

inventory_t::inventory_t(const services_t& services)
    : io_(services.io),
      scanner_(services.scanner),
      antispam_(services.antispam),
      zxs_(services.zxs),
      selvad_(services.selvad),
      strings_(services.strings),
      config_(std::make_unique<zx::KestradConfig>()),
      stat_counter_(services.reporter),
      templates_(std::make_unique<templates::observer_t>([this]() -> const zx::KestradConfig& { return *config_; },
                                                         config_signal, strings_)),
      dnsxl_(dnsxl::engine_t::create(*this))
{}

inventory_t::~inventory_t() = default;

ks::util::async_worker_t& inventory_t::worker()
{
    if (!worker_)
        worker_ = std::make_unique<ks::util::async_worker_t>(io_);
    return *worker_;
}

void inventory_t::set_config(const zx::KestradConfig& config)
{
    *config_ = config;
    config_signal();
}

void inventory_t::shutdown()
{
    shutdown_signal();
}

}  // namespace ks::legacy
