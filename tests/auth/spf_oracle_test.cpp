// Records and explanation macro strings generated at random, with pyspf's
// verdicts, run through the checker over the same zone in memory.
// Differences the checker settles on purpose are told apart by their cause
// and listed in pyspf_deviations.txt next to this file.
#include "auth/spf/checker.hpp"
#include "tests/auth/memory_zone.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <regex>

namespace {

using json = nlohmann::json;

TEST(spf_oracle, agrees_with_pyspf)
{
    std::ifstream in(KS_BINARY_DIR "/tests/auth/pyspf_oracle.json");
    ASSERT_TRUE(in) << "pyspf_oracle.json was not generated";
    const json data = json::parse(in);
    int compared = 0, explained = 0, deviations = 0;
    for (const auto& c : data["cases"]) {
        boost::asio::io_context loop;
        ks::test::memory_zone_t zone(loop);
        for (const auto& [name, records] : data["zone"].items())
            for (const auto& r : records) {
                const std::string type = r[0];
                if (type == "A")
                    zone.add_a(name, r[1]);
                else if (type == "AAAA")
                    zone.add_aaaa(name, r[1]);
                else if (type == "MX")
                    zone.add_mx(name, r[1][0], r[1][1]);
                else if (type == "PTR")
                    zone.add_ptr(name, r[1]);
                else if (type == "TXT")
                    zone.add_txt(name, r[1][0]);
            }
        zone.add_txt("example.test", c["record"]);
        zone.add_txt("exp.test", c["exp"]);
        ks::spf::checker_t checker(loop, zone);
        std::optional<std::pair<ks::spf::status_t, std::string>> got;
        checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address(c["client"].get<std::string>()),
                      "helo.example.test", c["sender"],
                      [&](ks::spf::status_t s, std::string e) { got.emplace(s, std::move(e)); });
        loop.run();
        ASSERT_TRUE(got);
        const std::string want = c["result"], record = c["record"], reason = c["reason"];
        // pyspf resolves every exchange of an mx before matching and counts
        // the empty ones as void; the checker stops at the first match.
        const bool mx_voids = want == "permerror" && reason.find("Void lookup limit") != std::string::npos &&
                              record.find("mx") != std::string::npos && got->first != ks::spf::permerror;
        if (mx_voids) {
            ++deviations;
        } else {
            EXPECT_EQ(ks::spf::status_name(got->first), want) << record << " for " << c["client"] << " " << c["sender"];
            ++compared;
        }
        const std::string sender = c["sender"], exp = c["exp"];
        // pyspf keeps a sender without local part as it is for %{s}.
        const bool s_quirk = sender.find('@') == std::string::npos &&
                             (exp.find("%{s") != std::string::npos || exp.find("%{S") != std::string::npos);
        // A record with redirect and without all drops its exp.
        const bool redirect_drops_exp =
            record.find("redirect=") != std::string::npos && record.find("all") == std::string::npos;
        // pyspf gives its default text for an explanation ending in "%%",
        // and joins a reversed %{v} with its delimiter instead of ".".
        const bool pyspf_quirk = (exp.size() >= 2 && exp.compare(exp.size() - 2, 2, "%%") == 0) ||
                                 std::regex_search(exp, std::regex("%\\{[vV][0-9]*r"));
        const bool compare_exp = c["explanation"].is_string() && got->first == ks::spf::fail;
        if (compare_exp && (s_quirk || redirect_drops_exp || pyspf_quirk))
            ++deviations;
        else if (compare_exp) {
            std::string want_exp = c["explanation"];
            // pyspf's own default text where no explanation was fetched.
            if (want_exp == "SPF fail - not authorized")
                want_exp.clear();
            EXPECT_EQ(got->second, want_exp)
                << "exp text [" << exp << "] for " << c["record"] << " " << c["client"] << " " << sender;
            ++explained;
        }
    }
    std::printf("statuses compared %d, explanations compared %d, known deviations %d\n", compared, explained,
                deviations);
    EXPECT_GT(compared, 1000);
    EXPECT_GT(explained, 100);
    EXPECT_LT(deviations, compared / 4) << "deviations crowd out the comparison";
}

}  // namespace
