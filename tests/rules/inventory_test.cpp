// The rule engine's inventory: configuration copy and signals, the statistics
// counter's forwarding, and the DNS block-list engine it owns following each
// configuration.
#include "rules/dnsxl/engine.hpp"
#include "rules/inventory.hpp"
#include "rules/zxs/zxs_checker.hpp"

#include "tests/rules/helpers.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/selvad/selvad.hpp"

#include "application.pb.h"
#include "error.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

using namespace ks::legacy;

// Each call is noted as one word and its numbers, in order of arrival, so a single comparison of
// the vector checks which method was reached, with which arguments and in which order.
struct reporter_t final : stat_reporter_t {
    void count_in(int f) override { calls.push_back("in " + std::to_string(f)); }
    void count_passed(int f) override { calls.push_back("passed " + std::to_string(f)); }
    void count_rejected(int f, int c) override
    {
        calls.push_back("rejected " + std::to_string(f) + " " + std::to_string(c));
    }
    void count_repacked(int f, int c) override
    {
        calls.push_back("repacked " + std::to_string(f) + " " + std::to_string(c));
    }
    void count_error(int f) override { calls.push_back("error " + std::to_string(f)); }
    std::vector<std::string> calls;
};

using fixture_t = ks::legacy::test::offline_siblings_t;

TEST(inventory, configuration_signals_and_services)
{
    // The inventory is handed references into f and pointers to f.strings and the reporter, so
    // both are declared before it and outlive it: locals are destroyed in reverse order.
    fixture_t f;
    reporter_t reporter;
    inventory_t inventory({f.io, f.blobs, f.antispam, f.checker, f.selvad, &f.strings, &reporter});
    EXPECT_EQ(&inventory.scanner(), &f.blobs);
    EXPECT_EQ(&inventory.antispam(), &f.antispam);
    EXPECT_EQ(&inventory.selvad(), &f.selvad);
    EXPECT_EQ(&inventory.zxs_checker(), &f.checker);
    EXPECT_FALSE(inventory.config().has_hostname()) << "empty before the first configuration";
    // Before a configuration the engine's state is unknown; after one without name servers it is a
    // bad configuration. The two codes tell "not yet asked" from "asked and unusable".
    EXPECT_EQ(inventory.dnsxl().state(), zx::EC_UNKNOWN_STATE);
    int applied = 0;
    std::string seen;
    // The handler reads the host name back through the inventory and not from the local config, so
    // a signal fired before the copy was stored would leave seen empty.
    inventory.config_signal.connect([&] {
        ++applied;
        seen = inventory.config().hostname();
    });
    zx::KestradConfig config;
    config.set_hostname("a.example");
    inventory.set_config(config);
    inventory.set_config(config);
    EXPECT_EQ(applied, 2) << "every configuration fires the signal, changed or not";
    EXPECT_EQ(seen, "a.example") << "the copy is stored before the signal";
    EXPECT_EQ(inventory.dnsxl().state(), zx::EC_BAD_CONFIG) << "no resolver file: the engine has no name servers";
    int shut = 0;
    inventory.shutdown_signal.connect([&] { ++shut; });
    inventory.shutdown();
    EXPECT_EQ(shut, 1);
}

TEST(inventory, stat_counter_forwards_front_end_and_category)
{
    reporter_t reporter;
    stat_counter_t counter(&reporter);
    counter.count_in(interface_t::native);
    counter.count_passed(interface_t::smtp);
    counter.count_rejected(interface_t::native, block_category_t::url);
    counter.count_repacked(interface_t::milter, block_category_t::threat);
    counter.count_error(interface_t::rspamd);
    // The numbers are the enumerators' integer values: native 0, milter 1, rspamd 3 and smtp 4 for
    // the front end, threat 0 and url 1 for the category, which comes second.
    EXPECT_EQ(reporter.calls,
              (std::vector<std::string>{"in 0", "passed 4", "rejected 0 1", "repacked 1 0", "error 3"}));
    stat_counter_t silent(nullptr);
    silent.count_in(interface_t::native);  // no reporter: nothing to count with
}

}  // namespace
