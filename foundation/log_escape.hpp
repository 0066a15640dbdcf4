// What a peer sends (envelope addresses, header values, HELO names, texts a
// hook returns) goes into log lines only through log_escape: an ESC sequence
// would reach the operator's terminal, a NUL makes grep take the log for a
// binary file, a CR or LF forges a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace ks::util {

// The bytes with every control character (C0, DEL and the C1 range), every
// byte that is not part of valid UTF-8 and the backslash written as \xNN
// (the backslash as "\\"), so that the text stays unambiguous. Printable
// ASCII and valid UTF-8 stay as they are; with keep_lf so does LF, for a raw
// request traced line by line.
std::string log_escape(std::string_view text, bool keep_lf = false);

// A file's path in a log line: in double quotes, with '"' and '&' escaped by
// a leading '&'.
std::string quoted_path(const std::string& path);

}  // namespace ks::util
