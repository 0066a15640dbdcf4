// The URL finder over edge forms of mail text, its decoding layer, and the
// same text fed at every split point.
#include "clients/url_parser/encoding.hpp"
#include "clients/url_parser/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using url_parser::url_match_t;
namespace enc = url_parser::encoding;

std::vector<std::string> found(const std::string& text, std::uint32_t flags = 3)
{
    url_parser::options_t options{flags, enc::skip_byte};
    std::vector<std::string> out;
    for (const auto& m : url_parser::find_all(options, "UTF-8", text))
        out.push_back(text.substr(m.begin(), m.end() - m.begin()));
    return out;
}

std::string join(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += "[" + s + "]";
    return out;
}

TEST(url_parser, finds_the_urls_of_edge_forms)
{
    struct row_t {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<row_t> rows = {
        {"plain", "see http://example.com/a?b=c#d now", {"http://example.com/a?b=c#d"}},
        {"trailing dot comma paren stay", "(http://a.b/x.), http://a.b/y,", {"http://a.b/x.),", "http://a.b/y,"}},
        {"comma after host ends it", "http://a.b, more", {"http://a.b"}},
        {"bare machine name", "http://intranet/x", {}},
        {"two labels", "http://a.b", {"http://a.b"}},
        {"scheme after plus", "svn+ssh://h.example/r", {"ssh://h.example/r"}},
        {"digit before scheme", "1http://h.example", {"http://h.example"}},
        {"ipv4 with port", "http://10.0.0.1:8080/x", {"http://10.0.0.1:8080/x"}},
        {"ipv6 zone", "http://[fe80::1%25eth0]/", {"http://[fe80::1%25eth0]/"}},
        {"ipvfuture upper V", "http://[V1.x]/", {}},
        {"ipvfuture lower v", "http://[v1.x]/", {"http://[v1.x]/"}},
        {"userinfo", "ftp://u:p@h.example/f", {"ftp://u:p@h.example/f"}},
        {"port then letters", "http://a.b:xy", {"http://a.b:"}},
        {"bad percent ends path", "http://a.b/x%zz", {"http://a.b/x"}},
        {"percent utf8 in path", "http://a.b/caf%C3%A9!", {"http://a.b/caf%C3%A9!"}},
        {"ends with http:", "go to http:", {}},
        {"ends with http:/", "go to http:/", {}},
        {"url inside query", "http://a.b/?u=http://c.d/", {"http://a.b/?u=http://c.d/"}},
        {"idn host",
         "http://b\xc3\xbc"
         "cher.example/",
         {"http://b\xc3\xbc"
          "cher.example/"}},
        {"ideographic full stop",
         "http://\xe4\xbe\x8b\xe3\x80\x82\xe4\xb8\xad\xe5\x9b\xbd/",
         {"http://\xe4\xbe\x8b\xe3\x80\x82\xe4\xb8\xad\xe5\x9b\xbd/"}},
        {"punycode host", "http://xn--bcher-kva.example", {"http://xn--bcher-kva.example"}},
        // In HTML the URL ends at the quote; entities stay as written.
        {"html attribute", "<a href=\"http://a.b/p?x=1&amp;y=2\">", {"http://a.b/p?x=1&amp;y=2"}},
        {"html entity in text", "http&#58;//a.b and http://c.d&lt;", {"http://c.d"}},
        // Quoted-printable soft breaks must be decoded first: raw, the URL stops at "=".
        {"split across quoted-printable lines", "http://a.b/lo=\r\nng", {"http://a.b/lo="}},
        {"invalid byte inside path", "http://a.b/x\xffy z", {"http://a.b/x\xffy"}},
        {"two in a row", "http://a.b http://c.d", {"http://a.b", "http://c.d"}},
        {"name with a double dot", "http://x.a..b/", {"http://x.a."}},
        {"leading digits dotted name", "http://1.2.3.4.example/", {"http://1.2.3.4.example/"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(join(found(r.text)), join(r.want)) << r.name;
}

TEST(url_parser, components_and_host_kinds)
{
    struct row_t {
        const char* name;
        std::string text;
        std::uint16_t host_type;
        std::string host, port, path, query, fragment, userinfo;
    };
    const std::vector<row_t> rows = {
        {"ipv4 port path", "http://10.0.0.1:8080/x", url_match_t::host_ipv4, "10.0.0.1", "8080", "/x", "", "", ""},
        {"hex and short ipv4", "http://0x7f.1/", url_match_t::host_ipv4, "0x7f.1", "", "/", "", "", ""},
        {"single number ipv4", "http://3232235777/", url_match_t::host_ipv4, "3232235777", "", "/", "", "", ""},
        {"digits then label", "http://1.2.3.4.com/", url_match_t::host_dns_name, "1.2.3.4.com", "", "/", "", "", ""},
        {"ipv6 brackets", "http://[fe80::1%25eth0]:1/", url_match_t::host_ipv6, "[fe80::1%25eth0]", "1", "/", "", "",
         ""},
        {"ipv6 with ipv4 tail", "http://[::ffff:1.2.3.4]/", url_match_t::host_ipv6, "[::ffff:1.2.3.4]", "", "/", "", "",
         ""},
        {"at in path", "http://a.b/c@d", url_match_t::host_dns_name, "a.b", "", "/c@d", "", "", ""},
        {"userinfo", "http://u:p@a.b", url_match_t::host_dns_name, "a.b", "", "", "", "", "u:p"},
        {"query fragment", "http://a.b?q=1#f?g", url_match_t::host_dns_name, "a.b", "", "", "q=1", "f?g", ""},
    };
    for (const auto& r : rows) {
        url_parser::options_t options;
        const auto m = url_parser::find_first(options, "UTF-8", r.text);
        ASSERT_TRUE(m) << r.name;
        EXPECT_EQ(m->host_type(), r.host_type) << r.name;
        EXPECT_EQ(m->host(r.text), r.host) << r.name;
        EXPECT_EQ(m->port(r.text), r.port) << r.name;
        EXPECT_EQ(m->path(r.text), r.path) << r.name;
        EXPECT_EQ(m->query(r.text), r.query) << r.name;
        EXPECT_EQ(m->fragment(r.text), r.fragment) << r.name;
        EXPECT_EQ(m->userinfo(r.text), r.userinfo) << r.name;
        EXPECT_EQ(m->to_string(r.text), r.text.substr(m->begin(), m->end() - m->begin())) << r.name;
    }
}

TEST(url_parser, host_name_limits)
{
    std::string long_name;
    while (long_name.size() < 256)
        long_name += "abcdefg.";
    long_name.resize(256);
    EXPECT_TRUE(found("http://" + long_name + "/").empty()) << "256 characters are no host";

    std::string many_dots;
    for (int i = 0; i < 70; ++i)
        many_dots += "a.";
    const auto urls = found("http://" + many_dots + "b");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], "http://" + many_dots.substr(0, 128)) << "ends right after the 64th dot";
}

TEST(url_parser, bare_hosts_without_scheme_required)
{
    EXPECT_EQ(join(found("mail www.example.org, or 10.1.2.3.", 1)), "[www.example.org][10.1.2.3]");
    EXPECT_EQ(join(found("no host here", 1)), "");
    // Without authority_required any reg-name is a host, a bare machine name included.
    EXPECT_EQ(join(found("see http://intranet/x now", 2)), "[http://intranet/x]");
    EXPECT_EQ(join(found("see http://intranet/x now", 3)), "");
}

TEST(url_parser, grind_gives_the_same_urls_at_every_split)
{
    // A URL cut by the end of the text is still whatever its prefix is; the
    // same text searched whole must match the search over the whole text
    // whatever came before it in earlier calls (no state between searches).
    const std::string text = "x http://u@a.b:80/p?q#f y [http://[::1]/] svn+ssh://h.i/ 1http://j.k/";
    const auto whole = join(found(text));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        (void)found(text.substr(0, cut));
        EXPECT_EQ(join(found(text)), whole) << "after a search of " << cut << " bytes";
    }
    // Every prefix finds a prefix-closed set: each URL found in a prefix
    // starts where a URL of the whole text starts.
    const auto all = url_parser::find_all({}, "UTF-8", text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        for (const auto& m : url_parser::find_all({}, "UTF-8", std::string_view(text).substr(0, cut))) {
            bool known = false;
            for (const auto& w : all)
                known = known || w.begin() == m.begin();
            EXPECT_TRUE(known) << "prefix " << cut << " found a URL at " << m.begin();
        }
}

TEST(url_parser_encoding, iterator_over_invalid_and_wide_characters)
{
    struct row_t {
        const char* name;
        std::string bytes;
        std::vector<std::int32_t> want;
    };
    const std::vector<row_t> rows = {
        {"empty", "", {}},
        {"lone continuation byte",
         "a\x80"
         "b",
         {'a', 'b'}},
        {"four-byte character", "\xf0\x9f\x98\x80", {0x1F600}},
        {"replacement character written out",
         "a\xef\xbf\xbd"
         "b",
         {'a', 'b'}},
    };
    for (const auto& r : rows) {
        enc::decoder_t d("UTF-8", enc::skip_byte, r.bytes.data(), r.bytes.data() + r.bytes.size());
        std::vector<std::int32_t> got;
        for (auto it = enc::code_point_iterator_t::begin(d); !it.at_end(); ++it)
            got.push_back(*it);
        EXPECT_EQ(got, r.want) << r.name;
    }
    const std::string empty;
    enc::decoder_t d("UTF-8", enc::skip_byte, empty.data(), empty.data());
    auto b = enc::code_point_iterator_t::begin(d);
    EXPECT_TRUE(b == enc::code_point_iterator_t::end(d));
    EXPECT_EQ(*b, -1);
}

TEST(url_parser_encoding, errors)
{
    EXPECT_THROW(enc::decoder_t("no-such-charset-x", enc::skip_byte, nullptr, nullptr), enc::invalid_charset_error);
    const std::string text = "ab\xff";
    enc::decoder_t d("UTF-8", enc::throw_error, text.data(), text.data() + text.size());
    auto it = enc::code_point_iterator_t::begin(d);
    EXPECT_EQ(*it, 'a');
    ++it;
    EXPECT_EQ(*it, 'b') << "the invalid byte throws only when reached";
    ++it;
    EXPECT_THROW(*it, enc::invalid_byte_sequence_error);
    url_parser::options_t options{3, enc::throw_error};
    EXPECT_THROW(url_parser::find_all(options, "UTF-8", "http://a.b/\xff"), enc::invalid_byte_sequence_error);
}

TEST(url_parser_encoding, other_charsets_and_case)
{
    EXPECT_EQ(enc::decode("ISO-8859-1", "caf\xe9"), U"caf\u00e9");
    EXPECT_EQ(enc::to_upper(U"stra\u00dfe"), U"STRA\u00dfE");
    EXPECT_EQ(enc::to_lower(U"\u00c0B"), U"\u00e0b");
    // Offsets are bytes of the text as given, here UTF-16.
    const std::string text("h\0t\0t\0p\0:\0/\0/\0a\0.\0b\0", 20);
    const auto m = url_parser::find_first({}, "UTF-16LE", text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin(), 0u);
    EXPECT_EQ(m->end(), 20u);
}

}  // namespace
