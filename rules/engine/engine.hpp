// The rule engine: turns a check record into a running processing for one
// front end, and accounts for its outcome (statistics, threat log lines,
// the incident sent to quorad).
#pragma once

#include "rules/engine/check_record.hpp"
#include "rules/inventory.hpp"

namespace ks::legacy {
// The native check server's front end, the only one that makes processings.
inline constexpr interface_t interface_native = interface_t::native;
}  // namespace ks::legacy

namespace ks::legacy::rules {

class engine_t {
public:
    explicit engine_t(inventory_t& inventory);
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    // processor(record, done) starts one processing; the record must
    // outlive it unless it is destroyed to cancel it.
    processor_t create_processor(interface_t interface);

private:
    inventory_t& inventory_;
};

// One warning line per threat name found in the parts that matched.
void report_threats(const processing_task_data_t& record);

}  // namespace ks::legacy::rules
