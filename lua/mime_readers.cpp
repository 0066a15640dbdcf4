#include "lua/mime_readers.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/base64.hpp"
#include "foundation/buffer_reader.hpp"
#include "foundation/text_reader.hpp"
#include "lua/zx/lua_api.hpp"

namespace ks::lua::kestrad {
namespace {

// Base64 decoded with our decoder: GMime's stops at the first "=".
class base64_reader_t : public ks::util::basic_reader_t<char> {
public:
    explicit base64_reader_t(ks::gmime::ref_t<GMimeStream> stream) : stream_(std::move(stream)) {}

    std::size_t read(char* buffer, std::size_t n) override
    {
        while (pending_.size() - offset_ < n && !ended_) {
            char piece[4096];
            const ssize_t got = g_mime_stream_read(stream_.get(), piece, sizeof piece);
            if (got <= 0) {
                ended_ = true;
                decoder_.finish(pending_);  // an unpadded last quantum
                break;
            }
            if (offset_ > 0) {
                pending_.erase(0, offset_);
                offset_ = 0;
            }
            decoder_.feed({piece, static_cast<std::size_t>(got)}, pending_);
        }
        const std::size_t count = std::min(n, pending_.size() - offset_);
        pending_.copy(buffer, count, offset_);
        offset_ += count;
        return count;
    }

private:
    ks::gmime::ref_t<GMimeStream> stream_;
    ks::gmime::base64_decoder_t decoder_;
    std::string pending_;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

// The raw bytes of an unsplit container, kept alive while read.
class unsplit_reader_t : public ks::util::raw_buffer_reader_t {
public:
    explicit unsplit_reader_t(const ks::gmime::unsplit_t& content)
        : raw_buffer_reader_t(content.bytes.data(), content.bytes.size()), owner_(content.owner)
    {}

private:
    std::shared_ptr<const void> owner_;
};

const ks::gmime::unsplit_t* unsplit_of(GMimeObject* part)
{
    return ks::gmime::unsplit(ks::gmime::top_part(part));
}

// Reads the stream through and back to its start.
bool is_base64_stream(GMimeStream* stream)
{
    ks::util::base64_text_check_t check;
    char piece[4096];
    for (;;) {
        const ssize_t got = g_mime_stream_read(stream, piece, sizeof piece);
        if (got <= 0)
            break;
        check.feed({piece, static_cast<std::size_t>(got)});
    }
    g_mime_stream_reset(stream);
    return check.valid();
}

GMimeDataWrapper* content_of(GMimeObject* part)
{
    GMimeObject* leaf = ks::gmime::top_part(part);
    if (!ks::gmime::is_part(leaf))
        return nullptr;
    return g_mime_part_get_content(GMIME_PART(leaf));
}

}  // namespace

std::size_t stream_reader_t::read(char* buffer, std::size_t n)
{
    const ssize_t got = g_mime_stream_read(stream_.get(), buffer, n);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

reader_ptr_t make_raw_part_reader(GMimeObject* part)
{
    if (const auto* unsplit = unsplit_of(part))
        return std::make_unique<unsplit_reader_t>(*unsplit);
    GMimeDataWrapper* content = content_of(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (stream == nullptr)
        return std::make_unique<empty_reader_t>();
    return std::make_unique<stream_reader_t>(ks::gmime::clone_stream(stream));
}

reader_ptr_t make_decoded_part_reader(GMimeObject* part)
{
    if (const auto* unsplit = unsplit_of(part))
        return std::make_unique<unsplit_reader_t>(*unsplit);
    GMimeDataWrapper* content = content_of(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (stream == nullptr)
        return std::make_unique<empty_reader_t>();
    auto clone = ks::gmime::clone_stream(stream);
    const int encoding = g_mime_data_wrapper_get_encoding(content);
    // A body labelled base64 that is not (text, say) is read as it stands,
    // as other readers read it: decoded, it would lose every byte outside
    // the alphabet.
    if (encoding == ks::gmime::encoding_base64 && is_base64_stream(clone.get()))
        return std::make_unique<base64_reader_t>(std::move(clone));
    if (encoding == ks::gmime::encoding_base64)
        return std::make_unique<stream_reader_t>(std::move(clone));
    if (encoding == ks::gmime::encoding_quoted_printable || encoding == ks::gmime::encoding_uuencode) {
        auto filtered = ks::gmime::make_filter_stream(clone.get());
        auto filter = ks::gmime::make_basic_filter(encoding, false);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
        return std::make_unique<stream_reader_t>(std::move(filtered));
    }
    return std::make_unique<stream_reader_t>(std::move(clone));
}

reader_ptr_t make_text_part_reader(GMimeObject* part)
{
    auto decoded = make_decoded_part_reader(part);
    GMimeObject* leaf = ks::gmime::top_part(part);
    const char* charset = ks::gmime::is_text_part(leaf) ? g_mime_text_part_get_charset(GMIME_TEXT_PART(leaf)) : nullptr;
    if (charset == nullptr)
        return decoded;
    // An unknown charset must not hide the text from the hook's searches.
    return ks::util::make_lenient_text_reader(std::move(decoded), charset);
}

std::size_t content_size(GMimeObject* part)
{
    if (const auto* unsplit = unsplit_of(part))
        return unsplit->bytes.size();
    GMimeDataWrapper* content = content_of(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    const gint64 length = stream ? g_mime_stream_length(stream) : -1;
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void push_reader_contents(lua_State* state, ks::util::basic_reader_t<char>& reader, std::size_t size_hint)
{
    // Gathered outside the Lua heap and copied in once: a growing Lua buffer
    // leaves each smaller copy of itself to the collector. The gathering
    // buffer stays for the thread's next body unless it grew large, so most
    // bodies cost no allocation of their own. Nothing here reenters: the copy
    // into Lua is made before the collector may run a finaliser.
    constexpr std::size_t chunk = 16 * 1024;
    constexpr std::size_t kept_at_most = 1024 * 1024;
    thread_local std::unique_ptr<char[]> kept;
    thread_local std::size_t kept_capacity = 0;

    std::unique_ptr<char[]> bytes = std::move(kept);
    std::size_t capacity = std::exchange(kept_capacity, 0);
    if (capacity < std::max(size_hint, chunk)) {
        capacity = std::max(size_hint, chunk);
        bytes = std::make_unique_for_overwrite<char[]>(capacity);
    }
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            const std::size_t grown = capacity * 2;
            auto larger = std::make_unique_for_overwrite<char[]>(grown);
            std::memcpy(larger.get(), bytes.get(), size);
            bytes = std::move(larger);
            capacity = grown;
        }
        const std::size_t got = reader.read(bytes.get() + size, capacity - size);
        if (got == 0)
            break;
        size += got;
    }
    lua_pushlstring(state, bytes.get(), size);
    if (capacity <= kept_at_most) {
        kept = std::move(bytes);
        kept_capacity = capacity;
    }
}

}  // namespace ks::lua::kestrad
