// A script reading a signature's result: a large body is hashed on the worker
// while the event loop goes on, and every verdict is the one a small body
// hashed on the loop gets. The messages are signed here with OpenSSL alone
// (c=simple/simple, so the signed text is the raw text), not by our code.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/asio/post.hpp>

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/dkim/limits.hpp"
#include "auth/spf/dns_resolver.hpp"
#include "lua/dkim.hpp"
#include "lua/dns_resolvers.hpp"
#include "lua/kestrad.hpp"
#include "lua/zx/lua_api.hpp"
#include "tests/lua/script_env.hpp"

namespace {

const char key_name[] = "big._domainkey.example.org";

class zone_t : public ks::lua::kestrad::dns_resolver_t {
public:
    explicit zone_t(boost::asio::io_context& io) : io_(io) {}
    void resolve_txt(const std::string& name, callback_t callback) override
    {
        queries.push_back(name);
        boost::system::error_code ec;
        std::vector<std::string> records;
        if (auto found = records_.find(name); found != records_.end())
            records = {found->second};
        else
            ec = ks::spf::make_rcode(ks::spf::rcode_nxdomain);
        boost::asio::post(io_, [=, callback = std::move(callback)] { callback(ec, records); });
    }
    // With no TTL set, the interface's own form: resolve_txt, kept for no time.
    void resolve_txt_ttl(const std::string& name, ttl_callback_t callback) override
    {
        if (!ttl)
            return dns_resolver_t::resolve_txt_ttl(name, std::move(callback));
        resolve_txt(name, [this, callback = std::move(callback)](const boost::system::error_code& ec,
                                                                 std::vector<std::string> records) {
            callback(ec, std::move(records), *ttl);
        });
    }
    std::map<std::string, std::string> records_;
    std::vector<std::string> queries;
    std::optional<std::uint32_t> ttl;

private:
    boost::asio::io_context& io_;
};

std::string base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string sha256(const std::string& text)
{
    unsigned char out[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out, &n, EVP_sha256(), nullptr);
    return {reinterpret_cast<const char*>(out), n};
}

struct signer_t {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::string public_key;

    signer_t()
    {
        EVP_PKEY* k = nullptr;
        auto* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        key.reset(k);
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(k, raw, &n);
        public_key = std::string(reinterpret_cast<const char*>(raw), n);
    }

    // ed25519-sha256 signs the SHA-256 digest of the header text (RFC 8463).
    std::string sign(const std::string& header_text) const
    {
        const std::string digest = sha256(header_text);
        auto* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
        EVP_MD_CTX_free(ctx);
        return {reinterpret_cast<const char*>(sig), n};
    }

    // A message whose body is lines of text up to about size bytes.
    std::string message(std::size_t size, const std::string& selector = "big") const
    {
        std::string body;
        const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
        body.reserve(size + line.size());
        while (body.size() < size)
            body += line;
        const std::string from = "From: a@example.org\r\n";
        const std::string head =
            "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org; s=" + selector +
            "; h=from; bh=" + base64(sha256(body)) + "; b=";
        return head + base64(sign(from + head)) + "\r\n" + from + "\r\n" + body;
    }

    // A short body below a header of about header_size bytes (one long
    // folded field) and count signatures over From and that field.
    std::string large_header(std::size_t header_size, int count) const
    {
        const std::string body = "short body\r\n";
        const std::string from = "From: a@example.org\r\n";
        std::string big = "X-Big: start";
        const std::string fold = "\r\n " + std::string(76, 'a');
        while (big.size() < header_size)
            big += fold;
        big += "\r\n";
        std::string signatures;
        for (int i = 0; i < count; ++i) {
            const std::string head = "DKIM-Signature: v=1; a=ed25519-sha256; c=simple/simple; d=example.org; s=big; "
                                     "i=@example.org; t=" +
                                     std::to_string(1000 + i) + "; h=from:x-big; bh=" + base64(sha256(body)) + "; b=";
            signatures += head + base64(sign(from + big + head)) + "\r\n";
        }
        return signatures + from + big + "\r\n" + body;
    }
};

// The message table's dkim field as the message object gives it: (T, key)
// on the stack, the value cached in T.
int dkim_field(lua_State* L)
{
    lua_settop(L, 2);
    const auto& bytes = *static_cast<std::shared_ptr<const std::string>*>(lua_touserdata(L, lua_upvalueindex(1)));
    return zx::lua::guarded(L, [&] {
        ks::lua::kestrad::push_dkim_signatures(L, bytes, bytes->data(), bytes->size());
        zx::lua::cache_field(L);
        return 1;
    });
}

// Binds the global msg to a message table whose dkim field reads kept, which
// must outlive the hooks that read it; clear_message unbinds it.
void set_message(lua_State* L, std::shared_ptr<const std::string>& kept)
{
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, &kept);
    lua_pushcclosure(L, &dkim_field, 1);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "msg");
}

void clear_message(lua_State* L)
{
    lua_pushnil(L);
    lua_setglobal(L, "msg");
    lua_gc(L, LUA_GCCOLLECT, 0);
}

class DkimScriptBodyTest : public ::testing::Test {
protected:
    DkimScriptBodyTest()
    {
        ks::lua::kestrad::init(env.L, nullptr, nullptr);
        ks::lua::kestrad::set_dns_resolver(env.L, zone);
        zone.records_[key_name] = "v=DKIM1; k=ed25519; p=" + base64(signer.public_key);
    }

    // The verdict as "type|comment", and the longest the loop went without
    // running a 2 ms tick while the script waited.
    std::string verdict(const std::string& message, std::chrono::milliseconds* longest = nullptr)
    {
        auto bytes = std::make_shared<const std::string>(message);
        ks::lua::kestrad::push_dkim_signatures(env.L, bytes, bytes->data(), bytes->size());
        lua_setglobal(env.L, "dkim");
        auto co = env.run_ticking("local r = dkim.signature[1].result return r.type, r.comment", longest);
        if (co->errors != 0)
            return "error: " + co->error;
        return co->results.size() == 2 ? co->results[0] + "|" + co->results[1] : "no result";
    }

    ks::lua::test::script_env_t env;
    zone_t zone{env.io};
    signer_t signer;
};

TEST_F(DkimScriptBodyTest, LargeBodyHashedOffTheLoop)
{
    const std::string message = signer.message(64u << 20);
    std::chrono::milliseconds longest{};
    const double cpu_start = ks::lua::test::thread_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verdict(message, &longest), "pass|");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double loop_cpu = ks::lua::test::thread_cpu_seconds() - cpu_start;
    std::printf("64 MB body: %.0f ms in all, loop thread %.0f ms busy, longest gap %lld ms\n", took * 1e3,
                loop_cpu * 1e3, static_cast<long long>(longest.count()));
    // The loop's own work (copying and parsing the 64 MB message among it) is
    // well under the time the hashing took; were the body hashed there, it
    // would be all of it. Its CPU time, not its longest gap: a busy machine
    // stalls the loop's thread now and then wherever the body is hashed.
    EXPECT_LT(2 * loop_cpu, took) << "the event loop hashed the body";
    EXPECT_EQ(zone.queries, std::vector<std::string>{key_name});
}

TEST_F(DkimScriptBodyTest, SameVerdictsOnAndOffTheLoop)
{
    struct row {
        const char* name;
        std::function<void(std::string&)> change;
        std::string want;
    };
    const std::vector<row> rows = {
        {"untouched", [](std::string&) {}, "pass|"},
        {"body changed", [](std::string& m) { m[m.size() - 10] = 'X'; }, "fail|body hash did not verify"},
        {"signed field changed", [](std::string& m) { m.replace(m.find("a@example.org"), 1, "b"); },
         "fail|signature did not verify"},
        {"body shorter than l=", [](std::string& m) { m.replace(m.find("h=from;"), 7, "h=from; l=999999999;"); },
         "permerror|Body length count larger than the actual number of octets in the canonicalized message body"},
    };
    // Both sides of the limit: hashed on the loop and on the worker.
    for (const std::size_t size : {std::size_t{4096}, 2 * ks::dkim::inline_hash_limit}) {
        const std::string message = signer.message(size);
        for (const auto& r : rows) {
            std::string m = message;
            r.change(m);
            zone.queries.clear();
            const std::string got = verdict(m);
            EXPECT_EQ(got, r.want) << r.name << ", " << size << " bytes: got " << got << ", want " << r.want;
            // A body that cannot be hashed as signed needs no key.
            EXPECT_EQ(zone.queries.size(), r.want.rfind("permerror", 0) == 0 ? 0u : 1u) << r.name << ", " << size;
        }
    }
}

// The script's coroutine ends while the worker hashes: the completion finds
// it gone and does nothing. The worker runs its tasks in order, so a second
// reader that gets its result shows the first completion came and went.
TEST_F(DkimScriptBodyTest, AbandonedWhileHashing)
{
    const std::string message = signer.message(32u << 20);
    auto bytes = std::make_shared<const std::string>(message);
    ks::lua::kestrad::push_dkim_signatures(env.L, bytes, bytes->data(), bytes->size());
    lua_setglobal(env.L, "dkim");
    bytes.reset();
    {
        auto co = env.start("return dkim.signature[1].result.type");
        EXPECT_EQ(co->yields, 1);
    }
    auto second = env.start("return dkim.signature[1].result.type");
    env.io.run();  // the pending hashes hold the loop's work count
    EXPECT_EQ(second->results, std::vector<std::string>{"pass"}) << second->error;
    EXPECT_EQ(zone.queries, std::vector<std::string>{key_name}) << "only the second reader asked for the key";
}

// A key answer with a TTL is kept by the loop: later messages signed with
// that key are verified without a look-up, the verdict still their own, on
// and off the loop. Its own selector, so that no other test meets the kept key.
TEST_F(DkimScriptBodyTest, KeyKeptForItsTtl)
{
    const std::string name = "kept._domainkey.example.org";
    zone.records_[name] = zone.records_[key_name];
    zone.records_["other._domainkey.example.org"] = zone.records_[key_name];
    zone.ttl = 300;
    std::string forged = signer.message(4096, "kept");
    forged.replace(forged.find("a@example.org"), 1, "b");
    struct row {
        const char* name;
        std::string message;
        std::string want;
        std::size_t queries;  // in all, so far
    };
    const std::vector<row> rows = {
        {"first message asks", signer.message(4096, "kept"), "pass|", 1},
        {"second message uses the kept key", signer.message(8192, "kept"), "pass|", 1},
        {"a forged one still fails", forged, "fail|signature did not verify", 1},
        {"a large body, hashed off the loop", signer.message(2 * ks::dkim::inline_hash_limit, "kept"), "pass|", 1},
        {"another selector asks", signer.message(4096, "other"), "pass|", 2},
    };
    zone.queries.clear();
    for (const auto& r : rows) {
        const std::string got = verdict(r.message);
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
        EXPECT_EQ(zone.queries.size(), r.queries) << r.name;
    }
    // A resolver that tells no TTL is asked every time.
    zone.ttl.reset();
    const std::string name_untold = "untold._domainkey.example.org";
    zone.records_[name_untold] = zone.records_[key_name];
    zone.queries.clear();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(verdict(signer.message(4096, "untold")), "pass|") << i;
    EXPECT_EQ(zone.queries, (std::vector<std::string>{name_untold, name_untold}));
}

// Many signatures over a large header with a short body: the header is
// indexed once, the signatures parsed and hashed on the worker (16 of them
// over a 56 MB header held the loop 0.73 s each when only the body's size
// sent hashing there), and the verdicts are those of a small header hashed
// on the loop.
TEST_F(DkimScriptBodyTest, LargeHeaderWithManySignaturesOffTheLoop)
{
    struct row {
        const char* name;
        std::function<void(std::string&)> change;
        const char* want;  // each signature's verdict
    };
    const std::vector<row> rows = {
        {"untouched", [](std::string&) {}, "pass"},
        {"signed field changed", [](std::string& m) { m[m.rfind("aaaa")] = 'b'; }, "fail"},
        {"body changed", [](std::string& m) { m[m.size() - 4] = 'X'; }, "fail"},
    };
    const int count = static_cast<int>(ks::dkim::max_verified_signatures);
    struct size_case {
        std::size_t header;
        bool large;
    };
    for (const size_case size : {size_case{2048, false}, size_case{32u << 20, true}}) {
        const std::string message = signer.large_header(size.header, count);
        ASSERT_EQ(message.size() > ks::dkim::inline_hash_limit, size.large);
        for (const auto& r : rows) {
            auto bytes = std::make_shared<std::string>(message);
            r.change(*bytes);
            std::shared_ptr<const std::string> kept = bytes;
            set_message(env.L, kept);
            zone.queries.clear();
            const double cpu_start = ks::lua::test::thread_cpu_seconds();
            const auto started = std::chrono::steady_clock::now();
            std::chrono::milliseconds gap{};
            const auto co = env.run_ticking("local out = {} for _, s in ipairs(msg.dkim.signature) do "
                                        "out[#out + 1] = s.result.type end return table.concat(out, ',')",
                                        &gap);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const double loop_cpu = ks::lua::test::thread_cpu_seconds() - cpu_start;
            std::string want;
            for (int i = 0; i < count; ++i)
                want += (i == 0 ? "" : ",") + std::string(r.want);
            ASSERT_EQ(co->errors, 0) << r.name << ": " << co->error;
            ASSERT_EQ(co->results.size(), 1u) << r.name;
            EXPECT_EQ(co->results[0], want) << r.name << ", " << message.size() << " bytes";
            EXPECT_EQ(zone.queries, std::vector<std::string>{key_name}) << r.name << ", " << message.size();
            if (size.large && std::string(r.name) == "untouched") {
                std::printf("%zu MB header, %d signatures: %.0f ms in all, loop thread %.0f ms busy, longest gap "
                            "%lld ms\n",
                            size.header >> 20, count, took * 1e3, loop_cpu * 1e3, static_cast<long long>(gap.count()));
                // The loop's own work is a small share of the time the worker took.
                EXPECT_LT(4 * loop_cpu, took) << "the event loop indexed or hashed the header";
            }
            clear_message(env.L);
        }
    }
}

// A verdict read inside a coroutine the hook made, once the key is known:
// such a coroutine cannot wait for the worker, so a large message is hashed
// where it is read and the verdict is the one of the hook's own thread.
TEST_F(DkimScriptBodyTest, VerdictInsideTheHooksOwnCoroutine)
{
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"coroutine.wrap", "local ok, e = pcall(coroutine.wrap(function() v = msg.dkim.signature[2].result.type end)) "
                           "if not ok then v = 'error ' .. e end"},
        {"coroutine.resume", "local ok, e = coroutine.resume(coroutine.create(function() "
                             "v = msg.dkim.signature[2].result.type end)) if not ok then v = 'error ' .. tostring(e) end"},
    };
    for (const std::size_t header : {std::size_t{2048}, 2 * ks::dkim::inline_hash_limit}) {
        const std::string message = signer.large_header(header, 2);
        for (const auto& [name, code] : rows) {
            std::shared_ptr<const std::string> kept = std::make_shared<const std::string>(message);
            set_message(env.L, kept);
            const auto co = env.run_hook(std::string("local first = msg.dkim.signature[1].result.type local v ") + code +
                                         " return first, tostring(v)");
            EXPECT_EQ(co->errors, 0) << name << ", " << message.size() << " bytes: " << co->error;
            EXPECT_EQ(co->results, (std::vector<std::string>{"pass", "pass"})) << name << ", " << message.size()
                                                                             << " bytes";
            clear_message(env.L);
        }
    }
}

}  // namespace

// The signature list read from every kind of caller a hook can make: the
// list of a large message (parsed on the worker where the reader can wait)
// is the one of a small message, and the hook's own waits afterwards get
// their own results.
TEST_F(DkimScriptBodyTest, SignatureListFromEveryCaller)
{
    env.register_fetch();
    struct row {
        const char* name;
        const char* code;  // leaves the summary in v
    };
    const std::vector<row> rows = {
        {"the hook itself", "v = summary(msg.dkim)"},
        {"inside pcall", "local ok, e = pcall(function() v = summary(msg.dkim) end) if not ok then v = 'error ' .. e end"},
        {"a coroutine.wrap of the hook's",
         "local ok, e = pcall(coroutine.wrap(function() v = summary(msg.dkim) end)) "
         "if not ok then v = 'error ' .. e end"},
        {"a coroutine.resume of the hook's",
         "local ok, e = coroutine.resume(coroutine.create(function() v = summary(msg.dkim) end)) "
         "if not ok then v = 'error ' .. tostring(e) end"},
        {"a coroutine.make wrap", "local c = require('coroutine.make')() c.wrap(function() v = summary(msg.dkim) end)()"},
        {"an __index metamethod",
         "local t = setmetatable({}, {__index = function() return summary(msg.dkim) end}) v = t.x"},
        {"a __tostring metamethod",
         "v = tostring(setmetatable({}, {__tostring = function() return summary(msg.dkim) end}))"},
        {"an xpcall message handler", "xpcall(error, function() v = summary(msg.dkim) end, 'x')"},
        {"a table.sort comparator",
         "table.sort({2, 1}, function(a, b) v = v or summary(msg.dkim) return a < b end)"},
    };
    const std::string summary = "function summary(d) local out = {#d.signature} for _, s in ipairs(d.signature) do "
                                "out[#out + 1] = s.sdid .. '/' .. s.selector end return table.concat(out, ',') end ";
    for (const std::size_t header : {std::size_t{2048}, 2 * ks::dkim::inline_hash_limit}) {
        const std::string message = signer.large_header(header, 3);
        for (const auto& r : rows) {
            std::shared_ptr<const std::string> kept = std::make_shared<const std::string>(message);
            set_message(env.L, kept);
            const auto co = env.run_hook(summary + "local v " + r.code + " return tostring(v), fetch('after')");
            EXPECT_EQ(co->errors, 0) << r.name << ", " << message.size() << " bytes: " << co->error;
            EXPECT_EQ(co->results, (std::vector<std::string>{"3,example.org/big,example.org/big,example.org/big",
                                                             "after"}))
                << r.name << ", " << message.size() << " bytes";
            clear_message(env.L);
        }
    }
}
