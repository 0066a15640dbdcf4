/*
 * Plays byte transcripts into frame_reader_t and checks which payloads come out, when a length is
 * refused and how large the buffer gets. Small builders make the wire form, a four-byte length
 * followed by the payload. feed() then runs the loop a socket reader would: take the frames on
 * offer, ask for room, copy bytes in, commit them. A reader keeps its bytes and capacity between
 * calls of feed(), so tests that feed one reader twice check what the first call left behind.
 */
#include "foundation/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ks::util::frame_reader_t;
using status_t = frame_reader_t::status_t;

std::string header(std::uint32_t size, bool big_endian)
{
    char h[4];
    frame_reader_t::encode_length(h, size, big_endian);
    // The count is needed: h has no terminator, and a length may contain zero bytes.
    return std::string(h, 4);
}

std::string frame(const std::string& payload, bool big_endian)
{
    return header(static_cast<std::uint32_t>(payload.size()), big_endian) + payload;
}

// Neighbouring bytes differ by 7, modulo 256, so the sequence repeats only after 256 bytes and a
// lost or shifted byte shows up in a comparison. pattern(3, 'a') gives "aho".
std::string pattern(std::size_t n, char seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

// What the reader reported: the payloads, then "<bad size>" if it refused.
struct outcome_t {
    std::vector<std::string> frames;
    bool bad = false;
};

// Feeds the chunks one after another, as reads of at most `read_size` bytes
// would deliver them, and takes every frame the reader offers in between.
outcome_t feed(frame_reader_t& reader, const std::vector<std::string>& chunks, std::size_t read_size = SIZE_MAX)
{
    outcome_t out;
    // Takes frames until the reader has none to offer. True means it wants more bytes, false that
    // feeding must stop.
    auto drain = [&] {
        for (;;) {
            auto ev = reader.next();
            if (ev.status == status_t::frame) {
                // Copies the payload before the reader is touched again, so the outcome does not
                // depend on how long ev.data stays readable.
                out.frames.emplace_back(ev.data, ev.size);
                continue;
            }
            out.bad = ev.status == status_t::bad_size;
            return ev.status == status_t::need_more;
        }
    };
    for (const auto& chunk : chunks) {
        std::size_t at = 0;
        while (at < chunk.size()) {
            // Frames are drained before room is requested. After a refusal the rest of this chunk
            // and all later chunks are dropped.
            if (!drain())
                return out;
            std::size_t room = 0;
            char* into = reader.prepare(room);
            // With no room n would be 0 and the loop could not advance.
            EXPECT_GT(room, 0u);
            const std::size_t n = std::min({room, chunk.size() - at, read_size});
            std::memcpy(into, chunk.data() + at, n);
            reader.commit(n);
            at += n;
        }
    }
    // The loop drains before each read, so what the last read completed is seen only here. Its
    // result can be ignored because out.bad already records a refusal.
    drain();
    return out;
}

// Gives sizes instead of contents to keep failure messages short: frames "abc" and "defg" show as
// "[3][4]".
std::string show(const outcome_t& o)
{
    std::string s;
    for (const auto& f : o.frames)
        s += "[" + std::to_string(f.size()) + "]";
    return s + (o.bad ? "<bad size>" : "");
}

TEST(FrameReader, Transcripts)
{
    struct row_t {
        const char* name;
        bool big_endian;
        std::string input;
        std::vector<std::string> want;
        bool want_bad;
    };
    // 258 is 0x0102: its two low bytes differ and neither is zero, so a wrong byte order yields
    // another length.
    const std::string p258 = pattern(258, 'a');
    const std::vector<row_t> rows = {
        {"two frames in one segment", false, frame("abc", false) + frame("defg", false), {"abc", "defg"}, false},
        {"big-endian length", true, frame(p258, true), {p258}, false},
        // 05 00 00 00 read as big-endian is 83,886,080.
        {"host length read as big-endian is refused", true, frame("abcde", false), {}, true},
        {"length 0 refused", false, header(0, false) + "x", {}, true},
        {"length 67108865 refused", false, header(67108865, false), {}, true},
        {"length 0xffffffff refused", true, header(0xffffffffu, true), {}, true},
        {"frame before a bad length is delivered", false, frame("ok", false) + header(0, false), {"ok"}, true},
        {"partial header waits", false, header(5, false).substr(0, 3), {}, false},
        {"partial payload waits", false, header(5, false) + "abc", {}, false},
        {"one-byte payload", false, frame("z", false), {"z"}, false},
    };
    for (const auto& row : rows) {
        // Each row gets a new reader, since leftover bytes or a refusal would carry over into the
        // next one.
        frame_reader_t reader(row.big_endian);
        const auto got = feed(reader, {row.input});
        EXPECT_EQ(got.frames, row.want) << row.name << ": got " << show(got);
        EXPECT_EQ(got.bad, row.want_bad) << row.name << ": got " << show(got);
    }
}

TEST(FrameReader, WireBytesOfTheLength)
{
    const std::string big = header(258, true);
    const std::string host = header(258, false);
    // Without the explicit 4 the string would end at the leading zero byte and be empty.
    EXPECT_EQ(big, std::string("\x00\x00\x01\x02", 4));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Host order depends on the machine, so these bytes are expected only where the low byte comes
    // first.
    EXPECT_EQ(host, std::string("\x02\x01\x00\x00", 4));
#endif
}

TEST(FrameReader, LargestFrameIsAccepted)
{
    frame_reader_t reader(false);
    const auto got = feed(
        reader, {header(ks::util::limits::max_frame_size, false), std::string(ks::util::limits::max_frame_size, 'm')});
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_FALSE(got.bad);
    EXPECT_EQ(got.frames[0].size(), 67108864u);
    // The four length bytes sit in the buffer beside the payload. The capacity is still at its
    // peak here, although the frame has been taken.
    EXPECT_EQ(reader.capacity(), 67108864u + 4);
}

TEST(FrameReader, BufferGrowsToTheLargestFrameAndStays)
{
    frame_reader_t reader(false);
    std::string small;
    for (int i = 0; i < 30; ++i)
        small += frame(pattern(100, 'a'), false);
    // 30 frames of 104 bytes make 3120, which fits the first 4096.
    feed(reader, {small});
    EXPECT_EQ(reader.capacity(), 4096u);
    const auto got = feed(reader, {frame(pattern(5000, 'b'), false)});
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], pattern(5000, 'b'));
    // Exactly 5000 + 4: growth stops at the frame's need, where doubling 4096 would have given
    // 8192.
    EXPECT_EQ(reader.capacity(), 5004u);
    const auto later = feed(reader, {small + small});
    // The 6240 bytes fed here exceed the capacity, so room must be reused as frames are taken.
    EXPECT_EQ(later.frames.size(), 60u);
    EXPECT_EQ(reader.capacity(), 5004u);
}

// A buffer grown past what a link keeps between frames goes back to its
// first size once the large frame is handed out; a smaller one stays.
TEST(FrameReader, LargeFrameBufferIsGivenBack)
{
    struct row_t {
        const char* name;
        std::size_t frame_size;
        std::size_t want_after;
    };
    const row_t rows[] = {
        {"kept", ks::util::limits::kept_read_buffer - 4, ks::util::limits::kept_read_buffer},
        {"given back", ks::util::limits::kept_read_buffer + 1, 4096},
        {"largest", ks::util::limits::max_frame_size, 4096},
    };
    for (const auto& row : rows) {
        frame_reader_t reader(false);
        const auto got = feed(reader, {frame(pattern(row.frame_size, 'c'), false)});
        ASSERT_EQ(got.frames.size(), 1u) << row.name;
        // The capacity is judged after a second, small frame, which also proves that the reader
        // still works once its buffer was replaced.
        const auto later = feed(reader, {frame(pattern(100, 'd'), false)});
        ASSERT_EQ(later.frames.size(), 1u) << row.name;
        EXPECT_EQ(later.frames[0], pattern(100, 'd')) << row.name;
        EXPECT_EQ(reader.capacity(), row.want_after) << row.name;
    }
}

// An announced length reserves nothing: the buffer grows only as bytes
// arrive, at most to twice what it holds.
TEST(FrameReader, BufferGrowsAsBytesArrive)
{
    frame_reader_t reader(false);
    // 60 MiB is below the 64 MiB limit, so the length is accepted, but only 104 bytes arrive.
    feed(reader, {header(60 * 1024 * 1024, false) + std::string(100, 'x')});
    EXPECT_EQ(reader.capacity(), 4096u);
    feed(reader, {std::string(20000, 'y')});
    // No frame is complete, so all 104 + 20000 bytes must still be held.
    EXPECT_GE(reader.capacity(), 20104u);
    EXPECT_LE(reader.capacity(), 2 * 20104u + 4096u);
}

// A reader with a smaller bound refuses what lies beyond it.
TEST(FrameReader, LargestFrameOfTheReader)
{
    struct row_t {
        const char* name;
        std::uint32_t size;
        bool bad;
    };
    const std::vector<row_t> rows{{"at the bound", 1024, false}, {"one over", 1025, true}, {"zero", 0, true}};
    for (const auto& row : rows) {
        // The bound of 1024 counts the payload alone: a frame of 1024 passes although it takes
        // 1028 bytes with its length.
        frame_reader_t reader(true, 4096, 1024);
        const auto got = feed(reader, {header(row.size, true) + std::string(row.size, 'p')});
        EXPECT_EQ(got.bad, row.bad) << row.name;
        EXPECT_EQ(got.frames.size(), row.bad ? 0u : 1u) << row.name;
    }
}

// The same transcript cut at every point, and read a byte at a time, gives
// the same frames: no split may lose, duplicate or shift a byte.
TEST(FrameReader, GrindEverySplitPoint)
{
    for (bool big_endian : {false, true}) {
        // Sizes lie around the first capacity: 4092 + 4 fills 4096 exactly, 4093 needs one byte
        // more, and 8200 is the largest.
        std::vector<std::string> payloads = {pattern(1, 'a'),    pattern(100, 'b'),  pattern(5000, 'c'),
                                             pattern(3, 'd'),    pattern(4092, 'e'), pattern(4093, 'f'),
                                             pattern(8200, 'g'), pattern(2, 'h')};
        std::string transcript;
        for (const auto& p : payloads)
            transcript += frame(p, big_endian);

        // Both ends are included, so the first or the second chunk may be empty.
        for (std::size_t cut = 0; cut <= transcript.size(); ++cut) {
            frame_reader_t reader(big_endian);
            const auto got = feed(reader, {transcript.substr(0, cut), transcript.substr(cut)});
            ASSERT_EQ(got.frames, payloads) << "split at " << cut << ": got " << show(got);
            ASSERT_FALSE(got.bad);
            // 8204 is the largest payload plus its length. No split may push the buffer beyond
            // that.
            ASSERT_LE(reader.capacity(), 8204u) << "split at " << cut;
        }
        frame_reader_t reader(big_endian);
        // Single-byte reads also cut every length into four parts.
        const auto bytewise = feed(reader, {transcript}, 1);
        EXPECT_EQ(bytewise.frames, payloads) << "byte at a time: got " << show(bytewise);
    }
}

TEST(FrameReader, GrindBadLengthAfterFrames)
{
    const std::string transcript = frame("first", false) + frame(pattern(300, 'x'), false) + header(0, false);
    for (std::size_t cut = 0; cut <= transcript.size(); ++cut) {
        // Starting at cut allows an empty middle chunk. The step of 7 keeps the number of pairs
        // down.
        for (std::size_t cut2 = cut; cut2 <= transcript.size(); cut2 += 7) {
            frame_reader_t reader(false);
            const auto got =
                feed(reader, {transcript.substr(0, cut), transcript.substr(cut, cut2 - cut), transcript.substr(cut2)});
            ASSERT_EQ(got.frames, (std::vector<std::string>{"first", pattern(300, 'x')}))
                << "splits at " << cut << "," << cut2 << ": got " << show(got);
            // The zero length can be refused only once its four bytes are in, wherever the cuts
            // fall, and both earlier frames must be out by then.
            ASSERT_TRUE(got.bad) << "splits at " << cut << "," << cut2;
        }
    }
}

}  // namespace
