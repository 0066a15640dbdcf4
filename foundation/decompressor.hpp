// One streaming interface over zlib and zstd for compressed request bodies
// (spamd and rspamd servers), and a whole-buffer zstd decompression.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ks::util {

class decompressor_t {
public:
    virtual ~decompressor_t() = default;
    // Returns (input bytes consumed, output bytes produced). Throws
    // std::runtime_error on malformed data.
    virtual std::pair<std::size_t, std::size_t> decompress(const char* input, std::size_t input_size, char* output,
                                                           std::size_t output_size) = 0;
    // Throws unless the compressed stream ended completely.
    virtual void finish() = 0;
};

// zlib format (RFC 1950 header and trailer).
std::unique_ptr<decompressor_t> make_zlib_decompressor();
std::unique_ptr<decompressor_t> make_zstd_decompressor();

std::string zstd_decompress(std::string_view input);

}  // namespace ks::util
