// Authentication-Results values: tokens, addresses and quoted strings, and
// hostile values that must stay inside their own property.
#include "auth/authres/authres.hpp"

#include <gtest/gtest.h>

namespace ks::authres {
namespace {

// Text that reads as a plain token or address comes out bare; the rest becomes a quoted string.
TEST(authres, values)
{
    struct row_t {
        const char* name;
        // A std::string rather than a C string, so that a row can carry a NUL byte; that row
        // passes its length of 4 explicitly.
        std::string in;
        std::string want;
    };
    // Dropping control bytes does not by itself cause quoting: "ab" stays bare, while the line
    // break row is quoted for what remains. Quotes already in the input are escaped as data, not
    // taken as quoting.
    const std::vector<row_t> rows{
        {"token", "mail.example.org", "mail.example.org"},
        {"address", "joe.q@example.org", "joe.q@example.org"},
        {"address without local part", "@example.org", "@example.org"},
        {"space", "two words", "\"two words\""},
        {"semicolon", "x; spf=pass", "\"x; spf=pass\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line break dropped", "evil\r\nX-Injected: 1", "\"evilX-Injected: 1\""},
        {"control bytes dropped", std::string("a\0b\x7f", 4), "ab"},
        {"empty", "", "\"\""},
        {"quoted local part", "\"x y\"@example.org", "\"\\\"x y\\\"@example.org\""},
        {"parenthesis", "a(comment)", "\"a(comment)\""},
        {"domain with underscore", "joe@ex_ample.org", "\"joe@ex_ample.org\""},
    };
    for (const auto& r : rows) {
        const std::string got = value(r.in);
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

TEST(authres, fields)
{
    EXPECT_EQ(format("mx.example.org", {}), "mx.example.org; none");
    // The empty reason of the spf result leaves no trace, and the dkim reason is written before
    // the properties.
    EXPECT_EQ(
        format("mx.example.org",
               {{"spf", "pass", "", {{"smtp.mailfrom", "joe@example.org"}}},
                {"dkim", "fail", "body hash did not verify", {{"header.d", "example.org"}, {"header.s", "sel"}}}}),
        "mx.example.org; spf=pass smtp.mailfrom=joe@example.org; dkim=fail "
        "reason=\"body hash did not verify\" header.d=example.org header.s=sel");
    // A HELO name that tries to add a result stays one quoted value.
    EXPECT_EQ(format("mx", {{"spf", "none", "", {{"smtp.helo", "x; dkim=pass"}}}}),
              "mx; spf=none smtp.helo=\"x; dkim=pass\"");
    // A keyword has no quoted form, so the space, semicolon and equals sign are removed instead.
    EXPECT_EQ(keyword("sp f;=x"), "spfx");
    // value would leave this address bare and turn the empty string into a pair of quotes; format
    // does neither here.
    EXPECT_EQ(format("mx", {{"dkim", "fail", "joe@example.org", {{"header.i", ""}}}}),
              "mx; dkim=fail reason=\"joe@example.org\"")
        << "a reason is never an address, an empty property is left out";
}

}  // namespace
}  // namespace ks::authres
