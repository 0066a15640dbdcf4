// The context of one rspamd check request and its Lua face, the ctx object
// rspamd_hook receives: the envelope from the request's header fields and the
// message, each computed on first read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filters/rspamd/records.hpp"
#include "lua/summary.hpp"
#include "policy/request_report.hpp"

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
    std::shared_ptr<ks::lua::kestrad::mime_message_t> message() { return message_.parsed(); }
    ks::lua::policy::request_message_t& request_message() noexcept { return message_; }

    void fill_summary(ks::lua::kestrad::context_summary_t& summary) override;

private:
    ase::ProtocolInfo protocol_info();

    std::shared_ptr<ks::rspamd::request_t> request_;
    ks::lua::policy::request_message_t message_;
    std::string session_id_;
};

void push_context(lua_State* state, std::shared_ptr<context_t> context);

// The hook's result on top of state as a report; throws std::runtime_error.
ks::rspamd::report_t parse_report(lua_State* state);

// The fields a hook reads from ctx, as the reference lists them.
std::vector<std::string> context_field_names();

// The keys parse_report and parse_incident read from the hook's result
// (the API reference's test reads it): the parser and this list change together.
std::vector<std::string> result_keys();

// The keys parse_symbol reads from one of its symbols; the parser and this list change together.
std::vector<std::string> symbol_keys();

}  // namespace ks::lua::rspamd
