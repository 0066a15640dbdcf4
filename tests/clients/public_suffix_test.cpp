// The registrable domain of host names: the public suffix package's own test
// cases, run from its file, and the cases of our own table.
#include "clients/url/public_suffix.hpp"

#include "list.pb.h"
#include "url_category.pb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <strings.h>

namespace {

constexpr const char* package_tests = "/usr/share/doc/publicsuffix/examples/test_psl.txt";

bool iequal(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// checkPublicSuffix(host, want): want null means the host has no registrable
// domain (it is a suffix itself); the lookup then gives the host whole.
TEST(public_suffix, passes_the_package_test_cases)
{
    std::ifstream in(package_tests);
    ASSERT_TRUE(in) << package_tests;
    // Leading-dot hosts are no valid names: the package expects null, the
    // lookup (which leaves validation to the URL parser) cuts them as usual.
    const std::map<std::string, std::string> differences = {{".example.com", "example.com"},
                                                            {".example.example", "example.example"}};
    const std::regex call(R"(^checkPublicSuffix\('([^']*)', (null|'([^']*)')\);)");
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call))
            continue;
        ++cases;
        const std::string host = m[1];
        const std::string got = public_suffix_find(host);
        if (const auto d = differences.find(host); d != differences.end()) {
            EXPECT_EQ(got, d->second) << host;
            continue;
        }
        const std::string want = m[2] == "null" ? host : std::string(m[3]);
        EXPECT_TRUE(iequal(got, want)) << host << ": got " << got << ", want " << want;
    }
    EXPECT_GT(cases, 50) << "the package's test file changed form";
}

TEST(public_suffix, own_cases)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"localhost", "localhost"},
        {"a.b.c.madeup", "c.madeup"},
        {"h.name.co.uk", "name.co.uk"},
        {"name.co.uk", "name.co.uk"},
        {"co.uk", "co.uk"},
        {"x.y.k12.ak.us", "y.k12.ak.us"},
        {"WWW.Example.CO.UK", "Example.CO.UK"},
        {"www.example.com.", "example.com"},
        {"a..co.uk", ".co.uk"},
        {"host.example.com..", ""},
    };
    for (const auto& [host, want] : rows)
        EXPECT_EQ(public_suffix_find(host), want) << host;
}

TEST(public_suffix, category_flags)
{
    ks::url::category_flags_t flags{};
    zx::UrlCategoryList list;
    ks::url::category_flags_to_list(list, flags);
    EXPECT_EQ(list.item_size(), 0);
    flags[3] = flags[1] = true;
    ks::url::category_flags_to_list(list, flags);
    ASSERT_EQ(list.item_size(), 2);
    EXPECT_EQ(list.item(0), 1);
    EXPECT_EQ(list.item(1), 3);
    ks::url::category_flags_t back{};
    ks::url::category_set_to_flags({zx::LX_BLACK_LIST, zx::LX_DRUGS}, back);
    EXPECT_TRUE(back[20] && back[7]);
    EXPECT_FALSE(back[1]);
}

}  // namespace
