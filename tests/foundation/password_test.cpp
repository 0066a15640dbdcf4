// Keyed archive passwords: the first 8 Base64 characters of HMAC-SHA256.
#include "foundation/password.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(HmacPassword, KnownDigests)
{
    struct row_t {
        const char* name;
        std::string key;
        std::string message;
        const char* want;
    } rows[] = {
        // RFC 4231 test case 2: digest 5bdcc146bf60754e...
        {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?", "W9zBRr9g"},
        // RFC 4231 test case 1: digest b0344c61d8db3853...
        {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There", "sDRMYdjb"},
        {"empty key and message", "", "", "thNnmggU"},
    };
    for (const auto& row : rows) {
        const std::string got = cf_hmac_password(row.key, row.message);
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
    }
}

TEST(HmacPassword, AlwaysEightBase64CharactersWithoutPadding)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string message = "message-" + std::to_string(i) + std::string(1, '\0') + "tail";
        const std::string password = cf_hmac_password("secret", message);
        ASSERT_EQ(password.size(), 8u) << message;
        EXPECT_EQ(password.find_first_not_of(alphabet), std::string::npos) << password;
        EXPECT_EQ(password, cf_hmac_password("secret", message)) << "not deterministic";
        seen.insert(password);
    }
    // One changed byte (the counter) gives a new password every time.
    EXPECT_EQ(seen.size(), 200u);
    // Inputs are bytes: an embedded NUL counts.
    EXPECT_NE(cf_hmac_password("k", std::string("a\0b", 3)), cf_hmac_password("k", "a"));
}

}  // namespace
