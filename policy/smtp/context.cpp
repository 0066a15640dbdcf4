/*
 * Serves the ctx of an SMTP session, whose facts arrive in stages: connect, envelope, message. An
 * entry of the field map names the wait for its stage, a test that the facts are there and the
 * function that pushes the value. The push functions use those facts unchecked, so the test has to
 * pass first. The parsed message is kept after its first parse, which takes in the connect and
 * envelope facts known by then, and fill_summary copies the same facts as far as they have
 * arrived.
 */
#include "policy/smtp/context.hpp"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "foundation/memory/const_buffer.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/ip_address.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/authentication_results.hpp"
#include "lua/spf.hpp"
#include "lua/mime_message.hpp"
#include "lua/names.hpp"
#include "policy/context_index.hpp"
#include "policy/hook_support.hpp"
#include "protocol_info.pb.h"
#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"

namespace ks::lua::smtp {
namespace {

context_t& context_of(lua_State* state)
{
    return ks::lua::policy::upvalue_context<context_t>(state, names::smtp_context_metatable);
}

// Needs the connect facts to be present, as it dereferences them at once. The name, address and
// port are each optional, and a missing one leaves its key unset.
void push_sender(lua_State* state, context_t& context)
{
    const auto& facts = *context.connect();
    lua_createtable(state, 0, 4);
    if (facts.name) {
        zx::lua::push_string(state, *facts.name);
        lua_setfield(state, -2, "hostname");
    }
    if (facts.address) {
        // The same address is stored under two keys. It is pushed twice because lua_setfield pops
        // the value it stores.
        zx::lua::zarnex::push_ip_address(state, *facts.address);
        lua_setfield(state, -2, "address");
        zx::lua::zarnex::push_ip_address(state, *facts.address);
        lua_setfield(state, -2, "ip");
    }
    if (facts.port) {
        lua_pushinteger(state, *facts.port);
        lua_setfield(state, -2, "port");
    }
}

// Needs the envelope to be present. A recipient given twice is listed twice.
void push_recipients(lua_State* state, context_t& context)
{
    std::vector<std::string> addresses;
    for (const auto& rcpt : context.envelope()->recipients)
        addresses.push_back(rcpt.recipient);
    ks::lua::policy::push_address_list(state, addresses);
}

void push_modifier(lua_State* state, context_t& context)
{
    ks::lua::policy::push_modifier(state, 1, "milter", context.parsed_message());
}

using stage_wait_t = void (context_t::delegate_t::*)(std::function<void()>);

// How one ctx field is served. wait and ready are either both set or both null; with null the
// value can be pushed at any time.
struct field_t {
    // Null for fields that never wait.
    stage_wait_t wait;
    // Tells whether the facts that push dereferences have arrived.
    bool (*ready)(context_t&);
    void (*push)(lua_State*, context_t&);
};

bool has_connect(context_t& c)
{
    return c.connect() != nullptr;
}
bool has_envelope(context_t& c)
{
    return c.envelope() != nullptr;
}
// More than a test: the first call after the message arrived parses it on the calling thread, and
// a stored parse error is thrown from here.
bool has_message(context_t& c)
{
    return c.parsed_message() != nullptr;
}

const std::unordered_map<std::string_view, field_t>& fields()
{
    using D = context_t::delegate_t;
    // session_id, spf and gen wait for nothing, so a hook can read them before any stage has
    // arrived.
    static const std::unordered_map<std::string_view, field_t> table = {
        {"session_id",
         {nullptr, nullptr, [](lua_State* L, context_t& c) { zx::lua::push_string(L, *c.session_id()); }}},
        {"helo",
         {&D::wait_for_connect, &has_connect,
          [](lua_State* L, context_t& c) {
              // The helo can be missing even when the connect facts are there; the hook then reads
              // nil.
              if (c.connect()->helo)
                  zx::lua::push_string(L, *c.connect()->helo);
              else
                  lua_pushnil(L);
          }}},
        {"sender", {&D::wait_for_connect, &has_connect, &push_sender}},
        {"from",
         {&D::wait_for_envelope, &has_envelope,
          [](lua_State* L, context_t& c) { zx::lua::push_string(L, c.envelope()->mail.sender); }}},
        {"to", {&D::wait_for_envelope, &has_envelope, &push_recipients}},
        {"message",
         {&D::wait_for_mail, &has_message,
          [](lua_State* L, context_t& c) { ks::lua::kestrad::push_mime_message(L, c.parsed_message()); }}},
        {"modifier", {&D::wait_for_mail, &has_message, &push_modifier}},
        {"spf", {nullptr, nullptr, [](lua_State* L, context_t&) { ks::lua::kestrad::push_spf_table(L, 1); }}},
        {"gen", {nullptr, nullptr, [](lua_State* L, context_t&) { ks::lua::kestrad::push_gen_table(L, 1); }}},
    };
    return table;
}

struct context_traits_t {
    static const auto& fields() { return ::ks::lua::smtp::fields(); }
    static context_t& context_of(lua_State* state) { return ::ks::lua::smtp::context_of(state); }
};

}  // namespace

// The cache factory is held weakly, so this context does not keep it alive. The delegate is a
// plain pointer that the context does not own.
context_t::context_t(delegate_t* delegate, std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory,
                     std::shared_ptr<const std::string> session_id)
    : delegate_(delegate), cache_factory_(std::move(cache_factory)), session_id_(std::move(session_id))
{}

context_t::~context_t() = default;

void context_t::check_cancelled(lua_State* state) const
{
    if (is_cancelled())
        ks::lua::policy::raise_cancelled(state);
}

namespace {

// A null argument stands for a stage that has not arrived, and its fields stay unset.
ase::ProtocolInfo protocol_info(const ks::smtp::connect_t* connect, const ks::smtp::envelope_t* envelope)
{
    ase::ProtocolInfo info;
    if (connect) {
        if (connect->helo)
            info.set_helo(*connect->helo);
        if (connect->address) {
            // The port is appended only when known: with port 2525 the text is the address
            // followed by ":2525".
            std::string inet = connect->address->to_string();
            if (connect->port)
                inet += ":" + std::to_string(*connect->port);
            info.set_inet(std::move(inet));
        }
    }
    if (envelope) {
        info.set_mailfrom(envelope->mail.sender);
        for (const auto& rcpt : envelope->recipients)
            info.add_rcptto(rcpt.recipient);
    }
    return info;
}

}  // namespace

std::shared_ptr<ks::lua::kestrad::mime_message_t> context_t::parsed_message()
{
    // One return for two cases: the message parsed earlier, or null while no message has arrived.
    // A parsed message therefore wins over a stored error.
    if (parsed_message_ || !message_)
        return parsed_message_;
    // A failure stored from an earlier parse is thrown again on each call, and the same bytes are
    // not parsed anew.
    if (parse_error_)
        std::rethrow_exception(parse_error_);
    parsed_message_ = std::make_shared<ks::lua::kestrad::mime_message_t>(
        message_, protocol_info(connect_.get(), envelope_.get()), cache_factory_);
    return parsed_message_;
}

// Captures copies and not this, so the returned function can run on another thread without
// touching the context. The call moves its captures into the message, so it is good for one call.
// The result is only returned; parsed_message() does not see it until it is handed to the context.
std::function<std::shared_ptr<ks::lua::kestrad::mime_message_t>()> context_t::parser(
    std::shared_ptr<ks::memory::const_buffer_t> message) const
{
    return [message = std::move(message), info = protocol_info(connect_.get(), envelope_.get()),
            cache_factory = cache_factory_]() mutable {
        return std::make_shared<ks::lua::kestrad::mime_message_t>(std::move(message), std::move(info),
                                                                  std::move(cache_factory));
    };
}

// Can be called at any stage: facts that have not arrived are left unset, and the message is not
// parsed for it.
void context_t::fill_summary(ks::lua::kestrad::context_summary_t& summary)
{
    if (connect_) {
        if (connect_->name)
            summary.set_sender_hostname(*connect_->name);
        if (connect_->address)
            summary.set_sender_ip(connect_->address->to_string());
        if (connect_->port)
            summary.set_sender_port(*connect_->port);
    }
    if (envelope_) {
        summary.set_mail_from(envelope_->mail.sender);
        for (const auto& rcpt : envelope_->recipients)
            summary.add_rcpt_to(rcpt.recipient);
    }
}

void push_context(lua_State* state, std::shared_ptr<context_t> context)
{
    ks::lua::policy::push_context_table<context_traits_t>(state, names::smtp_context_metatable, std::move(context));
}

void install_context_metatable(lua_State* state)
{
    ks::lua::policy::install_context_metatable<context_t>(state, names::smtp_context_metatable);
}

// The names come in the order of an unordered map, which is unspecified, so a caller that needs a
// fixed order has to sort them.
std::vector<std::string> context_field_names()
{
    std::vector<std::string> names;
    for (const auto& entry : fields())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::smtp
