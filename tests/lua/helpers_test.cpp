// The script API set-up and the embedded helpers, run as real Lua.
#include <gtest/gtest.h>

#include "lua/names.hpp"
#include "lua/zx/names.hpp"
#include "tests/lua/message_env.hpp"

namespace {

using ks::lua::test::eval;
using ks::lua::test::message_env_t;

// Gives scripts a way to fetch a value stored in the Lua registry under a string key.
// luaL_checkstring raises a Lua error for a missing or non-text argument before the lookup starts,
// and the return of 1 hands over whatever then lies on top of the stack, so registry_get has to
// leave the value there.
int registry(lua_State* state)
{
    zx::lua::registry_get(state, luaL_checkstring(state, 1));
    return 1;
}

// Googletest builds a new fixture object for each test, so each test gets its own Lua state and a
// global set by one cannot reach another.
class HelpersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.register_fetch();
        // lua_register binds the function as a global, so this has to run before a script that
        // calls registry(...).
        lua_register(env.L, "registry", &registry);
    }
    // Folds the outcomes of a hook run into one text: a raised error with its prefix, "(none)" for
    // a run that returned nothing, otherwise the first result, with further ones dropped. Scripts
    // that wait for an answer come here, because eval calls its chunk directly with lua_pcall and
    // not as a hook.
    std::string hook(const std::string& code)
    {
        auto co = env.run_hook(code);
        if (co->errors)
            return "error: " + co->error;
        return co->results.empty() ? "(none)" : co->results[0];
    }
    message_env_t env;
};

TEST_F(HelpersTest, RegistryAfterSetUp)
{
    const char* functions[] = {
        ks::lua::names::make_files_iterator,
        ks::lua::names::make_parts_iterator,
        ks::lua::names::make_threats_iterator,
        ks::lua::names::make_scan_reports_iterator,
        ks::lua::names::make_urls_iterator,
        ks::lua::names::has_valid_signature,
        ks::lua::names::search_header,
        ks::lua::names::search_part,
        ks::lua::names::deduce_repack_reason,
        ks::lua::names::make_modifications_wrapper,
        ks::lua::names::make_spf_check_helper,
        ks::lua::names::make_url_in_categories,
        ks::lua::names::list_search,
        ks::lua::names::list_all_match,
        zx::lua::names::make_const,
    };
    // The type of an absent entry is "nil", so a missing helper shows up as a mismatch with its
    // key printed, not as a Lua error.
    for (const char* key : functions)
        EXPECT_EQ(eval(env.L, std::string("return type(registry('") + key + "'))"), "function") << key;
    const char* metatables[] = {ks::lua::names::mime_body_metatable, ks::lua::names::mime_message_metatable,
                                ks::lua::names::mime_part_metatable, zx::lua::names::future_metatable,
                                zx::lua::names::steady_timer_ptr_metatable};
    // The text joins the number of keys with the type of __gc, so "1function" means that __gc is
    // there and is the sole key. One more key would give "2function", and an absent table makes
    // pairs raise, which eval returns as an "error: ..." text.
    for (const char* key : metatables)
        EXPECT_EQ(eval(env.L, std::string("local n = 0 for k in pairs(registry('") + key +
                                  "')) do n = n + 1 end return n .. type(registry('" + key + "').__gc)"),
                  "1function")
            << key;
    EXPECT_EQ(eval(env.L, "return type(registry('zx.lua.coroutine_tag'))"), "table");
    EXPECT_EQ(eval(env.L, "return type(registry('zx.lua.regid_state'))"), "userdata");
}

TEST_F(HelpersTest, EmbeddedFunctions)
{
    struct row {
        const char* name;
        const char* code;
        const char* want;
    };
    // In the first row "from" is a real field and any other key goes through __index, which counts
    // the read and answers "fail". The result "pass0" therefore shows that a pass in "from"
    // decides without "helo" being read. In the tie row neither status is a known one, and "from"
    // is returned.
    const row rows[] = {
        {"spf from fail or pass wins",
         "local reads = 0 local spf = {from = {status = 'pass'}} "
         "setmetatable(spf, {__index = function(t, k) reads = reads + 1 return {status = 'fail'} end}) "
         "return registry('ks.lua.kestrad.make_spf_check_helper')(spf)() .. reads",
         "pass0"},
        {"spf softfail over neutral",
         "return registry('ks.lua.kestrad.make_spf_check_helper')({from = {status = 'softfail'}, helo = {status = "
         "'neutral'}})()",
         "softfail"},
        {"spf none over temperror",
         "return registry('ks.lua.kestrad.make_spf_check_helper')({from = {status = 'none'}, helo = {status = "
         "'temperror'}})()",
         "none"},
        {"spf helo pass",
         "return registry('ks.lua.kestrad.make_spf_check_helper')({from = {status = 'neutral'}, helo = {status = "
         "'pass'}})()",
         "pass"},
        {"spf unknown tie goes to from",
         "return registry('ks.lua.kestrad.make_spf_check_helper')({from = {status = 'x'}, helo = {status = 'y'}})()",
         "x"},
        {"in_categories number",
         "return registry('ks.lua.kestrad.make_url_in_categories')({categories = {'adult'}})(42)", "false"},
        {"in_categories string",
         "return registry('ks.lua.kestrad.make_url_in_categories')({categories = {'adult'}})('adult')", "true"},
        {"in_categories list",
         "return registry('ks.lua.kestrad.make_url_in_categories')({categories = {'adult'}})({'x', 'adult'})", "true"},
        // An empty list is false without reading the URL's categories (which starts their check).
        {"in_categories empty list",
         "return registry('ks.lua.kestrad.make_url_in_categories')(setmetatable({}, "
         "{__index = function() error('categories read', 0) end}))({})",
         "false"},
        {"in_categories case-sensitive",
         "return registry('ks.lua.kestrad.make_url_in_categories')({categories = {'adult'}})('ADULT')", "false"},
        {"all_match empty", "return registry('ks.lua.kestrad.list_all_match')({})('x')", "true"},
        {"search empty", "return registry('ks.lua.kestrad.list_search')({})('x')", "false"},
        {"search ignores case", "return registry('ks.lua.kestrad.list_search')({'a@B.org'})('A@b\\\\.ORG')", "true"},
        {"wrapper fills modifications",
         "local ctx = {modifier = {modifications = function() return 'mods' end}} "
         "return registry('ks.lua.kestrad.make_modifications_wrapper')(function(c) return {} end)(ctx).modifications",
         "mods"},
        {"wrapper reads the message for a new body",
         "local read = false local ctx = setmetatable({}, {__index = function(t, k) if k == 'message' then read = true "
         "end end}) "
         "registry('ks.lua.kestrad.make_modifications_wrapper')(function(c) return {modifications = {new_body = 'b'}} "
         "end)(ctx) "
         "return read",
         "true"},
        {"wrapper passes other results",
         "return registry('ks.lua.kestrad.make_modifications_wrapper')(function() return 7 end)({})", "7"},
    };
    // The rows share one state but keep their variables local, so their order does not matter.
    // Results are compared as text, which is why booleans and the number 7 are written as strings.
    for (const auto& r : rows)
        EXPECT_EQ(eval(env.L, r.code), r.want) << r.name;
}

// rawset stores the field in the message table directly, so no getter runs and the helper finds a
// value as if a hook had read it. The two scores mark the edge: 99 gives no reason, 100 gives
// "spam". The extra parentheses cut the helper's results to exactly one value, so that tostring
// gets nil even if nothing is returned.
TEST_F(HelpersTest, RepackReasonSeesOnlyWhatWasRead)
{
    env.load("mixed_attachment.eml");
    EXPECT_EQ(eval(env.L, "return tostring((registry('ks.lua.kestrad.deduce_repack_reason')(m)))"), "nil");
    EXPECT_EQ(
        eval(env.L,
             "rawset(m, 'spam', {score = 99}) return tostring((registry('ks.lua.kestrad.deduce_repack_reason')(m)))"),
        "nil");
    // The global m is still the same table, so this write replaces the 99 set by the chunk before.
    EXPECT_EQ(
        eval(env.L,
             "rawset(m, 'spam', {score = 100}) return tostring((registry('ks.lua.kestrad.deduce_repack_reason')(m)))"),
        "spam");
}

TEST_F(HelpersTest, IteratorsPassAsynchronousReads)
{
    // The parts with a name are 2, 3 and 4, and their paths joined without a separator give
    // "/2//3//4/". The root and the parts 1 and 5 have no name and are dropped by the filter after
    // its wait.
    env.load("mixed_attachment.eml");
    // A filter that waits for an asynchronous answer inside the generator.
    EXPECT_EQ(hook("local s = '' for p, path in m.parts(function(p) return fetch('y') == 'y' and p.name ~= nil end) do "
                   "s = s .. path end return s"),
              "/2//3//4/");
    // The fallback to an empty string keeps nil from being passed to fetch for parts without a
    // name.
    EXPECT_EQ(hook("return tostring(m.has_part(function(p) return fetch(p.name or '') == 'logo.png' end))"), "true");
    EXPECT_EQ(hook("local ok, e = pcall(m.parts, 'bad') return e:match('got string$') ~= nil"), "true");
}

}  // namespace
