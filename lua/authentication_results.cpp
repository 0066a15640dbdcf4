#include "lua/authentication_results.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <lua.hpp>
#include <unistd.h>

#include "auth/authres/authres.hpp"
#include "kestrad_config.pb.h"
#include "lua/lua_api.hpp"
#include "lua/names.hpp"
#include "lua/scripts.hpp"
#include "lua/state.hpp"

namespace ks::lua::kestrad {
namespace {

constexpr std::size_t min_prefix = 8;
constexpr std::size_t max_prefix = 64;
constexpr std::size_t fold_at = 79;

std::string spf_result(const char* property, const spf_entry_t& entry) {
    return ";\r\n\tspf=" + ks::authres::keyword(entry.status) + " smtp." + property + "=" +
           ks::authres::value(entry.identity);
}

std::string dkim_result(const dkim_entry_t& entry, std::size_t prefix) {
    std::string text = ";\r\n\tdkim=" + ks::authres::keyword(entry.type);
    std::size_t line = text.size() - 3 + 1;  // "dkim=" and the type, plus one
    std::size_t step = 1;
    const std::string_view data(entry.data);
    const std::pair<const char*, std::string> properties[] = {
        {"header.d", ks::authres::value(entry.sdid)},
        {"header.i", ks::authres::value(entry.auid)},
        {"header.s", ks::authres::value(entry.selector)},
        {"header.b", ks::authres::value(data.substr(0, prefix))},
    };
    for (const auto& [name, value] : properties) {
        const std::string property = std::string(name) + "=" + value;
        if (line + step + property.size() >= fold_at) {
            text += "\r\n\t\t";
            line = property.size() + step;
            step = 2;
        } else {
            text += " ";
            line += step + property.size();
        }
        text += property;
    }
    return text;
}

std::string item(lua_State* state, int table, int i) {
    lua_rawgeti(state, table, i);
    std::string text = lua_type(state, -1) == LUA_TSTRING ? zx::lua::to_string(state, -1) : std::string();
    lua_pop(state, 1);
    return text;
}

std::optional<spf_entry_t> read_spf(lua_State* state, int results, const char* field) {
    std::optional<spf_entry_t> entry;
    lua_getfield(state, results, field);
    if (lua_type(state, -1) == LUA_TTABLE) {
        const int t = lua_gettop(state);
        entry = spf_entry_t{item(state, t, 1), item(state, t, 2)};
    }
    lua_pop(state, 1);
    return entry;
}

authentication_record_t read_record(lua_State* state, int results) {
    authentication_record_t record;
    record.spf_helo = read_spf(state, results, "spf_helo");
    record.spf_mailfrom = read_spf(state, results, "spf_mailfrom");
    lua_getfield(state, results, "dkim");
    if (lua_type(state, -1) == LUA_TTABLE) {
        const int list = lua_gettop(state);
        record.dkim.emplace();
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(state, list));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(state, list, i);
            if (lua_type(state, -1) == LUA_TTABLE) {
                const int e = lua_gettop(state);
                record.dkim->push_back(
                    {item(state, e, 1), item(state, e, 2), item(state, e, 3), item(state, e, 4), item(state, e, 5)});
            }
            lua_pop(state, 1);
        }
    }
    lua_pop(state, 1);
    return record;
}

std::string system_host_name() {
    static const long max = [] {
        errno = 0;
        const long value = sysconf(_SC_HOST_NAME_MAX);
        if (value < 0)
            throw std::system_error(errno ? errno : EINVAL, std::generic_category(), "sysconf");
        return value;
    }();
    std::string buffer(static_cast<std::size_t>(max) + 1, '\0');
    if (gethostname(buffer.data(), buffer.size()) != 0)
        throw std::system_error(errno, std::generic_category(), "gethostname");
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

std::string configured_host_name(lua_State* state) {
    zx::lua::registry_get(state, names::kestrad_config);
    const auto* config = static_cast<const zx::KestradConfig*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return config != nullptr ? config->hostname() : std::string();
}

// authentication_results_header_field([authserv-id]); upvalue: the context table.
int authentication_results_header_field(lua_State* state) {
    std::optional<std::string> id;
    if (lua_gettop(state) >= 1) {
        if (luaL_callmeta(state, 1, "__tostring")) {
            id = zx::lua::to_string(state, -1);
            lua_pop(state, 1);
        } else {
            std::size_t size = 0;
            const char* text = luaL_checklstring(state, 1, &size);
            id = std::string(text, size);
        }
    }
    lua_settop(state, 0);
    zx::lua::registry_get(state, names::gather_authentication_results);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_call(state, 1, 1);
    if (lua_type(state, 1) != LUA_TTABLE)
        return 1;
    return zx::lua::guarded(state, [&] {
        const authentication_record_t record = read_record(state, 1);
        if (!id) {
            id = configured_host_name(state);
            if (id->empty())
                id = system_host_name();
        }
        const std::string value = make_authentication_results_value(*id, record);
        lua_createtable(state, 0, 2);
        zx::lua::push_string(state, value);
        lua_setfield(state, -2, "value");
        lua_pushstring(state, "Authentication-Results");
        lua_setfield(state, -2, "name");
        return 1;
    });
}

// __index of the gen table G: (G, key); upvalue: the context table.
int gen_index(lua_State* state) {
    if (lua_type(state, 2) != LUA_TSTRING ||
        zx::lua::to_string_view(state, 2) != "authentication_results_header_field")
        return 0;
    lua_settop(state, 2);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushcclosure(state, &authentication_results_header_field, 1);
    zx::lua::cache_field(state);
    return 1;
}

}  // namespace

std::size_t signature_prefix_length(const std::vector<dkim_entry_t>& entries) {
    std::size_t length = min_prefix;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const std::string& a = entries[i].data;
            const std::string& b = entries[j].data;
            const std::size_t limit = std::min({a.size(), b.size(), max_prefix});
            const auto diff = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin());
            if (diff.first == a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())))
                continue;  // one is a prefix of the other
            const std::size_t k = std::max(length, static_cast<std::size_t>(diff.first - a.begin()) + 1);
            if (k < limit)
                length = k;
        }
    }
    return length;
}

std::string make_authentication_results_value(const std::string& authserv_id,
                                              const authentication_record_t& record) {
    std::string text = ks::authres::value(authserv_id);
    if (record.spf_helo)
        text += spf_result("helo", *record.spf_helo);
    if (record.spf_mailfrom)
        text += spf_result("mailfrom", *record.spf_mailfrom);
    if (record.dkim) {
        if (record.dkim->empty()) {
            text += ";\r\n\tdkim=none";
        } else {
            const std::size_t prefix = signature_prefix_length(*record.dkim);
            for (const auto& entry : *record.dkim)
                text += dkim_result(entry, prefix);
        }
    }
    return text;
}

void open_authentication_results(lua_State* state) {
    if (zx::lua::load_chunk(state, "gather_authentication_results", ks::lua::scripts::gather_authentication_results) !=
        LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    lua_call(state, 0, 1);
    zx::lua::registry_set(state, names::gather_authentication_results);
}

void push_gen_table(lua_State* state, int index) {
    index = lua_absindex(state, index);
    lua_createtable(state, 0, 1);
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, index);
    lua_pushcclosure(state, &gen_index, 1);
    lua_setfield(state, -2, "__index");
}

}  // namespace ks::lua::kestrad
