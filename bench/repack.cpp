// The event loop while big messages are repacked on the native check road:
// small checks (20 KiB, header conditions and an ADD_HEADER) arrive every
// 2 ms while 50 MiB messages are repacked one after the other, with a
// password, into a zip. Both modes run in the same process, one after the
// other: "loop" repacks and rewrites on the event loop as before the worker
// existed, "worker" hands them to the rule engine's worker thread. For each:
// p50, p99 and the maximum latency of the small checks, the longest stall of
// a 1 ms timer on the loop, and the big messages' throughput; then the
// ratios loop / worker.
//
//   build/bench/repack [--big-mib N] [--repacks N] [--small-kib N]
#include "rules/engine/check_record.hpp"
#include "rules/engine/engine.hpp"
#include "rules/inventory.hpp"
#include "rules/templates/translations.hpp"
#include "rules/zxs/zxs_checker.hpp"

#include "clients/antispam/antispam.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/ostrav/ostrav.hpp"
#include "clients/selvad/selvad.hpp"
#include "foundation/zx/log.hpp"
#include "tests/rules/large_mail.hpp"

#include "application.pb.h"
#include "kestrad_config.pb.h"
#include "rules.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ks::legacy;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bench asks no sibling: every link request is refused.
struct no_siblings_t final : ks::ostrav::ostrav_t::link_provider_t,
                             ks::antispam::antispam_t::link_provider_t,
                             ks::selvad::selvad_t::link_provider_t {
    static std::exception_ptr refused()
    {
        return std::make_exception_ptr(std::runtime_error("no sibling in this benchmark"));
    }
    void get_ostrav_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override
    {
        callback(refused(), nullptr);
    }
    void get_antispam_link(
        std::function<void(std::exception_ptr, std::unique_ptr<boost::asio::local::stream_protocol::socket>)> callback)
        override
    {
        callback(refused(), nullptr);
    }
    void get_selvad_link(
        std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) override
    {
        callback(refused(), nullptr);
    }
};

struct no_urls_t final : zxs::checker_t {
    void check(const ks::url::url_t&, callback_t callback) override { callback(nullptr, report_t()); }
};

zx::RuleSet parse_rules(const std::string& text)
{
    zx::RuleSet rules;
    if (!google::protobuf::TextFormat::ParseFromString(text, &rules))
        throw std::runtime_error("bad rule set: " + text);
    return rules;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

struct figures_t {
    double p50 = 0, p99 = 0, max = 0;  // small-check latency, ms
    double stall = 0;                  // longest timer gap, ms
    double big_mib_per_s = 0;
    std::size_t small = 0;
    int failures = 0;
};

struct options_t {
    std::size_t big_mib = 50;
    int repacks = 4;
    std::size_t small_kib = 20;
};

class bench_t {
public:
    explicit bench_t(const options_t& options) : options_(options)
    {
        inventory_ = std::make_unique<inventory_t>(
            inventory_t::services_t{io_, blobs_, antispam_, urls_, selvad_, &strings_, nullptr});
        zx::KestradConfig config;
        config.set_templates_dir(std::string(KS_SOURCE_DIR) + "/templates");
        config.mutable_report_languages()->add_item("en");
        config.mutable_repack_password()->set_type(zx::Password::HMAC);
        config.mutable_repack_password()->set_secret_key("bench");
        inventory_->set_config(config);
        engine_ = std::make_unique<rules::engine_t>(*inventory_);
        processor_ = engine_->create_processor(interface_t::native);
        small_mail_ = ks::test::large_mail(options_.small_kib * 1024, 1, "quarterly figures");
    }

    ~bench_t()
    {
        engine_.reset();
        inventory_->shutdown();
    }

    figures_t run(bool on_loop)
    {
        inventory_->set_rewrites_on_loop(on_loop);
        figures_t figures;
        // Made before the clock starts: copying 50 MiB would hold the loop too.
        std::deque<std::string> bigs;
        for (int i = 0; i < options_.repacks; ++i)
            bigs.push_back(ks::test::large_mail(options_.big_mib << 20, 100 + i, "archive me"));
        std::vector<double> latencies;
        bool done = false;
        std::size_t big_bytes = 0;

        // Big repacks back to back.
        std::function<void()> next_big = [&] {
            if (bigs.empty()) {
                done = true;
                return;
            }
            auto record = std::make_shared<rules::processing_task_data_t>();
            big_bytes += bigs.front().size();
            record->data = std::move(bigs.front());
            bigs.pop_front();
            record->rule_set = parse_rules("rule { action { repack { description: 'Held.' } } }");
            processor_(record.get(), [&, record](const std::exception_ptr& error, const ks::MimeScanReport&) {
                figures.failures += error != nullptr;
                // Released after the callback: the record is the processing's.
                boost::asio::post(io_, [record] {});
                boost::asio::post(io_, next_big);
                return true;
            });
        };

        // Small checks on a fixed schedule, every one that fell due while the
        // loop was held issued as soon as it runs again: latency counts from
        // when each was due, so a held loop cannot hide the checks it delayed.
        boost::asio::steady_timer arrivals(io_);
        clock_type::time_point due = clock_type::now();
        std::function<void()> next_small = [&] {
            if (done)
                return;
            for (; due <= clock_type::now(); due += milliseconds(2))
                small_check([&latencies, &figures, started = due](const std::exception_ptr& error) {
                    figures.failures += error != nullptr;
                    latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - started).count());
                });
            arrivals.expires_at(due);
            arrivals.async_wait([&](const boost::system::error_code&) { next_small(); });
        };

        // The loop's own view: how late a 1 ms timer fires.
        boost::asio::steady_timer ticker(io_);
        clock_type::time_point last = clock_type::now();
        double stall = 0;
        std::function<void()> tick = [&] {
            ticker.expires_after(milliseconds(1));
            ticker.async_wait([&](const boost::system::error_code&) {
                const auto now = clock_type::now();
                stall = std::max(stall, std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
                if (!done)
                    tick();
            });
        };

        // One check first, so that loading the templates is not counted.
        small_check([&figures](const std::exception_ptr& error) { figures.failures += error != nullptr; });
        io_.run();
        io_.restart();

        const auto start = clock_type::now();
        due = start;
        last = start;
        boost::asio::post(io_, next_big);
        boost::asio::post(io_, next_small);
        tick();
        io_.run();
        io_.restart();
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();

        figures.p50 = percentile(latencies, 0.50);
        figures.p99 = percentile(latencies, 0.99);
        figures.max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
        figures.stall = stall;
        figures.big_mib_per_s = static_cast<double>(big_bytes) / (1 << 20) / seconds;
        figures.small = latencies.size();
        return figures;
    }

private:
    // A 20 KiB check whose header condition fails and whose ADD_HEADER
    // rewrites the message, as most mail is checked.
    void small_check(std::function<void(const std::exception_ptr&)> done)
    {
        const auto record = std::make_shared<rules::processing_task_data_t>();
        record->data = small_mail_;
        record->rule_set = small_rules_;
        processor_(record.get(), [this, record, done](const std::exception_ptr& error, const ks::MimeScanReport&) {
            done(error);
            boost::asio::post(io_, [record] {});
            return true;
        });
    }

    options_t options_;
    boost::asio::io_context io_;
    no_siblings_t siblings_;
    ks::ostrav::ostrav_t ostrav_{io_, zx::APP_KESTRAD, &siblings_};
    ks::ostrav::blob_scanner_t blobs_{ostrav_};
    ks::antispam::antispam_t antispam_{io_, &siblings_};
    ks::selvad::selvad_t selvad_{io_, &siblings_};
    no_urls_t urls_;
    templates::tables_t strings_;
    std::unique_ptr<inventory_t> inventory_;
    std::unique_ptr<rules::engine_t> engine_;
    rules::processor_t processor_;
    std::string small_mail_;
    zx::RuleSet small_rules_ =
        parse_rules("rule { condition { header_match { item: '^subject: .*casino' } } action { reject {} } } "
                    "rule { action { add_header { name: 'X-Checked' value: 'yes' } } }");
};

void print(const char* mode, const figures_t& f)
{
    std::printf("%-7s small checks %6zu  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  loop stall %8.2f ms  "
                "big %7.1f MiB/s  failures %d\n",
                mode, f.small, f.p50, f.p99, f.max, f.stall, f.big_mib_per_s, f.failures);
}

}  // namespace

int main(int argc, char** argv)
{
    options_t options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value <= 0) {
            std::fprintf(stderr, "%s: a positive number, please\n", argv[i]);
            return 2;
        }
        if (flag == "--big-mib")
            options.big_mib = static_cast<std::size_t>(value);
        else if (flag == "--repacks")
            options.repacks = static_cast<int>(value);
        else if (flag == "--small-kib")
            options.small_kib = static_cast<std::size_t>(value);
        else {
            std::fprintf(stderr, "usage: %s [--big-mib N] [--repacks N] [--small-kib N]\n", argv[0]);
            return 2;
        }
    }
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::error));
    try {
        bench_t bench(options);
        std::printf("%d repacks of %zu MiB (HMAC password, whole message), a %zu KiB check every 2 ms\n",
                    options.repacks, options.big_mib, options.small_kib);
        const figures_t loop = bench.run(true);
        print("loop", loop);
        const figures_t worker = bench.run(false);
        print("worker", worker);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        std::printf("ratios loop / worker: p99 %.1f, max %.1f, loop stall %.1f, big throughput %.2f\n",
                    ratio(loop.p99, worker.p99), ratio(loop.max, worker.max), ratio(loop.stall, worker.stall),
                    ratio(loop.big_mib_per_s, worker.big_mib_per_s));
        return loop.failures + worker.failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "repack bench: %s\n", e.what());
        return 1;
    }
}
