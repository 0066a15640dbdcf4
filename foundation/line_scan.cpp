#include "foundation/line_scan.hpp"

#include <emmintrin.h>

#include <cstring>

namespace ks::util {

const char* find_dot_line(const char* data, std::size_t size) noexcept
{
    std::size_t at = 0;
    // Each step compares 16 bytes with LF and the 16 that follow them by
    // one with a dot; SSE2 is part of every x86-64 processor.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    for (; at + 17 <= size; at += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
        const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, dot)));
        if (mask != 0)
            return data + at + __builtin_ctz(static_cast<unsigned>(mask));
    }
    for (; at + 1 < size; ++at)
        if (data[at] == '\n' && data[at + 1] == '.')
            return data + at;
    return nullptr;
}

}  // namespace ks::util
