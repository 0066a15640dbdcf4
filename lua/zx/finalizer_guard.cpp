#include "lua/zx/finalizer_guard.hpp"

#include <climits>
#include <cstring>

#include "lua/zx/lua_api.hpp"

namespace zx::lua {
namespace {

constexpr char finalizer_refused[] =
    "__gc metamethods are not available to hooks: a finalizer runs outside the run limit";
constexpr char userdata_metatable_refused[] = "the metatables of the daemon's objects are not available to hooks";
constexpr char registry_refused[] = "debug.getregistry is not available to hooks: it holds the daemon's own objects";
constexpr char upvalues_refused[] = "the upvalues of the daemon's own functions are not available to hooks";
constexpr char sethook_refused[] =
    "debug.sethook is not available to hooks: a hook function runs outside the run limit";
constexpr char locals_refused[] = "the locals of the daemon's own functions are not available to hooks";

// Whether the value at index is a table holding a __gc field. Raw, as Lua
// itself looks for the metamethod.
bool holds_finalizer(lua_State* state, int index)
{
    if (lua_type(state, index) != LUA_TTABLE)
        return false;
    index = lua_absindex(state, index);
    lua_pushliteral(state, "__gc");
    const bool found = lua_rawget(state, index) != LUA_TNIL;
    lua_pop(state, 1);
    return found;
}

// Whether the value at index has a metatable holding __gc: it may be marked
// for finalization, and a metatable put in its place would supply the
// finalizer that runs.
bool may_be_finalized(lua_State* state, int index)
{
    if (!lua_getmetatable(state, index))
        return false;
    const bool found = holds_finalizer(state, -1);
    lua_pop(state, 1);
    return found;
}

bool framework_source(lua_State* state, const char* source)
{
    bool found = false;
    if (registry_get(state, names::framework_chunks) == LUA_TTABLE) {
        lua_pushstring(state, source);
        found = lua_rawget(state, -2) != LUA_TNIL;
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    return found;
}

// A native function, or one of the framework's own Lua functions.
bool daemon_function(lua_State* state, int index)
{
    if (lua_iscfunction(state, index))
        return true;
    if (lua_type(state, index) != LUA_TFUNCTION)
        return false;
    lua_Debug ar{};
    lua_pushvalue(state, index);
    lua_getinfo(state, ">S", &ar);
    return framework_source(state, ar.source);
}

bool daemon_frame(lua_State* state, lua_State* thread, int level)
{
    lua_Debug ar{};
    if (!lua_getstack(thread, level, &ar))
        return false;  // the library function says so
    lua_getinfo(thread, "S", &ar);
    return std::strcmp(ar.what, "C") == 0 || framework_source(state, ar.source);
}

// Calls the library function in upvalue 1 with this call's arguments.
int call_original(lua_State* state)
{
    const int args = lua_gettop(state);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, args, LUA_MULTRET);
    return lua_gettop(state);
}

void check_metatable_argument(lua_State* state)
{
    const int type = lua_type(state, 2);
    luaL_argcheck(state, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table expected");
}

int guarded_setmetatable(lua_State* state)
{
    luaL_checktype(state, 1, LUA_TTABLE);
    check_metatable_argument(state);
    if (luaL_getmetafield(state, 1, "__metatable") != LUA_TNIL)
        return luaL_error(state, "cannot change a protected metatable");
    if (holds_finalizer(state, 2) || may_be_finalized(state, 1))
        return luaL_error(state, finalizer_refused);
    lua_settop(state, 2);
    lua_setmetatable(state, 1);
    return 1;
}

int guarded_debug_setmetatable(lua_State* state)
{
    check_metatable_argument(state);
    if (lua_type(state, 1) == LUA_TUSERDATA)
        return luaL_error(state, userdata_metatable_refused);
    if (holds_finalizer(state, 2) || may_be_finalized(state, 1))
        return luaL_error(state, finalizer_refused);
    lua_settop(state, 2);
    lua_setmetatable(state, 1);
    return 1;
}

// Leaves the metatable of the value at 1 that a script may see: none for a
// userdata (every one is the daemon's) or one holding __gc (only the daemon
// can have made it), unless it names a stand-in in __metatable.
int visible_metatable(lua_State* state, bool honour_protection)
{
    luaL_checkany(state, 1);
    lua_settop(state, 1);
    if (!lua_getmetatable(state, 1)) {
        lua_pushnil(state);
        return 1;
    }
    const bool hidden = lua_type(state, 1) == LUA_TUSERDATA || holds_finalizer(state, -1);
    if (!hidden && !honour_protection)
        return 1;
    if (luaL_getmetafield(state, 1, "__metatable") != LUA_TNIL)
        return 1;
    if (hidden)
        lua_pushnil(state);
    return 1;
}

int guarded_getmetatable(lua_State* state)
{
    return visible_metatable(state, true);
}

int guarded_debug_getmetatable(lua_State* state)
{
    return visible_metatable(state, false);
}

int refuse_registry(lua_State* state)
{
    return luaL_error(state, registry_refused);
}

// Lua calls a hook function with hooks off: one that loops is never stopped,
// and one that removes the count hook takes the limit's check away.
int refuse_sethook(lua_State* state)
{
    return luaL_error(state, sethook_refused);
}

// getupvalue, setupvalue and upvalueid (upvalue 2: 1), upvaluejoin (2):
// the native functions' upvalues hold the originals of these guards and the
// daemon's metatables; the framework's Lua functions hold the originals too.
int guarded_upvalue(lua_State* state)
{
    const bool join = lua_tointeger(state, lua_upvalueindex(2)) == 2;
    if (daemon_function(state, 1) || (join && daemon_function(state, 3)))
        return luaL_error(state, upvalues_refused);
    return call_original(state);
}

// getlocal and setlocal: a native frame's slots hold what the daemon's code
// works on (metatables, its own userdata); a script may change its own.
int guarded_local(lua_State* state)
{
    int arg = 1;
    lua_State* thread = state;
    if (lua_type(state, 1) == LUA_TTHREAD) {
        thread = lua_tothread(state, 1);
        arg = 2;
    }
    if (lua_type(state, arg) == LUA_TFUNCTION)
        return call_original(state);  // the parameter names of a Lua function
    const lua_Integer level = luaL_checkinteger(state, arg);
    luaL_argcheck(state, level >= 0 && level < INT_MAX, arg, "level out of range");
    if (daemon_frame(state, thread, static_cast<int>(level)))
        return luaL_error(state, locals_refused);
    // The original runs one level deeper on this thread.
    if (thread == state) {
        lua_pushinteger(state, level + 1);
        lua_replace(state, arg);
    }
    return call_original(state);
}

// load and loadfile with the mode argument (upvalue 2) forced to text:
// a binary chunk is not checked by Lua and can reach anything.
int text_only_load(lua_State* state)
{
    const int mode = static_cast<int>(lua_tointeger(state, lua_upvalueindex(2)));
    if (lua_gettop(state) < mode)
        lua_settop(state, mode);
    lua_pushliteral(state, "t");
    lua_replace(state, mode);
    return call_original(state);
}

int dofile_continuation(lua_State* state, int, lua_KContext)
{
    return lua_gettop(state) - 1;
}

// dofile through the state's loadfile (upvalue 1), asked for text: the
// state's loadfile may open files its own way.
int text_only_dofile(lua_State* state)
{
    luaL_optstring(state, 1, nullptr);
    lua_settop(state, 1);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushvalue(state, 1);
    lua_pushliteral(state, "t");
    lua_call(state, 2, 2);
    if (lua_isnil(state, -2))
        return lua_error(state);
    lua_pop(state, 1);
    lua_callk(state, 0, LUA_MULTRET, 0, &dofile_continuation);
    return dofile_continuation(state, 0, 0);
}

// Replaces field name of the table on top with fn, closed over the old value
// and extra; a missing field stays missing.
void wrap_field(lua_State* state, const char* name, lua_CFunction fn, lua_Integer extra = 0)
{
    if (lua_getfield(state, -1, name) != LUA_TFUNCTION) {
        lua_pop(state, 1);
        return;
    }
    lua_pushinteger(state, extra);
    lua_pushcclosure(state, fn, 2);
    lua_setfield(state, -2, name);
}

void replace_field(lua_State* state, const char* name, lua_CFunction fn)
{
    if (lua_getfield(state, -1, name) == LUA_TNIL) {
        lua_pop(state, 1);
        return;
    }
    lua_pop(state, 1);
    lua_pushcfunction(state, fn);
    lua_setfield(state, -2, name);
}

// The io library's file handles find their methods in their metatable
// itself, so any handle led to it (io.stdout.__index).
void separate_file_methods(lua_State* state)
{
    if (luaL_getmetatable(state, LUA_FILEHANDLE) != LUA_TTABLE) {
        lua_pop(state, 1);
        return;
    }
    lua_newtable(state);
    lua_pushnil(state);
    while (lua_next(state, -3) != 0) {
        if (lua_type(state, -2) == LUA_TSTRING && std::strncmp(lua_tostring(state, -2), "__", 2) != 0) {
            lua_pushvalue(state, -2);
            lua_insert(state, -2);
            lua_rawset(state, -4);
        } else {
            lua_pop(state, 1);
        }
    }
    lua_setfield(state, -2, "__index");
    lua_pop(state, 1);
}

}  // namespace

void note_framework_chunk(lua_State* state, const char* chunk_name)
{
    if (registry_get(state, names::framework_chunks) != LUA_TTABLE) {
        lua_pop(state, 1);
        lua_newtable(state);
        lua_pushvalue(state, -1);
        registry_set(state, names::framework_chunks);
    }
    lua_pushboolean(state, 1);
    lua_setfield(state, -2, chunk_name);
    lua_pop(state, 1);
}

void open_finalizer_guard(lua_State* state)
{
    lua_pushglobaltable(state);
    replace_field(state, "setmetatable", &guarded_setmetatable);
    replace_field(state, "getmetatable", &guarded_getmetatable);
    wrap_field(state, "load", &text_only_load, 3);
    wrap_field(state, "loadfile", &text_only_load, 2);
    if (lua_getfield(state, -1, "dofile") != LUA_TNIL) {
        lua_getfield(state, -2, "loadfile");
        lua_pushcclosure(state, &text_only_dofile, 1);
        lua_setfield(state, -3, "dofile");
    }
    lua_pop(state, 1);
    if (lua_getfield(state, -1, "debug") == LUA_TTABLE) {
        replace_field(state, "setmetatable", &guarded_debug_setmetatable);
        replace_field(state, "getmetatable", &guarded_debug_getmetatable);
        replace_field(state, "getregistry", &refuse_registry);
        replace_field(state, "sethook", &refuse_sethook);
        wrap_field(state, "getupvalue", &guarded_upvalue, 1);
        wrap_field(state, "setupvalue", &guarded_upvalue, 1);
        wrap_field(state, "upvalueid", &guarded_upvalue, 1);
        wrap_field(state, "upvaluejoin", &guarded_upvalue, 2);
        wrap_field(state, "getlocal", &guarded_local);
        wrap_field(state, "setlocal", &guarded_local);
    }
    lua_pop(state, 2);
    separate_file_methods(state);
}

}  // namespace zx::lua
