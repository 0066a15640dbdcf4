// The DNS block-list engine of the rule engine: tests each zone with its
// RFC 5782 entry for 127.0.0.2 before use, then hands out per-zone look-ups of
// A records. It runs its own query manager over the name servers of the
// resolver configuration file and reloads it with every configuration.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ks::legacy {
class inventory_t;
}

namespace ks::legacy::dnsxl {

using addresses_t = std::vector<boost::asio::ip::address_v4>;
using answer_handler_t = std::function<void(const boost::system::error_code&, const addresses_t&)>;
// Looks up name + "." + zone; calls back once, later, from the event loop.
using scanner_fn_t = std::function<void(const std::string& name, const answer_handler_t& handler)>;
using scanner_handler_t = std::function<void(const boost::system::error_code&, const scanner_fn_t&)>;

class engine_t : public std::enable_shared_from_this<engine_t> {
    struct opaque_t {
        explicit opaque_t() = default;
    };

public:
    class impl_t;

    static std::shared_ptr<engine_t> create(inventory_t& inventory);
    engine_t(inventory_t& inventory, opaque_t);
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;
    ~engine_t();

    // The handler runs exactly once, later, from the event loop (unless the
    // engine shuts down first): an error and an empty function, or the zone's
    // look-up function.
    void get_scanner(const std::string& zone, const scanner_handler_t& handler);
    // Loads the resolver configuration named by the daemon configuration.
    void reload();

    // EC_UNKNOWN_STATE before the first load, EC_OK or EC_BAD_CONFIG after.
    int state() const { return state_; }

private:
    void on_shutdown();

    std::shared_ptr<impl_t> impl_;
    inventory_t* inventory_;
    boost::signals2::scoped_connection config_connection_;
    boost::signals2::scoped_connection shutdown_connection_;
    int state_;
};

}  // namespace ks::legacy::dnsxl
