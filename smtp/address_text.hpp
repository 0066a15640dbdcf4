// Whether a text can go between the angle brackets of MAIL FROM or RCPT TO
// (and into a milter address packet) as exactly one path: a hook's address
// that ended the path early or broke the line would write commands of its own.
#pragma once

#include <array>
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

// Why the SMTP client would not write address as a path, or null: the text
// it would write (path_text) judged by address_fault. A recipient also
// needs to be non-empty. The server refuses at MAIL and RCPT what this
// refuses, so that whatever it answered 250 for can be sent on.
enum class address_role_t { sender, recipient };
const char* sending_fault(std::string_view address, address_role_t role);

// Every text address_fault and sending_fault return, for tests that cover each.
extern const std::array<const char*, 5> address_fault_texts;

}  // namespace ks::smtp
