/*
 * Checks that streaming a verdict prints just the upper-case name of the alternative it holds, and
 * that each alternative keeps its place in the variant.
 */
#include "smtp/pipeline/verdict.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ks::smtp::proc {
namespace {

TEST(Verdict, StreamWritesTheNameOnly)
{
    struct row_t {
        const char* name;
        verdict_t verdict;
        const char* want;
    };
    // A changed sender and an action number must not leak into the text.
    accept_t changed;
    changed.sender = std::make_shared<mail_t>(mail_t{"a@b", {"BODY=8BITMIME"}});
    changed.applied_action = 3;
    const row_t rows[] = {
        {"empty accept", accept_t{}, "ACCEPT"},
        {"accept with changes", changed, "ACCEPT"},
        {"discard", discard_t{}, "DISCARD"},
        {"tempfail", tempfail_t{}, "TEMPFAIL"},
    };
    for (const auto& row : rows) {
        std::ostringstream out;
        // The brackets make a stray blank around the name show up.
        out << "[" << row.verdict << "]";
        EXPECT_EQ(out.str(), std::string("[") + row.want + "]") << row.name;
    }
}

TEST(Verdict, AlternativesKeepTheirIndex)
{
    // Reordering the variant's alternatives would shift these numbers.
    EXPECT_EQ(verdict_t(accept_t{}).index(), 0u);
    EXPECT_EQ(verdict_t(discard_t{}).index(), 1u);
    EXPECT_EQ(verdict_t(tempfail_t{}).index(), 2u);
    EXPECT_TRUE(is_tempfail(tempfail_t{}));
    EXPECT_FALSE(is_tempfail(discard_t{}));
}

}  // namespace
}  // namespace ks::smtp::proc
