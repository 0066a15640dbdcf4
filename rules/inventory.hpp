// The rule engine's inventory: the daemon services that the conditions use,
// the copy of the configuration its members read, the signals on which they
// follow each configuration and the shutdown, and the statistics counter.
// It owns the template loader and the DNS block-list engine; the rule engine
// and the native server's owner join it with their subsystem.
#pragma once

#include "rules/templates/translations.hpp"

#include <boost/signals2/signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
class NetIncident;
}  // namespace zx
namespace ks::ostrav {
class blob_scanner_t;
}
namespace ks::antispam {
class antispam_t;
}
namespace ks::selvad {
class selvad_t;
}

namespace ks::util {
class async_worker_t;
}

namespace ks::legacy {

namespace templates {
class observer_t;
}
namespace zxs {
class checker_t;
}
namespace dnsxl {
class engine_t;
}

// The front end whose request statistics a processing counts.
enum class interface_t : int { native = 0, milter = 1, spamd = 2, rspamd = 3, smtp = 4 };
// The block category of a rejected or repacked request.
enum class block_category_t : int { threat = 0, url = 1, spam = 2, other = 3 };

// What the daemon's statistics reporter offers; implemented by the daemon.
class stat_reporter_t {
public:
    virtual void count_in(int front_end) = 0;
    virtual void count_passed(int front_end) = 0;
    virtual void count_rejected(int front_end, int category) = 0;
    virtual void count_repacked(int front_end, int category) = 0;
    virtual void count_error(int front_end) = 0;

protected:
    ~stat_reporter_t() = default;
};

// Forwards to the reporter; counts nothing without one.
class stat_counter_t {
public:
    explicit stat_counter_t(stat_reporter_t* reporter) : reporter_(reporter) {}
    void count_in(interface_t i);
    void count_passed(interface_t i);
    void count_rejected(interface_t i, block_category_t c);
    void count_repacked(interface_t i, block_category_t c);
    void count_error(interface_t i);

private:
    stat_reporter_t* reporter_;
};

// Threads that rewrite messages for the rule engine: a 50 MiB repack holds
// one for seconds, the others keep smaller rewrites moving meanwhile.
inline constexpr std::size_t rewrite_threads = 4;

// The longest a condition waits for a sibling daemon's answer before it fails.
inline constexpr std::chrono::seconds sibling_answer_timeout{60};

class inventory_t {
public:
    struct services_t {
        boost::asio::io_context& io;
        ks::ostrav::blob_scanner_t& scanner;
        ks::antispam::antispam_t& antispam;
        zxs::checker_t& zxs;
        ks::selvad::selvad_t& selvad;
        templates::tables_t* strings;  // the strings service's tables, which outlive the inventory
        stat_reporter_t* reporter = nullptr;
    };

    explicit inventory_t(const services_t& services);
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

    boost::asio::io_context& io() const { return io_; }
    ks::ostrav::blob_scanner_t& scanner() const { return scanner_; }
    ks::antispam::antispam_t& antispam() const { return antispam_; }
    zxs::checker_t& zxs_checker() const { return zxs_; }
    ks::selvad::selvad_t& selvad() const { return selvad_; }
    templates::tables_t* strings() const { return strings_; }
    stat_counter_t& stat_counter() { return stat_counter_; }
    dnsxl::engine_t& dnsxl() const { return *dnsxl_; }
    // One of the threads that build repack archives and rewrite large
    // messages: the one with the fewest jobs, started when first needed. Its
    // completions run on io(). `jobs` counts that thread's jobs: the caller
    // adds one and its completion takes it away again.
    struct worker_ref_t {
        ks::util::async_worker_t& worker;
        std::shared_ptr<int> jobs;
    };
    worker_ref_t worker();
    // Rewrites on the loop instead, as before the worker: for benchmarks
    // that measure what the worker saves.
    bool rewrites_on_loop() const { return rewrites_on_loop_; }
    void set_rewrites_on_loop(bool on_loop) { rewrites_on_loop_ = on_loop; }

    // How long a sibling-backed condition waits; shorter in tests.
    std::chrono::steady_clock::duration sibling_timeout() const { return sibling_timeout_; }
    void set_sibling_timeout(std::chrono::steady_clock::duration timeout) { sibling_timeout_ = timeout; }

    boost::signals2::signal<void()> shutdown_signal;
    boost::signals2::signal<void()> config_signal;
    // The quorad link's incident sending; empty: incidents go nowhere.
    std::function<void(const zx::NetIncident&)> send_incident;

private:
    boost::asio::io_context& io_;
    ks::ostrav::blob_scanner_t& scanner_;
    ks::antispam::antispam_t& antispam_;
    zxs::checker_t& zxs_;
    ks::selvad::selvad_t& selvad_;
    templates::tables_t* strings_;
    std::unique_ptr<zx::KestradConfig> config_;
    stat_counter_t stat_counter_;
    std::chrono::steady_clock::duration sibling_timeout_ = sibling_answer_timeout;
    std::unique_ptr<templates::observer_t> templates_;
    std::shared_ptr<dnsxl::engine_t> dnsxl_;
    bool rewrites_on_loop_ = false;
    // Last: destroyed first, joining the jobs under way while the rest still exists.
    std::vector<std::pair<std::unique_ptr<ks::util::async_worker_t>, std::shared_ptr<int>>> workers_;
};

}  // namespace ks::legacy
