// The rule engine's inventory: the copy of the configuration its members read
// and the signals on which they follow each configuration and the shutdown.
// It owns the template loader; the rule engine, the native server's owner and
// the DNS block-list engine join it with their subsystem.
#pragma once

#include "rules/templates/translations.hpp"

#include <boost/signals2/signal.hpp>

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace zx {
class KestradConfig;
class NetIncident;
} // namespace zx

namespace ks::legacy {

namespace templates {
class observer_t;
}

// Request statistics per front end (0 native ... 4 smtp) and block category
// (0 threat, 1 url, 2 spam, 3 other). The daemon's statistics reporter sits
// above this layer and stands behind the sink; without one nothing counts.
class stat_counter_t {
public:
    class sink_t {
    public:
        virtual ~sink_t() = default;
        virtual void count_in(int front_end) = 0;
        virtual void count_passed(int front_end) = 0;
        virtual void count_rejected(int front_end, int category) = 0;
        virtual void count_repacked(int front_end, int category) = 0;
        virtual void count_error(int front_end) = 0;
    };

    sink_t* sink = nullptr;

    void count_in(unsigned front_end) const { if (sink) sink->count_in(int(front_end)); }
    void count_passed(unsigned front_end) const { if (sink) sink->count_passed(int(front_end)); }
    void count_rejected(unsigned front_end, int category) const
    {
        if (sink)
            sink->count_rejected(int(front_end), category);
    }
    void count_repacked(unsigned front_end, int category) const
    {
        if (sink)
            sink->count_repacked(int(front_end), category);
    }
    void count_error(unsigned front_end) const { if (sink) sink->count_error(int(front_end)); }
};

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

    // The daemon's event loop; set by the owner before the first check.
    boost::asio::io_context* io = nullptr;
    // The strings service's translation tables.
    templates::tables_t* strings = nullptr;
    stat_counter_t stat_counter;
    // The quorad link's incident sending; empty: incidents go nowhere.
    std::function<void(const zx::NetIncident&)> send_incident;

private:
    std::unique_ptr<zx::KestradConfig> config_;
    std::unique_ptr<templates::observer_t> templates_;
};

} // namespace ks::legacy
