// Append throughput of the message buffer: a 100 MB message received in
// 64 KiB pieces, in anonymous memory and in an unnamed file, beside the
// baselines a receive path could use instead (a heap string, write() to a
// file). The remap count must grow logarithmically with the message size.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem/path.hpp>

#include "foundation/memory/buffer.hpp"

namespace {

constexpr std::size_t piece_size = 64 << 10;

std::size_t message_size(benchmark::State const& state)
{
    return static_cast<std::size_t>(state.range(0)) << 20;
}

std::string const& piece()
{
    static std::string const p = [] {
        std::string s(piece_size, '\0');
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char>('A' + i % 61);
        return s;
    }();
    return p;
}

boost::filesystem::path temp_pattern()
{
    char const* dir = std::getenv("KS_BENCH_DIR");
    return boost::filesystem::path(dir != nullptr ? dir : "/tmp") / "bench-%%%%-%%%%.eml";
}

// Growth by at least half the content from one piece: ceil(log1.5(n)) + 1.
int remap_bound(std::size_t total)
{
    return static_cast<int>(std::ceil(std::log(double(total) / piece_size) / std::log(1.5))) + 1;
}

void append_message(benchmark::State& state, bool in_file)
{
    std::size_t const total = message_size(state);
    std::string const& p = piece();
    int remaps = 0;
    for (auto _ : state) {
        ks::memory::buffer_t buffer;
        if (in_file)
            buffer.move_to_temp_file(temp_pattern());
        remaps = 0;
        for (std::size_t done = 0; done < total; done += p.size()) {
            std::size_t const before = buffer.capacity();
            buffer.append(p.data(), p.size());
            remaps += buffer.capacity() != before;
        }
        benchmark::DoNotOptimize(buffer.data());
        if (remaps > remap_bound(total))
            state.SkipWithError("remaps grow faster than logarithmically");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["remaps"] = remaps;
    state.counters["remap_bound"] = remap_bound(total);
}

void BM_buffer_append_memory(benchmark::State& state)
{
    append_message(state, false);
}

void BM_buffer_append_file(benchmark::State& state)
{
    append_message(state, true);
}

// Baseline: the heap string a naive receive path would grow.
void BM_string_append(benchmark::State& state)
{
    std::size_t const total = message_size(state);
    std::string const& p = piece();
    for (auto _ : state) {
        std::string message;
        for (std::size_t done = 0; done < total; done += p.size())
            message.append(p);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// Baseline: write() of every piece to an unlinked file in the same directory.
void BM_file_write(benchmark::State& state)
{
    std::size_t const total = message_size(state);
    std::string const& p = piece();
    for (auto _ : state) {
        zx::util::scoped_fd_t fd = ks::memory::create_temp_file(temp_pattern());
        for (std::size_t done = 0; done < total; done += p.size()) {
            if (::write(fd.get(), p.data(), p.size()) != static_cast<ssize_t>(p.size())) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

// Message sizes in MiB: 1, 10 and 100 show the remap count's growth.
BENCHMARK(BM_buffer_append_memory)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_string_append)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_buffer_append_file)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_write)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
