// The URL value of a found URL: the raw components, their decoding, and the
// text written back.
#include "clients/url/url.hpp"

#include "clients/url_parser/parser.hpp"

#include <gtest/gtest.h>

namespace {

ks::url::url_t first(const std::string& text, bool decoded)
{
    const auto matches = ks::url::find_urls(text);
    EXPECT_EQ(matches.size(), 1u) << text;
    if (matches.empty())
        return {};
    return decoded ? ks::url::make_url(matches[0], text) : ks::url::make_raw_url(matches[0], text);
}

TEST(url, raw_components)
{
    auto u = first("http://user:secret@a.example:8080/p?a=1&b&&c=x=y#frag", false);
    EXPECT_EQ(u.userinfo, "user");
    EXPECT_EQ(u.port, 8080);
    ASSERT_EQ(u.parameters.size(), 4u);
    EXPECT_EQ(u.parameters[1], std::make_pair(std::string("b"), std::string()));
    EXPECT_EQ(u.parameters[2], std::make_pair(std::string(), std::string()));
    EXPECT_EQ(u.parameters[3], std::make_pair(std::string("c"), std::string("x=y")));
    EXPECT_EQ(u.query(), "a=1&b&&c=x=y");
    EXPECT_EQ(u.to_string(), "http://user@a.example:8080/p?a=1&b&&c=x=y#frag") << "no password";

    EXPECT_EQ(first("http://a.example:65536/", false).port, 0);
    EXPECT_EQ(first("http://a.example:65536/", false).to_string(), "http://a.example/");
    EXPECT_EQ(first("http://a.example/?x=1&", false).parameters.size(), 1u);
}

TEST(url, decoding)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string host;
        std::string address;  // empty: none
    };
    const std::vector<row_t> rows = {
        {"octal and hex ipv4", "http://010.0x10.0.1/", "8.16.0.1", "8.16.0.1"},
        {"single number keeps text", "http://3232235777/", "3232235777", ""},
        {"unspecified keeps text", "http://0.0.0.0/", "0.0.0.0", ""},
        {"ipv6 canonical", "http://[FE80::0001]/", "[fe80::1]", "fe80::1"},
        {"ipv6 zone, no address", "http://[fe80::1%25eth0]/", "[fe80::1%eth0]", ""},
        {"ipv6 with hex ipv4 tail", "http://[::ffff:0x7f.0.0.1]/", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
        {"punycode to unicode", "http://xn--bcher-kva.example/",
         "b\xc3\xbc"
         "cher.example",
         ""},
        {"upper case ascii", "HTTP://WWW.Example.COM/", "www.example.com", ""},
    };
    for (const auto& r : rows) {
        const auto u = first(r.text, true);
        EXPECT_EQ(u.host, r.host) << r.name;
        EXPECT_EQ(u.address ? u.address->to_string() : "", r.address) << r.name;
    }
    EXPECT_EQ(first("HTTP://a.example/", true).scheme, "http");
    EXPECT_EQ(first("http://a.example/a%20b+c", true).path, "/a b c");
}

TEST(url, percent_decoding_is_all_or_nothing)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a%20b+c", "a b c"}, {"100%", "100%"}, {"%zz", "%zz"}, {"%41%4", "%41%4"}, {"%41", "A"}};
    for (const auto& [in, want] : rows)
        EXPECT_EQ(ks::url::url_decode(in), want) << in;
}

TEST(url, without_host_nothing_of_the_authority_is_written)
{
    ks::url::url_t u("mailto", false, "user", "", 25, "x@y", {}, "", 0, boost::none);
    EXPECT_EQ(u.to_string(), "mailto:x@y");
}

}  // namespace
