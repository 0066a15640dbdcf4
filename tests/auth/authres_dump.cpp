// Writes Authentication-Results fields built from hostile values, one JSON
// object per line with what each result holds, for authres_peer_test.py.
#include "auth/authres/authres.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

int main()
{
    using ks::authres::result_t;
    const std::vector<std::string> hostile = {
        "plain.example.org", "joe@example.org", "x; spf=pass",   "a\"b\\c",      "evil\r\n dkim=pass", "(comment) x",
        "two words",         "tab\there",       "semi;colon=eq", "@example.org", "\"q\"@example.org",  "",
        "=?utf-8?q?x?=",
    };
    for (const auto& h : hostile) {
        const std::vector<result_t> results = {
            {"spf", "fail", "", {{"smtp.mailfrom", h}}},
            {"dkim", "permerror", h, {{"header.d", "example.org"}, {"header.s", "sel"}, {"header.i", h}}},
        };
        nlohmann::json line;
        line["field"] = "Authentication-Results: " + ks::authres::format("mx.example.test", results);
        line["value"] = h;
        std::printf("%s\n", line.dump().c_str());
    }
    return 0;
}
