// zlib and zstd bodies for the spamd and rspamd tests.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>

namespace ks::test {

// Gives compress2 a buffer of the worst-case size, so it cannot run out of room. size goes in as
// the capacity and comes back as the bytes written.
inline std::string zlib_compress(const std::string& data)
{
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                  6) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(size);
    return out;
}

inline std::string zstd_compress(const std::string& data)
{
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // The length and an error code share one return value, so test it before resize uses it.
    if (ZSTD_isError(size))
        throw std::runtime_error("ZSTD_compress");
    out.resize(size);
    return out;
}

}  // namespace ks::test
