// Whether a text can go between the angle brackets of MAIL FROM or RCPT TO
// (and into a milter address packet) as exactly one path: a hook's address
// that ended the path early or broke the line would write commands of its own.
#pragma once

#include <string_view>

namespace ks::smtp {

// Null when address is one path's text; otherwise why not: CR, LF, NUL or
// another control byte, '<' or '>', or a space outside the quoted local part
// it starts with. The empty text passes (the null sender); a caller
// that needs a mailbox checks for it.
const char* address_fault(std::string_view address) noexcept;

}  // namespace ks::smtp
