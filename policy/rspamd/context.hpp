// The context of one rspamd check request and its Lua face, the ctx object
// rspamd_hook receives: the envelope from the request's header fields and the
// message, each computed on first read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filters/rspamd/records.hpp"
#include "lua/summary.hpp"

struct lua_State;

namespace ase {
class ProtocolInfo;
}
namespace ks::lua::kestrad {
class mime_message_t;
}

namespace ks::lua::rspamd {

class context_t : public ks::lua::kestrad::collectable_t {
public:
    context_t(ks::rspamd::request_t request, std::string session_id);
    ~context_t() override;

    const ks::rspamd::request_t& request() const noexcept { return *request_; }
    const std::string& session_id() const noexcept { return session_id_; }
    // The first value of a header, or null.
    const std::string* header(const char* name) const;
    // Every "Rcpt", stripped of angle brackets, in order.
    std::vector<std::string> recipients() const;
    // Parsed on first use with the envelope of the header fields; throws
    // when the bytes cannot be parsed.
    std::shared_ptr<ks::lua::kestrad::mime_message_t> message();
    std::size_t message_size() const noexcept;
    // The same parse, to run on another thread beforehand; its result goes
    // to set_parsed_message, and a failed one leaves message() to fail again.
    std::function<std::shared_ptr<ks::lua::kestrad::mime_message_t>()> parser();
    void set_parsed_message(std::shared_ptr<ks::lua::kestrad::mime_message_t> parsed)
    {
        message_ = std::move(parsed);
    }

    void fill_summary(ks::lua::kestrad::context_summary_t& summary) override;

private:
    const std::shared_ptr<const ks::memory::const_buffer_t>& bytes();
    ase::ProtocolInfo protocol_info();

    std::shared_ptr<ks::rspamd::request_t> request_;
    std::shared_ptr<const ks::memory::const_buffer_t> bytes_;
    std::shared_ptr<ks::lua::kestrad::mime_message_t> message_;
    std::string session_id_;
};

void push_context(lua_State* state, std::shared_ptr<context_t> context);

// The hook's result on top of state as a report; throws std::runtime_error.
ks::rspamd::report_t parse_report(lua_State* state);

}  // namespace ks::lua::rspamd
