/*
 * Holds the services and configuration shared by the rule engine, forwards statistics, and spreads
 * rewrite jobs over a small pool of threads. Configuration and shutdown reach the members through
 * signals. The pool and its job counts have no lock and rely on being used from the loop.
 */
#include "rules/inventory.hpp"

#include "kestrad_config.pb.h"
#include "rules/dnsxl/engine.hpp"
#include "rules/templates/observer.hpp"

#include "foundation/async_worker.hpp"

#include <iterator>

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

// Defined here because the header only declares the types its unique_ptr members destroy.
inventory_t::~inventory_t() = default;

inventory_t::worker_ref_t inventory_t::worker()
{
    // Jobs are counted on the loop only: posted there, completed there.
    auto best = workers_.end();
    for (auto it = workers_.begin(); it != workers_.end(); ++it)
        if (best == workers_.end() || *it->second < *best->second)
            best = it;
    // A thread is started only when every existing one is busy: counts {1, 0} give the second
    // thread, {1, 2} start a third. At the limit the least loaded one is shared, the earliest on a
    // tie.
    if ((best == workers_.end() || *best->second > 0) && workers_.size() < rewrite_threads) {
        workers_.emplace_back(std::make_unique<ks::util::async_worker_t>(io_), std::make_shared<int>(0));
        best = std::prev(workers_.end());
    }
    return {*best->first, best->second};
}

void inventory_t::set_config(const zx::KestradConfig& config)
{
    *config_ = config;
    // Fired after the copy, so slots that read config() see the new values.
    config_signal();
}

void inventory_t::shutdown()
{
    shutdown_signal();
}

}  // namespace ks::legacy
