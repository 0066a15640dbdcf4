// The sandbox client under load, against the stand-in on loopback:
//   sandbox_client upload PORT CA MIB     one streamed upload of MIB MiB
//   sandbox_client analyses PORT CA N     N whole analyses at once
// Prints one line of figures; bench/sandbox runs it beside its anchors.
#include "sandbox/analysis/analyzer.hpp"
#include "sandbox/tavrix/client.hpp"
#include "sandbox/tavrix/connector.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class loopback_resolver_t : public zx::tavrix::resolver_t {
public:
    void resolve(const std::string&, callback_t callback) override
    {
        callback({}, {boost::asio::ip::make_address_v4("127.0.0.1")});
    }
};

// Zero bytes made as they are read, like curl's anchor fed from /dev/zero.
class generated_reader_t : public ks::util::basic_reader_t<char> {
public:
    explicit generated_reader_t(std::uint64_t size) : left_(size) {}
    std::size_t read(char* out, std::size_t n) override
    {
        // The minimum is taken in 64 bits and cannot exceed n, so the cast back to size_t loses
        // nothing. With 4096 bytes left and a buffer of 1000, the reads give 1000 four times, then
        // 96, then 0 for the end.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        std::memset(out, 0, n);
        left_ -= n;
        return n;
    }

private:
    std::uint64_t left_;
};

double cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User and system time are added, over all threads of the process. Dividing by 1e6 makes the
    // microsecond part a fraction: 1 s and 500000 us give 1.5.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // On Linux this is in KiB and is the high-water mark since the process began, so setup counts
    // towards it too.
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s upload|analyses PORT CA COUNT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    const std::string ca = argv[3];
    const long count = std::stol(argv[4]);

    boost::asio::io_context io;
    loopback_resolver_t resolver;
    zx::tavrix::tls_connector_t connector(io, &resolver);
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    // The CA has to be loaded before the context is moved into the connector on the next line.
    context.load_verify_file(ca);
    connector.set_ssl_context(std::move(context));
    auto info = std::make_shared<zx::tavrix::util::connection_info_t>();
    info->host = "sandbox.test";
    info->port = port;
    connector.set_connection_info(info);
    zx::tavrix::client_t client(io, connector);
    client.set_params({"sandbox.test", "Zarnex Kestrad bench", ""});

    ks::tavrix::analyzer_t::settings_t settings;
    settings.use = true;
    settings.platforms = {"All"};
    settings.file_formats = {"All"};
    ks::tavrix::analyzer_t analyzer(io, client, settings);

    const auto start = std::chrono::steady_clock::now();
    // Both clocks start once the client and analyzer are built, so that setup stays out of the
    // time and CPU figures.
    const double cpu_start = cpu_seconds();
    long done = 0, failed = 0;
    long wanted = 1;
    if (mode == "upload") {
        // Widened before the shift so that it is done in 64 bits; a count of 3 gives 3145728
        // bytes.
        const std::uint64_t bytes = static_cast<std::uint64_t>(count) << 20;
        // The completion captures locals of main by reference, which is sound because main stays
        // in the loop below until the completion has run.
        client.upload_sample("big.bin", ks::tavrix::make_tavrix_reader(std::make_unique<generated_reader_t>(bytes)),
                             [&](std::list<zx::tavrix::sample_t>, std::exception_ptr e) {
                                 ++done;
                                 failed += e ? 1 : 0;
                             });
    } else {
        // All the analyses are started before the loop below first runs the io_context, which is
        // what puts them in flight together.
        wanted = count;
        for (long i = 0; i < count; ++i)
            analyzer.start("s" + std::to_string(i) + ".exe", std::make_unique<generated_reader_t>(4096), nullptr,
                           [&](std::vector<ks::tavrix::result_t> results, std::exception_ptr e) {
                               ++done;
                               // An analysis that ends without an exception but also without
                               // results counts as failed.
                               failed += (e || results.empty()) ? 1 : 0;
                           });
    }
    // The wait ends with the last completion, not when the context runs dry, so idle connections
    // or timers still pending do not stretch the measured time.
    while (done < wanted)
        io.run_one();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    if (mode == "upload")
        std::printf("upload %ld MiB: %.2f s, %.1f MiB/s, cpu %.2f s, peak RSS %ld KiB, failed %ld\n", count, seconds,
                    count / seconds, cpu, peak_rss_kib(), failed);
    else
        std::printf("analyses %ld: %.2f s, %.1f per s, cpu %.2f s, peak RSS %ld KiB, failed %ld\n", count, seconds,
                    count / seconds, cpu, peak_rss_kib(), failed);
    // 1 tells the calling script that some operation failed; 2 is kept for wrong usage.
    return failed == 0 ? 0 : 1;
}
