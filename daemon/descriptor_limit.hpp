// The process's limit of open descriptors, raised at start: every client,
// next-hop connection, sibling link and message file takes one, and a
// service manager's usual soft limit (1,024) is soon reached by a backlog.
#pragma once

#include <string>

namespace ks::service {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the log line that
// says what the process has ("Open descriptor limit: ...").
std::string raise_descriptor_limit();

}  // namespace ks::service
