// Script views of finished scans: the threat-scan report of a body with its
// nested item reports, the spam report of a message, and the sandbox
// analyses with their tasks. They never start work and never yield.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/analysis/cache.hpp"

struct lua_State;

namespace zx {
class ScanReport;
class SpamReport;
}  // namespace zx

namespace ks::lua::kestrad {

void push_scan_report(lua_State* state, std::shared_ptr<zx::ScanReport> report);
void push_spam_report(lua_State* state, std::shared_ptr<zx::SpamReport> report);
void push_tavrix_analyses(lua_State* state, std::shared_ptr<std::vector<ks::tavrix::result_t>> results);

// The value, or nil.
void push_optional(lua_State* state, const std::optional<std::string>& value);

// The fields the report objects' __index functions answer, as the hook API
// reference lists them; each list changes with its __index.
std::vector<std::string> scan_report_field_names();
std::vector<std::string> spam_report_field_names();
std::vector<std::string> tavrix_analysis_field_names();
std::vector<std::string> tavrix_task_field_names();

}  // namespace ks::lua::kestrad
