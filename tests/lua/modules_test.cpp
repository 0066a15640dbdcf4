// zarnex.subprocess with the real child-process runner, zarnex.store against a
// recording store, zarnex.lookup against a scripted delegate, zarnex.config.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <map>

#include "foundation/fork/cemetery.hpp"
#include "foundation/fork/process_runner.hpp"
#include "lua/config.hpp"
#include "lua/store.hpp"
#include "lua/subprocess.hpp"
#include "lua/zx/lookup.hpp"
#include "store/store.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::test::script_env_t;

// An in-memory store that answers from the event loop, as the real one does.
class fake_store_t : public ks::store::store_t {
public:
    // The io_context is kept by reference and every callback is posted to it, so it must outlive
    // the store and somebody has to run it before an answer arrives.
    explicit fake_store_t(boost::asio::io_context& io) : io_(io) {}

    // The answer is taken at the time of the call, not when the callback runs, so a put made in
    // between is not seen. Indexing tables_ creates a missing table as an empty one, hence a table
    // never written gives false rather than an error.
    void exists(std::string table, std::string key, std::function<void(ks::util::result_t<bool>)> callback) override
    {
        const bool found = tables_[table].count(key) != 0;
        // Posting keeps the callback from running inside exists itself. The table name "broken"
        // picks the failure path, which the "store error raised" row uses to see an exception_ptr
        // come out as a Lua error.
        boost::asio::post(io_, [callback, found, table] {
            if (table == "broken")
                callback(ks::util::result_t<bool>(std::make_exception_ptr(std::runtime_error("Invalid table name"))));
            else
                callback(ks::util::result_t<bool>(found));
        });
    }
    void get(std::string table, std::string key,
             std::function<void(ks::util::result_t<boost::optional<record_t>>)> callback) override
    {
        // Stays empty when the key is absent; that is a successful answer without a record, which
        // the script sees as two nils. The record is copied here, so a later put or remove cannot
        // change what the posted callback delivers.
        boost::optional<record_t> record;
        auto& t = tables_[table];
        if (auto it = t.find(key); it != t.end())
            record = it->second;
        boost::asio::post(io_, [callback, record] { callback(ks::util::result_t<boost::optional<record_t>>(record)); });
    }
    void put(std::string table, std::string key, std::string value) override
    {
        // Written at once and without a callback, so a get issued right after it in the same
        // script finds the value. An existing key is overwritten and gets a new time, which leaves
        // the count unchanged.
        tables_[table][key] = record_t{value, static_cast<std::int64_t>(std::time(nullptr))};
    }
    void remove(std::string table, std::string key) override { tables_[table].erase(key); }
    void count(std::string table, std::function<void(ks::util::result_t<unsigned long long>)> callback) override
    {
        // Counted before posting, so the number is that of the moment of the call.
        const unsigned long long n = tables_[table].size();
        boost::asio::post(io_, [callback, n] { callback(ks::util::result_t<unsigned long long>(n)); });
    }
    void drop(std::string table, unsigned long long older_than) override
    {
        // The comparison is strict: a record made in the very second older_than names is kept, and
        // older_than 0 removes nothing. With the current time plus 10, a record just written is
        // below the bound and goes.
        std::erase_if(tables_[table], [older_than](const auto& kv) {
            return static_cast<unsigned long long>(kv.second.ctime) < older_than;
        });
    }

private:
    boost::asio::io_context& io_;
    // Table name to key to record. Rows of one test share this map, since the fixture holds a
    // single store per test.
    std::map<std::string, std::map<std::string, record_t>> tables_;
};

// Answers look-ups from a table of (type, tag) rows; records what it was asked.
class fake_delegate_t : public zx::lua::lookup::delegate_t {
public:
    explicit fake_delegate_t(boost::asio::io_context& io) : io_(io) {}

    // Accepts the type spelled "ldap" or "LDAP" and answers with the fixed list a, b; another
    // type, the empty one included, completes with an exception and an empty list.
    void lookup(std::string type, std::string tag, zx::lua::lookup::params_t params,
                std::function<void(std::exception_ptr, std::vector<std::string>)> completion) override
    {
        // Recorded before the answer is posted, so it is set for refused types too.
        last = type + "|" + tag + "|" + join(params);
        boost::asio::post(io_, [completion, type] {
            if (type != "ldap" && type != "LDAP")
                completion(std::make_exception_ptr(std::runtime_error("Unexpected lookup type")), {});
            else
                completion(nullptr, {"a", "b"});
        });
    }
    // The type is not examined here, which is why 'regex@list' works for check though lookup would
    // refuse it. The answer is true for the value "yes" and false otherwise.
    void check(std::string type, std::string tag, std::string value, zx::lua::lookup::params_t params,
               std::function<void(std::exception_ptr, bool)> completion) override
    {
        last = type + "|" + tag + "|" + value + "|" + join(params);
        boost::asio::post(io_, [completion, value] { completion(nullptr, value == "yes"); });
    }

    // Holds the most recent request alone; each lookup or check overwrites it, so it has to be
    // read before the next one.
    std::string last;

private:
    // Goes through an ordered map so that the text does not depend on the iteration order of
    // params_t. Keys and values are written as they came: domain and user give
    // "domain=x.org;user=joe;", and no parameters give an empty string.
    static std::string join(const zx::lua::lookup::params_t& params)
    {
        std::map<std::string, std::string> sorted(params.begin(), params.end());
        std::string text;
        for (const auto& [k, v] : sorted)
            text += k + "=" + v + ";";
        return text;
    }
    boost::asio::io_context& io_;
};

// Members are built in order of declaration and destroyed in reverse. env comes first because the
// others hold a reference to env.io, and cemetery precedes runner because runner is built from it.
class ModulesTest : public ::testing::Test {
protected:
    // Delegate, runner and store are registered before the module that uses them is opened;
    // opening the store module without a store throws. The config module needs nothing registered.
    void SetUp() override
    {
        zx::lua::lookup::set_delegate(env.L, delegate);
        zx::lua::lookup::open(env.L);
        ks::lua::config::open(env.L);
        ks::lua::subprocess::set_process_runner(env.L, runner);
        ks::lua::subprocess::open(env.L);
        ks::lua::store::set_store(env.L, store);
        ks::lua::store::open(env.L);
        arm_sigchld();
    }

    void arm_sigchld()
    {
        // async_wait fires once, so the handler arms itself again after reaping. The pending wait
        // also counts as work, which keeps env.io from running out and stopping while a hook waits
        // for a child. Cancelling the wait arrives as an error and ends the chain before any
        // member is touched.
        sigchld.async_wait([this](const boost::system::error_code& error, int) {
            if (error)
                return;
            cemetery.reap();
            arm_sigchld();
        });
    }

    // Runs code as a hook until it ends; its first result or "error: ...".
    std::string hook(const std::string& code)
    {
        // co is held until the result has been read: letting go of it earlier would abandon the
        // hook, as the test of a hook that is gone does on purpose.
        auto co = env.start(code);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both counters are zero until the hook ends. The 20 ms slices let the deadline be checked
        // even when no event comes, so a stuck hook costs ten seconds instead of hanging the run.
        while (co->finished + co->errors == 0 && std::chrono::steady_clock::now() < deadline)
            env.io.run_one_for(std::chrono::milliseconds(20));
        // Clears a stopped state, without which a later run call on the same io_context would
        // return at once.
        env.io.restart();
        if (co->errors)
            return "error: " + co->error;
        return co->results.empty() ? "(none)" : co->results[0];
    }

    script_env_t env;
    ks::fork::cemetery_t cemetery{env.io};
    boost::asio::signal_set sigchld{env.io, SIGCHLD};
    ks::fork::process_runner_t runner{env.io, cemetery};
    fake_store_t store{env.io};
    fake_delegate_t delegate{env.io};
};

struct row_t {
    const char* name;
    const char* code;
    // Compared whole in most tests; in the memory limit test it is a part the error text must
    // contain.
    const char* want;
};

// Covers what run returns, how it checks its arguments and where the size bound lies, with real
// programs started on the event loop.
TEST_F(ModulesTest, Subprocess)
{
    // In "nothing captured" the result has one field, exit_status, which is 0, so the count and
    // the status join to "10". The bound rows use 16 strings of 1 MiB, which fill 16777216 bytes
    // by themselves; the program path or the variable names push the sum over. The row within the
    // bound passes 16 strings of 100000 bytes, each below the 131072 bytes Linux allows a single
    // argument, and the shell counts them after its own name 'sh'.
    const row_t rows[] = {
        {"echo captured",
         "local r = require('zarnex.subprocess').run{'/bin/echo', 'hi', stdout = 'out'} "
         "return r.exit_status .. '|' .. r.out .. '|' .. tostring(r.stdout)",
         "0|hi\n|nil"},
        {"nothing captured",
         "local r = require('zarnex.subprocess').run{'/bin/echo', 'hi'} "
         "local n = 0 for k in pairs(r) do n = n + 1 end return n .. r.exit_status",
         "10"},
        {"killed by a signal",
         "local r = require('zarnex.subprocess').run{'/bin/sh', '-c', 'kill -9 $$'} "
         "return r.exit_signal .. tostring(r.exit_status)",
         "9nil"},
        {"stdin fed", "return require('zarnex.subprocess').run{'/bin/cat', stdin = 'abc', stdout = 'o'}.o", "abc"},
        {"exact environment",
         "return require('zarnex.subprocess').run{'/usr/bin/env', env = {A = '1'}, stdout = 'o'}.o", "A=1\n"},
        {"stderr and stdout into one field",
         "return require('zarnex.subprocess').run{'/bin/sh', '-c', 'echo o; echo e >&2', "
         "stdout = 'x', stderr = 'x'}.x",
         "e\n"},
        {"empty stdout name",
         "local r = require('zarnex.subprocess').run{'/bin/echo', 'hi', stdout = ''} "
         "return tostring(r[''])",
         "nil"},
        {"workdir", "return require('zarnex.subprocess').run{'/bin/pwd', workdir = '/tmp', stdout = 'o'}.o", "/tmp\n"},
        {"number argument", "require('zarnex.subprocess').run{'/bin/echo', 1}",
         "error: hook:1: bad argument #1 to 'run' (all process arguments must be strings)"},
        {"integer env key", "require('zarnex.subprocess').run{'/bin/echo', env = {[1] = 'x'}}",
         "error: hook:1: bad argument #1 to 'run' (env keys must be strings)"},
        {"number env value", "require('zarnex.subprocess').run{'/bin/echo', env = {A = 1}}",
         "error: hook:1: bad argument #1 to 'run' (env values must be strings)"},
        // One string named many times over is copied each time.
        {"arguments past the bound",
         "local s, argv = ('x'):rep(1 << 20), {'/bin/true'} for i = 2, 17 do argv[i] = s end "
         "require('zarnex.subprocess').run(argv)",
         "error: hook:1: Arguments and environment of a child process exceed 16777216 bytes"},
        {"environment past the bound",
         "local s, env = ('x'):rep(1 << 20), {} for i = 1, 16 do env['V' .. i] = s end "
         "require('zarnex.subprocess').run{'/bin/true', env = env}",
         "error: hook:1: Arguments and environment of a child process exceed 16777216 bytes"},
        {"arguments within the bound",
         "local s, argv = ('x'):rep(100000), {'/bin/sh', '-c', 'echo $#', 'sh'} for i = 5, 20 do argv[i] = s end "
         "argv.stdout = 'o' return require('zarnex.subprocess').run(argv).o",
         "16\n"},
        {"string request", "require('zarnex.subprocess').run('/bin/echo')",
         "error: hook:1: bad argument #1 to 'run' (table expected, got string)"},
        {"missing program",
         "local ok, e = pcall(require('zarnex.subprocess').run, {'/nonexistent/prog'}) "
         "return tostring(e):match('^Cannot run ') ~= nil",
         "true"},
        {"read-only module", "require('zarnex.subprocess').x = 1", "error: hook:1: Table modification is not allowed"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hook(r.code), r.want) << r.name;
    // Run outside a hook there is no coroutine to suspend while the child runs, so the call must
    // fail with an error instead of blocking.
    EXPECT_EQ(ks::lua::test::run(env.L, "require('zarnex.subprocess').run{'/bin/true'}"),
              "test:1: No coroutine is running");
}

// A child whose hook is gone (its client left) is killed and reaped, not left running.
TEST_F(ModulesTest, ChildOfAHookThatIsGoneIsKilled)
{
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char dir_pattern[] = "/tmp/ks-modules-XXXXXX";
    const std::string dir = ::mkdtemp(dir_pattern);
    const std::string pid_file = dir + "/pid";
    // The shell writes its own pid and then execs, so sleep keeps that pid and the file names the
    // process that must disappear.
    auto co = env.start("require('zarnex.subprocess').run{'/bin/sh', '-c', 'echo $$ > " + pid_file +
                        "; exec sleep 60', stdout = 'o'}");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int pid = 0;
    // A file not there yet, or still empty, leaves pid at 0 and the loop goes on. The loop has to
    // run meanwhile for the hook to make progress.
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
        env.io.run_one_for(std::chrono::milliseconds(10));
        std::ifstream(pid_file) >> pid;
    }
    ASSERT_NE(pid, 0) << "the child never started";
    // Drops the test's hold on the hook while the child is still sleeping; this is the event under
    // test.
    co.reset();
    // A killed child keeps its /proc entry as a zombie until it is waited for, so the entry
    // vanishing proves both the kill and the reaping. The deadline of 30 seconds is shorter than
    // the sleep of 60, so the child cannot have ended by itself.
    const std::string proc = "/proc/" + std::to_string(pid);
    while (::access(proc.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        env.io.run_one_for(std::chrono::milliseconds(20));
    env.io.restart();
    EXPECT_NE(::access(proc.c_str(), F_OK), 0) << "child " << pid << " still there";
    ::unlink(pid_file.c_str());
    ::rmdir(dir.c_str());
}

// A result larger than what the state may still take fails the hook that
// waited for it, never the process (Lua's panic handler would abort it).
TEST_F(ModulesTest, ResultsThatDoNotFitFailTheHookOnly)
{
    // Stored while there is room; read back once the state has less room than the value.
    EXPECT_EQ(hook("require('zarnex.store').put('big', 'k', ('x'):rep(24 << 20)) return 'stored'"), "stored");
    // Collects the 24 MiB string left by the put, so that used_bytes does not count garbage that
    // would later become room.
    lua_gc(env.L, LUA_GCCOLLECT, 0);
    // Leaves 16 MiB (16777216 bytes) above current use. The stored value has 25165824 bytes and
    // the child writes 30000000, so neither fits.
    zx::lua::set_memory_limit(env.L, zx::lua::used_bytes(env.L) + (std::size_t(16) << 20));
    const row_t rows[] = {
        {"child output",
         "return #require('zarnex.subprocess').run{'/bin/sh', '-c', 'head -c 30000000 /dev/zero', stdout = 'o'}.o",
         "not enough memory"},
        {"stored value", "return #require('zarnex.store').get('big', 'k')", "not enough memory"},
    };
    for (const auto& r : rows) {
        const std::string got = hook(r.code);
        // rfind with position 0 matches at the start alone, so this checks that hook reported an
        // error rather than a result.
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << r.name << ": " << got;
        EXPECT_NE(got.find(r.want), std::string::npos) << r.name << ": " << got;
        // Frees what the failed row left behind, so the next one starts with about the same room.
        lua_gc(env.L, LUA_GCCOLLECT, 0);
    }
    // Shows that the state still runs scripts under the same limit after both failures.
    EXPECT_EQ(hook("return 'still serving'"), "still serving");
}

TEST_F(ModulesTest, Store)
{
    // Rows that write use a table name of their own, so counts do not mix. The stored time may
    // differ from os.time() by one, since the second can change between the two calls. "2nil" is
    // the number of values returned followed by the first of them.
    const row_t rows[] = {
        {"put then get",
         "local s = require 'zarnex.store' s.put('t', 'k', 'v') local v, c = s.get('t', 'k') "
         "return v .. tostring(math.abs(c - os.time()) <= 1)",
         "vtrue"},
        {"missing gives two nils",
         "local s = require 'zarnex.store' return select('#', s.get('t', 'missing')) .. "
         "tostring(s.get('t', 'missing'))",
         "2nil"},
        {"number value stored as text",
         "local s = require 'zarnex.store' s.put('n', 'k', 5) local v = s.get('n', 'k') "
         "return type(v) .. v",
         "string5"},
        {"replace counts once",
         "local s = require 'zarnex.store' s.put('c', 'k', '1') s.put('c', 'k', '2') return s.count('c')", "1"},
        {"drop 0 keeps", "local s = require 'zarnex.store' s.put('d', 'k', '1') s.drop('d', 0) return s.count('d')",
         "1"},
        {"drop future empties",
         "local s = require 'zarnex.store' s.put('e', 'k', '1') s.drop('e', os.time() + 10) "
         "return s.count('e')",
         "0"},
        {"drop needs a number", "require('zarnex.store').drop('d', 'x')",
         "error: hook:1: bad argument #2 to 'drop' (number expected, got string)"},
        {"never written", "return require('zarnex.store').exists('never', 'k')", "false"},
        {"remove", "local s = require 'zarnex.store' s.put('r', 'k', '1') s.remove('r', 'k') return s.exists('r', 'k')",
         "false"},
        {"store error raised", "local ok, e = pcall(require('zarnex.store').exists, 'broken', 'k') return tostring(e)",
         "Invalid table name"},
        {"missing argument", "require('zarnex.store').get('t')",
         "error: hook:1: bad argument #2 to 'get' (value expected)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hook(r.code), r.want) << r.name;
    EXPECT_EQ(ks::lua::test::run(env.L, "require('zarnex.store').get('t', 'k')"), "test:1: No coroutine is running");
}

TEST_F(ModulesTest, StoreWithoutStoreRefusesToOpen)
{
    // A fresh state with the libraries and the common setup but no set_store, as the fixture's
    // env.L already has a store.
    auto owned = zx::lua::new_state();
    luaL_openlibs(owned.get());
    zx::lua::init_state(owned.get());
    try {
        ks::lua::store::open(owned.get());
        FAIL() << "opened without a store";
    } catch (const std::runtime_error& e) {
        // Another exception type would not be caught here and would fail the test as well.
        EXPECT_STREQ(e.what(), "zarnex.store is not initialized");
    }
}

TEST_F(ModulesTest, Lookup)
{
    // '@staff' has a separator, so it passes the argument check with an empty type and is refused
    // by the delegate. Three values of 524288 bytes make 1572864 and exceed the bound of 1048576;
    // three of 262144 make 786432 and pass. Leaving the parameters out is allowed, while an
    // explicit nil is an argument of the wrong type.
    const row_t rows[] = {
        {"lookup", "local l = require('zarnex.lookup').lookup('ldap@staff') return table.concat(l, ',')", "a,b"},
        {"unknown type", "local ok, e = pcall(require('zarnex.lookup').lookup, '@staff') return tostring(e)",
         "Lookup: Unexpected lookup type"},
        {"no separator", "require('zarnex.lookup').lookup('ldapstaff')",
         "error: hook:1: bad argument #1 to 'lookup' (at character not found)"},
        {"no separator in check", "require('zarnex.lookup').check('v', 'ldapstaff')",
         "error: hook:1: bad argument #2 to 'check' (at character not found)"},
        {"number parameter", "require('zarnex.lookup').lookup('ldap@x', {user = 1})",
         "error: hook:1: bad argument #2 to 'lookup' (all keys and values must be strings)"},
        // One value named under every key is copied each time.
        {"parameters past the bound",
         "local s, p = ('x'):rep(1 << 19), {} for i = 1, 3 do p['k' .. i] = s end "
         "require('zarnex.lookup').lookup('ldap@x', p)",
         "error: hook:1: bad argument #2 to 'lookup' (parameters of a look-up exceed 1048576 bytes)"},
        {"parameters within the bound",
         "local s, p = ('x'):rep(1 << 18), {} for i = 1, 3 do p['k' .. i] = s end "
         "return require('zarnex.lookup').check('yes', 'regex@list', p)",
         "true"},
        {"explicit nil parameters", "require('zarnex.lookup').lookup('ldap@x', nil)",
         "error: hook:1: bad argument #2 to 'lookup' (table expected, got nil)"},
        {"check value", "return require('zarnex.lookup').check('yes', 'regex@list')", "true"},
        {"check number value",
         "local ok, e = pcall(require('zarnex.lookup').check, 42, 'regex@list') return tostring(e)",
         "Check: first arg must be a string or have __tostring metamethod"},
        {"check object value",
         "return require('zarnex.lookup').check(setmetatable({}, {__tostring = function() return 'yes' end}), "
         "'regex@list')",
         "true"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hook(r.code), r.want) << r.name;

    // Splits at the first @, so the type is LDAP and the tag is a@b.
    EXPECT_EQ(hook("require('zarnex.lookup').lookup('LDAP@a@b', {User = 'joe', DOMAIN = 'x.org'}) return 1"), "1");
    // Parameter names arrive in lower case, while the type and the values keep theirs. join does
    // not change case, so the module has done it.
    EXPECT_EQ(delegate.last, "LDAP|a@b|domain=x.org;user=joe;");
    EXPECT_EQ(ks::lua::test::run(env.L, "require('zarnex.lookup').lookup('ldap@x')"),
              "test:1: No coroutine is running");
}

TEST_F(ModulesTest, Config)
{
    EXPECT_EQ(ks::lua::test::eval(env.L, "return require('zarnex.config').kestrad.version"), ks::lua::config::version);
    // The nested table is protected too, not just the module table that holds it.
    EXPECT_EQ(ks::lua::test::run(env.L, "require('zarnex.config').kestrad.version = 'x'"),
              "test:1: Table modification is not allowed");
    // rawget goes past any metamethod on the globals table, so the two nils show that neither name
    // was set as a global; scripts reach the module through require.
    EXPECT_EQ(
        ks::lua::test::eval(env.L, "return tostring(rawget(_G, 'zarnex')) .. tostring(rawget(_G, 'zarnex.config'))"),
        "nilnil");
}

}  // namespace
