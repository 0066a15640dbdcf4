#include "foundation/decompressor.hpp"

#include "foundation/zx/log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace ks::util {

namespace {

class zlib_decompressor_t : public decompressor_t {
public:
    zlib_decompressor_t()
    {
        status_ = inflateInit(&stream_);
        if (status_ != Z_OK)
            throw std::runtime_error(std::string("Cannot init zlib stream: ") + zError(status_));
    }

    ~zlib_decompressor_t() override
    {
        const int status = inflateEnd(&stream_);
        if (status != Z_OK && zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, std::string("Cannot clean gzip chunk: ") + zError(status));
    }

    std::pair<std::size_t, std::size_t> decompress(const char* input, std::size_t input_size, char* output,
                                                   std::size_t output_size) override
    {
        // A caller whose output room was filled exactly by the last bytes of
        // the stream cannot tell that the stream has ended and asks again with
        // no input: that is no error. Data after the end is.
        if (status_ == Z_STREAM_END && input_size == 0)
            return {0, 0};
        if (status_ != Z_OK)
            throw std::runtime_error("Inconsistent zlib stream");
        // zlib counts in uInt; feed at most that much per call.
        const uInt in = input_size > UINT_MAX ? UINT_MAX : static_cast<uInt>(input_size);
        const uInt out = output_size > UINT_MAX ? UINT_MAX : static_cast<uInt>(output_size);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
        stream_.avail_in = in;
        stream_.next_out = reinterpret_cast<Bytef*>(output);
        stream_.avail_out = out;
        status_ = inflate(&stream_, Z_NO_FLUSH);
        // Z_NEED_DICT and every negative status are failures, Z_BUF_ERROR too.
        if (status_ != Z_OK && status_ != Z_STREAM_END)
            throw std::runtime_error(std::string("Decompresiion error: ") + zError(status_));
        return {in - stream_.avail_in, out - stream_.avail_out};
    }

    void finish() override
    {
        if (status_ != Z_STREAM_END)
            throw std::runtime_error("Incomplete zlib stream");
    }

private:
    z_stream stream_{};
    int status_ = Z_OK;
};

class zstd_decompressor_t : public decompressor_t {
public:
    zstd_decompressor_t() : stream_(ZSTD_createDStream())
    {
        if (stream_ == nullptr)
            throw std::bad_alloc();
        ZSTD_initDStream(stream_);
    }

    ~zstd_decompressor_t() override { ZSTD_freeDStream(stream_); }

    std::pair<std::size_t, std::size_t> decompress(const char* input, std::size_t input_size, char* output,
                                                   std::size_t output_size) override
    {
        // Each frame's magic number is checked before the library sees it:
        // frames of the legacy formats were refused or waited on depending on
        // how their bytes were split, so only current and skippable frames
        // are taken.
        std::size_t taken = 0;
        std::size_t made = 0;
        if (magic_size_ < magic_.size()) {
            taken = std::min(input_size, magic_.size() - magic_size_);
            std::memcpy(magic_.data() + magic_size_, input, taken);
            magic_size_ += taken;
            if (taken != 0)
                result_ = incomplete;
            if (magic_size_ < magic_.size())
                return {taken, 0};
            check_magic();
            const auto [used, produced] = step(magic_.data(), magic_.size(), output, output_size);
            if (used != magic_.size())
                throw std::runtime_error("Incomplete zstd stream");
            made = produced;
        }
        const auto [used, produced] = step(input + taken, input_size - taken, output + made, output_size - made);
        return {taken + used, made + produced};
    }

    void finish() override
    {
        if (ZSTD_isError(result_))
            throw std::runtime_error(std::string("Decompression error:") + ZSTD_getErrorName(result_));
        if (result_ != 0)
            throw std::runtime_error("Incomplete zstd stream");
    }

private:
    // Not 0, so that finish reports an incomplete stream.
    static constexpr std::size_t incomplete = 0x7FFFFFFF;

    std::pair<std::size_t, std::size_t> step(const char* input, std::size_t input_size, char* output,
                                             std::size_t output_size)
    {
        ZSTD_outBuffer out{output, output_size, 0};
        ZSTD_inBuffer in{input, input_size, 0};
        const std::size_t result = ZSTD_decompressStream(stream_, &out, &in);
        if (ZSTD_isError(result)) {
            result_ = result;
            throw std::runtime_error(std::string("Decompression error:") + ZSTD_getErrorName(result));
        }
        const bool moved = in.pos != 0 || out.pos != 0;
        // After a complete frame, a call that moves nothing (output room was
        // filled exactly by the frame's end) returns the next frame's header
        // hint; keep the completed state so that finish accepts the stream.
        if (moved || result_ != 0)
            result_ = result;
        // A call ends at the end of a frame: what follows is a new frame.
        if (moved && result == 0)
            magic_size_ = 0;
        return {in.pos, out.pos};
    }

    void check_magic() const
    {
        const std::uint32_t magic = static_cast<std::uint32_t>(static_cast<unsigned char>(magic_[0])) |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(magic_[1])) << 8 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(magic_[2])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(magic_[3])) << 24;
        if (magic != ZSTD_MAGICNUMBER && (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START)
            throw std::runtime_error(std::string("Decompression error:") +
                                     ZSTD_getErrorString(ZSTD_error_prefix_unknown));
    }

    ZSTD_DStream* stream_;
    std::size_t result_ = incomplete;
    std::array<char, 4> magic_{};
    std::size_t magic_size_ = 0;
};

}  // namespace

std::unique_ptr<decompressor_t> make_zlib_decompressor()
{
    return std::make_unique<zlib_decompressor_t>();
}

std::unique_ptr<decompressor_t> make_zstd_decompressor()
{
    return std::make_unique<zstd_decompressor_t>();
}

std::string zstd_decompress(std::string_view input)
{
    constexpr std::size_t chunk = 131072;
    auto decompressor = make_zstd_decompressor();
    std::string result;
    bool output_full = false;
    while (!input.empty() || output_full) {
        const std::size_t old_size = result.size();
        result.resize(old_size + chunk);
        const auto [consumed, produced] =
            decompressor->decompress(input.data(), input.size(), result.data() + old_size, chunk);
        result.resize(old_size + produced);
        input.remove_prefix(consumed);
        output_full = produced == chunk;
        // Nothing consumed and nothing produced: the decoder wants more than
        // there is; finish below reports the truncated frame.
        if (consumed == 0 && produced == 0)
            break;
    }
    decompressor->finish();
    return result;
}

}  // namespace ks::util
