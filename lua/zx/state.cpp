// The framework registry, read-only proxies, typed readers and error values.
#include "lua/zx/state.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

#include "foundation/async_worker.hpp"
#include "foundation/zx/log.hpp"
#include "lua/scripts.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/finalizer_guard.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/names.hpp"

// Runs Lua states on a counting allocator with a ceiling, and gives native code helpers for their
// stacks and registry. new_state hands each state an allocator_t; the accounting functions and
// script_memory_scope_t find it again through lua_getallocf and leave states with another
// allocator function alone. init_state fills the registry entries that make_const and
// push_exception_ptr rely on, so it has to run before them. The field readers expect a table on
// top of the stack and report a wrong type as std::runtime_error. error_text turns a raised Lua
// value into text of limited length and pops it.
extern "C" void mi_collect(bool force) noexcept __attribute__((weak));
// Weak, so a program without mimalloc still links; the address is then null and has to be tested
// before a call.
extern "C" void mi_option_set(int option, long value) noexcept __attribute__((weak));

namespace zx::lua {
namespace {

// Counted from the loop and from the workers that give their heaps back.
std::atomic<std::uint64_t> releases = 0;
// mi_option_decommit_delay of mimalloc 2's mi_option_t (purge_delay since 2.1).
constexpr int mimalloc_decommit_delay = 15;

}  // namespace

namespace {

// The default allocator's behaviour with a ceiling on the total.
struct allocator_t {
    // Live bytes: Lua's own blocks plus what charge_native_bytes added.
    std::size_t used = 0;
    // Every byte ever handed out, frees not subtracted: the garbage a stretch
    // of work made is at most the growth of this over the stretch.
    std::uint64_t allocated = 0;
    std::size_t limit = limits::state_memory;
    // A count rather than a flag, so that closing an inner scope leaves the outer one in force.
    int script_depth = 0;  // open script_memory_scope_t objects
    bool refused = false;  // an allocation failed since take_refused_allocation
    std::uint64_t refusals = 0;
    std::uint64_t late_refusals = 0;  // allocations refused past the run limit's deadline

    // While a script scope is open, growth stops framework_headroom short of the limit, which
    // keeps a reserve for work outside the scope. With a limit of 100 and a headroom of 10,
    // scripts stop at 90 and other code at 100. A limit no larger than the headroom is used whole,
    // since the subtraction would give zero or wrap.
    std::size_t cap() const noexcept
    {
        if (script_depth == 0 || limit <= limits::framework_headroom)
            return limit;
        return limit - limits::framework_headroom;
    }
};

// Follows the lua_Alloc contract: size zero frees, any other size allocates or resizes. On a null
// return Lua runs a full collection and tries again before it raises a memory error, so a counted
// refusal need not mean that a script failed.
void* allocate(void* ud, void* block, std::size_t old_size, std::size_t new_size)
{
    auto* allocator = static_cast<allocator_t*>(ud);
    const std::size_t old_bytes = block != nullptr ? old_size : 0;  // without a block it names a type
    if (new_size == 0) {
        std::free(block);
        allocator->used -= old_bytes;
        return nullptr;
    }
    // Only growth can be refused: Lua relies on shrinking never failing.
    if (new_size > old_bytes && new_size - old_bytes >= limits::late_allocation && allocator->script_depth > 0 &&
        run_time_exceeded()) {
        // Leaves refused and refusals alone, so take_refused_allocation does not report a timeout
        // as a lack of memory. Growth smaller than late_allocation still goes through after the
        // deadline.
        ++allocator->late_refusals;  // out of time, not of memory
        return nullptr;
    }
    // The old block is taken off first because the new one replaces it: with 90 used, growing a
    // block from 20 to 40 is tested as 110. Reaching the cap exactly is allowed.
    if (new_size > old_bytes && allocator->used - old_bytes + new_size > allocator->cap()) {
        allocator->refused = true;
        ++allocator->refusals;
        return nullptr;
    }
    void* grown = std::realloc(block, new_size);
    // A failed realloc leaves the old block valid, so used must keep counting it.
    if (grown == nullptr) {
        allocator->refused = true;
        ++allocator->refusals;
        return nullptr;
    }
    allocator->used = allocator->used - old_bytes + new_size;
    if (new_size > old_bytes)
        allocator->allocated += new_size - old_bytes;
    return grown;
}

// Checks the type first because lua_tostring on a number converts it, which would allocate in a
// state that has just failed.
int panic(lua_State* state)
{
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
                 lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "error object is not a string");
    return 0;  // Lua aborts
}

}  // namespace

// The allocator is looked up before lua_close and deleted after it, since closing the state frees
// its blocks through that same allocator.
void state_closer_t::operator()(lua_State* state) const noexcept
{
    if (state == nullptr)
        return;
    void* ud = nullptr;
    lua_getallocf(state, &ud);
    lua_close(state);
    delete static_cast<allocator_t*>(ud);
}

// Takes effect at the next growth. A limit below the current use frees nothing; it makes further
// growth fail until enough has been released.
void set_memory_limit(lua_State* state, std::size_t bytes)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        static_cast<allocator_t*>(ud)->limit = bytes;
}

// Meant to be read before and after some work and subtracted. Growing a block from 100 to 150
// bytes adds 50; shrinking it back changes nothing here.
std::uint64_t allocated_bytes(lua_State* state)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        return static_cast<allocator_t*>(ud)->allocated;
    return 0;
}

std::size_t used_bytes(lua_State* state)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        return static_cast<allocator_t*>(ud)->used;
    return 0;
}

// Counts memory held outside Lua against the same cap. The first test keeps the subtraction in the
// second from wrapping: with a cap of 100 and 70 used, 30 bytes pass and 31 do not. A false result
// charges nothing and leaves the refusal counters as they were.
bool charge_native_bytes(lua_State* state, std::size_t bytes)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) != &allocate)
        return true;
    auto* allocator = static_cast<allocator_t*>(ud);
    if (bytes > allocator->cap() || allocator->used > allocator->cap() - bytes)
        return false;
    allocator->used += bytes;
    allocator->allocated += bytes;
    return true;
}

// Must be given the amount that was charged before: used is unsigned and would wrap if more came
// off than went on. The allocated total stays, as it ignores frees.
void release_native_bytes(lua_State* state, std::size_t bytes)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        static_cast<allocator_t*>(ud)->used -= bytes;
}

// Reads and clears the flag in one step, so a refusal is reported to one caller and does not
// colour the next run.
bool take_refused_allocation(lua_State* state)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        return std::exchange(static_cast<allocator_t*>(ud)->refused, false);
    return false;
}

// Not cleared by reading, unlike the flag; compare two readings to learn whether a stretch of work
// was refused memory.
std::uint64_t refused_allocations(lua_State* state)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        return static_cast<allocator_t*>(ud)->refusals;
    return 0;
}

std::uint64_t late_refusals(lua_State* state)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate)
        return static_cast<allocator_t*>(ud)->late_refusals;
    return 0;
}

void return_freed_pages_at_once()
{
    // mimalloc puts off giving back the pages a thread frees and looks at
    // them again only when that thread frees or collects more: a thread
    // that goes idle after a burst, such as the loop once the answers are
    // out, would keep them for good, and no forced collection reaches them.
    if (mi_option_set != nullptr)
        mi_option_set(mimalloc_decommit_delay, 0);
}

void release_freed_memory()
{
    // Counted on both paths, so memory_releases tells how often this was called, not how much went
    // back.
    ++releases;
    // mimalloc, where the program links it (not in the sanitizer builds):
    // a forced collection frees the pages other threads freed blocks of,
    // which return_freed_pages_at_once makes go back at once. Else glibc's
    // malloc.
    if (mi_collect == nullptr) {
        ::malloc_trim(0);
        return;
    }
    mi_collect(true);
}

std::uint64_t memory_releases()
{
    return releases;
}

// Keeps the allocator rather than the state, and null for a foreign allocator, which makes the
// destructor do nothing. The scope must end before the state is closed, because state_closer_t
// deletes the allocator the destructor writes to.
script_memory_scope_t::script_memory_scope_t(lua_State* state) noexcept : allocator_(nullptr)
{
    void* ud = nullptr;
    if (lua_getallocf(state, &ud) == &allocate) {
        allocator_ = ud;
        ++static_cast<allocator_t*>(ud)->script_depth;
    }
}

script_memory_scope_t::~script_memory_scope_t()
{
    if (allocator_ != nullptr)
        --static_cast<allocator_t*>(allocator_)->script_depth;
}

// The default also covers LUA_TNONE, the type of an index with no value.
const char* type_name(int type)
{
    switch (type) {
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return "boolean";
    case LUA_TLIGHTUSERDATA:
        return "light userdata";
    case LUA_TNUMBER:
        return "number";
    case LUA_TSTRING:
        return "string";
    case LUA_TTABLE:
        return "table";
    case LUA_TFUNCTION:
        return "function";
    case LUA_TUSERDATA:
        return "userdata";
    case LUA_TTHREAD:
        return "thread";
    default:
        return "no value";
    }
}

// Until lua_newstate succeeds the unique_ptr owns the allocator, so the throw frees it; afterwards
// the returned state_ptr_t does.
state_ptr_t new_state()
{
    auto allocator = std::make_unique<allocator_t>();
    lua_State* state = lua_newstate(&allocate, allocator.get());
    if (state == nullptr)
        throw std::runtime_error("Cannot create Lua state: Not enough memory");
    allocator.release();  // the state's closer frees it
    lua_atpanic(state, &panic);
    return state_ptr_t(state);
}

void init_state(lua_State* state)
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    // Stored as a light userdata because registry_ref_t reads it with lua_touserdata, which gives
    // null for a thread value. It lets a reference made inside a coroutine keep the main state
    // instead.
    lua_pushlightuserdata(state, lua_tothread(state, -1));
    lua_remove(state, -2);
    registry_set(state, names::regid_state);

    load_chunk(state, "make_const", ks::lua::scripts::make_const);
    // Runs the chunk once; its single result, not the chunk itself, is what make_const later
    // calls.
    lua_pcall(state, 0, 1, 0);
    registry_set(state, names::make_const);

    lua_newtable(state);
    registry_set(state, names::coroutine_tag);

    // A null light userdata is not nil, so the key does exist in the registry.
    lua_pushlightuserdata(state, nullptr);
    registry_set(state, names::coroutine);

    lua_newtable(state);
    // An exception_ptr owns a share of its exception, so it has to be destroyed when Lua collects
    // the userdata.
    lua_pushcfunction(state, &userdata_destructor<std::exception_ptr>);
    lua_setfield(state, -2, "__gc");
    lua_pushcfunction(state, &exception_ptr_tostring);
    lua_setfield(state, -2, "__tostring");
    lua_pushstring(state, names::exception_ptr_metatable);
    lua_setfield(state, -2, "__name");
    registry_set(state, names::exception_ptr_metatable);
}

// Returns Lua's load status: on LUA_OK the compiled function is on top of the stack, otherwise the
// error message is.
int load_chunk(lua_State* state, const char* chunk_name, std::string_view text)
{
    if (chunk_name[0] != '=' && chunk_name[0] != '@')
        note_framework_chunk(state, chunk_name);
    return luaL_loadbufferx(state, text.data(), text.size(), chunk_name, nullptr);
}

// Pushes exactly one value, nil when the key is absent, so the caller has one value to pop either
// way.
int registry_get(lua_State* state, const char* key)
{
    lua_pushstring(state, key);
    return lua_rawget(state, LUA_REGISTRYINDEX);
}

void registry_set(lua_State* state, const char* key)
{
    lua_pushstring(state, key);
    // Moves the key below the value, the order lua_rawset expects; both are then popped.
    lua_insert(state, -2);
    lua_rawset(state, LUA_REGISTRYINDEX);
}

// The view points into Lua's own string and holds only while that value stays reachable, so copy
// it before popping. A number is converted to a string in place on the stack. Other types give an
// empty view, the same as an empty string.
std::string_view to_string_view(lua_State* state, int index)
{
    std::size_t size = 0;
    const char* data = lua_tolstring(state, index, &size);
    return data == nullptr ? std::string_view() : std::string_view(data, size);
}

std::string to_string(lua_State* state, int index)
{
    const auto view = to_string_view(state, index);
    return std::string(view.data(), view.size());
}

void push_string(lua_State* state, const std::string& text)
{
    lua_pushlstring(state, text.data(), text.size());
}

void push_string(lua_State* state, const char* data, std::size_t size)
{
    lua_pushlstring(state, data, size);
}

// Takes a value of any type and honours __tostring, where to_string gives empty text for a table.
// The copy is made before the pop, after which Lua may collect the string.
std::string tostring(lua_State* state, int index)
{
    std::size_t size = 0;
    const char* data = luaL_tolstring(state, index, &size);
    std::string text(data, size);
    lua_pop(state, 1);
    return text;
}

// Tries __tostring first, so objects that define it pass as text; otherwise only strings and
// numbers do, and the rest raise an argument error.
std::string check_string(lua_State* state, int index)
{
    luaL_checkany(state, index);
    if (luaL_callmeta(state, index, "__tostring")) {
        std::size_t size = 0;
        const char* data = lua_tolstring(state, -1, &size);
        if (data == nullptr)
            luaL_error(state, "'__tostring' must return a string");
        std::string text(data, size);
        lua_pop(state, 1);
        return text;
    }
    std::size_t size = 0;
    const char* data = luaL_checklstring(state, index, &size);
    return std::string(data, size);
}

// Replaces the value on top with the result of the registered function. On failure the value is
// gone too, since error_text pops the message left in its place.
void make_const(lua_State* state)
{
    registry_get(state, names::make_const);
    lua_insert(state, -2);
    if (lua_pcall(state, 1, 1, 0) != LUA_OK)
        throw std::runtime_error(error_text(state));
}

std::string type_mismatch_text(int expected, int found)
{
    return std::string("Expected ") + type_name(expected) + ", got " + type_name(found);
}

// For a key "port" holding a string the text reads: Value of invalid type found at key "port":
// Expected number, got string.
std::string invalid_field_text(const char* key, int expected, int found)
{
    return std::string("Value of invalid type found at key \"") + key + "\": " + type_mismatch_text(expected, found);
}

void check_top_type(lua_State* state, int type)
{
    const int found = lua_type(state, -1);
    if (found != type)
        throw std::runtime_error(type_mismatch_text(type, found));
}

namespace {

// Pushes table[key] (raw) of the table on top and returns its type.
int push_raw_field(lua_State* state, const char* key)
{
    // With the key pushed, the table sits at -2. The raw read skips __index, so a field that only
    // a metamethod supplies reads as nil.
    lua_pushstring(state, key);
    return lua_rawget(state, -2);
}

}  // namespace

// Strict: 3 is accepted, while the float 3.0 and the string "3" are not.
std::int64_t get_integer_field(lua_State* state, const char* key)
{
    const int type = push_raw_field(state, key);
    if (type == LUA_TNUMBER && lua_isinteger(state, -1)) {
        const auto value = static_cast<std::int64_t>(lua_tointeger(state, -1));
        lua_pop(state, 1);
        return value;
    }
    lua_pop(state, 1);
    throw std::runtime_error(invalid_field_text(key, LUA_TNUMBER, type));
}

// Looser than get_integer_field: lua_isnumber also accepts a string such as "2.5", which is
// converted.
double get_number_field(lua_State* state, const char* key)
{
    const int type = push_raw_field(state, key);
    if (type != LUA_TNIL && lua_isnumber(state, -1)) {
        const double value = lua_tonumber(state, -1);
        lua_pop(state, 1);
        return value;
    }
    lua_pop(state, 1);
    throw std::runtime_error(invalid_field_text(key, LUA_TNUMBER, type));
}

// True leaves the field's table on top for the caller to pop; false leaves the stack as it was.
bool get_optional_table_field(lua_State* state, const char* key)
{
    const int type = push_raw_field(state, key);
    if (type == LUA_TTABLE)
        return true;
    lua_pop(state, 1);
    if (type == LUA_TNIL)
        return false;
    throw std::runtime_error(invalid_field_text(key, LUA_TTABLE, type));
}

void get_table_field(lua_State* state, const char* key)
{
    const int type = push_raw_field(state, key);
    if (type == LUA_TTABLE)
        return;
    lua_pop(state, 1);
    throw std::runtime_error(invalid_field_text(key, LUA_TTABLE, type));
}

// The exact type test keeps numbers out, which to_string would otherwise convert.
std::optional<std::string> get_optional_string_field(lua_State* state, const char* key)
{
    const int type = push_raw_field(state, key);
    if (type == LUA_TSTRING) {
        std::string value = to_string(state, -1);
        lua_pop(state, 1);
        return value;
    }
    lua_pop(state, 1);
    if (type == LUA_TNIL)
        return std::nullopt;
    throw std::runtime_error(invalid_field_text(key, LUA_TSTRING, type));
}

std::string get_string_field(lua_State* state, const char* key)
{
    const int type = push_raw_field(state, key);
    if (type == LUA_TSTRING) {
        std::string value = to_string(state, -1);
        lua_pop(state, 1);
        return value;
    }
    lua_pop(state, 1);
    throw std::runtime_error(invalid_field_text(key, LUA_TSTRING, type));
}

// Reads from index 1 up to the first nil, so elements after a hole are left out. Errors collect
// their place on the way out, as in: Key "tags": Index 2: Expected string, got number.
std::optional<std::vector<std::string>> get_optional_string_array_field(lua_State* state, const char* key)
{
    const int top = lua_gettop(state);
    try {
        if (!get_optional_table_field(state, key))
            return std::nullopt;
        std::vector<std::string> values;
        for (lua_Integer i = 1;; ++i) {
            // lua_geti honours metamethods; a proxy array reads like its target.
            if (lua_geti(state, -1, i) == LUA_TNIL) {
                lua_pop(state, 1);
                break;
            }
            try {
                check_top_type(state, LUA_TSTRING);
            } catch (const std::runtime_error& error) {
                throw std::runtime_error("Index " + std::to_string(i) + ": " + error.what());
            }
            values.push_back(to_string(state, -1));
            lua_pop(state, 1);
        }
        lua_pop(state, 1);
        return values;
    } catch (const std::runtime_error& error) {
        // Drops the array and the element still on the stack when the error was thrown.
        lua_settop(state, top);
        throw std::runtime_error(std::string("Key \"") + key + "\": " + error.what());
    }
}

std::vector<std::string> get_string_array_field(lua_State* state, const char* key)
{
    auto values = get_optional_string_array_field(state, key);
    if (!values)
        throw std::runtime_error(invalid_field_text(key, LUA_TTABLE, LUA_TNIL));
    return std::move(*values);
}

namespace {

constexpr char unexpected_error[] = "Unexpected error";

int plain_tostring(lua_State* state)
{
    luaL_tolstring(state, 1, nullptr);
    return 1;
}

// The text of the value at 1 through its __tostring, which is a script's own
// when it raised a table: run on a thread of its own under the run limit, so
// that one that loops ends with the limit's error.
int limited_tostring(lua_State* state)
{
    // The new thread stays on the stack of state, which keeps it from being collected while it
    // runs.
    lua_State* const worker = lua_newthread(state);
    lua_pushcfunction(worker, &plain_tostring);
    lua_pushvalue(state, 1);
    lua_xmove(state, worker, 1);
    int status;
    {
        const run_limit_scope_t limit(worker);
        status = lua_pcall(worker, 1, 1, 0);
    }
    // Covers a __tostring that raised, ran out of time or returned something other than a string.
    if (status != LUA_OK || lua_type(worker, -1) != LUA_TSTRING) {
        lua_pushstring(state, unexpected_error);
        return 1;
    }
    lua_xmove(worker, state, 1);
    return 1;
}

}  // namespace

// The limit counts bytes of the original text, with the note added on top: a text 10 bytes over
// keeps the first part and ends in " [10 more bytes left out]". The cut may fall inside a
// multi-byte character.
std::string clipped_script_text(std::string_view text)
{
    if (text.size() <= limits::hook_log_line_bytes)
        return std::string(text);
    return std::string(text.substr(0, limits::hook_log_line_bytes)) + " [" +
           std::to_string(text.size() - limits::hook_log_line_bytes) + " more bytes left out]";
}

std::string error_text(lua_State* state)
{
    std::string text;
    const int type = lua_type(state, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        text = clipped_script_text(to_string_view(state, -1));
    } else if (lua_getmetatable(state, -1)) {
        // Only the presence of a metatable matters here; a table without one gets the fixed text.
        lua_pop(state, 1);
        // Protected: a __tostring that raises or runs out of memory gives
        // the fixed text instead of ending the process.
        lua_pushcfunction(state, &limited_tostring);
        lua_pushvalue(state, -2);
        text = lua_pcall(state, 1, 1, 0) == LUA_OK ? clipped_script_text(to_string_view(state, -1)) : unexpected_error;
        // Pops one value in both cases, the text or the error message, and only after the text has
        // been copied.
        lua_pop(state, 1);
    } else {
        text = unexpected_error;
    }
    lua_pop(state, 1);
    return text;
}

void push_exception_ptr(lua_State* state, std::exception_ptr error)
{
    new_userdata<std::exception_ptr>(state, names::exception_ptr_metatable, std::move(error));
}

int exception_ptr_tostring(lua_State* state)
{
    auto* error = test_userdata<std::exception_ptr>(state, 1, names::exception_ptr_metatable);
    if (error == nullptr)
        return luaL_argerror(state, 1, "exception expected");
    const std::string text = zx::util::exception_text(*error);
    push_string(state, text);
    return 1;
}

// Returns the closure's first upvalue whatever the argument is, so the text is fixed when the
// closure is made.
int tostring_metamethod(lua_State* state)
{
    lua_pushvalue(state, lua_upvalueindex(1));
    return 1;
}

int concat_metamethod(lua_State* state)
{
    return concat_object(state, lua_upvalueindex(1));
}

namespace {

// Runs if the called __concat yielded: Lua resumes here with the result on top, and returning 1
// matches the path without a yield.
int concat_continuation(lua_State* state, int, lua_KContext)
{
    return 1;
}

}  // namespace

// Lua passes the operands in source order, so the object may be either one, and raw equality with
// index tells which. For an object that reads "abc", object .. "x" gives "abcx" and "x" .. object
// gives "xabc".
int concat_object(lua_State* state, int index)
{
    luaL_checkany(state, 1);
    luaL_checkany(state, 2);
    lua_settop(state, 2);
    if (lua_rawequal(state, 1, index)) {
        // A right operand with its own __concat gets the object's text and decides the result. In
        // object .. object that is this same metamethod again, now with text on the left, so it
        // ends in the branch below. When there is no such field nothing is pushed.
        if (luaL_getmetafield(state, 2, "__concat") != LUA_TNIL) {
            luaL_tolstring(state, 1, nullptr);
            lua_pushvalue(state, 2);
            lua_callk(state, 2, 1, 0, &concat_continuation);
            return 1;
        }
        luaL_tolstring(state, 1, nullptr);
        lua_pushvalue(state, 2);
        lua_concat(state, 2);
        return 1;
    }
    lua_pushvalue(state, 1);
    luaL_tolstring(state, 2, nullptr);
    lua_concat(state, 2);
    return 1;
}

// Expects a table with the key above it. A hit adds the value on top; a miss leaves both in place,
// ready for the caller to push a value and call cache_field.
bool lookup_cached_field(lua_State* state)
{
    lua_pushvalue(state, -1);
    lua_rawget(state, -3);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        return false;
    }
    return true;
}

// Turns table, key, value into table, value after storing the pair. The copies put the table at
// -5. A nil value would read as a miss next time.
void cache_field(lua_State* state)
{
    lua_pushvalue(state, -2);
    lua_pushvalue(state, -2);
    lua_rawset(state, -5);
    lua_remove(state, -2);
}

}  // namespace zx::lua
