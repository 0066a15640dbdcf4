/*
 * Runs short Lua snippets against a fresh state and compares the text that comes back, to pin down
 * read-only proxies, typed table readers, error texts, registry references and the memory cap. The
 * C functions at the top become script globals, so that a snippet can reach the native code under
 * test. Most tests are tables of rows: eval gives a snippet's result as text, while run gives an
 * empty string on success and the error text on failure. The Lua stack is shared by the rows of a
 * test, so several tests also check its height.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "lua/state_helpers.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/registry_ref.hpp"
#include "lua/zx/state.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using ks::lua::test::eval;
using ks::lua::test::run;

int lua_make_const(lua_State* state)
{
    // Brings the stack to exactly one slot: extra arguments are dropped and an absent one becomes
    // nil. make_const then works on the top slot, and the value it leaves there is what the script
    // gets.
    lua_settop(state, 1);
    zx::lua::make_const(state);
    return 1;
}

int lua_concat_object(lua_State* state)
{
    return zx::lua::concat_metamethod(state);
}

// A table that is its own metatable with __tostring/__concat as scripted objects have.
int lua_make_object(lua_State* state)
{
    // The text is copied because it is needed again after other values have been pushed. A bad
    // argument raises inside luaL_checkstring, before the C++ string exists.
    const std::string text = luaL_checkstring(state, 1);
    lua_newtable(state);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    // Each closure carries one upvalue: the text for __tostring, and the table itself for
    // __concat. The second makes a cycle from table to closure and back, which Lua's collector can
    // still free.
    lua_pushstring(state, text.c_str());
    lua_pushcclosure(state, &zx::lua::tostring_metamethod, 1);
    lua_setfield(state, -2, "__tostring");
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &lua_concat_object, 1);
    lua_setfield(state, -2, "__concat");
    return 1;
}

int lua_throw(lua_State* state)
{
    // The C++ exception travels as the Lua error value itself, not as a string. A script that
    // catches it can call tostring on it and read "native failure", and run reports the same text
    // when nothing catches it.
    zx::lua::push_exception_ptr(state, std::make_exception_ptr(std::runtime_error("native failure")));
    return lua_error(state);
}

// Each test gets its own fixture object and so its own state; globals set by one test cannot reach
// the next.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        luaL_openlibs(L);
        zx::lua::init_state(L);
        lua_register(L, "make_const", &lua_make_const);
        lua_register(L, "unconst", &ks::lua::kestrad::unconst);
        lua_register(L, "object", &lua_make_object);
        lua_register(L, "throw", &lua_throw);
    }
    // Must stay declared above L: members are initialised in declaration order, and L borrows its
    // pointer from this owner.
    zx::lua::state_ptr_t state_ = zx::lua::new_state();
    lua_State* L = state_.get();
};

TEST_F(StateTest, ProxyBehaviour)
{
    struct row {
        const char* name;
        const char* code;
        const char* want;
    };
    // Keys that start with '~' or '_' are hidden: reads give nil, pairs skips them, and writes
    // fail even where the target's __newindex would accept other keys. Of ~a, _b, c and d, pairs
    // therefore counts 2. The proxy table itself holds nothing, which is why rawget finds no 'a'.
    // getmetatable gives true because that is the metatable's __metatable field, and the same
    // field makes setmetatable raise. One target maps to one proxy, so rawequal holds across
    // calls.
    const row rows[] = {
        {"read through", "return make_const({a = 1}).a", "1"},
        {"write refused", "local ok, e = pcall(function() local p = make_const({}); p.x = 1 end) return e",
         "test:1: Table modification is not allowed"},
        {"hidden write refused even when target is writable",
         "local t = setmetatable({}, {__newindex = rawset}) local ok, e = pcall(function() make_const(t)['~x'] = 1 "
         "end) "
         "return e",
         "test:1: Table modification is not allowed"},
        {"writable target forwards",
         "local t = setmetatable({}, {__newindex = rawset}) make_const(t).x = 5 return rawget(t, 'x')", "5"},
        {"hidden keys read nil",
         "local p = make_const({['~object'] = 1, _private = 2, ok = 3}) "
         "return tostring(p['~object']) .. tostring(p._private) .. p.ok",
         "nilnil3"},
        {"pairs skips hidden keys",
         "local n = 0 for k in pairs(make_const({['~a'] = 1, _b = 2, c = 3, d = 4})) do n = n + 1 end return n", "2"},
        {"pairs gives proxies of nested tables",
         "local t = {x = {}} for k, v in pairs(make_const(t)) do return rawequal(v, make_const(t.x)) end", "true"},
        {"length follows target", "return #make_const({1, 2, 3})", "3"},
        {"tostring follows target", "return tostring(make_const(object('obj')))", "obj"},
        {"concat on the right", "return 'a' .. make_const(object('b'))", "ab"},
        {"concat on the left", "return make_const(object('b')) .. 'c'", "bc"},
        {"nested proxy identical", "local p = make_const({n = {}}) return rawequal(p.n, p.n)", "true"},
        {"same target same proxy", "local t = {} return rawequal(make_const(t), make_const(t))", "true"},
        {"getmetatable hidden", "return getmetatable(make_const({}))", "true"},
        {"setmetatable refused", "return (pcall(setmetatable, make_const({}), {}))", "false"},
        {"rawget sees nothing", "return rawget(make_const({a = 1}), 'a')", "nil"},
        {"ipairs works", "local s = 0 for _, v in ipairs(make_const({4, 5})) do s = s + v end return s", "9"},
        {"unconst of proxy", "local t = {} return rawequal(unconst(make_const(t)), t)", "true"},
        {"unconst of number", "return unconst(5)", "5"},
        {"unconst of plain table", "local t = {} return rawequal(unconst(t), t)", "true"},
        {"object concat number", "return object('x') .. 5", "x5"},
        {"object concat table raises", "return (pcall(function() return object('x') .. {} end))", "false"},
        {"two objects", "return object('x') .. object('y')", "xy"},
        {"exception userdata text", "local ok, e = pcall(throw) return tostring(e)", "native failure"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(eval(L, r.code), r.want) << r.name;
    // The rows share one stack, so a single value left behind by an eval would show here as a
    // height above 0.
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(StateTest, TypedReaders)
{
    // The last argument asks for one result, which stays on the stack. This table is at index 1
    // and on top for the whole test, and the readers look up their key in whatever is on top.
    ASSERT_EQ(run(L,
                  "return {i = 1, f = 1.0, s = '1', n = 5, t = {}, str = 'x', num15 = '1.5', "
                  "arr = {'a', 'b'}, bad = {'a', 2}, empty = {}, notarr = 'x'}",
                  1),
              "");
    struct row {
        const char* name;
        std::function<std::string()> call;
        const char* want;
    };
    // Turns a reader's std::runtime_error into text starting with "throw: ", so one table can hold
    // both values and failures. An exception of another type passes through and fails the test.
    auto guard = [](auto f) {
        return [f]() -> std::string {
            try {
                return f();
            } catch (const std::runtime_error& e) {
                return std::string("throw: ") + e.what();
            }
        };
    };
    // The integer reader goes by Lua's integer subtype, so 1.0 is refused although its type name
    // is also number; hence the odd "Expected number, got number". The number reader does convert
    // strings: '1.5' is read as 1.5 and printed by std::to_string as 1.500000. An absent key
    // throws in the required readers and gives an empty optional in the optional ones.
    const row rows[] = {
        {"integer", guard([&] { return std::to_string(zx::lua::get_integer_field(L, "i")); }), "1"},
        {"integer refuses float", guard([&] { return std::to_string(zx::lua::get_integer_field(L, "f")); }),
         "throw: Value of invalid type found at key \"f\": Expected number, got number"},
        {"integer refuses string", guard([&] { return std::to_string(zx::lua::get_integer_field(L, "s")); }),
         "throw: Value of invalid type found at key \"s\": Expected number, got string"},
        {"integer missing", guard([&] { return std::to_string(zx::lua::get_integer_field(L, "zz")); }),
         "throw: Value of invalid type found at key \"zz\": Expected number, got nil"},
        {"number from string", guard([&] { return std::to_string(zx::lua::get_number_field(L, "num15")); }),
         "1.500000"},
        {"optional string refuses number", guard([&] { return *zx::lua::get_optional_string_field(L, "n"); }),
         "throw: Value of invalid type found at key \"n\": Expected string, got number"},
        {"optional string absent",
         guard([&] { return std::string(zx::lua::get_optional_string_field(L, "zz") ? "set" : "none"); }), "none"},
        {"string", guard([&] { return zx::lua::get_string_field(L, "str"); }), "x"},
        {"array", guard([&] {
             auto v = zx::lua::get_string_array_field(L, "arr");
             return v.at(0) + v.at(1);
         }),
         "ab"},
        {"empty array is empty, not absent", guard([&] {
             // An optional holding a vector of size 0 differs from no optional at all: the key
             // exists here, so the answer is "0" and not "none".
             auto v = zx::lua::get_optional_string_array_field(L, "empty");
             return std::string(v ? std::to_string(v->size()) : "none");
         }),
         "0"},
        {"array element error", guard([&] { return zx::lua::get_string_array_field(L, "bad").at(0); }),
         "throw: Key \"bad\": Index 2: Expected string, got number"},
        {"array not a table", guard([&] { return zx::lua::get_string_array_field(L, "notarr").at(0); }),
         "throw: Key \"notarr\": Value of invalid type found at key \"notarr\": Expected table, got string"},
        {"array missing", guard([&] { return zx::lua::get_string_array_field(L, "zz").at(0); }),
         "throw: Value of invalid type found at key \"zz\": Expected table, got nil"},
        {"optional table absent",
         guard([&] { return std::string(zx::lua::get_optional_table_field(L, "zz") ? "yes" : "no"); }), "no"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.call(), r.want) << r.name;
        // Only the source table may remain, also after a throw. A leftover value would become the
        // new top, and the next reader would search it instead of the table.
        EXPECT_EQ(lua_gettop(L), 1) << r.name << ": stack not restored";
    }
    // Unlike the readers above, this one hands over its result on the Lua stack, so the caller has
    // to pop it.
    zx::lua::get_table_field(L, "t");
    EXPECT_EQ(lua_type(L, -1), LUA_TTABLE);
}

TEST_F(StateTest, ErrorText)
{
    // The want field owns its string here because some expected texts are built at run time. The
    // long rows raise 1 << 20 = 1048576 bytes, of which 65536 are kept, leaving 983040 to be
    // counted.
    struct row {
        const char* name;
        const char* code;
        std::string want;
    };
    // A script's text goes into log lines: 64 KiB of it, the rest counted.
    const std::string clipped = std::string(64 << 10, 'x') + " [983040 more bytes left out]";
    // error is given level 0 in the string rows so that Lua adds no "test:1:" position, which
    // would also shift the byte counts. Exactly 64 KiB passes whole and gets no suffix. A
    // __tostring that raises, loops, yields or returns a non-string ends in the fixed text
    // "Unexpected error", never in its own inner message.
    const row rows[] = {
        {"string", "error('boom', 0)", "boom"},
        {"long string", "error(('x'):rep(1 << 20), 0)", clipped},
        {"string at the bound", "error(('x'):rep(64 << 10), 0)", std::string(64 << 10, 'x')},
        {"long __tostring", "error(setmetatable({}, {__tostring = function() return ('x'):rep(1 << 20) end}))",
         clipped},
        {"number", "error(42)", "42"},
        {"table without metatable", "error({})", "Unexpected error"},
        {"value with __tostring", "error(setmetatable({}, {__tostring = function() return 'tt' end}))", "tt"},
        {"exception userdata", "throw()", "native failure"},
        // A script's __tostring runs protected and under the run limit.
        {"__tostring that raises", "error(setmetatable({}, {__tostring = function() error('inner') end}))",
         "Unexpected error"},
        {"__tostring that returns a table", "error(setmetatable({}, {__tostring = function() return {} end}))",
         "Unexpected error"},
        {"__tostring that loops", "error(setmetatable({}, {__tostring = function() while true do end end}))",
         "Unexpected error"},
        {"__tostring that yields", "error(setmetatable({}, {__tostring = coroutine.yield}))", "Unexpected error"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(run(L, r.code), r.want) << r.name;
}

TEST_F(StateTest, RegistryRefKeepsValueAlive)
{
    lua_newtable(L);
    lua_pushliteral(L, "kept");
    lua_setfield(L, -2, "v");
    zx::lua::registry_ref_t ref(L);
    // The constructor took the table off the stack, so from here on the reference alone keeps it
    // alive through the full collection that follows.
    EXPECT_EQ(lua_gettop(L), 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    zx::lua::registry_ref_t moved(std::move(ref));
    // A move empties the source, so the registry slot has one owner and is released once.
    EXPECT_TRUE(ref.empty());
    // Pushing puts the table back on the stack without giving up the reference. The reference is a
    // local and is destroyed before the fixture closes the state.
    moved.push(L);
    lua_getfield(L, -1, "v");
    EXPECT_STREQ(lua_tostring(L, -1), "kept");
}

TEST_F(StateTest, TypeNamesAndCheckString)
{
    EXPECT_STREQ(zx::lua::type_name(LUA_TLIGHTUSERDATA), "light userdata");
    EXPECT_STREQ(zx::lua::type_name(LUA_TNONE), "no value");
    // A lambda without captures converts to a plain C function pointer, as Lua needs. It echoes
    // what check_string reads: numbers and tables with __tostring are accepted, a plain table is
    // refused.
    lua_pushcfunction(L, [](lua_State* s) {
        zx::lua::push_string(s, zx::lua::check_string(s, 1));
        return 1;
    });
    lua_setglobal(L, "check");
    EXPECT_EQ(eval(L, "return check(object('obj'))"), "obj");
    EXPECT_EQ(eval(L, "return check(12)"), "12");
    EXPECT_EQ(eval(L, "local ok, e = pcall(check, {}) return e"),
              "bad argument #1 to 'check' (string expected, got table)");
}


// Script code the daemon runs outside a hook's coroutine (an error value's
// __tostring, metamethods met while reading a hook's results, a hook file's top
// level) stops where a hook's allocations do: what it keeps must leave the
// framework its headroom, whose allocations after it are unprotected.
TEST_F(StateTest, ScriptCodeLeavesTheFrameworkItsHeadroom)
{
    constexpr std::size_t cap = std::size_t(64) << 20;
    zx::lua::set_memory_limit(L, cap);
    // Keeps strings of a little over 64 KiB in a global until an allocation fails. The script's
    // own pcall catches that failure, so the chunk still returns 'filled' while keep holds on to
    // the memory. At 64 MiB, fewer than 1024 such strings can fit.
    const std::string fill = "keep = {} pcall(function() while true do keep[#keep + 1] = ('x'):rep(1 << 16) .. #keep end "
                             "end) return 'filled'";
    struct row {
        const char* name;
        std::function<std::string()> run;
        const char* want;
    };
    const row rows[] = {
        {"__tostring of an error value",
         [&] { return run(L, "error(setmetatable({}, {__tostring = function() " + fill + " end}))"); }, "filled"},
        {"code under the run limit",
         [&] {
             if (zx::lua::load_chunk(L, "=test", fill) != LUA_OK)
                 return zx::lua::error_text(L);
             // The scope must live across the call, and it also covers error_text, since the
             // return value is computed before the scope ends. The call asks for no results, so
             // 'filled' is dropped and success is the empty string.
             const zx::lua::run_limit_scope_t limit(L);
             return lua_pcall(L, 0, 0, 0) == LUA_OK ? std::string() : zx::lua::error_text(L);
         },
         ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.run(), r.want) << r.name;
        // Without this the next check could pass simply because the script had failed early and
        // kept almost nothing.
        EXPECT_GT(std::stoi(eval(L, "return #keep")), 1) << r.name << ": nothing was kept";
        EXPECT_LE(zx::lua::used_bytes(L) + zx::lua::limits::framework_headroom, cap) << r.name;
        // Clearing the global and collecting gives the next row an almost empty heap; otherwise it
        // would start near the cap and keep next to nothing itself.
        run(L, "keep = nil");
        lua_gc(L, LUA_GCCOLLECT, 0);
    }
}

}  // namespace
