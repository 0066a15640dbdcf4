// Every scenario of the RFC 7208 test suite against the checker, each
// scenario's zone in memory. Cases the checker settles differently are
// listed with their reasons in rfc7208_deviations.txt next to this file.
#include "auth/spf/checker.hpp"
#include "tests/auth/memory_zone.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

using json = nlohmann::json;

// Takes the id at the start of each line, up to the first space, so that a reason may follow it. A
// line without a space is taken whole, since npos makes substr run to the end. Blank lines and
// lines led by '#' give no id.
std::set<std::string> deviations()
{
    std::set<std::string> out;
    std::ifstream in(KS_SOURCE_DIR "/tests/auth/rfc7208_deviations.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        out.insert(line.substr(0, line.find(' ')));
    }
    return out;
}

void load(ks::test::memory_zone_t& zone, const json& records)
{
    for (const auto& [name, list] : records.items()) {
        // Goes through zone[name] ahead of the records, because a name with an empty list has no
        // record whose branch would do it.
        auto& node = zone[name];
        (void)node;
        for (const auto& r : list) {
            const std::string type = r["type"];
            const json& v = r["value"];
            if (type == "*") {
                zone.fail(name);
            } else if (v.is_string() && v.get<std::string>() == "TIMEOUT") {
                // Tested before the type branches, or the word TIMEOUT would be stored as an
                // address or a name. Unlike "*", it fails a single record type of the name.
                zone.fail(name, type);
            } else if (type == "A") {
                zone.add_a(name, v.get<std::string>());
            } else if (type == "AAAA") {
                zone.add_aaaa(name, v.get<std::string>());
            } else if (type == "MX") {
                zone.add_mx(name, v[0].get<unsigned>(), v[1].get<std::string>());
            } else if (type == "PTR") {
                zone.add_ptr(name, v.get<std::string>());
            } else if (type == "CNAME") {
                zone[name].cname = v.get<std::string>();
            } else if (type == "TXT") {
                std::string joined;
                // A TXT value is a list of strings joined without a space: "v=spf1 " and "-all"
                // become one record.
                for (const auto& part : v)
                    joined += part.get<std::string>();
                zone.add_txt(name, joined);
            }
        }
    }
}

TEST(spf_rfc7208, every_scenario)
{
    std::ifstream in(KS_BINARY_DIR "/tests/auth/rfc7208.json");
    ASSERT_TRUE(in) << "rfc7208.json was not generated";
    const json suite = json::parse(in);
    const auto known = deviations();
    int ran = 0, deviated = 0;
    for (const auto& scenario : suite) {
        for (const auto& [id, t] : scenario["tests"].items()) {
            boost::asio::io_context loop;
            ks::test::memory_zone_t zone(loop);
            load(zone, scenario["zone"]);
            ks::spf::checker_t checker(loop, zone);
            std::optional<std::pair<ks::spf::status_t, std::string>> got;
            checker.check(ks::spf::identity_t::mailfrom, boost::asio::ip::make_address(t["host"].get<std::string>()),
                          t["helo"], t["mailfrom"],
                          [&](ks::spf::status_t s, std::string e) { got.emplace(s, std::move(e)); });
            // The callback writes got through a reference, so the loop has to run dry before got
            // is read. An empty got then means that no result came.
            loop.run();
            ASSERT_TRUE(got) << id << ": no result";
            ++ran;
            std::set<std::string> want;
            // A test may accept several results. Iterating a lone JSON string visits it once, so
            // both forms fill the set.
            for (const auto& r : t["result"])
                want.insert(r.get<std::string>());
            const std::string status = ks::spf::status_name(got->first);
            bool ok = want.count(status) > 0;
            // "DEFAULT" is the checker's own default explanation: none.
            if (ok && got->first == ks::spf::fail && t["explanation"].is_string()) {
                const std::string want_exp = t["explanation"];
                ok = got->second == (want_exp == "DEFAULT" ? std::string() : want_exp);
            }
            // A listed id has still run and delivered a result, but its verdict, text and open
            // queries are not compared.
            if (known.count(id)) {
                ++deviated;
                continue;
            }
            EXPECT_TRUE(ok) << scenario["description"].get<std::string>() << " / " << id << ": got " << status << " \""
                            << got->second << "\", want " << t["result"].dump() << " " << t["explanation"].dump();
            EXPECT_EQ(zone.outstanding(), 0u) << id;
        }
    }
    // Catches a suite file that parses but holds few tests, which the loop alone would pass.
    EXPECT_GT(ran, 200);
    RecordProperty("deviations", deviated);
}

}  // namespace
