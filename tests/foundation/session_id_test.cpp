// Session identifiers: z-base-32 digits of the time and 57 random bits.
#include "foundation/session_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

// Checks an identifier of 18 base-32 digits in three groups of six, first with fixed inputs and
// then with fresh ones. The head holds the time without its low three bits, so it changes once in
// 8 seconds; the other two groups hold those three bits and then the random ones. Fixed rows pin
// the bit layout, while the tests on fresh identifiers check shape, uniqueness and the link to the
// clock. The digit values are the positions in this string.
const std::string alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

TEST(SessionId, Encoding)
{
    struct row_t {
        const char* name;
        std::int64_t t;
        std::uint64_t r;
        const char* want;
    } rows[] = {
        {"zero", 0, 0, "yyyyyy-yyyyyy-yyyyyy"},
        {"low time bits go to the tail", 1, 0, "yyyyyy-ryyyyy-yyyyyy"},
        {"bit 3 of the time ends the head", 8, 0, "yyyyyb-yyyyyy-yyyyyy"},
        {"all random bits", 0, (std::uint64_t{1} << 57) - 1, "yyyyyy-d99999-999999"},
        {"a real time", 1700000000, 0x123456789ABCDEFull, "gkw9ty-ne4fc6-r4zuxx"},
        {"time bits above 32 are dropped", (std::int64_t{1} << 40) + 5, 12345, "yyyyyy-wyyyyy-yyycb3"},
    };
    for (const auto& row : rows) {
        const std::string got = ks::util::format_session_id(row.t, row.r);
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
    }
}

TEST(SessionId, FreshIdentifiersHaveTheShapeAndDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = ks::util::make_session_id();
        ASSERT_EQ(id.size(), 20u) << id;
        EXPECT_EQ(id[6], '-') << id;
        EXPECT_EQ(id[13], '-') << id;
        for (std::size_t p = 0; p < id.size(); ++p) {
            if (p != 6 && p != 13) {
                EXPECT_NE(alphabet.find(id[p]), std::string::npos) << id;
            }
        }
        seen.insert(id);
    }
    // The loop may finish within one time window, so uniqueness rests on the random bits.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(SessionId, HeadIsTheTimeWindow)
{
    // Retry if an 8-second window boundary falls between the reads.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t before = ks::util::now_seconds();
        const std::string a = ks::util::make_session_id();
        const std::string b = ks::util::make_session_id();
        const std::int64_t after = ks::util::now_seconds();
        // The shift by 3 gives the number of the 8-second window. Only if both reads agree is the
        // head of a and b known.
        if ((before >> 3) != (after >> 3))
            continue;
        EXPECT_EQ(a.substr(0, 6), ks::util::format_session_id(before, 0).substr(0, 6));
        EXPECT_EQ(a.substr(0, 6), b.substr(0, 6));
        EXPECT_NE(a.substr(7), b.substr(7));
        return;
    }
    FAIL() << "clock kept crossing window boundaries";
}

TEST(SessionId, NowSecondsFollowsTheSystemClock)
{
    const auto system =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clocks are read one after the other, so a second may turn in between.
    EXPECT_LE(std::abs(ks::util::now_seconds() - system), 1);
}

TEST(SessionId, EachThreadSeedsItsOwnGenerator)
{
    std::string other;
    // The join comes before the read of other, so the two threads do not race on the string.
    std::thread([&] { other = ks::util::make_session_id(); }).join();
    EXPECT_EQ(other.size(), 20u);
    EXPECT_NE(other.substr(7), ks::util::make_session_id().substr(7));
}

}  // namespace
