// Benchmark driver of bench/urls (not a test):
//   urls find FILE ROUNDS          URL finding over the file's text, MB/s
//   urls stream SOCKET MEGABYTES   one part streamed to the scanning daemon, MB/s
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/url/url.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

// The file is read whole before the clock starts, so disk time stays out of the figure.
int find(const char* path, int rounds)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t urls = 0;
    const auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        urls += ks::url::find_urls(text).size();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // A MB here is 10^6 bytes: 10 MB of text scanned 20 times in 2 s prints 100.0 MB/s. The sum of
    // URLs is divided by the rounds to give the count for one pass.
    std::printf("%.1f MB/s %zu urls\n", text.size() * double(rounds) / seconds / 1e6, urls / rounds);
    return 0;
}

// A source of n bytes made on demand, so a large part needs no memory of its own. The bytes are
// the letter 'a', and a read returns 0 once left has run down.
struct zero_reader_t final : ks::util::basic_reader_t<char> {
    explicit zero_reader_t(std::size_t n) : left(n) {}
    std::size_t read(char* buffer, std::size_t n) override
    {
        const std::size_t k = std::min(n, left);
        std::memset(buffer, 'a', k);
        left -= k;
        return k;
    }
    std::size_t left;
};

struct provider_t final : ks::ostrav::ostrav_t::link_provider_t {
    provider_t(boost::asio::io_context& io, std::string path) : io(io), path(std::move(path)) {}
    void
    get_ostrav_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        // Every request opens a fresh connection with a blocking connect, and cb runs before this
        // method returns. The socket is bound to the same io_context that the client is driven by.
        boost::asio::local::stream_protocol::socket s(io);
        s.connect(boost::asio::local::stream_protocol::endpoint(path));
        cb(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(s)));
    }
    boost::asio::io_context& io;
    std::string path;
};

int stream(const char* socket, std::size_t megabytes)
{
    boost::asio::io_context io;
    provider_t provider(io, socket);
    ks::ostrav::ostrav_t client(io, zx::APP_KESTRAD, &provider);
    ks::ostrav::blob_scanner_t scanner(client);
    // The size is in units of 2^20 bytes while the printed rate divides by 10^6: an argument of
    // 100 sends 104857600 bytes, and if that takes 0.5 s the output is 209.7 MB/s.
    const std::size_t size = megabytes << 20;
    bool done = false;
    std::string error;
    const auto start = clock_type::now();
    scanner.scan(std::make_unique<zero_reader_t>(size), ov::ScanOptions(),
                 [&](std::exception_ptr e, zx::ScanReport r, boost::optional<std::list<std::string>>) {
                     // A report is accepted when its size equals the number of bytes streamed, so
                     // a scan that saw part of the data is not timed as a success.
                     if (e)
                         error = "error";
                     else if (r.size() != size)
                         error = "wrong size";
                     done = true;
                 });
    // run_one returns 0 when the context has no work left, which keeps the loop from spinning on
    // an idle context.
    while (!done && io.run_one() > 0) {
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("%.1f MB/s\n", size / seconds / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The argument count is tested first, so argv[1] is not read when it is missing.
    if (argc == 4 && std::strcmp(argv[1], "find") == 0)
        return find(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "stream") == 0)
        return stream(argv[2], std::strtoul(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: urls find FILE ROUNDS | urls stream SOCKET MEGABYTES\n");
    return 2;
}
