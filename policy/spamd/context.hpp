// The context of one spamd report request and its Lua face, the ctx object
// spamd_report_hook receives: the session id and the message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filters/spamd/request.hpp"
#include "policy/request_report.hpp"

struct lua_State;

namespace ks::lua::kestrad {
class mime_message_t;
}

namespace ks::lua::spamd {

class context_t {
public:
    context_t(ks::spamd::request_t request, std::string session_id);
    ~context_t();

    const std::string& session_id() const noexcept { return session_id_; }
    // Parsed on first use, without envelope facts; throws when the bytes
    // cannot be parsed.
    std::shared_ptr<ks::lua::kestrad::mime_message_t> message() { return message_.parsed(); }
    ks::lua::policy::request_message_t& request_message() noexcept { return message_; }

private:
    std::shared_ptr<ks::spamd::request_t> request_;
    ks::lua::policy::request_message_t message_;
    std::string session_id_;
};

void push_context(lua_State* state, std::shared_ptr<context_t> context);

// The fields a hook reads from ctx, as the reference lists them.
std::vector<std::string> context_field_names();

}  // namespace ks::lua::spamd
