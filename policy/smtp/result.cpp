#include "policy/smtp/result.hpp"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

#include "lua/zx/state.hpp"
#include "policy/hook_support.hpp"

namespace ks::lua::smtp {
namespace {

using namespace ks::lua::kestrad::modifier;

// Reads the array of records under key: each element a table read by read_one.
template <typename Record, typename Read>
std::vector<Record> read_records(lua_State* state, const char* key, Read read_one)
{
    const int top = lua_gettop(state);
    std::vector<Record> records;
    try {
        if (!zx::lua::get_optional_table_field(state, key))
            return records;
        for (lua_Integer i = 1;; ++i) {
            // Elements are read with ordinary access; the array ends at its first hole.
            if (lua_geti(state, -1, i) == LUA_TNIL) {
                lua_pop(state, 1);
                break;
            }
            try {
                zx::lua::check_top_type(state, LUA_TTABLE);
                records.push_back(read_one(state));
            } catch (const std::runtime_error& error) {
                throw std::runtime_error("Index " + std::to_string(i) + ": " + error.what());
            }
            lua_pop(state, 1);
        }
        lua_pop(state, 1);
    } catch (const std::runtime_error& error) {
        lua_settop(state, top);
        throw std::runtime_error(std::string("Key \"") + key + "\": " + error.what());
    }
    return records;
}

// RFC 5322 2.2: a field name is printable ASCII without the colon. Anything
// else written into a header block could end the field and start another.
std::string read_field_name(lua_State* state)
{
    std::string name = zx::lua::get_string_field(state, "name");
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(),
                                                    [](unsigned char c) { return c >= 33 && c <= 126 && c != ':'; });
    if (!valid)
        throw std::runtime_error("Invalid header field name \"" + name + "\"");
    return name;
}

// CR and LF are unfolded or encoded on the way out; a NUL byte has no
// encoding in a header and would end the value early at a C-string reader.
std::string read_field_value(lua_State* state)
{
    std::string value = zx::lua::get_string_field(state, "value");
    if (value.find('\0') != std::string::npos)
        throw std::runtime_error("Value with a NUL byte found at key \"value\"");
    return value;
}

added_field_t read_added(lua_State* state)
{
    added_field_t field;
    field.name = read_field_name(state);
    field.value = read_field_value(state);
    return field;
}

// A Lua integer outside 32 bits keeps its low 32 bits.
template <typename Field>
Field read_indexed(lua_State* state)
{
    Field field;
    field.index = static_cast<std::uint32_t>(zx::lua::get_integer_field(state, "index"));
    field.name = read_field_name(state);
    field.value = read_field_value(state);
    return field;
}

std::optional<std::int32_t> read_applied_action(lua_State* state)
{
    // The modifier hides this key from scripts; ordinary access, as it may sit behind a proxy.
    lua_getfield(state, -1, "~applied_action");
    std::optional<std::int32_t> action;
    if (lua_type(state, -1) == LUA_TNUMBER) {
        lua_Integer value = 0;
        if (lua_isinteger(state, -1))
            value = lua_tointeger(state, -1);
        else if (!lua_numbertointeger(lua_tonumber(state, -1), &value) ||
                 static_cast<lua_Number>(value) != lua_tonumber(state, -1))
            value = 0;
        action = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    lua_pop(state, 1);
    return action;
}

}  // namespace

modifications_t parse_modifications(lua_State* state)
{
    modifications_t m;
    m.new_body = zx::lua::get_optional_string_field(state, "new_body");
    m.added_fields = read_records<added_field_t>(state, "added_fields", &read_added);
    m.changed_fields = read_records<changed_field_t>(state, "changed_fields", &read_indexed<changed_field_t>);
    m.inserted_fields = read_records<inserted_field_t>(state, "inserted_fields", &read_indexed<inserted_field_t>);
    m.applied_action = read_applied_action(state);
    return m;
}

verdict_t parse_result(lua_State* state)
{
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    const std::string action = zx::lua::get_string_field(state, "action");
    if (action == "discard")
        return discard_t{};
    if (action == "tempfail")
        return tempfail_t{};
    if (action != "accept")
        throw std::runtime_error("Unknown action: " + action);

    accept_t accept;
    if (auto added = zx::lua::get_optional_string_array_field(state, "added_recipients"))
        accept.added_recipients = std::move(*added);
    // Added recipients are written to the next hop; deleted ones only match.
    ks::lua::policy::check_addresses(accept.added_recipients, "added_recipients");
    if (auto deleted = zx::lua::get_optional_string_array_field(state, "deleted_recipients"))
        accept.deleted_recipients = std::move(*deleted);
    if (zx::lua::get_optional_table_field(state, "modifications")) {
        const int top = lua_gettop(state);
        try {
            auto m = parse_modifications(state);
            lua_settop(state, top - 1);
            // An applied action alone goes with the empty record.
            if (!m.empty())
                accept.modifications = std::move(m);
        } catch (...) {
            lua_settop(state, top - 1);
            throw;
        }
    }
    return accept;
}

std::vector<std::string> result_keys()
{
    return {"action", "added_recipients", "deleted_recipients", "modifications", "incident"};
}

std::vector<std::string> modifications_keys()
{
    return {"new_body", "added_fields", "changed_fields", "inserted_fields"};
}

}  // namespace ks::lua::smtp
