// The SPF service's settings: the checker's limits after each configuration.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <vector>

#include "daemon/spf.hpp"
#include "dns/resolver/resolver.hpp"
#include "kestrad_config.pb.h"

namespace {

// Table-driven checks of how an SPF configuration becomes the checker's two limits, time in
// seconds and number of void lookups. The service is built on a config object that the test goes
// on changing, and apply() takes no argument, so the new values are picked up from that object.
// The checker is then read back through the service.
TEST(SpfServiceTest, LimitsFollowTheConfiguration)
{
    struct row {
        const char* name;
        std::function<void(zx::KestradConfig&)> set;
        std::uint32_t timeout_s;
        std::uint32_t void_limit;
    };
    // Milliseconds round up to whole seconds: 1500 gives 2 and 1 gives 1. A zero time means the
    // default of 20, while a zero void limit is kept as 0.
    const std::vector<row> rows = {
        {"absent fields take the defaults", [](zx::KestradConfig&) {}, 20, 2},
        {"milliseconds in whole seconds", [](zx::KestradConfig& c) { c.set_spf_check_timeout(5000); }, 5, 2},
        {"a part second rounds up", [](zx::KestradConfig& c) { c.set_spf_check_timeout(1500); }, 2, 2},
        {"below a second is one second", [](zx::KestradConfig& c) { c.set_spf_check_timeout(1); }, 1, 2},
        {"zero time limit takes the default", [](zx::KestradConfig& c) { c.set_spf_check_timeout(0); }, 20, 2},
        {"void limit as set", [](zx::KestradConfig& c) { c.set_spf_void_limit(5); }, 20, 5},
        {"explicit zero void limit", [](zx::KestradConfig& c) { c.set_spf_void_limit(0); }, 20, 0},
    };
    for (const auto& r : rows) {
        // Every row gets a new service, so no limit is carried over from the row before.
        boost::asio::io_context io;
        ks::dns::resolver_t resolver(io);
        zx::KestradConfig config;
        ks::service::spf_t service(io, config, resolver);
        // The defaults have to be in force from construction, before apply() runs.
        EXPECT_EQ(service.checker().timeout(), 20u) << r.name << ": before the first configuration";
        EXPECT_EQ(service.checker().void_limit(), 2u) << r.name << ": before the first configuration";
        r.set(config);
        service.apply();
        EXPECT_EQ(service.checker().timeout(), r.timeout_s)
            << r.name << ": got " << service.checker().timeout() << ", want " << r.timeout_s;
        EXPECT_EQ(service.checker().void_limit(), r.void_limit)
            << r.name << ": got " << service.checker().void_limit() << ", want " << r.void_limit;
    }
}

// A second configuration that drops a field goes back to the default.
TEST(SpfServiceTest, RemovedSettingReturnsToDefault)
{
    boost::asio::io_context io;
    ks::dns::resolver_t resolver(io);
    zx::KestradConfig config;
    ks::service::spf_t service(io, config, resolver);
    config.set_spf_void_limit(7);
    config.set_spf_check_timeout(3000);
    service.apply();
    EXPECT_EQ(service.checker().void_limit(), 7u);
    EXPECT_EQ(service.checker().timeout(), 3u);
    // Clearing makes the fields absent, so this apply() must overwrite the 7 and 3 left by the
    // first one.
    config.clear_spf_void_limit();
    config.clear_spf_check_timeout();
    service.apply();
    EXPECT_EQ(service.checker().void_limit(), 2u);
    EXPECT_EQ(service.checker().timeout(), 20u);
}

}  // namespace
