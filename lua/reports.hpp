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


}  // namespace ks::lua::kestrad
