/*
 * Condenses a tree of scan results into counts plus the worst virus and worst error, and writes
 * that digest as one phrase. The two weight functions decide what counts as worst while the tree
 * is walked. The remaining functions stand alone: they read a hook's result from the Lua stack,
 * wrap a mail incident with its origin, and derive enum names and path components.
 */
#include "lua/hook_result.hpp"


#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "application.pb.h"
#include "foundation/zx/error.hpp"
#include "incident.pb.h"
#include "lua/zx/lua_api.hpp"

namespace ks::lua::kestrad {
namespace {

// Walks the report depth first, adding to one shared digest, so the counts cover nested items too.
// Only a strictly higher weight replaces the current worst, so the first of equals stays:
// SE_ADWARE (500) gives way to SE_KNOWN_VIRUS (1000), which a later SE_VIRUS_MODIFICATION (1000)
// does not displace.
void visit(const zx::ScanReport& report, scan_digest_t& digest)
{
    if (report.has_error()) {
        ++digest.error_count;
        // Until an error has been seen, worst_error holds just a default value, so the first error
        // is taken without comparing weights.
        if (!digest.has_error) {
            digest.has_error = true;
            digest.worst_error = report.error();
        } else if (scan_error_weight(report.error()) > scan_error_weight(digest.worst_error)) {
            digest.worst_error = report.error();
        }
    }
    for (const auto& virus : report.virus()) {
        ++digest.virus_count;
        if (digest.worst_virus == nullptr ||
            virus_type_weight(virus.type()) > virus_type_weight(digest.worst_virus->type()))
            digest.worst_virus = &virus;
    }
    for (const auto& item : report.item())
        visit(item, digest);
}

std::string lex_of(const google::protobuf::EnumDescriptor* descriptor, int number)
{
    if (const auto* value = descriptor->FindValueByNumber(number))
        return cf_enum_to_lex(value);
    // A number the descriptor has no value for is still reported, as decimal digits.
    return std::to_string(number);
}

}  // namespace

unsigned virus_type_weight(int type)
{
    switch (type) {
    case zx::SE_KNOWN_VIRUS:
    case zx::SE_VIRUS_MODIFICATION:
        return 1000;
    case zx::SE_UNKNOWN_VIRUS:
        return 10;
    case zx::SE_ADWARE:
        return 500;
    case zx::SE_DIALER:
        return 400;
    case zx::SE_JOKE:
        return 300;
    case zx::SE_RISKWARE:
        return 200;
    case zx::SE_HACKTOOL:
        return 100;
    default:
        return 1;
    }
}

// With two levels, a limit (10) met first yields to a later failure (100), but not the other way
// round.
unsigned scan_error_weight(int error)
{
    // Reached limits rank below real failures to scan.
    if ((error >= 30 && error <= 34) || error == 40)
        return 10;
    return 100;
}

scan_digest_t digest_scan_report(const zx::ScanReport& report)
{
    scan_digest_t digest;
    visit(report, digest);
    return digest;
}

std::ostream& write_scan_digest(std::ostream& out, const scan_digest_t& digest)
{
    if (digest.worst_virus != nullptr) {
        out << "infected with " << digest.worst_virus->name() << " ("
            << lex_of(zx::VirusType_descriptor(), digest.worst_virus->type()) << ")";
        // The count includes the virus already named, hence the minus one: 2 gives "and 1 other",
        // 3 gives "and 2 others".
        if (digest.virus_count > 1)
            out << " and " << digest.virus_count - 1 << " other" << (digest.virus_count > 2 ? "s" : "");
    } else if (!digest.has_error) {
        return out << "clean";
    }
    if (digest.has_error) {
        if (digest.worst_virus != nullptr)
            out << ", also had ";
        out << "error" << (digest.error_count > 1 ? "s" : "") << " ("
            << lex_of(zx::ScanError_descriptor(), digest.worst_error);
        if (digest.error_count > 1)
            out << " and " << digest.error_count - 1 << " other" << (digest.error_count > 2 ? "s" : "");
        out << ")";
    }
    return out;
}

std::variant<std::string, bool> parse_incident(lua_State* state)
{
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    lua_pushliteral(state, "incident");
    // The key is on top, so the table is at -2. The call replaces the key with the field's value,
    // and the single pop below leaves the table on top again.
    const int type = lua_rawget(state, -2);
    // This default stands for a missing field and for types not handled below; a number counts as
    // true and is not converted to a string.
    std::variant<std::string, bool> value = true;
    if (type == LUA_TBOOLEAN)
        value = lua_toboolean(state, -1) != 0;
    else if (type == LUA_TSTRING)
        value = zx::lua::to_string(state, -1);
    lua_pop(state, 1);
    return value;
}

zx::NetIncident wrap_mail_incident(const zx::MailIncident& incident)
{
    zx::NetIncident net;
    net.set_origin(zx::APP_KESTRAD);
    net.set_origin_pid(static_cast<std::int32_t>(::getpid()));
    *net.mutable_mail_incident() = incident;
    return net;
}

std::map<int, std::string> make_enum_name_map(const google::protobuf::EnumDescriptor* descriptor)
{
    std::map<int, std::string> names;
    for (int i = 0; i < descriptor->value_count(); ++i) {
        const auto* value = descriptor->value(i);
        std::string name = value->name();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Only the first underscore ends the prefix; a name without one is kept whole.
        if (const auto underscore = name.find('_'); underscore != std::string::npos)
            name.erase(0, underscore + 1);
        // When several names share a number, the one declared last wins.
        names[value->number()] = std::move(name);
    }
    return names;
}

// Runs of slashes give no empty components: "/1//2/" yields 1 and 2, and "/" yields an empty
// vector.
std::vector<std::string_view> split_path(const char* text, std::size_t length)
{
    const path_components_t components(std::string_view(text, length));
    return std::vector<std::string_view>(components.begin(), components.end());
}

}  // namespace ks::lua::kestrad
