// Log texts shared by the spamd and rspamd sessions: a path as the file-system
// library writes it to a stream, and peer bytes made safe for a log line.
#pragma once

#include <string>
#include <string_view>

namespace ks::filters {

// Between double quotes, with "&" before every double quote or "&" inside.
std::string quoted_path(const std::string& path);

// Control bytes, DEL and bytes that do not form valid UTF-8 as \xNN; a
// backslash as "\\". LF is kept: raw requests are logged line by line.
std::string printable(std::string_view text);

// The same with LF escaped too, for texts that must stay on one line.
std::string printable_line(std::string_view text);

} // namespace ks::filters
