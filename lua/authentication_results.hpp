// The context's `gen` table: ready-made header fields from what a hook has
// already learnt. authentication_results_header_field writes the SPF and
// DKIM results the hook has read; every value from mail or from a peer goes
// out as a token or a quoted string, so none can add a result of its own.
// x_antivirus_header_field names the engines whose scans of parts finished.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace zx {
class ScanReport;
}

namespace ks::lua::kestrad {

class mime_body_t;
class mime_part_t;

struct spf_entry_t {
    std::string status;
    std::string identity;
};

struct dkim_entry_t {
    std::string type;
    std::string sdid;
    std::string data;
    std::string auid;
    std::string selector;
};

struct authentication_record_t {
    std::optional<spf_entry_t> spf_helo;
    std::optional<spf_entry_t> spf_mailfrom;
    std::optional<std::vector<dkim_entry_t>> dkim;  // empty: the message has no signature
};

// The field body, folded with CR LF and tabs between results.
std::string make_authentication_results_value(const std::string& authserv_id, const authentication_record_t& record);

// The common length of the header.b prefixes: long enough to tell the
// signatures apart, at least 8 and below 64.
std::size_t signature_prefix_length(const std::vector<dkim_entry_t>& entries);

// The engines behind one scan report; tuples order field by field, texts
// byte by byte.
struct engine_info_t {
    std::string se_version;
    std::string core_engine_version;
    std::uint64_t virus_records = 0;
    std::uint64_t base_stamp = 0;  // seconds since 1970-01-01 UTC; 0: unknown

    auto operator<=>(const engine_info_t&) const = default;
    bool empty() const { return se_version.empty() && core_engine_version.empty() && !virus_records && !base_stamp; }
};
engine_info_t engine_info(const zx::ScanReport& report);

// The parts whose scan finished with a report, and how many of them each
// engine tuple that says anything checked.
struct engine_tally_t {
    std::size_t parts = 0;
    std::map<engine_info_t, std::size_t> tuples;
};

// A body's finished scan report, or null while it has none.
using scan_report_of_t = std::function<std::shared_ptr<const zx::ScanReport>(const mime_body_t&)>;

// Walks the parts made so far (a part never made was never scanned), depth
// first, a part before its children.
engine_tally_t collect_engine_info(const mime_part_t& root, const scan_report_of_t& report_of);

// "Checked by Zarnex [Kestrad: <version>...]"; empty when no part counted.
// std::out_of_range for an update time past the year 9999.
std::string make_x_antivirus_value(const std::string& version, const engine_tally_t& tally);

// The report source of x_antivirus_header_field: the threat scans of bodies.
std::shared_ptr<const zx::ScanReport> finished_scan_report(const mime_body_t& body);

// Registers the chunk that gathers the results.
void open_authentication_results(lua_State* state);

// Pushes a new `gen` table over the context table at index.
void push_gen_table(lua_State* state, int index);

// The functions of ctx.gen, as gen_index answers them.
std::vector<std::string> gen_field_names();

}  // namespace ks::lua::kestrad
