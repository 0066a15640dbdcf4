// zlib and zstd decompressors, the error makers and the OpenSSL category.
#include "foundation/decompressor.hpp"
#include "foundation/make_error.hpp"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <stdexcept>

namespace {

// Compresses generated text with the real zlib and zstd libraries, then checks that the
// decompressors give it back for many sizes of input and output pieces. feed carries the data
// through a decompressor the way a streaming caller would, and error_of turns a thrown exception
// into text that the failure tables can compare. A stream counts as complete once finish() passes,
// so the tests call it after the last decompress(). The last two tests leave compression aside:
// they rethrow the pointers from make_error and look up texts in the OpenSSL category.
std::string sample(std::size_t size)
{
    std::string s;
    s.reserve(size);
    // The condition looks at the length of s, not at i, so the last line may overshoot. For size
    // 50, three lines of 20 bytes make 60, and the resize below cuts them to 50. The line numbers
    // start again at 0 after 977 lines.
    for (std::size_t i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i % 977) + " of the body\r\n";
    s.resize(size);
    return s;
}

std::string zlib_compress(const std::string& in, int window_bits = 15)
{
    z_stream z{};
    // The sign of window_bits picks the format: 15 writes the zlib header and trailer, -15 writes
    // bare deflate data without them.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is an upper limit for this stream's settings, so it must come after
    // deflateInit2. With that much room one deflate call with Z_FINISH writes the whole stream and
    // no loop is needed.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts off the unused zero bytes. Left in place they would be data after the end of the
    // stream, which the decompressor refuses.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string zstd_compress(const std::string& in)
{
    std::string out(ZSTD_compressBound(in.size()), '\0');
    // The inner call runs first and still sees the full bound as its capacity; then the string
    // shrinks to the real length of the frame.
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

// Exceptions that are not a runtime_error pass through and fail the calling test. The text
// returned when nothing is thrown matches no expected message, so a missing error shows up as a
// plain mismatch.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Feeds the stream in input chunks of `step` bytes into output room of
// `room`, going on while input remains or the last call filled the room.
std::string feed(ks::util::decompressor_t& d, const std::string& in, std::size_t step, std::size_t room)
{
    std::string out;
    std::string chunk(room, '\0');
    std::size_t pos = 0;
    // A decompressor can have taken all input and still hold output that did not fit. Without this
    // flag the loop would stop there and lose the tail.
    bool full = false;
    while (pos < in.size() || full) {
        // Near the end this is less than step, and it is 0 once the input is used up and only
        // output is still owed. Ten bytes with step 7 are offered as 7, then 3, then 0 for as long
        // as the room keeps filling.
        const std::size_t n = std::min(step, in.size() - pos);
        const auto [used, made] = d.decompress(in.data() + pos, n, chunk.data(), chunk.size());
        out.append(chunk, 0, made);
        // Advances by what was taken, not by what was offered: input left over because the room
        // was full is offered again.
        pos += used;
        // When the output ends exactly at the edge of the room, this causes one more call with no
        // input. That call must return 0 bytes and not throw, or the loop would not end properly.
        full = made == room;
    }
    return out;
}

TEST(ZlibDecompressor, WholeStreamInOneCall)
{
    const std::string body = sample(50000);
    const std::string packed = zlib_compress(body);
    auto d = ks::util::make_zlib_decompressor();
    std::string out(body.size() + 10, '\0');
    const auto [used, made] = d->decompress(packed.data(), packed.size(), out.data(), out.size());
    EXPECT_EQ(used, packed.size());
    EXPECT_EQ(out.substr(0, made), body);
    EXPECT_NO_THROW(d->finish());
    // Data after the end is an error; asking again with nothing is not.
    EXPECT_EQ(error_of([&] { d->decompress(packed.data(), 1, out.data(), out.size()); }), "Inconsistent zlib stream");
    // Both counts are unsigned, so a sum of 0 means that nothing was read and nothing written.
    const auto [none_used, none_made] = d->decompress(packed.data(), 0, out.data(), out.size());
    EXPECT_EQ(none_used + none_made, 0u);
}

TEST(ZlibDecompressor, EveryChunkSizeGivesTheSameBytes)
{
    const std::string body = sample(20000);
    const std::string packed = zlib_compress(body);
    // A room of 1 and of the body's size is filled exactly by the last bytes.
    for (std::size_t step : {1, 7, 100, 4096, 100000}) {
        // The values are spelled as std::size_t because a braced list needs one element type and
        // body.size() has that one. With a room of 8192 the 20000 bytes need at least three calls.
        for (std::size_t room : {std::size_t{1}, std::size_t{13}, std::size_t{8192}, body.size()}) {
            auto d = ks::util::make_zlib_decompressor();
            EXPECT_EQ(feed(*d, packed, step, room), body) << step << "/" << room;
            EXPECT_NO_THROW(d->finish()) << step << "/" << room;
        }
    }
}

TEST(ZlibDecompressor, Failures)
{
    const std::string body = sample(5000);
    const std::string packed = zlib_compress(body);
    // Twice the body's size, so a lack of output room is not what makes the rows below fail.
    std::string out(body.size() * 2, '\0');
    struct row_t {
        const char* name;
        std::function<std::string()> run;
        const char* want;
    } rows[] = {
        {"first half, then finish",
         [&] {
             // Half a stream is no error for decompress(), since more input could follow. The
             // missing end is noticed by finish().
             auto d = ks::util::make_zlib_decompressor();
             d->decompress(packed.data(), packed.size() / 2, out.data(), out.size());
             return error_of([&] { d->finish(); });
         },
         "Incomplete zlib stream"},
        {"finish before input", [&] { return error_of([&] { ks::util::make_zlib_decompressor()->finish(); }); },
         "Incomplete zlib stream"},
        {"raw deflate without the zlib header",
         [&] {
             const std::string raw = zlib_compress(body, -15);
             return error_of([&] {
                 ks::util::make_zlib_decompressor()->decompress(raw.data(), raw.size(), out.data(), out.size());
             });
         },
         "Decompresiion error: data error"},
        {"a call with nothing to do",
         [&] {
             // Neither input nor room on a fresh stream is an error, unlike the empty call after
             // the end of a stream in the first test.
             return error_of([&] { ks::util::make_zlib_decompressor()->decompress(packed.data(), 0, out.data(), 0); });
         },
         "Decompresiion error: buffer error"},
        {"a call after a failure",
         [&] {
             auto d = ks::util::make_zlib_decompressor();
             // The text of this first error is dropped. The row is about the next call, where even
             // a valid stream is refused because the object has already failed.
             error_of([&] { d->decompress("garbage!", 8, out.data(), out.size()); });
             return error_of([&] { d->decompress(packed.data(), packed.size(), out.data(), out.size()); });
         },
         "Inconsistent zlib stream"},
    };
    // Messages are compared as whole strings, so any change of wording in the decompressors has to
    // be made in the tables too.
    for (const auto& row : rows)
        EXPECT_EQ(row.run(), row.want) << row.name;
}

TEST(ZstdDecompressor, StreamsFramesInAnyChunks)
{
    const std::string body = sample(30000);
    // Two frames back to back decompress as one stream; a skippable frame
    // between them adds nothing.
    const std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00" "abc", 11);
    const std::string packed = zstd_compress(body) + skippable + zstd_compress("second frame");
    // 12 is the length of "second frame". A room of 30012 bytes is therefore filled exactly by the
    // last byte.
    const std::size_t total = body.size() + 12;
    for (std::size_t step : {1, 64, 100000}) {
        for (std::size_t room : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}, total}) {
            auto d = ks::util::make_zstd_decompressor();
            EXPECT_EQ(feed(*d, packed, step, room), body + "second frame") << step << "/" << room;
            EXPECT_NO_THROW(d->finish()) << step << "/" << room;
        }
    }
}

TEST(ZstdDecompressor, Failures)
{
    const std::string packed = zstd_compress(sample(10000));
    std::string out(20000, '\0');
    struct row_t {
        const char* name;
        std::function<std::string()> run;
        const char* want;
    } rows[] = {
        {"finish on a fresh decompressor",
         [&] { return error_of([&] { ks::util::make_zstd_decompressor()->finish(); }); }, "Incomplete zstd stream"},
        {"truncated frame",
         [&] {
             auto d = ks::util::make_zstd_decompressor();
             // The five missing bytes belong to the end of the frame, so this call passes and the
             // gap is reported by finish().
             d->decompress(packed.data(), packed.size() - 5, out.data(), out.size());
             return error_of([&] { d->finish(); });
         },
         "Incomplete zstd stream"},
        {"not zstd",
         [&] {
             return error_of(
                 [&] { ks::util::make_zstd_decompressor()->decompress("garbage!", 8, out.data(), out.size()); });
         },
         "Decompression error:Unknown frame descriptor"},
        {"legacy frame, whole",
         [&] {
             return error_of([&] {
                 // The length is given as 8 because the data ends in a zero byte, which counting
                 // up to the terminator would leave out.
                 ks::util::make_zstd_decompressor()->decompress("\x26\xb5\x2f\xfd\x04\x58\xa9\x00", 8, out.data(),
                                                                out.size());
             });
         },
         "Decompression error:Unknown frame descriptor"},
        {"legacy frame, in pieces",
         [&] {
             return error_of([&] {
                 auto d = ks::util::make_zstd_decompressor();
                 const std::string legacy("\x26\xb5\x2f\xfd\x04\x58\xa9\x00", 8);
                 // Offers pieces of 3, 3 and 2 bytes. The first is shorter than the four-byte
                 // number that starts a zstd frame, so the bad start has to be recognised across
                 // calls.
                 for (std::size_t at = 0; at < legacy.size(); at += 3)
                     d->decompress(legacy.data() + at, std::min<std::size_t>(3, legacy.size() - at), out.data(),
                                   out.size());
             });
         },
         "Decompression error:Unknown frame descriptor"},
        {"second frame not zstd",
         [&] {
             // The first frame is valid, so the error shows that the start of a following frame is
             // checked as well.
             const std::string two = packed + "garbage!";
             return error_of([&] { ks::util::zstd_decompress(two); });
         },
         "Decompression error:Unknown frame descriptor"},
        {"whole buffer, truncated",
         [&] { return error_of([&] { ks::util::zstd_decompress(std::string_view(packed).substr(0, 20)); }); },
         "Incomplete zstd stream"},
        {"whole buffer, not zstd", [&] { return error_of([&] { ks::util::zstd_decompress("garbage!"); }); },
         "Decompression error:Unknown frame descriptor"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.run(), row.want) << row.name;
}

TEST(ZstdDecompress, WholeBufferLargerThanOneChunk)
{
    // Highly compressible: every compressed byte is consumed by the first call
    // while output is still owed.
    struct row_t {
        const char* name;
        std::string body;
    } rows[] = {
        {"1 MiB of zeros", std::string(1 << 20, '\0')},
        {"1 MiB of text", sample(1 << 20)},
        {"exactly one chunk", sample(131072)},
        {"empty", ""},
    };
    for (const auto& row : rows) {
        const std::string packed = zstd_compress(row.body);
        const std::string got = ks::util::zstd_decompress(packed);
        EXPECT_EQ(got.size(), row.body.size()) << row.name;
        // Compared inside EXPECT_TRUE so that a failure does not print two bodies of a megabyte;
        // the size check above gives the readable hint.
        EXPECT_TRUE(got == row.body) << row.name;
    }
}

TEST(MakeError, PointersHoldTheRightExceptions)
{
    const boost::system::error_code code(ECONNRESET, boost::system::system_category());
    try {
        std::rethrow_exception(ks::util::make_error(code, "read"));
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), code);
        // rfind with position 0 tests for a prefix. The rest of the text comes from the system and
        // is not pinned.
        EXPECT_EQ(std::string(e.what()).rfind("read: ", 0), 0u) << e.what();
    }
    try {
        std::rethrow_exception(ks::util::make_error(code));
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), code);
    }
    try {
        std::rethrow_exception(ks::util::make_error(std::string("link dropped")));
    } catch (const boost::system::system_error&) {
        // system_error derives from runtime_error, so its handler has to stand first; in the other
        // order this case would go unnoticed.
        FAIL() << "a message makes a plain runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "link dropped");
    }
}

TEST(OpensslCategory, ReasonTexts)
{
    const auto& category = ks::util::openssl_category();
    EXPECT_STREQ(category.name(), "OpenSSL");
    // Error categories are compared by address, so codes made in different places are equal only
    // if the same object is returned on each call.
    EXPECT_EQ(&category, &ks::util::openssl_category());
    EXPECT_EQ(category.message(static_cast<int>(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT))), "bad decrypt");
    // Reason 4000 has no registered text, so the category falls back to its general message.
    EXPECT_EQ(category.message(static_cast<int>(ERR_PACK(ERR_LIB_EVP, 0, 4000))), "OpenSSL error");
    EXPECT_EQ(std::error_code(0x12345, category).message(), category.message(0x12345));
}

}  // namespace
