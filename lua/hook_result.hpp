// Small helpers shared by the script objects and the policy drivers: the
// digest of a threat-scan report tree, the incident field of a hook's result,
// the incident message around a mail incident, short enum names, part paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scan_report.pb.h"

struct lua_State;

namespace google::protobuf {
class EnumDescriptor;
}
namespace zx {
class MailIncident;
class NetIncident;
}  // namespace zx

namespace ks::lua::kestrad {

struct scan_digest_t {
    const zx::Virus* worst_virus = nullptr;
    bool has_error = false;
    zx::ScanError worst_error = zx::ScanError();
    std::uint32_t virus_count = 0;
    std::uint32_t error_count = 0;
};

unsigned virus_type_weight(int type);
unsigned scan_error_weight(int error);

// The digest points into report, which must outlive it.
scan_digest_t digest_scan_report(const zx::ScanReport& report);
std::ostream& write_scan_digest(std::ostream& out, const scan_digest_t& digest);

// The hook's result is on top of the stack: its "incident" field, read raw
// (a string, or true unless the field holds false). The result stays.
std::variant<std::string, bool> parse_incident(lua_State* state);

zx::NetIncident wrap_mail_incident(const zx::MailIncident& incident);

// Enum number to lower-case name without its prefix (LX_ADULT_CONTENT: adult_content).
std::map<int, std::string> make_enum_name_map(const google::protobuf::EnumDescriptor* descriptor);

// The components of a part path ("/1/2/": 1, 2); views into text.
std::vector<std::string_view> split_path(const char* text, std::size_t length);
inline std::vector<std::string_view> split_path(std::string_view text)
{
    return split_path(text.data(), text.size());
}

}  // namespace ks::lua::kestrad
