/*
 * Serves an rspamd check request to a Lua hook as a ctx table and turns the table the hook returns
 * into a report. A field read goes from the index function through the traits to the map in
 * fields(), whose entry pushes a value taken from the request's headers or its message. The
 * message parse gets its envelope from the same headers, and fill_summary copies them into the
 * summary. parse_report works on the top of the Lua stack and throws std::runtime_error for a
 * result it cannot accept.
 */
#include "policy/rspamd/context.hpp"

#include <boost/asio/ip/address.hpp>

#include <stdexcept>

#include "lua/mime_message.hpp"
#include "lua/names.hpp"
#include "lua/spf.hpp"
#include "lua/zx/ip_address.hpp"
#include "lua/zx/lua_api.hpp"
#include "policy/context_index.hpp"
#include "policy/hook_support.hpp"
#include "policy/request_hook.hpp"
#include "protocol_info.pb.h"

namespace ks::lua::rspamd {
namespace {

context_t& context_of(lua_State* state)
{
    return ks::lua::policy::upvalue_context<context_t>(state, names::rspamd_context_metatable);
}

// Null becomes an explicit nil, so exactly one value is pushed either way.
void push_optional(lua_State* state, const std::string* value)
{
    if (value)
        zx::lua::push_string(state, *value);
    else
        lua_pushnil(state);
}

// Leaves one table on the stack whatever the headers hold: a missing Hostname or IP only leaves
// its key unset, and the hook reads nil there.
void push_sender(lua_State* state, context_t& context)
{
    lua_createtable(state, 0, 2);
    if (const std::string* host = context.header("Hostname")) {
        zx::lua::push_string(state, *host);
        lua_setfield(state, -2, "hostname");
    }
    if (const std::string* ip = context.header("IP")) {
        // With an error code make_address does not throw, so an IP header that holds no valid
        // address gives a sender without ip and the hook still runs.
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(*ip, ec);
        if (!ec) {
            zx::lua::zarnex::push_ip_address(state, address);
            lua_setfield(state, -2, "ip");
        }
    }
}

// Built once, on the first call. context_field_names lists the same map, so a field added here
// appears there too.
const ks::lua::policy::field_map_t<context_t>& fields()
{
    static const ks::lua::policy::field_map_t<context_t> table = {
        {"session_id", [](lua_State* L, context_t& c) { zx::lua::push_string(L, c.session_id()); }},
        {"sender", &push_sender},
        {"helo", [](lua_State* L, context_t& c) { push_optional(L, c.header("Helo")); }},
        {"from",
         [](lua_State* L, context_t& c) {
             // A missing From gives nil, while a present one gives a string even if no address is
             // left in it, so the hook can tell the two apart.
             const std::string* from = c.header("From");
             if (from)
                 zx::lua::push_string(L, ks::rspamd::strip_angle_brackets(*from));
             else
                 lua_pushnil(L);
         }},
        {"to",
         [](lua_State* L, context_t& c) {
             // recipients() returns an empty list when there is no Rcpt, so the header is tested
             // first to give the hook nil in that case.
             if (c.header("Rcpt") == nullptr)
                 lua_pushnil(L);
             else
                 ks::lua::policy::push_address_list(L, c.recipients());
         }},
        {"message", [](lua_State* L, context_t& c) { ks::lua::kestrad::push_mime_message(L, c.message()); }},
        {"spf", [](lua_State* L, context_t&) { ks::lua::kestrad::push_spf_table(L, 1); }},
    };
    return table;
}

// Gives the shared index template the field map and the way to the context. The calls are fully
// qualified because the members hide the free functions of the same names.
struct context_traits_t {
    static const auto& fields() { return ::ks::lua::rspamd::fields(); }
    static context_t& context_of(lua_State* state) { return ::ks::lua::rspamd::context_of(state); }
};

// Reads table[key] raw onto the stack.
int raw_field(lua_State* state, const char* key)
{
    // Pushing the key moves the table to -2. lua_rawget then replaces the key with the value, runs
    // no metamethod and returns the type; the caller pops the value, nil included.
    lua_pushstring(state, key);
    return lua_rawget(state, -2);
}

// Reads the symbol table on top of the stack. The pops below balance what the options loop pushes,
// so the symbol table is on top again on success and when an option is refused.
ks::rspamd::symbol_t parse_symbol(lua_State* state)
{
    zx::lua::check_top_type(state, LUA_TTABLE);
    ks::rspamd::symbol_t symbol;
    symbol.name = zx::lua::get_string_field(state, "name");
    ks::lua::policy::check_line_text(symbol.name, "name");
    // The legacy reply writes "Symbol: NAME(SCORE)" and lists with ';' and
    // ',': a name holding them could carry a score of its own.
    if (symbol.name.find_first_of("();,") != std::string::npos)
        throw std::runtime_error("Value with '(', ')', ';' or ',' found at key \"name\"");
    symbol.score = zx::lua::get_number_field(state, "score");
    symbol.description = zx::lua::get_optional_string_field(state, "description");
    const int type = raw_field(state, "options");
    if (type != LUA_TNIL) {
        if (type != LUA_TTABLE) {
            lua_pop(state, 1);
            throw std::runtime_error(zx::lua::invalid_field_text("options", LUA_TTABLE, type));
        }
        // Reads from 1 up to the first nil, so {"a", nil, "b"} gives only "a".
        for (lua_Integer j = 1;; ++j) {
            const int element = lua_rawgeti(state, -1, j);
            if (element == LUA_TNIL) {
                lua_pop(state, 1);
                break;
            }
            // The raw type is compared, without Lua's conversion of numbers: {"a", 5} fails at
            // index 2. Two values are popped then, the element and the options list.
            if (element != LUA_TSTRING) {
                lua_pop(state, 2);
                throw std::runtime_error("Index " + std::to_string(j) + ": " +
                                         zx::lua::type_mismatch_text(LUA_TSTRING, element));
            }
            // Copied out before the pop, so only the options list is left to remove if the check
            // below throws.
            std::string option = zx::lua::to_string(state, -1);
            lua_pop(state, 1);
            try {
                ks::lua::policy::check_line_text(option, "options");
            } catch (const std::runtime_error& e) {
                lua_pop(state, 1);
                throw std::runtime_error("Index " + std::to_string(j) + ": " + e.what());
            }
            symbol.options.push_back(std::move(option));
        }
    }
    lua_pop(state, 1);
    return symbol;
}

}  // namespace

// message_ refers to the message inside *request_, so request_ has to be declared before it, to be
// built first and destroyed last. The lambda holds this, so the context must stay at its address.
context_t::context_t(ks::rspamd::request_t request, std::string session_id)
    : request_(std::make_shared<ks::rspamd::request_t>(std::move(request))),
      message_(request_->message, [this] { return protocol_info(); }),
      session_id_(std::move(session_id))
{}

context_t::~context_t() = default;

const std::string* context_t::header(const char* name) const
{
    return ks::rspamd::find_header(request_->headers, name);
}

// Duplicates are kept: the same Rcpt given twice is listed twice.
std::vector<std::string> context_t::recipients() const
{
    std::vector<std::string> list;
    const auto [first, last] = request_->headers.equal_range("Rcpt");
    for (auto it = first; it != last; ++it)
        list.push_back(ks::rspamd::strip_angle_brackets(it->second));
    return list;
}

// A missing header leaves its field unset. The IP text is passed on as it came, without the
// address parse that push_sender does.
ase::ProtocolInfo context_t::protocol_info()
{
    ase::ProtocolInfo info;
    if (const std::string* helo = header("Helo"))
        info.set_helo(*helo);
    if (const std::string* ip = header("IP"))
        info.set_inet(*ip);
    if (const std::string* from = header("From"))
        info.set_mailfrom(ks::rspamd::strip_angle_brackets(*from));
    // The list is a temporary that lives until the loop ends, so its strings can be moved out.
    for (auto& rcpt : recipients())
        info.add_rcptto(std::move(rcpt));
    return info;
}

// Needs only the headers, so it works whether or not the message was parsed.
void context_t::fill_summary(ks::lua::kestrad::context_summary_t& summary)
{
    if (const std::string* host = header("Hostname"))
        summary.set_sender_hostname(*host);
    if (const std::string* ip = header("IP"))
        summary.set_sender_ip(*ip);
    if (const std::string* from = header("From"))
        summary.set_mail_from(ks::rspamd::strip_angle_brackets(*from));
    for (auto& rcpt : recipients())
        summary.add_rcpt_to(std::move(rcpt));
}

void push_context(lua_State* state, std::shared_ptr<context_t> context)
{
    ks::lua::policy::push_context_table(state, names::rspamd_context_metatable, std::move(context),
                                        &ks::lua::policy::request_context_index<context_traits_t>);
}

ks::rspamd::report_t parse_report(lua_State* state)
{
    // A hook that returns nothing leaves an empty stack; that gets its own message before the type
    // check looks for a value.
    if (lua_gettop(state) == 0)
        throw std::runtime_error("Result value missing");
    zx::lua::check_top_type(state, LUA_TTABLE);
    ks::rspamd::report_t report;
    // Score and threshold are read as integers although the report holds doubles; the scores of
    // single symbols are read as numbers.
    report.score = static_cast<double>(zx::lua::get_integer_field(state, "score"));
    report.required_score = static_cast<double>(zx::lua::get_integer_field(state, "threshold"));
    if (auto action = zx::lua::get_optional_string_field(state, "action")) {
        ks::lua::policy::check_line_text(*action, "action");
        report.action = std::move(*action);
    }
    // Reaching the threshold is enough: with threshold 5, a score of 5 is spam and 4 is not. The
    // action has no part in this.
    report.is_spam = report.score >= report.required_score;
    const int type = raw_field(state, "symbols");
    if (type == LUA_TNIL) {
        lua_pop(state, 1);
        return report;
    }
    if (type != LUA_TTABLE) {
        lua_pop(state, 1);
        throw std::runtime_error(zx::lua::invalid_field_text("symbols", LUA_TTABLE, type));
    }
    // An absolute index, since elements pushed above the list would shift a relative one.
    const int symbols = lua_gettop(state);
    try {
        for (lua_Integer i = 1;; ++i) {
            if (lua_rawgeti(state, symbols, i) == LUA_TNIL) {
                lua_pop(state, 1);
                break;
            }
            try {
                report.symbols.push_back(parse_symbol(state));
            } catch (const std::runtime_error& e) {
                // Each level puts its place in front: a bad second option in the third symbol ends
                // as Key "symbols": Index 3: Index 2: and the reason.
                throw std::runtime_error("Index " + std::to_string(i) + ": " + e.what());
            }
            lua_pop(state, 1);
        }
    } catch (const std::runtime_error& e) {
        // Drops the list and whatever the failed symbol left above it, so the hook's result is on
        // top again.
        lua_settop(state, symbols - 1);
        throw std::runtime_error(std::string("Key \"symbols\": ") + e.what());
    }
    lua_settop(state, symbols - 1);
    return report;
}

std::vector<std::string> context_field_names()
{
    std::vector<std::string> names;
    for (const auto& entry : fields())
        names.emplace_back(entry.first);
    return names;
}

std::vector<std::string> result_keys()
{
    return {"score", "threshold", "action", "symbols", "incident"};
}

std::vector<std::string> symbol_keys()
{
    return {"name", "score", "description", "options"};
}

}  // namespace ks::lua::rspamd
