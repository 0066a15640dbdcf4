// What the rspamd and spamd report drivers share: the interfaces through
// which they report, the time a hook may take to answer, and the field table
// of a ctx whose fields are computed once from the request (its __index is
// request_context_index, policy/context_index.hpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lua/mail_event_sender.hpp"

struct lua_State;

namespace zx {
class NetIncident;
}

namespace ks::lua::policy {

// The longest a request waits for its hook: then the run fails as a hook
// error and the client gets the entrance's error reply. Below the usual
// client time-outs (spamc 600 s, MTAs' milter-style 300 s).
inline constexpr std::chrono::milliseconds request_hook_time_limit{120000};

class request_stats_t {
public:
    virtual void count_request() = 0;
    virtual void count_passed() = 0;
    virtual void count_rejected(const std::string& reason) = 0;
    virtual void count_error() = 0;

protected:
    ~request_stats_t() = default;
};

class incident_sender_t {
public:
    virtual void send_incident(const zx::NetIncident& incident) = 0;

protected:
    ~incident_sender_t() = default;
};

// A ctx field: pushes its value for the context behind upvalue 1.
template <class Context>
using field_push_t = void (*)(lua_State*, Context&);

template <class Context>
using field_map_t = std::unordered_map<std::string_view, field_push_t<Context>>;

}  // namespace ks::lua::policy
