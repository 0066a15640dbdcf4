/*
 * Holds what is known of one message as the milter session's stages come in, and gives it to the
 * hook as ctx. A table maps field names to a readiness test, the delegate's wait and a push
 * function that builds the Lua value. Push functions dereference their stage's data, so they may
 * run only once the readiness test holds. The pointer to the driver is not owned and doubles as
 * the cancelled flag, so the driver must cancel the context before it goes away.
 */
#include "policy/milter/context.hpp"

#include <boost/asio/ip/address.hpp>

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

namespace ks::lua::milter {
namespace {

context_t& context_of(lua_State* state)
{
    return ks::lua::policy::upvalue_context<context_t>(state, names::milter_context_metatable);
}

void push_sender(lua_State* state, context_t& context)
{
    // Requires the connect stage: the ready test of the sender field guards this dereference.
    const auto& info = *context.connect();
    lua_createtable(state, 0, 4);
    zx::lua::push_string(state, info.host);
    lua_setfield(state, -2, "hostname");
    // The family is a single char without a terminator, so its length of one is passed along.
    lua_pushlstring(state, &info.family, 1);
    lua_setfield(state, -2, "family");
    // Without a port the key stays unset and the script reads nil.
    if (info.port) {
        lua_pushinteger(state, *info.port);
        lua_setfield(state, -2, "port");
    }
    // The IPv6 parser refuses dotted IPv4 text, so that form is tried second. Text that is
    // neither, such as a socket path, raises nothing and leaves ip unset.
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v6(info.address, ec);
    if (!ec) {
        zx::lua::zarnex::push_ip_address(state, address);
        lua_setfield(state, -2, "ip");
    } else if (auto v4 = boost::asio::ip::make_address_v4(info.address, ec); !ec) {
        zx::lua::zarnex::push_ip_address(state, v4);
        lua_setfield(state, -2, "ip");
    }
}

void push_recipients(lua_State* state, context_t& context)
{
    std::vector<std::string> addresses;
    for (const auto& rcpt : *context.recipients())
        addresses.push_back(rcpt.address);
    ks::lua::policy::push_address_list(state, addresses);
}

void push_modifier(lua_State* state, context_t& context)
{
    // Index 1 is the ctx table, the first argument of the field lookup.
    ks::lua::policy::push_modifier(state, 1, "milter", context.parsed_message());
}

using stage_wait_t = void (context_t::delegate_t::*)(std::function<void()>);

struct field_t {
    stage_wait_t wait;  // null for fields that never wait
    // Null together with wait, for fields that are at hand from the start.
    bool (*ready)(context_t&);
    void (*push)(lua_State*, context_t&);
    bool stored;
};

const std::unordered_map<std::string_view, field_t>& fields()
{
    using D = context_t::delegate_t;
    // Built at the first call. The keys view string literals, so they stay valid as long as the
    // table does.
    static const std::unordered_map<std::string_view, field_t> table = {
        {"session_id",
         {nullptr, nullptr, [](lua_State* L, context_t& c) { zx::lua::push_string(L, c.session_id()); }, false}},
        {"helo",
         {&D::wait_for_helo, [](context_t& c) { return c.helo().has_value(); },
          [](lua_State* L, context_t& c) {
              // An empty HELO name counts as arrived: the hook reads nil at once instead of
              // waiting for a name that has already come.
              if (c.helo()->empty())
                  lua_pushnil(L);
              else
                  zx::lua::push_string(L, *c.helo());
          },
          true}},
        {"sender", {&D::wait_for_connect, [](context_t& c) { return c.connect().has_value(); }, &push_sender, true}},
        {"from",
         {&D::wait_for_mail_from, [](context_t& c) { return c.mail_from().has_value(); },
          [](lua_State* L, context_t& c) { zx::lua::push_string(L, c.mail_from()->sender); }, true}},
        {"to",
         {&D::wait_for_recipients, [](context_t& c) { return c.recipients().has_value(); }, &push_recipients, true}},
        {"message",
         {&D::wait_for_message, [](context_t& c) { return c.parsed_message() != nullptr; },
          [](lua_State* L, context_t& c) { ks::lua::kestrad::push_mime_message(L, c.parsed_message()); }, true}},
        {"modifier",
         {&D::wait_for_message, [](context_t& c) { return c.parsed_message() != nullptr; }, &push_modifier, true}},
        {"spf", {nullptr, nullptr, [](lua_State* L, context_t&) { ks::lua::kestrad::push_spf_table(L, 1); }, true}},
        {"gen", {nullptr, nullptr, [](lua_State* L, context_t&) { ks::lua::kestrad::push_gen_table(L, 1); }, true}},
    };
    return table;
}

struct context_traits_t {
    static const auto& fields() { return ::ks::lua::milter::fields(); }
    static context_t& context_of(lua_State* state) { return ::ks::lua::milter::context_of(state); }
};

}  // namespace

context_t::context_t(delegate_t* delegate, std::string session_id)
    : delegate_(delegate), session_id_(std::move(session_id))
{}

context_t::~context_t() = default;

// Does not return when the context is cancelled, because the Lua error leaves through the caller.
void context_t::check_cancelled(lua_State* state) const
{
    if (is_cancelled())
        ks::lua::policy::raise_cancelled(state);
}

// The facts are copied into info now, on the calling thread. Setters called later do not reach a
// parser already handed out, which is what lets it run on a worker without locking.
std::function<std::shared_ptr<ks::lua::kestrad::mime_message_t>()> context_t::parser(
    ks::memory::const_buffer_t message) const
{
    ase::ProtocolInfo info;
    if (helo_)
        info.set_helo(*helo_);
    // The text is address, colon, port; without a port the whole field is left unset.
    if (connect_ && connect_->port)
        info.set_inet(connect_->address + ":" + std::to_string(*connect_->port));
    if (mail_from_)
        info.set_mailfrom(mail_from_->sender);
    if (recipients_)
        for (const auto& rcpt : *recipients_)
            info.add_rcptto(rcpt.address);
    // The buffer sits behind a shared_ptr because std::function needs a copyable callable. The
    // body moves both captures out, so the parser can be run only once.
    return [message = std::make_shared<const ks::memory::const_buffer_t>(std::move(message)),
            info = std::move(info)]() mutable {
        return std::make_shared<ks::lua::kestrad::mime_message_t>(std::move(message), std::move(info),
                                                                  ks::lua::kestrad::mime_message_t::factory_ptr_t());
    };
}

void context_t::fill_summary(ks::lua::kestrad::context_summary_t& summary)
{
    if (connect_) {
        // Empty host and address are left unset, so the summary does not show them as known but
        // blank.
        if (!connect_->host.empty())
            summary.set_sender_hostname(connect_->host);
        if (!connect_->address.empty())
            summary.set_sender_ip(connect_->address);
        if (connect_->port)
            summary.set_sender_port(*connect_->port);
    }
    if (mail_from_)
        summary.set_mail_from(mail_from_->sender);
    if (recipients_)
        for (const auto& rcpt : *recipients_)
            summary.add_rcpt_to(rcpt.address);
}

void push_context(lua_State* state, std::shared_ptr<context_t> context)
{
    ks::lua::policy::push_context_table<context_traits_t>(state, names::milter_context_metatable, std::move(context));
}

void install_context_metatable(lua_State* state)
{
    ks::lua::policy::install_context_metatable<context_t>(state, names::milter_context_metatable);
}

std::vector<std::string> context_field_names()
{
    std::vector<std::string> names;
    // The order is that of the hash table and so unspecified; a caller that needs a stable list
    // has to sort it.
    for (const auto& entry : fields())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::milter
