// The incident that a native check ending in a repack, rejection or discard
// leaves with quorad: connection facts from the rule set's variables, the
// envelope, and the reason taken from what the applied rules matched.
#pragma once

#include "rules/engine/check_record.hpp"

#include "incident.pb.h"

namespace ks::legacy {

// Reads only the record; a missing source leaves its field unset.
zx::NetIncident make_net_incident(const rules::processing_task_data_t& record, zx::MailIncident_Action action);

}  // namespace ks::legacy
