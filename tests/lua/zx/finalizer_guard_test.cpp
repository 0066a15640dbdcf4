/*
 * Checks that a hook script cannot get a function of its own called as a finalizer, by whatever
 * route it tries, and that ordinary use of metatables, debug functions and file handles still
 * works. Each row runs as a hook on one shared Lua state; then garbage is collected, the global
 * "finalized" must still be unset, and a further hook must run. A table held by the test with a
 * native finalizer stays alive through the rows and is released at the end, to show that the
 * native finalizer was neither replaced nor lost.
 */
#include <gtest/gtest.h>

#include "lua/zx/lua_api.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::test::script_env_t;

// Leaves a mark in a global instead of counting in C++, so the test reads it in the same way as
// the script's "finalized".
int count_native_finalizer(lua_State* state)
{
    lua_pushinteger(state, 1);
    lua_setglobal(state, "native_finalized");
    return 0;
}

// Lua runs finalizers with hooks off: a script function run as one holds
// the loop beyond any limit. The script's finalizer F marks the global
// "finalized" instead of looping, so a road that lets one run shows after
// the collections that follow each row instead of hanging the test.
class FinalizerGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ctx: a read-only view as hooks get them; held: a table whose
        // metatable the daemon made, with a finalizer of its own.
        lua_createtable(env.L, 0, 1);
        // Gives ctx one nested table, message, which is in place before make_const turns the whole
        // into the read-only view.
        lua_newtable(env.L);
        lua_setfield(env.L, -2, "message");
        zx::lua::make_const(env.L);
        lua_setglobal(env.L, "ctx");
        lua_newtable(env.L);
        lua_createtable(env.L, 0, 1);
        lua_pushcfunction(env.L, &count_native_finalizer);
        lua_setfield(env.L, -2, "__gc");
        // __gc has to be in the metatable by now. Were it added after this call, held would not be
        // marked for finalization and the last check of the test would fail.
        lua_setmetatable(env.L, -2);
        // The global becomes the only reference to the table, so setting it to nil later is enough
        // to make it garbage.
        lua_setglobal(env.L, "held");
    }

    // Tests for nil only, so a global holding false counts as set. The value is popped again,
    // which keeps the stack level over the many calls in the loop.
    bool global_set(const char* name)
    {
        lua_getglobal(env.L, name);
        const bool set = !lua_isnil(env.L, -1);
        lua_pop(env.L, 1);
        return set;
    }

    script_env_t env;
};

// These three texts are looked for inside the error, so a position in front of them does no harm.
// They must follow the wording the guards use.
constexpr char finalizer_text[] = "__gc metamethods are not available to hooks";
constexpr char upvalue_text[] = "the upvalues of the daemon's own functions are not available to hooks";
constexpr char local_text[] = "the locals of the daemon's own functions are not available to hooks";

// Rows share the Lua state, so a row that changes something common has to undo it.
TEST_F(FinalizerGuardTest, NoScriptFunctionRunsAsFinalizer)
{
    struct row_t {
        const char* name;
        const char* code;
        const char* want_error;   // "" where the code is harmless and ends
        const char* want_result;  // of a harmless row
    };
    // Finds the upvalue named want of f, or of a function among its upvalues.
    const std::string prelude =
        "local F = function() finalized = true end "
        "local function find(f, want, depth) "
        "  for i = 1, 255 do local n, v = debug.getupvalue(f, i) if n == nil then return nil end "
        "    if n == want then return v end "
        "    if type(v) == 'function' and depth < 3 then local r = find(v, want, depth + 1) if r then return r end end "
        "  end end ";
    // Where a metatable is withheld, the getter returns nil, and storing __gc in it raises
    // "attempt to index a nil value" before F is planted. A __gc of false is refused too: Lua
    // marks the object for any value of that field but nil, and would call whatever function stood
    // there later. The row on the string metatable keeps its error, clears __gc, and only then
    // raises it again, because all strings of the state share that table.
    const row_t rows[] = {
        {"setmetatable with __gc", "setmetatable({}, {__gc = F})", finalizer_text, ""},
        {"setmetatable with __gc false, set later", "local mt = {__gc = false} setmetatable({}, mt) mt.__gc = F",
         finalizer_text, ""},
        // Lua marks an object for finalization only when it gets its metatable.
        {"__gc added after setmetatable",
         "local mt = {} local t = setmetatable({}, mt) mt.__gc = F t = nil return 'ok'", "", "ok"},
        {"metatable of a finalized table replaced", "local mt = {} setmetatable(held, mt) mt.__gc = F held = nil",
         finalizer_text, ""},
        {"metatable of a finalized table replaced through debug",
         "local mt = {} debug.setmetatable(held, mt) mt.__gc = F held = nil", finalizer_text, ""},
        {"finalizer of a table taken", "getmetatable(held).__gc = F held = nil", "attempt to index a nil value", ""},
        {"finalizer of a table taken through debug", "debug.getmetatable(held).__gc = F held = nil",
         "attempt to index a nil value", ""},
        {"file handle metatable", "getmetatable(io.stdout).__gc = F local f = io.tmpfile() f = nil",
         "attempt to index a nil value", ""},
        {"file handle metatable through debug", "debug.getmetatable(io.stdout).__gc = F local f = io.tmpfile() f = nil",
         "attempt to index a nil value", ""},
        {"file handle metatable through its __index", "io.stdout.__index.__gc = F local f = io.tmpfile() f = nil",
         "attempt to index a nil value", ""},
        {"file handle methods still work",
         "local f = io.tmpfile() f:write('abc') f:seek('set') local s = f:read('a') f:close() return s", "", "abc"},
        {"file handle metatable replaced", "debug.setmetatable(io.stdout, {})",
         "the metatables of the daemon's objects are not available to hooks", ""},
        {"registry", "debug.getregistry()['FILE*'].__gc = F local f = io.tmpfile() f = nil",
         "debug.getregistry is not available to hooks", ""},
        {"type metatable with __gc", "debug.setmetatable(nil, {__gc = F})", finalizer_text, ""},
        {"string metatable given __gc, then reused",
         "local mt = getmetatable('') mt.__gc = F local ok, e = pcall(setmetatable, {}, mt) mt.__gc = nil error(e, 0)",
         finalizer_text, ""},
        {"originals in the framework's upvalues",
         "local gm = find(debug.getmetatable(ctx).__index, 'getmetatable', 0) "
         "gm(io.stdout).__gc = F local f = io.tmpfile() f = nil",
         upvalue_text, ""},
        {"upvalue of a native function", "return debug.getupvalue(getmetatable, 1)", upvalue_text, ""},
        {"upvalue of a native function set", "debug.setupvalue(getmetatable, 1, print)", upvalue_text, ""},
        {"upvalue id of a native function", "return debug.upvalueid(setmetatable, 1)", upvalue_text, ""},
        {"upvalue joined with the framework's",
         "local x local function f() return x end debug.upvaluejoin(f, 1, debug.getmetatable(ctx).__index, 1)",
         upvalue_text, ""},
        {"locals of a native frame", "table.sort({3, 2, 1}, function(a, b) debug.getlocal(2, 1) return a < b end)",
         local_text, ""},
        {"locals of a native frame set",
         "table.sort({3, 2, 1}, function(a, b) debug.setlocal(2, 1, 0) return a < b end)", local_text, ""},
        {"locals of a native frame of another thread",
         "local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co) "
         "return debug.getlocal(co, 0, 1)",
         local_text, ""},
        {"binary chunk", "local f, e = load(string.dump(function() return 1 end)) assert(f == nil) error(e, 0)",
         "attempt to load a binary chunk", ""},
        {"binary chunk asked for", "local f, e = load(string.dump(function() return 1 end), 'x', 'b') error(e, 0)",
         "attempt to load a binary chunk", ""},
        // What scripts keep.
        {"own upvalues", "local x = 4 local function f() return x end return select(2, debug.getupvalue(f, 1))", "",
         "4"},
        {"own locals", "return (function() local x = 5 return select(2, debug.getlocal(1, 1)) end)()", "", "5"},
        {"own metatables", "return getmetatable(setmetatable({}, {__index = {a = 6}})).__index.a", "", "6"},
        {"protected metatable", "return tostring(getmetatable(ctx))", "", "true"},
        {"string metatable", "return tostring(getmetatable('').__index == string)", "", "true"},
        {"text chunk", "return load('return 7')()", "", "7"},
    };
    for (const auto& row : rows) {
        // The prelude and the row form one chunk, which is how the row can use the locals F and
        // find.
        auto co = env.run_hook(prelude + row.code);
        // A refused row is judged by its message alone; a harmless one must raise nothing and
        // return exactly one value.
        if (*row.want_error != '\0') {
            EXPECT_NE(co->error.find(row.want_error), std::string::npos) << row.name << ": got \"" << co->error << "\"";
        } else {
            EXPECT_EQ(co->error, "") << row.name;
            ASSERT_EQ(co->results.size(), 1u) << row.name;
            EXPECT_EQ(co->results[0], row.want_result) << row.name;
        }
        // Two rounds, because an object with a finalizer outlives the collection that calls it.
        // The second round frees it and reaches what it alone had kept alive.
        lua_gc(env.L, LUA_GCCOLLECT, 0);
        lua_gc(env.L, LUA_GCCOLLECT, 0);
        EXPECT_FALSE(global_set("finalized")) << row.name << ": a script function ran as a finalizer";
        // Cleared even after a failed check, so one row that let F run does not make the rows
        // after it fail as well.
        lua_pushnil(env.L);
        lua_setglobal(env.L, "finalized");
        // Shows that the row left the state usable, for instance that no metatable or library
        // function a hook needs was damaged.
        auto next = env.run_hook("return 'served'");
        ASSERT_EQ(next->results.size(), 1u) << row.name << ": " << next->error;
    }
    // held kept the daemon's own finalizer throughout.
    EXPECT_FALSE(global_set("native_finalized"));
    lua_pushnil(env.L);
    lua_setglobal(env.L, "held");
    // One collection is enough here, as the finalizer is called within it. The mark then proves
    // that the table kept its first metatable through every attempt to change it.
    lua_gc(env.L, LUA_GCCOLLECT, 0);
    EXPECT_TRUE(global_set("native_finalized"));
}

}  // namespace
