// URL values of settings: the string-search split, decoding, host forms and
// the three text forms.
#include "foundation/url_value.hpp"

#include <boost/lexical_cast.hpp>

#include <gtest/gtest.h>

namespace {

using ks::util::url_value_t;
using mode = url_value_t::text_mode_t;

TEST(url_value, parses_components)
{
    struct row_t {
        const char* name;
        std::string text;
        std::string scheme, user, password, host, path, fragment;
        std::optional<std::uint16_t> port;
    };
    const std::vector<row_t> rows = {
        {"no scheme", "u:p@proxy.example:3128", "", "u", "p", "proxy.example", "", "", 3128},
        {"path only", "/a/b?x=1#f", "", "", "", "", "/a/b", "f", std::nullopt},
        {"bare colon no port", "http://h.example:/x", "http", "", "", "h.example", "/x", "", std::nullopt},
        {"dots trimmed", "http://.h.example./", "http", "", "", "h.example", "/", "", std::nullopt},
        {"question after hash", "http://h/p#f?g", "http", "", "", "h", "/p", "f?g", std::nullopt},
        {"bad percent kept", "http://us%zer@h/", "http", "us%zer", "", "h", "/", "", std::nullopt},
        {"punycode label", "http://xn--bcher-kva.EXAMPLE/", "http", "", "",
         "b\xc3\xbc"
         "cher.example",
         "/", "", std::nullopt},
        {"ipv6 with port", "http://[::1]:8080/", "http", "", "", "[::1]", "/", "", 8080},
    };
    for (const auto& r : rows) {
        const url_value_t v(r.text, {});
        EXPECT_EQ(v.scheme, r.scheme) << r.name;
        EXPECT_EQ(v.user, r.user) << r.name;
        EXPECT_EQ(v.password, r.password) << r.name;
        EXPECT_EQ(v.host, r.host) << r.name;
        EXPECT_EQ(v.path, r.path) << r.name;
        EXPECT_EQ(v.fragment, r.fragment) << r.name;
        EXPECT_EQ(v.port, r.port) << r.name;
    }
    EXPECT_THROW(url_value_t("http://[::1]/", {}), boost::bad_lexical_cast) << "last colon taken as the port";
    EXPECT_THROW(url_value_t("http://h:99999/", {}), boost::bad_lexical_cast);
}

TEST(url_value, query_pairs)
{
    const url_value_t a("http://h/?a+b=c%20d", {});
    ASSERT_EQ(a.query.size(), 1u);
    EXPECT_EQ(a.query[0], std::make_pair(std::string("a b"), std::string("c d")));
    EXPECT_EQ(url_value_t("http://h/?x=1&", {}).query.size(), 1u);
    EXPECT_EQ(url_value_t("http://h/?a?b=2", {}).query[0].first, "b") << "the last ? starts the query";
}

TEST(url_value, text_forms)
{
    struct row_t {
        const char* name;
        std::string text;
        mode m;
        std::string want;
    };
    const std::vector<row_t> rows = {
        {"display default port", "HTTP://h.example:80/", mode::display, "HTTP://h.example"},
        {"display other port", "http://u:p@h.example:81/x", mode::display, "http://u@h.example:81/x"},
        {"display slash before query", "http://h/?q=1", mode::display, "http://h/?q=1"},
        {"with_port default", "https://h.example", mode::with_port, "https://h.example:443"},
        {"with_port none", "ftp://h.example", mode::with_port, "ftp://h.example:0"},
        {"encoded space and plus", "http://h/a%20b+c", mode::encoded, "http://h/a%20b%20c"},
        {"encoded password and idn",
         "http://u:p%40ss@b\xc3\xbc"
         "cher.example/",
         mode::encoded, "http://u:p%40ss@xn--bcher-kva.example/"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(url_value_t(r.text, {}).to_string(r.m), r.want) << r.name;
    // "+" in the path of a value built from components stays "+".
    const url_value_t v("http", "", "", "h", "/a b+c", {}, "", std::nullopt, {});
    EXPECT_EQ(v.to_string(mode::encoded), "http://h/a%20b+c");
}

TEST(url_value, host_conversions_round_trip)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"b\xc3\xbc"
         "cher.example",
         "xn--bcher-kva.example"},
        {"\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95", "xn--fsqu00a.xn--0zwm56d"},
        {"plain-host.example", "plain-host.example"},
    };
    for (const auto& [unicode, ascii] : rows) {
        EXPECT_EQ(url_value_t::host_to_ascii(unicode), ascii) << unicode;
        EXPECT_EQ(url_value_t::host_from_ascii(ascii), unicode) << ascii;
    }
    EXPECT_EQ(url_value_t::host_from_ascii("xn--!!!.example"), "example") << "undecodable label becomes empty";
    EXPECT_EQ(url_value_t::host_from_ascii("a.xn--!!!.b"), "a..b");
    EXPECT_EQ(url_value_t::host_to_ascii(std::string(64, '\xe9')), "") << "label longer than 63 bytes";
}

}  // namespace
