// Whether a text can go between the angle brackets of MAIL FROM or RCPT TO
// (and into a milter address packet) as exactly one path: a hook's address
// that ended the path early or broke the line would write commands of its own.
#pragma once

#include <string>
#include <string_view>

namespace ks::smtp {

// Null when address is one path's text; otherwise why not: CR, LF, NUL or
// another control byte, '<' or '>', or a space outside the quoted local part
// it starts with. The empty text passes (the null sender); a caller
// that needs a mailbox checks for it.
const char* address_fault(std::string_view address) noexcept;

// The text of address as the path of a command: the SMTP server keeps a
// quoted local part unquoted ("a b"@x as a b@x), so a local part with a
// space or a special that is no quoted string is quoted again, with '"'
// and '\\' escaped. Anything else (an atom, a quoted local part a hook
// wrote, no '@', a source route) stays as it is; address_fault judges the
// result.
std::string path_text(std::string_view address);

}  // namespace ks::smtp
