// The service that holds the rule engine's inventory: every configuration the
// daemon applies is handed to it, so the template root, edited templates and
// the translation tables follow each reload. It lends the rule engine the
// sibling clients and counts its requests with the statistics reporter.
#pragma once

#include "daemon/service.hpp"
#include "daemon/strings.hpp"
#include "rules/inventory.hpp"
#include "rules/zxs/zxs_checker.hpp"

namespace zx {
class KestradConfig;
}

namespace ks::service {

class appstat_reporter_t;

class legacy_inventory_t final : public ks::util::service_t, private ks::legacy::stat_reporter_t {
public:
    struct clients_t {
        ks::ostrav::blob_scanner_t& scanner;
        ks::antispam::antispam_t& antispam;
        ks::lirvex::lirvex_t& lirvex;
        ks::selvad::selvad_t& selvad;
    };
    // The configuration is the application's, the tables the strings
    // service's and the clients and the reporter other services'; all outlive
    // this service.
    legacy_inventory_t(boost::asio::io_context& io, const zx::KestradConfig& config, const clients_t& clients,
                       strings_t::tables_t& strings, appstat_reporter_t& appstat);
    // Shuts the inventory down before it is destroyed.
    ~legacy_inventory_t() override;

    void apply() override;

    ks::legacy::inventory_t& inventory() noexcept { return inventory_; }

private:
    void count_in(int front_end) override;
    void count_passed(int front_end) override;
    void count_rejected(int front_end, int category) override;
    void count_repacked(int front_end, int category) override;
    void count_error(int front_end) override;

    const zx::KestradConfig& config_;
    appstat_reporter_t& appstat_;
    ks::legacy::zxs::lirvex_checker_t checker_;
    ks::legacy::inventory_t inventory_;
};

}  // namespace ks::service
