// The MIME scan report of a native check answer, built from the matches of
// the applied rules, and the walks over threat scan reports that pick out
// what was found.
#pragma once

#include "rules/engine/match.hpp"

#include "list.pb.h"
#include "mime_scan_report.pb.h"
#include "scan_report.pb.h"

#include <google/protobuf/repeated_field.h>

namespace ks::legacy::mime {
class message_t;
}

namespace ks::legacy {

// Each walks the report and its item reports, depth first, in field order.
bool has_threats(const zx::ScanReport& report);
void mark_threat_types(const zx::ScanReport& report, rules::virus_type_set_t& types);
// The name the threat-category condition knows it by.
inline void collect_virus_types(const zx::ScanReport& report, rules::virus_type_set_t& types)
{
    mark_threat_types(report, types);
}
// Appends every virus record whose type is in `types`.
void collect_threats(zx::VirusList& target, const zx::ScanReport& report, const rules::virus_type_set_t& types);

}  // namespace ks::legacy

namespace ks::legacy::rules {

// One Match per present member of `match`, in member order; a rcpt-to-all
// set gives one per expression, DNS block-list reports one per report.
void add_match(google::protobuf::RepeatedPtrField<ks::Match>& list, const match_t& match);
// Whole-message matches at the top, header fields by their text parts,
// parts placed in the nested_report tree by their index.
void fill_mime_scan_report(ks::MimeScanReport& report, const message_matches_t& matches, mime::message_t& message);

}  // namespace ks::legacy::rules
