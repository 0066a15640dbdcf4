// The repack identifier: six digits, never 000000, not one fixed sequence.
#include "foundation/legacy/random_digits.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RandomDigits, Formatting)
{
    const std::pair<std::uint32_t, const char*> rows[] = {
        {1, "000001"}, {42, "000042"}, {999999, "999999"}, {100000, "100000"}};
    for (const auto& [value, want] : rows)
        EXPECT_EQ(ks::legacy::six_digits(value), want) << value;
}

TEST(RandomDigits, Draws)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string d = ks::legacy::random_digits();
        ASSERT_EQ(d.size(), 6u) << d;
        EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos) << d;
        EXPECT_NE(d, "000000");
        seen.insert(d);
    }
    // 2000 draws out of 999999 values: a repeat or two at most, never a
    // short cycle.
    EXPECT_GT(seen.size(), 1990u);
}

}  // namespace
