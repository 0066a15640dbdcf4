// The answers a driver gives the milter session: the action replied to a
// stage, and the message changes sent before the final reply.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ks::milter {

struct accept_t {};
struct continue_t {};
struct discard_t {};
struct reject_t {};
struct tempfail_t {};
struct replycode_t {
    char code[3] = {'0', '0', '0'};  // SMTP reply code, not terminated
    std::string text;
};

// The index selects the reply: SMFIR_ACCEPT, _CONTINUE, _DISCARD, _REJECT,
// _TEMPFAIL, _REPLYCODE.
using action_t = std::variant<accept_t, continue_t, discard_t, reject_t, tempfail_t, replycode_t>;

struct addrcpt_t {
    std::string recipient;
};
struct delrcpt_t {
    std::string recipient;
};
struct replbody_t {
    std::string body;  // the complete new body
};
struct addheader_t {
    std::string name;
    std::string value;
};
struct chgheader_t {
    std::uint32_t index = 0;
    std::string name;
    std::string value;
};
struct insheader_t {
    std::uint32_t index = 0;
    std::string name;
    std::string value;
};

using modification_t = std::variant<addrcpt_t, delrcpt_t, replbody_t, addheader_t, chgheader_t, insheader_t>;

// The action bit a modification needs and its name in errors ("ADDRCPT", ...).
std::uint32_t required_action(const modification_t& m) noexcept;
const char* modification_name(const modification_t& m) noexcept;
// Whether the negotiated actions let m be sent, and the warning when not
// ("ADDRCPT action is not allowed by the client"). The driver decides by
// them before it counts the message, the session before it sends.
bool allowed(const modification_t& m, std::uint32_t actions) noexcept;
std::string not_allowed_text(const modification_t& m);

}  // namespace ks::milter
