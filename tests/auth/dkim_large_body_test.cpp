// A 200 MB body hashed on the async worker: anonymous memory stays flat (the
// body is read through a mapping, in pieces), the event loop keeps running
// while the worker hashes, and the digest is that of the canonical body.
// And a long run of empty lines, held by the relaxed canonicaliser, takes no
// memory until it is written.
#include "auth/dkim/canonicalizer.hpp"
#include "auth/dkim/hasher.hpp"
#include "auth/dkim/limits.hpp"
#include "auth/dkim/signature.hpp"
#include "foundation/async_worker.hpp"
#include "tests/counted_allocations.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB, which
// would read as growth here; freed pieces of the body count as returned.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0";
}
#endif

namespace {

using ks::test::allocations::counting;
auto& allocated_bytes = ks::test::allocations::bytes;
auto& largest_allocation = ks::test::allocations::largest;

// 16 MiB of empty lines in the pieces the body is hashed in: each piece
// allocates about its own size, not the run held so far, and the lines come
// out whole when text follows them.
TEST(dkim_canonicalizer, held_empty_lines_take_no_memory_until_written)
{
    const std::string piece(ks::dkim::body_piece, '\n');
    std::string crlf;
    while (crlf.size() < ks::dkim::body_piece)
        crlf += "\r\n";
    const std::size_t pieces = (16u << 20) / crlf.size();
    auto c = ks::dkim::canonic::make_body_canonicalizer(ks::dkim::canonic::relaxed);
    std::size_t out = 0;
    allocated_bytes = 0;
    largest_allocation = 0;
    counting = true;
    for (std::size_t i = 0; i < pieces; ++i)
        out += c->update(crlf).size();
    counting = false;
    EXPECT_EQ(out, 0u) << "trailing empty lines are held, not written";
    EXPECT_LE(largest_allocation.load(), 2 * crlf.size()) << "a piece's room grew with the lines held";
    EXPECT_LE(allocated_bytes.load(), 2 * pieces * crlf.size()) << "allocations grew with the lines held";
    const std::string tail = c->finish("x", 1);
    EXPECT_EQ(tail.size(), pieces * crlf.size() + 3);
    EXPECT_EQ(tail.substr(tail.size() - 5), "\r\nx\r\n");
}

long rss_anon_kb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

TEST(dkim_large_body, hashed_off_the_loop_in_flat_memory)
{
    const auto path = std::filesystem::temp_directory_path() / ("ks_dkim_body_" + std::to_string(getpid()));
    const std::string head = "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s; h=from; "
                             "bh=AAAA; b=BBBB\r\nFrom: a@example.org\r\n\r\n";
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    const std::size_t body_size = 200u << 20;
    auto expected = ks::dkim::make_hasher(ks::dkim::sha256);
    {
        std::ofstream out(path, std::ios::binary);
        out << head;
        std::string block;
        while (block.size() < (1u << 20))
            block += line;
        for (std::size_t written = 0; written < body_size; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            expected->update(block);
        }
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    std::filesystem::remove(path);
    ASSERT_NE(map, MAP_FAILED);

    boost::asio::io_context loop;
    ks::util::async_worker_t worker(loop);
    const long before = rss_anon_kb();
    std::vector<ks::dkim::signature_t> sigs;
    bool done = false;
    ks::dkim::find_signatures_async(worker, nullptr, static_cast<const char*>(map), size,
                                    [&](std::exception_ptr e, std::vector<ks::dkim::signature_t> s) {
                                        EXPECT_FALSE(e);
                                        sigs = std::move(s);
                                        done = true;
                                    });
    // A tick every 2 ms on the loop: the longest gap shows whether the loop
    // was held while the body was hashed.
    boost::asio::steady_timer tick(loop);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    int ticks = 0;
    std::function<void()> arm = [&] {
        tick.expires_after(std::chrono::milliseconds(2));
        tick.async_wait([&](const boost::system::error_code&) {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
            ++ticks;
            if (!done)
                arm();
        });
    };
    arm();
    loop.run();
    const long after = rss_anon_kb();
    ::munmap(map, size);
    ASSERT_TRUE(done);
    ASSERT_EQ(sigs.size(), 1u);
    ASSERT_FALSE(sigs[0].has_result()) << sigs[0].result().comment;
    EXPECT_EQ(sigs[0].body_digest(), expected->digest());
    std::printf("RssAnon before %ld kB, after %ld kB; %d ticks, longest gap %lld ms\n", before, after, ticks,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    EXPECT_LT(after - before, 16 * 1024) << "anonymous memory grew with the body";
    EXPECT_GT(ticks, 10);
    EXPECT_LT(longest, std::chrono::milliseconds(100)) << "the event loop was held";
}

}  // namespace
