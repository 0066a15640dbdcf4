/*
 * Shows finished scan, spam and sandbox results to Lua scripts as objects whose fields are
 * produced by __index functions. Scan reports, analyses and tasks are userdata around a
 * shared_ptr, and a read builds its value anew, so reading item twice gives two different tables.
 * The spam report is a table that keeps values once read. Nested objects share ownership of the
 * whole they came from, so a script may keep one after dropping its parent.
 */
#include "lua/reports.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "clients/antispam/score.hpp"
#include "lua/hook_result.hpp"
#include "lua/names.hpp"
#include "lua/zx/lua_api.hpp"
#include "scan_report.pb.h"
#include "spam_report.pb.h"

namespace ks::lua::kestrad {
namespace {

constexpr char scan_report_name[] = "ks.lua.kestrad.scan_report_userdata";
constexpr char tavrix_analysis_name[] = "ks.lua.kestrad.tavrix_analysis_userdata";
constexpr char tavrix_task_name[] = "ks.lua.kestrad.tavrix_task_userdata";

using scan_ptr_t = std::shared_ptr<zx::ScanReport>;
using result_ptr_t = std::shared_ptr<ks::tavrix::result_t>;
using task_ptr_t = std::shared_ptr<zx::tavrix::task_t>;

// The result is a reference, so an unknown number gives a static empty string, and the maps passed
// in have to live on, as the function-local statics below do.
const std::string& enum_name(const std::map<int, std::string>& names, int value)
{
    static const std::string none;
    const auto found = names.find(value);
    return found == names.end() ? none : found->second;
}

const std::string& archive_type_name(int value)
{
    static const auto names = make_enum_name_map(zx::ArchiveType_descriptor());
    return enum_name(names, value);
}
const std::string& virus_type_name(int value)
{
    static const auto names = make_enum_name_map(zx::VirusType_descriptor());
    return enum_name(names, value);
}
const std::string& scan_error_name(int value)
{
    static const auto names = make_enum_name_map(zx::ScanError_descriptor());
    return enum_name(names, value);
}
const std::string& spam_state_name(int value)
{
    static const auto names = make_enum_name_map(zx::SpamState_descriptor());
    return enum_name(names, value);
}

// The key as text: a number gives its text (matching nothing), other types the empty string.
std::string_view key_of(lua_State* state)
{
    const int type = lua_type(state, 2);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return {};
    std::size_t size = 0;
    // lua_tolstring turns a number at index 2 into a string in place. The view stays good while
    // that slot holds the string, so callers must leave index 2 alone.
    const char* text = lua_tolstring(state, 2, &size);
    return {text, size};
}

// Every object gets a metatable of its own, as a plain userdata.
template <class T>
T* new_object(lua_State* state, const char* name, lua_CFunction index, T value)
{
    void* raw = lua_newuserdata(state, sizeof(T));
    // Lua hands out raw memory, so the object is built in place and its destruction is left to
    // __gc.
    T* object = new (raw) T(std::move(value));
    lua_createtable(state, 0, 3);
    // Lua marks an object for finalization when its metatable is set, so __gc has to be there
    // before lua_setmetatable.
    lua_pushcfunction(state, &zx::lua::userdata_destructor<T>);
    lua_setfield(state, -2, "__gc");
    lua_pushcfunction(state, index);
    lua_setfield(state, -2, "__index");
    lua_pushstring(state, name);
    lua_setfield(state, -2, "__name");
    lua_setmetatable(state, -2);
    return object;
}

// The value of the userdata at 1 when its metatable carries our __name.
template <class T>
const T& object_of(lua_State* state, const char* name)
{
    T* holder = nullptr;
    // The size test turns away other userdata before the cast, but the shared_ptr types used here
    // have the same size, so the name decides between a report, an analysis and a task.
    if (lua_type(state, 1) == LUA_TUSERDATA && lua_rawlen(state, 1) == sizeof(T) &&
        luaL_getmetafield(state, 1, "__name") != LUA_TNIL) {
        if (lua_type(state, -1) == LUA_TSTRING && zx::lua::to_string_view(state, -1) == name)
            holder = static_cast<T*>(lua_touserdata(state, 1));
        lua_pop(state, 1);
    }
    // An empty shared_ptr is refused too, so callers can dereference the result. The exception
    // needs a surrounding guarded.
    if (holder == nullptr || !*holder)
        throw std::runtime_error(std::string("Bad ") + name);
    return *holder;
}

void push_bytes(lua_State* state, const std::string& text)
{
    // Passing the length keeps text with zero bytes whole, where lua_pushstring would stop at the
    // first one.
    lua_pushlstring(state, text.data(), text.size());
}

int scan_report_index(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        const scan_ptr_t& report = object_of<scan_ptr_t>(state, scan_report_name);
        const std::string_view key = key_of(state);
        if (key == "object") {
            push_bytes(state, report->object());
        } else if (key == "archive") {
            // A missing archive reads as nil, while virus and item without entries read as empty
            // tables.
            if (!report->has_archive()) {
                lua_pushnil(state);
            } else {
                lua_createtable(state, 0, 2);
                zx::lua::push_string(state, archive_type_name(report->archive().type()));
                lua_setfield(state, -2, "type");
                push_bytes(state, report->archive().name());
                lua_setfield(state, -2, "name");
            }
        } else if (key == "virus") {
            lua_createtable(state, report->virus_size(), 0);
            lua_Integer i = 0;
            for (const auto& virus : report->virus()) {
                lua_createtable(state, 0, 2);
                zx::lua::push_string(state, virus_type_name(virus.type()));
                lua_setfield(state, -2, "type");
                push_bytes(state, virus.name());
                lua_setfield(state, -2, "name");
                lua_rawseti(state, -2, ++i);
            }
        } else if (key == "error") {
            if (report->has_error())
                zx::lua::push_string(state, scan_error_name(report->error()));
            else
                lua_pushnil(state);
        } else if (key == "item") {
            lua_createtable(state, report->item_size(), 0);
            lua_Integer i = 0;
            for (auto& item : *report->mutable_item()) {
                // This shared_ptr points at the nested item but counts as an owner of the outer
                // report, so nothing is copied and the item's storage lasts as long as its view.
                push_scan_report(state, scan_ptr_t(report, &item));
                lua_rawseti(state, -2, ++i);
            }
        } else {
            lua_pushnil(state);
        }
        return 1;
    });
}

int spam_report_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING) {
        lua_pushnil(state);
        return 1;
    }
    // cache_field works with the table at 1 and the key at 2, so extra arguments are cut off
    // first.
    lua_settop(state, 2);
    return zx::lua::guarded(state, [&] {
        // The report comes from the closure's upvalue, not from the table at 1, so a script that
        // overwrites ~object does not change what is read.
        auto* holder = zx::lua::test_userdata<std::shared_ptr<zx::SpamReport>>(state, lua_upvalueindex(1),
                                                                               names::spam_report_metatable);
        if (holder == nullptr || !*holder)
            throw std::runtime_error("Bad spam report");
        const zx::SpamReport& report = **holder;
        const std::string_view key = zx::lua::to_string_view(state, 2);
        if (key == "score")
            lua_pushinteger(state, static_cast<lua_Integer>(report.score().score()));
        else if (key == "normalized_score")
            lua_pushnumber(state, ks::antispam::normalize_score(report.score().score()));
        else if (key == "type")
            zx::lua::push_string(state, spam_state_name(report.score().state()));
        else if (key == "reason")
            zx::lua::push_string(state, report.details());
        else if (key == "version")
            zx::lua::push_string(state, report.version());
        else {
            lua_pushnil(state);
            return 1;
        }
        // Once stored in the table, the value is found by the next read without calling __index,
        // so a later change to the report would not show. Unknown keys have returned above and are
        // not stored.
        zx::lua::cache_field(state);
        return 1;
    });
}

int tavrix_task_index(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        const zx::tavrix::task_t& task = *object_of<task_ptr_t>(state, tavrix_task_name);
        const std::string_view key = key_of(state);
        if (key == "id")
            zx::lua::push_string(state, task.id);
        else if (key == "status")
            zx::lua::push_string(state, task.status);
        else if (key == "platform_code")
            push_optional(state, task.platform_code);
        else if (key == "maliciousness")
            task.maliciousness ? lua_pushnumber(state, *task.maliciousness) : lua_pushnil(state);
        else if (key == "verdict")
            push_optional(state, task.verdict);
        else
            lua_pushnil(state);
        return 1;
    });
}

int tavrix_analysis_index(lua_State* state)
{
    return zx::lua::guarded(state, [&] {
        const result_ptr_t& result = object_of<result_ptr_t>(state, tavrix_analysis_name);
        const std::string_view key = key_of(state);
        auto& analysis = result->analysis;
        if (key == "filename") {
            zx::lua::push_string(state, result->name);
        } else if (key == "id") {
            zx::lua::push_string(state, analysis.id);
        } else if (key == "sample_id") {
            zx::lua::push_string(state, analysis.sample_id);
        } else if (key == "format_name") {
            push_optional(state, analysis.format_name);
        } else if (key == "tasks") {
            lua_createtable(state, static_cast<int>(analysis.tasks.size()), 0);
            lua_Integer i = 0;
            for (auto& task : analysis.tasks) {
                // result already shares ownership of the whole results vector, so the task pointer
                // made from it keeps that vector alive too.
                new_object(state, tavrix_task_name, &tavrix_task_index, task_ptr_t(result, &task));
                lua_rawseti(state, -2, ++i);
            }
        } else if (key == "max_maliciousness") {
            // Unscored tasks are passed over: with scores none, 20 and 75, best goes from empty to
            // 20 to 75. With no scored task it stays empty and reads as nil, which a script can
            // tell from a score of 0.
            std::optional<double> best;
            for (const auto& task : analysis.tasks)
                if (task.maliciousness && (!best || *task.maliciousness > *best))
                    best = task.maliciousness;
            best ? lua_pushnumber(state, *best) : lua_pushnil(state);
        } else {
            lua_pushnil(state);
        }
        return 1;
    });
}

}  // namespace

void push_optional(lua_State* state, const std::optional<std::string>& value)
{
    // A present but empty string is pushed as an empty string, not as nil.
    if (value)
        zx::lua::push_string(state, *value);
    else
        lua_pushnil(state);
}

void push_scan_report(lua_State* state, std::shared_ptr<zx::ScanReport> report)
{
    // Raises a Lua error when the stack cannot grow. new_object itself needs three slots: the
    // userdata, its metatable and the value being set.
    luaL_checkstack(state, 10, "Too many nested scan_reports");
    new_object(state, scan_report_name, &scan_report_index, std::move(report));
}

void push_spam_report(lua_State* state, std::shared_ptr<zx::SpamReport> report)
{
    // Eight slots hold the five cached fields plus ~object and __index, seven in total, without a
    // rehash.
    lua_createtable(state, 0, 8);
    // The table becomes its own metatable: a cached value is found first, and a key it does not
    // hold goes to the __index stored in it.
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    zx::lua::new_userdata<std::shared_ptr<zx::SpamReport>>(state, names::spam_report_metatable, std::move(report));
    // One copy of the userdata goes to ~object; the other is taken off the stack as the closure's
    // upvalue.
    lua_pushvalue(state, -1);
    lua_setfield(state, -3, "~object");
    lua_pushcclosure(state, &spam_report_index, 1);
    lua_setfield(state, -2, "__index");
}

void push_tavrix_analyses(lua_State* state, std::shared_ptr<std::vector<ks::tavrix::result_t>> results)
{
    lua_createtable(state, static_cast<int>(results->size()), 0);
    lua_Integer i = 0;
    for (auto& result : *results) {
        // The views point into the vector, so it must not be resized once they are made.
        new_object(state, tavrix_analysis_name, &tavrix_analysis_index, result_ptr_t(results, &result));
        lua_rawseti(state, -2, ++i);
    }
}

std::vector<std::string> scan_report_field_names()
{
    return {"object", "archive", "virus", "error", "item"};
}

std::vector<std::string> spam_report_field_names()
{
    // ~object and __index sit in the same table but are not listed, as spam_report_index does not
    // answer them.
    return {"score", "normalized_score", "type", "reason", "version"};
}

std::vector<std::string> tavrix_analysis_field_names()
{
    return {"filename", "id", "sample_id", "format_name", "tasks", "max_maliciousness"};
}

std::vector<std::string> tavrix_task_field_names()
{
    return {"id", "status", "platform_code", "maliciousness", "verdict"};
}

}  // namespace ks::lua::kestrad
