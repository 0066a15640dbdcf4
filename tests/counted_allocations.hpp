// This test binary's own operator new, which counts what is allocated while
// a test asks for it: include it in one source file of the binary only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ks::test::allocations {

inline std::atomic<bool> counting{false};
inline std::atomic<std::size_t> bytes{0}, largest{0};

}  // namespace ks::test::allocations

// GCC pairs the inlined operators with malloc and free and warns of a
// mismatch that is not one: both sides are these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    namespace a = ks::test::allocations;
    if (a::counting.load(std::memory_order_relaxed)) {
        a::bytes += size;
        std::size_t seen = a::largest.load();
        while (size > seen && !a::largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
