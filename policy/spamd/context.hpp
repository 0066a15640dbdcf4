// The context of one spamd report request and its Lua face, the ctx object
// spamd_report_hook receives: the session id and the message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "filters/spamd/request.hpp"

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
    std::shared_ptr<ks::lua::kestrad::mime_message_t> message();
    std::size_t message_size() const noexcept;
    // The same parse, to run on another thread beforehand; its result goes
    // to set_parsed_message, and a failed one leaves message() to fail again.
    std::function<std::shared_ptr<ks::lua::kestrad::mime_message_t>()> parser();
    void set_parsed_message(std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed)
    {
        message_ = std::move(parsed);
    }

private:
    const std::shared_ptr<const ks::memory::const_buffer_t>& bytes();

    std::shared_ptr<ks::spamd::request_t> request_;
    std::shared_ptr<const ks::memory::const_buffer_t> bytes_;
    std::shared_ptr<ks::lua::kestrad::mime_message_t> message_;
    std::string session_id_;
};

void push_context(lua_State* state, std::shared_ptr<context_t> context);

}  // namespace ks::lua::spamd
