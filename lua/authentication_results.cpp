/*
 * Serves the gen table, whose two functions turn facts held in the Lua context into header fields.
 * Indexing the table reaches gen_index, which wraps the function in a closure over the context.
 * The authentication function runs the gathering function from the registry, copies its Lua tables
 * into plain structs and folds those into text; open_authentication_results must have stored that
 * function first. The antivirus function walks the message's existing parts, tallies the engines
 * behind finished reports and lists them.
 */
#include "lua/authentication_results.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <lua.hpp>
#include <unistd.h>

#include "auth/authres/authres.hpp"
#include "kestrad_config.pb.h"
#include "lua/config.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/names.hpp"
#include "lua/zx/lua_api.hpp"
#include "scan_report.pb.h"
#include "lua/scripts.hpp"
#include "lua/zx/state.hpp"

namespace ks::lua::kestrad {
namespace {

constexpr std::size_t min_prefix = 8;
constexpr std::size_t max_prefix = 64;
constexpr std::size_t fold_at = 79;

// The leading semicolon ends whatever came before, so results can be appended in any number
// without leaving a trailing separator.
std::string spf_result(const char* property, const spf_entry_t& entry)
{
    return ";\r\n\tspf=" + ks::authres::keyword(entry.status) + " smtp." + property + "=" +
           ks::authres::value(entry.identity);
}

std::string dkim_result(const dkim_entry_t& entry, std::size_t prefix)
{
    std::string text = ";\r\n\tdkim=" + ks::authres::keyword(entry.type);
    // The line so far is the tab, "dkim=" and the type: the text without its
    // four-byte ";\r\n\t" prefix, plus one column for the tab.
    std::size_t line = text.size() - 4 + 1;
    std::size_t step = 1;
    const std::string_view data(entry.data);
    const std::pair<const char*, std::string> properties[] = {
        {"header.d", ks::authres::value(entry.sdid)},
        {"header.i", ks::authres::value(entry.auid)},
        {"header.s", ks::authres::value(entry.selector)},
        {"header.b", ks::authres::value(data.substr(0, prefix))},
    };
    // A property is never split; only the gap before it can become a line break. With type pass
    // the line starts at 10 columns, and a 20-byte header.d property makes 10 + 1 + 20 = 31, below
    // 79, so it follows after a space.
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

// Reads one slot without metamethods. Only a real string counts: a number or a missing slot gives
// an empty string.
std::string item(lua_State* state, int table, int i)
{
    lua_rawgeti(state, table, i);
    std::string text = lua_type(state, -1) == LUA_TSTRING ? zx::lua::to_string(state, -1) : std::string();
    lua_pop(state, 1);
    return text;
}

std::optional<spf_entry_t> read_spf(lua_State* state, int results, const char* field)
{
    std::optional<spf_entry_t> entry;
    lua_getfield(state, results, field);
    if (lua_type(state, -1) == LUA_TTABLE) {
        const int t = lua_gettop(state);
        entry = spf_entry_t{item(state, t, 1), item(state, t, 2)};
    }
    lua_pop(state, 1);
    return entry;
}

authentication_record_t read_record(lua_State* state, int results)
{
    authentication_record_t record;
    record.spf_helo = read_spf(state, results, "spf_helo");
    record.spf_mailfrom = read_spf(state, results, "spf_mailfrom");
    lua_getfield(state, results, "dkim");
    if (lua_type(state, -1) == LUA_TTABLE) {
        const int list = lua_gettop(state);
        // Set before the loop, so an empty list stays distinct from no list: the first is written
        // as dkim=none, the second leaves DKIM out.
        record.dkim.emplace();
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(state, list));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(state, list, i);
            if (lua_type(state, -1) == LUA_TTABLE) {
                const int e = lua_gettop(state);
                // The positions follow the field order of dkim_entry_t. All five are strings, so a
                // swapped pair would still compile and mislabel the properties.
                record.dkim->push_back(
                    {item(state, e, 1), item(state, e, 2), item(state, e, 3), item(state, e, 4), item(state, e, 5)});
            }
            lua_pop(state, 1);
        }
    }
    lua_pop(state, 1);
    return record;
}

std::string system_host_name()
{
    static const long max = [] {
        // sysconf also returns -1 for a limit that is indeterminate, leaving errno alone. Clearing
        // errno first tells that case from a real error, and EINVAL is then reported.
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

std::string configured_host_name(lua_State* state)
{
    // The config is only borrowed through the registry. An entry that is missing or no userdata
    // gives null, hence an empty name and the caller's fallback.
    zx::lua::registry_get(state, names::kestrad_config);
    const auto* config = static_cast<const zx::KestradConfig*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return config != nullptr ? config->hostname() : std::string();
}

// Pushes the header field as the script sees it: {name = ..., value = ...}.
int push_header_field(lua_State* state, const char* name, const std::string& value)
{
    lua_createtable(state, 0, 2);
    zx::lua::push_string(state, value);
    lua_setfield(state, -2, "value");
    lua_pushstring(state, name);
    lua_setfield(state, -2, "name");
    return 1;
}

// authentication_results_header_field([authserv-id]); upvalue: the context table.
int authentication_results_header_field(lua_State* state)
{
    std::optional<std::string> id;
    if (lua_gettop(state) >= 1) {
        // An object with __tostring can serve as the id. Otherwise luaL_checklstring accepts a
        // string or number and raises an error for the rest, an explicit nil included.
        if (luaL_callmeta(state, 1, "__tostring")) {
            id = zx::lua::to_string(state, -1);
            lua_pop(state, 1);
        } else {
            std::size_t size = 0;
            const char* text = luaL_checklstring(state, 1, &size);
            id = std::string(text, size);
        }
    }
    // Clearing the arguments puts the gathered result at index 1, where it is read below. lua_call
    // has no continuation, so the gathering function must finish without yielding.
    lua_settop(state, 0);
    zx::lua::registry_get(state, names::gather_authentication_results);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_call(state, 1, 1);
    if (lua_type(state, 1) != LUA_TTABLE)
        return 1;
    return zx::lua::guarded(state, [&] {
        const authentication_record_t record = read_record(state, 1);
        // Only an omitted argument falls back, first to the configured name, then to the system's;
        // an empty string from the script is kept.
        if (!id) {
            id = configured_host_name(state);
            if (id->empty())
                id = system_host_name();
        }
        const std::string value = make_authentication_results_value(*id, record);
        return push_header_field(state, "Authentication-Results", value);
    });
}

// x_antivirus_header_field(...); upvalue: the context table. Arguments are
// ignored; only a message the script has read counts.
int x_antivirus_header_field(lua_State* state)
{
    lua_settop(state, 0);
    lua_pushvalue(state, lua_upvalueindex(1));
    // The raw lookup skips the context's __index, so asking for this field cannot trigger reading
    // the message. The comma expression leaves the value at index 2, which the lambda relies on.
    if (lua_type(state, 1) != LUA_TTABLE || (lua_pushliteral(state, "message"), lua_rawget(state, 1)) != LUA_TTABLE) {
        lua_pushnil(state);
        return 1;
    }
    return zx::lua::guarded(state, [&] {
        lua_pushliteral(state, "~object");
        lua_rawget(state, 2);
        auto* holder =
            zx::lua::test_userdata<std::shared_ptr<mime_message_t>>(state, -1, names::mime_message_metatable);
        if (holder == nullptr || !*holder) {
            lua_pushnil(state);
            return 1;
        }
        // holder points into the userdata still on the stack, which keeps it from being collected
        // during the walk.
        const engine_tally_t tally = collect_engine_info(*(*holder)->root_part(), &finished_scan_report);
        const std::string value = make_x_antivirus_value(ks::lua::config::version, tally);
        if (value.empty()) {
            lua_pushnil(state);
            return 1;
        }
        return push_header_field(state, "X-AntiVirus", value);
    });
}

// __index of the gen table G: (G, key); upvalue: the context table.
int gen_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    const std::string_view key = zx::lua::to_string_view(state, 2);
    lua_CFunction function = nullptr;
    if (key == "authentication_results_header_field")
        function = &authentication_results_header_field;
    else if (key == "x_antivirus_header_field")
        function = &x_antivirus_header_field;
    else
        return 0;
    // cache_field needs table, key and value in this order. It stores the function in the table
    // itself, so later lookups of that name no longer come here.
    lua_settop(state, 2);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushcclosure(state, function, 1);
    zx::lua::cache_field(state);
    return 1;
}

// Boost.Date_Time's default text of a time point: 2024-Feb-29 08:05:09.
std::string utc_text(std::uint64_t stamp)
{
    // The last second of 9999, the end of the calendar that form covers.
    constexpr std::uint64_t last = 253402300799ULL;
    // Checked before the cast to a signed count; it also keeps the year at four digits, so the
    // 20-character text fits the buffer.
    if (stamp > last)
        throw std::out_of_range("Update time out of range: " + std::to_string(stamp));
    using namespace std::chrono;
    const sys_seconds at{seconds{static_cast<std::int64_t>(stamp)}};
    // Splits the stamp into a day and the seconds since its midnight: 1709193909 gives 2024-02-29
    // and 29109 seconds, that is 08:05:09.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{at - day};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%s-%02u %02ld:%02ld:%02ld", static_cast<int>(date.year()),
                  months[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

std::string engine_text(const engine_info_t& info)
{
    std::string text = "SE: " + info.se_version + ", Core engine: " + info.core_engine_version +
                       ", Virus records: " + std::to_string(info.virus_records);
    if (info.base_stamp != 0)
        text += ", Updated: " + utc_text(info.base_stamp) + " UTC";
    return text;
}

void collect_part(const mime_part_t& part, const scan_report_of_t& report_of, engine_tally_t& tally)
{
    if (const auto body = part.existing_body()) {
        if (const auto report = report_of(*body)) {
            // Counted before the tuple test: a report without engine details still marks its part
            // as checked, so parts can exceed the sum of the tuple counts.
            ++tally.parts;
            if (const engine_info_t info = engine_info(*report); !info.empty())
                ++tally.tuples[info];
        }
    }
    for (std::size_t i = 0; i < part.child_count(); ++i)
        if (const auto child = part.existing_child(i))
            collect_part(*child, report_of, tally);
}

}  // namespace

std::size_t signature_prefix_length(const std::vector<dkim_entry_t>& entries)
{
    // A pair of data first differing at byte d asks for d + 1 bytes when both
    // are longer than that and than max_prefix. Only the first max_prefix
    // bytes decide, and sorted, the data between two that share d bytes share
    // them too: the pairs to look at are neighbours, so a message signed many
    // times over costs a sort, not every pair.
    std::vector<std::string_view> data;
    data.reserve(entries.size());
    for (const auto& entry : entries)
        data.push_back(std::string_view(entry.data).substr(0, max_prefix));
    std::sort(data.begin(), data.end());
    // shared[i]: the bytes data[i - 1] and data[i] begin with alike.
    std::vector<std::size_t> shared(data.size(), 0);
    for (std::size_t i = 1; i < data.size(); ++i) {
        const std::size_t n = std::min(data[i - 1].size(), data[i].size());
        shared[i] = static_cast<std::size_t>(
            std::mismatch(data[i].begin(), data[i].begin() + static_cast<std::ptrdiff_t>(n), data[i - 1].begin())
                .first -
            data[i].begin());
    }
    // Runs from the longest candidate down, so the first hit suits every counted pair. Two 40-byte
    // texts sharing 10 bytes hit at length 11; sharing only 5 they would need 6, below the range,
    // and 8 is returned. Identical texts never hit.
    for (std::size_t length = max_prefix - 1; length > min_prefix; --length) {
        // Among the data longer than length, neighbours first differing at byte length - 1.
        std::size_t alike = 0;
        bool previous = false;
        for (std::size_t i = 0; i < data.size(); ++i) {
            // The running minimum carries across skipped short texts: with 9 and 7 shared on
            // either side of one, the texts around it share 7. It restarts at max_prefix after
            // each kept text, a value shared cannot exceed.
            alike = std::min(alike, shared[i]);
            if (data[i].size() <= length)
                continue;
            if (previous && alike == length - 1)
                return length;
            previous = true;
            alike = max_prefix;
        }
    }
    return min_prefix;
}

std::string make_authentication_results_value(const std::string& authserv_id, const authentication_record_t& record)
{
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

engine_info_t engine_info(const zx::ScanReport& report)
{
    // Filled by position, so the order must match engine_info_t, whose field order also decides
    // how tuples sort.
    return {report.se_version(), report.core_engine_version(), report.virus_records(), report.base_stamp()};
}

engine_tally_t collect_engine_info(const mime_part_t& root, const scan_report_of_t& report_of)
{
    engine_tally_t tally;
    collect_part(root, report_of, tally);
    return tally;
}

std::string make_x_antivirus_value(const std::string& version, const engine_tally_t& tally)
{
    if (tally.parts == 0)
        return {};
    // Most parts first; the map's order settles ties.
    std::vector<std::pair<const engine_info_t*, std::size_t>> order;
    for (const auto& [info, count] : tally.tuples)
        order.emplace_back(&info, count);
    // With counts 1, 3 and 3 in map order, the two 3s move to the front and keep their order, so
    // equal tallies give equal text.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = "Checked by Zarnex [Kestrad: " + version;
    // Parts were counted, but no report gave engine details: the version stands alone.
    if (order.empty())
        return text + "]";
    text += ", " + engine_text(*order.front().first) + "]";
    // CR LF followed by a space continues a header field, so each further engine gets a line of
    // its own.
    for (std::size_t i = 1; i < order.size(); ++i)
        text += "\r\n [" + engine_text(*order[i].first) + "]";
    return text;
}

std::shared_ptr<const zx::ScanReport> finished_scan_report(const mime_body_t& body)
{
    // Only scans the script already waited for: reading the field never starts one.
    return body.scan_done() ? body.scan_report() : nullptr;
}

void open_authentication_results(lua_State* state)
{
    if (zx::lua::load_chunk(state, "gather_authentication_results", ks::lua::scripts::gather_authentication_results) !=
        LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
    // Running the chunk returns the gathering function; that value, not the chunk, goes into the
    // registry.
    lua_call(state, 0, 1);
    zx::lua::registry_set(state, names::gather_authentication_results);
}

void push_gen_table(lua_State* state, int index)
{
    // Made absolute first, as the pushes below would shift a relative index.
    index = lua_absindex(state, index);
    lua_createtable(state, 0, 1);
    // The table becomes its own metatable, so setting __index on it last is enough. The closure's
    // upvalue keeps the context table alive as long as the closure exists.
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    lua_pushvalue(state, index);
    lua_pushcclosure(state, &gen_index, 1);
    lua_setfield(state, -2, "__index");
}

std::vector<std::string> gen_field_names()
{
    // Must stay in step with the comparisons in gen_index; nothing ties the two lists together at
    // compile time.
    return {"authentication_results_header_field", "x_antivirus_header_field"};
}

}  // namespace ks::lua::kestrad
