// Look-ups per second of the resolver front end against one name server,
// with a fixed number in flight; reports RSS and open descriptors before and
// after. Driven by bench/dns, which runs dnsperf on the same server.
//   build/bench/dns_lookups SERVER a|txt IN_FLIGHT COUNT NAMES
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dns/resolver/resolver.hpp"

namespace {

long rss_kb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int open_fds()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n - 1;  // the directory itself
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: dns_lookups SERVER a|txt IN_FLIGHT COUNT NAMES\n");
        return 2;
    }
    const std::string server = argv[1];
    const bool txt = std::string(argv[2]) == "txt";
    const long in_flight = std::atol(argv[3]);
    const long count = std::atol(argv[4]);
    const long names = std::atol(argv[5]);

    boost::asio::io_context io;
    ks::dns::resolver_t resolver(io);
    ks::dns::resolver_config_t config;
    config.nameservers.push_back(boost::asio::ip::make_address(server));
    config.timeout = 5;
    resolver.set_config(config);

    std::vector<std::string> name_list;
    for (long i = 0; i < names; ++i)
        name_list.push_back((txt ? "t" : "h") + std::to_string(i) + ".bench.test");

    long started = 0, finished = 0, failures = 0, goal = 0;
    std::function<void()> start_one = [&] {
        const std::string& name = name_list[static_cast<std::size_t>(started++ % names)];
        auto done = [&](const boost::system::error_code& ec, const auto& list) {
            ++finished;
            if (ec || list.empty())
                ++failures;
            if (started < goal)
                start_one();
        };
        if (txt)
            resolver.resolve_txt(name, done);
        else
            resolver.resolve_a(name, done);
    };
    // n more look-ups, in_flight at a time.
    auto run_batch = [&](long n) {
        goal = started + n;
        for (long i = 0; i < std::min(in_flight, n); ++i)
            start_one();
        io.restart();
        while (finished < goal)
            io.run_one();
    };

    run_batch(std::min<long>(count, 1000));  // warm-up: sockets and the server's cache
    const long rss0 = rss_kb();
    const int fds0 = open_fds();
    const long failures0 = failures;
    const auto t0 = std::chrono::steady_clock::now();
    run_batch(count);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("lookups=%ld in_flight=%ld seconds=%.3f rate=%.0f failures=%ld rss_kb_before=%ld rss_kb_after=%ld "
                "fds_before=%d fds_after=%d\n",
                count, in_flight, seconds, count / seconds, failures - failures0, rss0, rss_kb(), fds0, open_fds());
    return 0;
}
