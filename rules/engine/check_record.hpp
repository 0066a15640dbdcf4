// One native check as it travels through the daemon: the session fills it
// from CHECK pieces, the rule engine reduces its rule set, records what
// matched and puts the changed message back; the answer and the incident
// are built from it.
#pragma once

#include "rules/engine/match.hpp"

#include "mime_scan_report.pb.h"
#include "ostrav_client_ipc.pb.h"
#include "rules.pb.h"
#include "socket.pb.h"

#include <boost/optional.hpp>
#include <google/protobuf/repeated_field.h>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace ks::legacy::rules {

class processing_t;

struct processing_task_data_t {
    processing_task_data_t() = default;
    // The processing keeps a reference to the record: it never moves.
    processing_task_data_t(const processing_task_data_t&) = delete;
    processing_task_data_t& operator=(const processing_task_data_t&) = delete;
    // Cancels a running processing: its completion never reaches the front end.
    ~processing_task_data_t();

    boost::optional<zx::IPSocket> socket;
    boost::optional<std::string> helo;
    boost::optional<std::string> envelope_from;
    boost::optional<google::protobuf::RepeatedPtrField<std::string>> envelope_rcpt;
    // Parsed and emptied by the processing; holds the changed message when
    // the processing wrote one back.
    boost::optional<std::string> data;
    // Reduced in place.
    boost::optional<zx::RuleSet> rule_set;
    ov::ScanOptions scan_options;
    bool block_unchecked = false;
    // No statistics, no incident, no threat log line.
    bool internal = false;
    // Set exactly while the processing runs; it keeps the processing alive.
    std::shared_ptr<processing_t> processing;
    // Matches of the rules whose actions were applied.
    message_matches_t matches;
    // What repack actions chose.
    message_matches_t repack_matches;
    // Per rule (index-parallel to rule_set), one entry per evaluated condition.
    std::vector<std::list<message_matches_t>> rule_matches;
    std::string message_id;
};

// The front end's completion: the error (empty on success) and the report;
// returns true when the front end delivered a result, false when it
// answered with an error instead.
using done_t = std::function<bool(const std::exception_ptr&, const ks::MimeScanReport&)>;
using processor_t = std::function<void(processing_task_data_t*, const done_t&)>;

}  // namespace ks::legacy::rules
