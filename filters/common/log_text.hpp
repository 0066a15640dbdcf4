// Peer bytes in the spamd and rspamd sessions' log lines, escaped by the
// daemon's one log escaper.
#pragma once

#include <string>
#include <string_view>

namespace ks::filters {

// LF is kept: raw requests are traced line by line.
std::string printable(std::string_view text);

// The same with LF escaped too, for texts that must stay on one line.
std::string printable_line(std::string_view text);

}  // namespace ks::filters
