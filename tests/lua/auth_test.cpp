// The scripts' DKIM signature objects over a fake key look-up, and the
// Authentication-Results field built from what a hook has read.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/asio/post.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/dkim/limits.hpp"
#include "auth/spf/dns_resolver.hpp"
#include "foundation/zx/log.hpp"
#include "lua/authentication_results.hpp"
#include "lua/dkim.hpp"
#include "lua/dns_resolvers.hpp"
#include "lua/kestrad.hpp"
#include "lua/zx/limits.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::kestrad::authentication_record_t;
using ks::lua::kestrad::dkim_entry_t;
using ks::lua::kestrad::spf_entry_t;

// The p= value is 44 Base64 characters with one pad, so 32 bytes: the key_size that
// ResultsFromKeyAnswers expects for a usable key.
const char ed25519_key[] = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The look-up name of the fixture's first signature: selector, "_domainkey", then the signing
// domain.
const char brisbane[] = "brisbane._domainkey.football.example.com";

// TXT answers from a map; a name that is absent is NXDOMAIN, one mapped to
// "SERVFAIL" fails.
class fake_txt_t : public ks::lua::kestrad::dns_resolver_t {
public:
    explicit fake_txt_t(boost::asio::io_context& io) : io_(io) {}
    void resolve_txt(const std::string& name, callback_t callback) override
    {
        // Recorded before the zone is searched, so failed look-ups count too. Repeats are kept,
        // which lets a test prove that a key was asked for once.
        queries.push_back(name);
        boost::system::error_code ec;
        std::vector<std::string> records;
        const auto found = zone.find(name);
        if (found == zone.end())
            ec = ks::spf::make_rcode(ks::spf::rcode_nxdomain);
        else if (found->second == "SERVFAIL")
            ec = ks::spf::make_rcode(ks::spf::rcode_servfail);
        else
            records = {found->second};
        // The answer is posted, so the callback runs from the loop and the reading hook really has
        // to wait. The error and records are captured by copy, since these locals are gone by
        // then.
        boost::asio::post(io_, [=, callback = std::move(callback)] { callback(ec, records); });
    }
    std::map<std::string, std::string> zone;
    std::vector<std::string> queries;

private:
    boost::asio::io_context& io_;
};

std::string fixture()
{
    // Binary mode keeps the line ends as they are in the file; a changed byte could break the
    // signed hashes.
    std::ifstream in(KS_SOURCE_DIR "/tests/auth/fixtures/rfc8463_example.eml", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DkimScriptTest : public ::testing::Test {
protected:
    DkimScriptTest()
    {
        ks::lua::kestrad::init(env.L, nullptr, nullptr);
        ks::lua::kestrad::set_dns_resolver(env.L, dns);
    }

    // `dkim` as a global, and a context whose message holds it.
    void load(const std::string& message)
    {
        // The bytes go in together with their shared owner, because signatures are read by scripts
        // long after this function has returned.
        auto bytes = std::make_shared<const std::string>(message);
        ks::lua::kestrad::push_dkim_signatures(env.L, bytes, bytes->data(), bytes->size());
        lua_setglobal(env.L, "dkim");
        luaL_dostring(env.L, "ctx = { message = { dkim = dkim } }");
        lua_getglobal(env.L, "ctx");
        // Index -1 is the ctx table just pushed. The next call takes the new table off the stack
        // and the last pop removes ctx, so load leaves the Lua stack as it found it and can be
        // called repeatedly.
        ks::lua::kestrad::push_gen_table(env.L, -1);
        lua_setglobal(env.L, "gen");
        lua_pop(env.L, 1);
    }

    // Runs the code as a hook and flattens the outcome to one string: the results joined by "|",
    // or "error: " and the message. An empty value after the first keeps its separator, so pass,
    // an empty comment and 32 give "pass||32".
    std::string run(const std::string& code)
    {
        auto co = env.run_hook(code);
        if (co->errors != 0)
            return "error: " + co->error;
        std::string out;
        for (const auto& r : co->results)
            out += (out.empty() ? "" : "|") + r;
        return out;
    }

    // Must stay declared before dns, which is initialised from env.io and is destroyed first.
    ks::lua::test::script_env_t env;
    fake_txt_t dns{env.io};
};

TEST_F(DkimScriptTest, ResultsFromKeyAnswers)
{
    struct row {
        const char* name;
        const char* answer;  // null: NXDOMAIN
        // The result's type, comment and key_size, as run joins them. The size is nil where no key
        // could be read, but 0 for a revoked key, whose record parses with an empty p=.
        std::string want;
    };
    const std::vector<row> rows = {
        {"key verifies", ed25519_key, "pass||32"},
        {"no key", nullptr, "permerror|no key for signature|nil"},
        {"failed look-up", "SERVFAIL", "temperror|key unavailable: Server Failure|nil"},
        {"not a key", "hello there", "permerror|key syntax error|nil"},
        {"revoked", "v=DKIM1; k=ed25519; p=", "permerror|key revoked|0"},
        {"test mode", "v=DKIM1; k=ed25519; t=y; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "pass|test mode|32"},
    };
    for (const auto& r : rows) {
        dns.zone.clear();
        dns.queries.clear();
        if (r.answer != nullptr)
            dns.zone[brisbane] = r.answer;
        // Loading anew for each row gives fresh signature objects; a result remembered from the
        // row before would hide this row's answer.
        load(fixture());
        // The result is read twice on purpose: both readings must compare equal, and the query
        // check below shows that the second one asked nothing.
        const std::string got = run("local s = dkim.signature[1] local a = s.result local b = s.result "
                                    "assert(a == b) return a.type, a.comment, a.key_size");
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
        EXPECT_EQ(dns.queries, std::vector<std::string>{brisbane}) << r.name << ": one query, cached after";
    }
}

// 400 signatures: the first max_verified_signatures are verified with one
// look-up per key name (an NXDOMAIN or a TTL of 0 keeps nothing in the key
// cache), the rest are neutral, not verified.
TEST_F(DkimScriptTest, ManySignaturesOneLookupPerKeyNameAndACap)
{
    const std::string message = fixture();
    // The fixture begins with its first signature, so searching from offset 1 finds the second.
    // The text before it is the Ed25519 signature, and the text from there up to "From: " is the
    // RSA one.
    const auto second = message.find("DKIM-Signature:", 1);
    const auto head_end = message.find("From: ");
    const std::string ed = message.substr(0, second), rsa = message.substr(second, head_end - second);
    std::string many;
    // 200 pairs make 400 signatures in alternating order, so the 16 that are verified are 8 of
    // each kind.
    for (int i = 0; i < 200; ++i)
        many += ed + rsa;
    dns.zone[brisbane] = ed25519_key;  // test._domainkey has none
    std::vector<std::string> notices;
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::notice));
    // The replacement captures a local vector by reference, so the previous function has to be put
    // back before the test ends. Both it and the level are process-wide and would otherwise leak
    // into later tests.
    auto previous = zx::util::exchange_log_function([&](zx::util::log_level_t l, const std::string& text) {
        if (l == zx::util::log_level_t::notice)
            notices.push_back(text);
    });
    // The notice has to come from loading alone, because logging is restored before any script
    // reads a result.
    load(many + message.substr(head_end));
    zx::util::exchange_log_function(std::move(previous));
    zx::util::set_log_level(level);
    EXPECT_EQ(notices, std::vector<std::string>{"DKIM: 384 of 400 signatures not verified (at most 16 per message)"});
    // Counts the signatures by type and comment. The list is sorted because pairs has no fixed
    // order, and an empty comment leaves the space seen in "pass =8".
    const std::string count = "local n = {} for _, s in ipairs(dkim.signature) do local r = s.result "
                              "local k = r.type .. ' ' .. r.comment n[k] = (n[k] or 0) + 1 end "
                              "local out = {} for k, v in pairs(n) do out[#out + 1] = k .. '=' .. v end "
                              "table.sort(out) return #dkim.signature, table.concat(out, ', ')";
    // 400 less the 16 verified leaves 384 neutral. Of the 16, the 8 Ed25519 signatures pass and
    // the 8 RSA ones find no key.
    EXPECT_EQ(run(count), "400|neutral not verified: more than 16 signatures in the message=384, pass =8, "
                          "permerror no key for signature=8");
    // Sixteen verifications cost two queries, in the order of first use. The failed answer for the
    // second name is shared among its signatures just like the good one.
    EXPECT_EQ(dns.queries, (std::vector<std::string>{brisbane, "test._domainkey.football.example.com"}));

    // Two readers at once: the second waits for the first one's look-up.
    dns.queries.clear();
    load(ed + rsa + ed + message.substr(head_end));
    EXPECT_EQ(run("local z = require 'zarnex' "
                  "local a = z.async(function() return dkim.signature[1].result.type end) "
                  "local b = z.async(function() return dkim.signature[3].result.type end) "
                  "return a.wait(), b.wait()"),
              "pass|pass");
    // Signatures 1 and 3 are the same Ed25519 text and so name one key. The RSA signature between
    // them is never read, so its key name must not appear.
    EXPECT_EQ(dns.queries, std::vector<std::string>{brisbane});
}

// The key record comes from the sender's name server: it reaches the debug
// line escaped, so that it neither forges a line of its own nor sends ESC
// sequences to a terminal. (The tag list admits no control character in d=
// or s=, so the key name needs none.)
TEST_F(DkimScriptTest, DebugLineEscapesTheKeyRecord)
{
    // The line feed is followed by "DKIM ", so an unescaped record would look like a second log
    // line of the same kind.
    dns.zone[brisbane] = "hello\nDKIM forged line\x1b[2J";
    std::vector<std::string> lines;
    const int level = zx::util::get_log_level();
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::debug));
    auto previous = zx::util::exchange_log_function([&](zx::util::log_level_t l, const std::string& text) {
        if (l == zx::util::log_level_t::debug && text.rfind("DKIM ", 0) == 0)
            lines.push_back(text);
    });
    load(fixture());
    // The key is fetched and logged while the hook runs, so the capturing log function must stay
    // installed until this returns.
    const std::string got = run("local r = dkim.signature[1].result return r.type, r.comment");
    zx::util::exchange_log_function(std::move(previous));
    zx::util::set_log_level(level);
    EXPECT_EQ(got, "permerror|key syntax error");
    // Without this flag the loop would also succeed when no line was captured. It requires the
    // line that shows the record with its control characters written out as \x0A and \x1B.
    bool verifying = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
        verifying = verifying ||
                    line.find("Verifying with public key: \"hello\\x0ADKIM forged line\\x1B[2J\"") != std::string::npos;
    }
    EXPECT_TRUE(verifying);
}

// A verdict that arrives when the state has no room left fails the hook that
// waited for it, not the process: it is pushed inside the resumed call.
TEST_F(DkimScriptTest, VerdictAtTheStateCapFailsTheHookOnly)
{
    struct row_t {
        const char* name;
        std::size_t body_bytes;  // added to the body: past the inline limit it is hashed on the worker
        const char* code;
        int waits;  // the wait during which the state fills
    };
    // Four times the limit, so the added bytes alone push the body past inline hashing, whatever
    // the fixture's own size.
    const std::size_t large = ks::dkim::inline_hash_limit * 4;
    const row_t rows[] = {
        {"after the key look-up", 0, "return dkim.signature[1].result.type", 1},
        {"after the worker's hash, then the key look-up", large, "return dkim.signature[1].result.type", 1},
        // The third signature names the first one's key: its verdict follows the hash at once.
        {"after the worker's hash, with the answer another signature had", large,
         "local first = dkim.signature[1].result return dkim.signature[3].result.type", 2},
    };
    const std::string message = fixture();
    const auto second = message.find("DKIM-Signature:", 1);
    const auto head_end = message.find("From: ");
    const std::string ed = message.substr(0, second), rsa = message.substr(second, head_end - second);
    dns.zone[brisbane] = ed25519_key;
    for (const auto& row : rows) {
        // The first and third signatures are identical, which lets the last row read a signature
        // whose key answer is already known.
        std::string text = ed + rsa + ed + message.substr(head_end);
        // The filler goes in before the last "Joe.", which is in the body. Adding 0 bytes leaves
        // the text intact; otherwise the body no longer matches its hash, which does not matter
        // here, as only the delivery of the verdict is tested.
        text.insert(text.rfind("Joe."), std::string(row.body_bytes, 'x'));
        load(text);
        // Unlike run, this leaves the hook suspended at its wait, so the test can change the state
        // before the verdict arrives.
        auto co = env.start(row.code);
        // Steps one handler at a time to stop as soon as the hook has entered the chosen wait.
        // Running the whole loop would deliver the verdict before the memory limit is set. An
        // error, an early finish or a loop without work also ends it.
        while (co->yields < row.waits && co->errors == 0 && co->finished == 0 && env.io.run_one() != 0) {
        }
        // Stops the test if the hook is not in the intended wait, since the limit would then hit
        // some other step.
        ASSERT_EQ(co->yields, row.waits) << row.name << ": " << co->error;
        // No garbage for an emergency collection to free, no room left.
        lua_gc(env.L, LUA_GCCOLLECT, 0);
        // A limit equal to the bytes in use makes the next growth of the state fail, which here is
        // the work of handing over the verdict.
        zx::lua::set_memory_limit(env.L, zx::lua::used_bytes(env.L));
        env.io.run();
        // run() leaves the loop stopped once its work is done; without a restart the next hook's
        // handlers would not run.
        env.io.restart();
        // The normal limit must be back before the state is used again, both for the check below
        // and for the next row.
        zx::lua::set_memory_limit(env.L, zx::lua::limits::state_memory);
        EXPECT_EQ(co->errors, 1) << row.name;
        EXPECT_NE(co->error.find("not enough memory"), std::string::npos) << row.name << ": " << co->error;
        lua_gc(env.L, LUA_GCCOLLECT, 0);
        // The same Lua state has to run another hook, which shows that the failure stayed within
        // the one that waited.
        EXPECT_EQ(run("return 'still serving'"), "still serving") << row.name;
    }
}

TEST_F(DkimScriptTest, AlteredBodyFails)
{
    std::string message = fixture();
    // The last "Joe." is in the body, and its replacement has the same length. The header and the
    // key stay valid, so only the body hash can fail.
    message.replace(message.rfind("Joe."), 4, "Bob.");
    dns.zone[brisbane] = ed25519_key;
    load(message);
    EXPECT_EQ(run("local r = dkim.signature[1].result return r.type, r.comment"), "fail|body hash did not verify");
}

TEST_F(DkimScriptTest, SignatureFields)
{
    load(fixture());
    EXPECT_EQ(run("local s = dkim.signature[1] return #dkim.signature, s.sdid, s.selector, s.auid, s[1], s.other"),
              "2|football.example.com|brisbane|@football.example.com|nil|nil");
    // 64 signature bytes: 88 Base64 characters, a full line of 76 then 12.
    EXPECT_EQ(run("local d = dkim.signature[1].data return #d, (d:find('\\r\\n', 1, true))"), "90|77");
    // These fields come from the signature header itself; a key is needed only once a result is
    // read.
    EXPECT_TRUE(dns.queries.empty());
}

TEST_F(DkimScriptTest, HasValidSignature)
{
    struct row {
        const char* name;
        const char* code;
        std::string want;
        // The exact look-ups show which signatures were tried: the search stops at the first pass,
        // and a filter is applied before any key is fetched.
        std::vector<std::string> queries;
    };
    const std::vector<row> rows = {
        {"first that passes", "return dkim.has_valid_signature().selector", "brisbane", {brisbane}},
        {"domain filter that matches none", "return dkim.has_valid_signature({ domain = 'other.*' })", "nil", {}},
        {"function filter",
         "return dkim.has_valid_signature(function(s) return s.selector == 'test' end)",
         "nil",
         {"test._domainkey.football.example.com"}},
        {"string filter", "return pcall(dkim.has_valid_signature, 'x')", "", {}},
    };
    // Set once, because this loop clears only the queries. The RSA key name stays absent, so a
    // filter that picks selector "test" finds a signature that cannot pass and yields nil.
    dns.zone[brisbane] = ed25519_key;
    for (const auto& r : rows) {
        dns.queries.clear();
        // A fresh message for each row, so that results kept by the row before cannot save a query
        // that this row expects.
        load(fixture());
        const std::string got = run(r.code);
        // An empty want marks the row that must fail. Its pcall returns false and a message, so
        // the text is searched instead of compared whole.
        if (r.want.empty())
            EXPECT_NE(got.find("expected table or function, got string"), std::string::npos) << r.name << ": " << got;
        else
            EXPECT_EQ(got, r.want) << r.name;
        EXPECT_EQ(dns.queries, r.queries) << r.name;
    }
}

TEST_F(DkimScriptTest, MessageWithoutSignatures)
{
    // A result field the sender wrote for our name counts for nothing.
    load("Authentication-Results: mx.example.net; dkim=pass header.d=example.org\r\n"
         "From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n");
    EXPECT_EQ(run("return #dkim.signature, dkim.has_valid_signature()"), "0|nil");
    // The field is built from the daemon's own findings: it says dkim=none, not the dkim=pass that
    // the sender put into the message.
    EXPECT_EQ(run("return gen.authentication_results_header_field('mx.example.net').value"),
              "mx.example.net;\r\n\tdkim=none");
    EXPECT_TRUE(dns.queries.empty());
}

// The field has only the results the hook read: signatures whose result was
// never read add nothing, and building the field starts no look-up.
TEST_F(DkimScriptTest, FieldHoldsWhatWasRead)
{
    dns.zone[brisbane] = ed25519_key;
    load(fixture());
    // Nothing has been read yet, so there is no field at all, which differs from the dkim=none of
    // a message without signatures.
    EXPECT_EQ(run("return gen.authentication_results_header_field('mx')"), "nil");
    EXPECT_TRUE(dns.queries.empty());
    // Reads the first signature only, then builds the field. The last value checks that fetching
    // the function from gen twice gives equal values.
    const std::string got = run(
        "local _ = dkim.signature[1].result local f = gen.authentication_results_header_field('mx') "
        "return f.name, f.value, gen.authentication_results_header_field == gen.authentication_results_header_field");
    // run puts "|" between the field's name and value, and the value's first line holds just the
    // identifier and a semicolon.
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "Authentication-Results|mx;") << got;
    // header.b is the first 8 characters of the signature data; it is quoted here because it
    // contains a slash.
    EXPECT_NE(got.find("dkim=pass header.d=football.example.com header.i=@football.example.com\r\n\t\t"
                       "header.s=brisbane header.b=\"9/dsDChY\""),
              std::string::npos)
        << got;
    // The second signature, with selector "test", was never read and so must be absent.
    EXPECT_EQ(got.find("header.s=test"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 5), "|true");
}

TEST(AuthenticationResultsValue, Writing)
{
    // "\tdkim=pass header.d=" and this come to 78 columns.
    const std::string d58 = std::string(54, 'd') + ".org";
    struct row {
        const char* name;
        std::string id;
        // Holds the SPF result for the HELO name, the one for the sender address, and the DKIM
        // entries. An unset member writes nothing, while a DKIM list that is set but empty writes
        // dkim=none.
        authentication_record_t record;
        std::string want;
    };
    // Values that are empty or hold special characters are quoted, with inner quotes escaped,
    // while CR and LF are dropped. A result word keeps only its letters here: "pass (x)" becomes
    // "passx". For folding, the line with sub.example.org has 61 columns after header.i; "
    // header.s=selector2024" would add 22 and make 83, so it moves to a new line.
    const std::vector<row> rows = {
        {"both spf results, helo first",
         "mx.example.net",
         {spf_entry_t{"pass", "mail.example.org"}, spf_entry_t{"fail", "a@example.org"}, std::nullopt},
         "mx.example.net;\r\n\tspf=pass smtp.helo=mail.example.org;\r\n\tspf=fail smtp.mailfrom=a@example.org"},
        {"unknown helo",
         "mx",
         {spf_entry_t{"none", ""}, std::nullopt, std::nullopt},
         "mx;\r\n\tspf=none smtp.helo=\"\""},
        {"identity with a space",
         "mx",
         {std::nullopt, spf_entry_t{"pass", "\"a b\"@example.org"}, std::nullopt},
         "mx;\r\n\tspf=pass smtp.mailfrom=\"\\\"a b\\\"@example.org\""},
        {"hostile helo stays one value",
         "mx",
         {spf_entry_t{"fail", "x; dkim=pass"}, std::nullopt, std::nullopt},
         "mx;\r\n\tspf=fail smtp.helo=\"x; dkim=pass\""},
        {"line breaks never reach the field",
         "mx",
         {spf_entry_t{"fail", "x\r\nX-Injected: 1"}, std::nullopt, std::nullopt},
         "mx;\r\n\tspf=fail smtp.helo=\"xX-Injected: 1\""},
        {"hostile authserv-id",
         "a;b",
         {std::nullopt, std::nullopt, std::vector<dkim_entry_t>{}},
         "\"a;b\";\r\n\tdkim=none"},
        {"result words are the daemon's own",
         "mx",
         {spf_entry_t{"pass (x)", "h"}, std::nullopt, std::nullopt},
         "mx;\r\n\tspf=passx smtp.helo=h"},
        {"dkim entry folds before the line reaches 79",
         "mx",
         {std::nullopt, std::nullopt,
          std::vector<dkim_entry_t>{{"pass", "sub.example.org", "abcdefghijkl", "@sub.example.org", "selector2024"}}},
         "mx;\r\n\tdkim=pass header.d=sub.example.org header.i=@sub.example.org\r\n\t\t"
         "header.s=selector2024 header.b=abcdefgh"},
        // The tab counts as one column: a line of 78 stays, one of 79 folds.
        {"dkim line ends at 78",
         "mx",
         {std::nullopt, std::nullopt, std::vector<dkim_entry_t>{{"pass", d58, "abcdefghijkl", "i", "s"}}},
         "mx;\r\n\tdkim=pass header.d=" + d58 + "\r\n\t\theader.i=i header.s=s header.b=abcdefgh"},
        {"dkim line would end at 79",
         "mx",
         {std::nullopt, std::nullopt, std::vector<dkim_entry_t>{{"pass", d58 + "x", "abcdefghijkl", "i", "s"}}},
         "mx;\r\n\tdkim=pass\r\n\t\theader.d=" + d58 + "x\r\n\t\theader.i=i header.s=s header.b=abcdefgh"},
    };
    for (const auto& r : rows) {
        const std::string got = ks::lua::kestrad::make_authentication_results_value(r.id, r.record);
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

TEST(AuthenticationResultsValue, SignaturePrefixLength)
{
    // Builds entries that differ in their signature data alone, the one member these rows vary.
    auto entries = [](std::vector<std::string> data) {
        std::vector<dkim_entry_t> list;
        for (auto& d : data)
            list.push_back({"pass", "d", d, "i", "s"});
        return list;
    };
    // Index 12 is the 13th character, so telling at12 from base takes a prefix of 13. A difference
    // at index 3 already shows within the usual 8, and one at index 63 does not lengthen the
    // prefix.
    const std::string base(80, 'A');
    std::string at12 = base, at3 = base, at63 = base;
    at12[12] = 'B';
    at3[3] = 'B';
    at63[63] = 'B';
    // Sorted, a datum too short to ask for its own bytes sits between the pair that asks.
    const std::string b_at20 = std::string(20, 'A') + 'B' + std::string(59, 'A');
    // b_at20 and c_at20 first differ in their 21st character. short_c is a prefix of c_at20 and
    // sorts just before it, so comparing only direct neighbours would miss the pair that needs 21.
    const std::string c_at20 = std::string(20, 'A') + 'C' + std::string(59, 'A');
    const std::string short_c = std::string(20, 'A') + 'C';
    struct row {
        const char* name;
        std::vector<std::string> data;
        std::size_t want;
    };
    // The largest need in the list decides, whatever the order, and 8 is the least. Two data of 21
    // characters that differ in the last one still give 8, because both are too short to ask for
    // more.
    const std::vector<row> rows = {
        {"one signature", {base}, 8},
        {"same data", {base, base}, 8},
        {"differ in the 13th", {base, at12}, 13},
        {"differ early", {base, at3}, 8},
        {"differ at the 64th", {base, at63}, 8},
        {"longest need wins", {base, at3, at12}, 13},
        {"in any order", {at12, at3, base, at63}, 13},
        {"a short one between", {c_at20, short_c, b_at20}, 21},
        {"only short ones", {short_c, std::string(20, 'A') + 'B'}, 8},
        {"none", {}, 8},
    };
    for (const auto& r : rows) {
        const std::size_t got = ks::lua::kestrad::signature_prefix_length(entries(r.data));
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

}  // namespace
