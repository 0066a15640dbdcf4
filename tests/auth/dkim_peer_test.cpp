// Messages signed by the reference signer (dkimpy) across algorithms,
// canonicalisations, l=, odd bodies and folded or repeated fields, with
// their mutations; a second set signed by opendkim-testmsg when installed;
// and the example messages of RFC 6376 and RFC 8463.
#include "auth/dkim/signature.hpp"
#include "auth/dkim/base64.hpp"
#include "tests/auth/dkim_verify_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Runs generated cases from a JSON file. Each carries its message, the DNS records to verify
// against, and the status and comment expected, so no live look-up decides a verdict.
TEST(dkim_peer, signed_matrix_and_mutations)
{
    std::ifstream in(KS_BINARY_DIR "/tests/auth/dkim_cases.json");
    // Stops here with a clear message, since parsing a missing file would only throw a JSON error.
    ASSERT_TRUE(in) << "dkim_cases.json was not generated";
    const auto cases = nlohmann::json::parse(in);
    // A floor of 301 cases, so that a generator that wrote an empty or cut-down list cannot pass
    // by having little to check.
    ASSERT_GT(cases.size(), 300u);
    for (const auto& c : cases) {
        const std::string name = c["name"];
        // Base64 carries the exact bytes, line endings included, which JSON text could not do for
        // bytes that are not UTF-8.
        const std::string msg = ks::dkim::base64_decode(c["message"].get<std::string>());
        const auto dns = c["dns"].get<std::map<std::string, std::string>>();
        const auto sigs = ks::dkim::find_signatures(msg.data(), msg.size());
        // An assertion rather than an expectation, because sigs[0] is read next.
        ASSERT_EQ(sigs.size(), 1u) << name;
        const auto got = ks::test::verify_with(sigs[0], dns);
        const std::string want_status = c["status"], want_comment = c["comment"];
        const bool prefix = c["comment_is_prefix"];
        EXPECT_EQ(ks::dkim::status_name(got.status), want_status)
            << name << ": got " << ks::dkim::status_name(got.status) << " \"" << got.comment << "\", want "
            << want_status << " \"" << want_comment << "\"";
        // Compares only as many characters as the case gives: a wanted "abc" matches "abcdef". A
        // shorter comment yields a shorter substring and fails the comparison without throwing.
        if (prefix)
            EXPECT_EQ(got.comment.substr(0, want_comment.size()), want_comment) << name;
        else
            EXPECT_EQ(got.comment, want_comment) << name;
    }
}

// Returns the file's bytes unchanged, as the hashes depend on each line ending. A file that cannot
// be opened gives an empty string, which callers must check for.
std::string fixture(const char* name)
{
    std::ifstream in(std::string(KS_SOURCE_DIR "/tests/auth/fixtures/") + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// RFC 6376 appendix A.2 with the key of appendix C: simple/simple, a signed
// Received field, i= in a subdomain of d=, a b= value folded over four lines.
TEST(dkim_peer, rfc6376_example_passes)
{
    const std::string msg = fixture("rfc6376_example.eml");
    ASSERT_FALSE(msg.empty());
    // Keyed by selector, "._domainkey." and the signing domain, the name DKIM looks a key up
    // under. The adjacent literals join into one record.
    const std::map<std::string, std::string> dns = {
        {"brisbane._domainkey.example.com",
         "v=DKIM1; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDwIRP/UC3SBsEmGqZ9ZJW3/DkMoGeLnQg1fWn7/zYtIxN2SnFCjxOCKG9v"
         "3b4jYfcTNh5ijSsq631uBItLa7od+v/RtdC2UzJ1lWT947qR+Rcac2gbto/NMqJ0fzfVjH4OuKhitdY9tf6mcwGjaNBcWToIMmPSPDdQPNU"
         "YckcQ2QIDAQAB"},
    };
    const auto sigs = ks::dkim::find_signatures(msg.data(), msg.size());
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].auid(), "joe@football.example.com");
    EXPECT_EQ(sigs[0].signed_headers().size(), 6u);
    const auto got = ks::test::verify_with(sigs[0], dns);
    EXPECT_EQ(got.status, ks::dkim::pass) << got.comment;
    EXPECT_EQ(got.comment, "");

    // simple/simple: any change to a signed byte fails, header or body.
    struct row {
        const char* name;
        const char* from;
        const char* to;
        const char* want;
    };
    // A changed header leaves the body hash intact, so the failure shows up in the signature; a
    // changed body is reported by its hash. The two rows that alter only spacing matter most:
    // relaxed canonicalisation folds runs of spaces into one and would let them pass.
    const row rows[] = {
        {"received folded otherwise", "example.com  [192.0.2.1]", "example.com [192.0.2.1]",
         "signature did not verify"},
        {"subject case", "Subject: Is dinner", "Subject: is dinner", "signature did not verify"},
        {"body space", "game. Are", "game.  Are", "body hash did not verify"},
        {"body line added", "Joe.\r\n", "Joe.\r\nP.S.\r\n", "body hash did not verify"},
    };
    for (const auto& r : rows) {
        std::string changed = msg;
        const auto at = changed.find(r.from);
        // Makes sure the fixture still contains the text; otherwise replace would throw on npos,
        // without naming the row.
        ASSERT_NE(at, std::string::npos) << r.name;
        changed.replace(at, std::strlen(r.from), r.to);
        const auto again = ks::dkim::find_signatures(changed.data(), changed.size());
        ASSERT_EQ(again.size(), 1u) << r.name;
        const auto verdict = ks::test::verify_with(again[0], dns);
        EXPECT_EQ(verdict.status, ks::dkim::fail) << r.name;
        EXPECT_EQ(verdict.comment, r.want) << r.name;
    }
}

// One message carries two signatures by different algorithms, each with its key under its own
// selector, and each must verify independently of the other.
TEST(dkim_peer, rfc8463_example_both_signatures_pass)
{
    const std::string msg = fixture("rfc8463_example.eml");
    ASSERT_FALSE(msg.empty());
    // The keys published with the example (RFC 8463 appendix A.2).
    const std::map<std::string, std::string> dns = {
        {"brisbane._domainkey.football.example.com",
         "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
        {"test._domainkey.football.example.com",
         "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQiY/"
         "J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9PzoxZyVYLzBfO2EeC3Ip3G+"
         "2kryOTIKT+l/K4w3QIDAQAB"},
    };
    const auto sigs = ks::dkim::find_signatures(msg.data(), msg.size());
    ASSERT_EQ(sigs.size(), 2u);
    for (const auto& s : sigs) {
        const auto got = ks::test::verify_with(s, dns);
        EXPECT_EQ(got.status, ks::dkim::pass) << s.selector() << ": " << got.comment;
        EXPECT_EQ(got.comment, "") << s.selector();
    }
    // The key types show that both algorithms were exercised, and in this order, not one of them
    // twice.
    EXPECT_EQ(sigs[0].key_type(), ks::dkim::ed25519);
    EXPECT_EQ(sigs[1].key_type(), ks::dkim::rsa);
    // Only the body changes: both fail on their body hash.
    std::string changed = msg;
    // The replacement has the same six-letter length, so the body's size is unchanged and the
    // letter case alone differs. Neither DKIM canonicalisation folds case in the body, so both
    // hashes must change.
    changed.replace(changed.find("hungry"), 6, "HUNGRY");
    for (const auto& s : ks::dkim::find_signatures(changed.data(), changed.size()))
        EXPECT_EQ(ks::test::verify_with(s, dns).comment, "body hash did not verify");
}

}  // namespace
