/*
 * Turns an IP address or the host of a URL into a name in a DNS block list and looks it up for a
 * Lua script. Both script functions build a prefix that ends in a dot, append the zone and pass
 * the name to query, which suspends the coroutine until the resolver registered in the state
 * answers. The script then gets a table of addresses, nil when there are none, or a raised error.
 * The host pattern, the IDNA converter and the suffix set are built at first use and shared by
 * later calls.
 */
#include "lua/zx/dnsxl.hpp"

#include <arpa/inet.h>
#include <unicode/idna.h>
#include <unicode/bytestream.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>

#include "auth/spf/helpers.hpp"
#include "clients/url/public_suffix_table.hpp"
#include "foundation/zx/log.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/zarnex.hpp"

namespace zx::lua::dnsxl {
namespace {

const std::regex& host_pattern()
{
    static const std::regex pattern(R"((?![^/@]*@)(\[[^/\]]+|[^/\.:]+\.[^/:]+))");
    return pattern;
}

const icu::IDNA* idna()
{
    // A failed creation is kept as null and not tried again, so to_ascii then throws on each call.
    static const std::unique_ptr<icu::IDNA> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::IDNA> converter(icu::IDNA::createUTS46Instance(0, status));
        if (U_FAILURE(status))
            converter.reset();
        return converter;
    }();
    return instance.get();
}

// Nothing for a host that has no ASCII form (a label over 63 octets, one
// that is no name): no query can ask for it.
std::optional<std::string> to_ascii(const std::string& host)
{
    const icu::IDNA* converter = idna();
    if (converter == nullptr)
        throw std::runtime_error("Can't convert to punycode");
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    icu::IDNAInfo info;
    UErrorCode status = U_ZERO_ERROR;
    converter->nameToASCII_UTF8(host, sink, info, status);
    // ICU reports a failed call in status and a malformed name in info, so both are tested.
    if (U_FAILURE(status) || info.hasErrors())
        return std::nullopt;
    return out;
}

// The last n labels of host, or the whole host when it has fewer.
std::string_view last_labels(std::string_view host, int n)
{
    std::size_t position = host.size();
    for (int i = 0; i < n; ++i) {
        // At position 0 the subtraction would wrap round and rfind would search from the end
        // again, so a leading dot ends the walk here.
        const std::size_t dot = position == 0 ? std::string_view::npos : host.rfind('.', position - 1);
        if (dot == std::string_view::npos)
            return host;
        position = dot;
    }
    return host.substr(position + 1);
}

// With the text of an argument at index: a value with __tostring gives its text.
std::string argument_text(lua_State* state, int index)
{
    luaL_checkany(state, index);
    if (luaL_callmeta(state, index, "__tostring")) {
        if (!lua_isstring(state, -1))
            luaL_error(state, "'__tostring' must return a string");
        // Copied before the pop, after which Lua may collect the string.
        std::string text = to_string(state, -1);
        lua_pop(state, 1);
        return text;
    }
    std::size_t size = 0;
    const char* text = luaL_checklstring(state, index, &size);
    return {text, size};
}

// Continuation of query's yield, run with the delivered value on top of the stack. A userdata
// there is raised as an error; nil or the table of addresses becomes the call's single result.
int raise_error_value(lua_State* state, int, std::intptr_t)
{
    if (lua_type(state, -1) == LUA_TUSERDATA)
        return lua_error(state);
    return 1;
}

int query(lua_State* state, const std::string& name)
{
    coroutine_t* co = coroutine_t::current(state);
    resolver_t* resolver = get_resolver(state);
    if (resolver == nullptr)
        return luaL_error(state, "zarnex.dnsxl is not initialized");
    // The resolver calls back from the event loop and never inside this call, so the coroutine has
    // reached the yield below before resume_with delivers the result.
    resolver->resolve(
        name, co->wrap([co](std::exception_ptr error, std::vector<boost::asio::ip::address_v4> addresses) {
            co->resume_with([error = std::move(error), addresses = std::move(addresses)](lua_State* state) {
                if (error) {
                    push_exception_ptr(state, std::make_exception_ptr(
                                                  std::runtime_error("DNSxL: " + zx::util::exception_text(error))));
                } else if (addresses.empty()) {
                    // Nil and not an empty table, which a script's "if" would take as true.
                    lua_pushnil(state);
                } else {
                    lua_createtable(state, static_cast<int>(addresses.size()), 0);
                    lua_Integer i = 0;
                    for (const auto& address : addresses) {
                        zx::lua::zarnex::push_ip_address(state, boost::asio::ip::address(address));
                        lua_rawseti(state, -2, ++i);
                    }
                }
            });
        }));
    return yield(*co, state, &raise_error_value);
}

int ip(lua_State* state)
{
    const std::string address = argument_text(state, 1);
    const auto prefix = reverse_ip(address);
    if (!prefix)
        return luaL_argerror(state, 1, "Invalid ip address");
    const std::string zone = argument_text(state, 2);
    return query(state, *prefix + zone);
}

int url(lua_State* state)
{
    const std::string text = argument_text(state, 1);
    std::optional<std::string> prefix;
    std::string failure;
    try {
        prefix = url_prefix(text);
    } catch (const std::exception& error) {
        // luaL_argerror does not return, so the text is copied out and the error raised only after
        // the handler has ended.
        failure = error.what();
    }
    if (!failure.empty())
        return luaL_argerror(state, 1, failure.c_str());
    const std::string zone = argument_text(state, 2);
    // A name no query can carry is not listed, as an unknown name is.
    if (!prefix || !ks::spf::is_queryable_name(*prefix + zone)) {
        lua_pushnil(state);
        return 1;
    }
    return query(state, *prefix + zone);
}

int luaopen(lua_State* state)
{
    const luaL_Reg functions[] = {{"ip", &ip}, {"url", &url}, {nullptr, nullptr}};
    lua_newtable(state);
    luaL_setfuncs(state, functions, 0);
    make_const(state);
    return 1;
}

}  // namespace

const std::unordered_set<std::string>& tlds_map()
{
    // The public-suffix rules of two and three labels, built once.
    static const std::unordered_set<std::string> map = [] {
        std::unordered_set<std::string> set;
        set.reserve(16384);
        for (std::size_t i = 0; i < ks::url::detail::public_suffix_rows_size; ++i) {
            const auto& labels = ks::url::detail::public_suffix_rows[i].labels;
            int count = 0;
            // The bound of 4 keeps the scan inside the labels looked at, and lets a four-label
            // rule be told from a three-label one.
            while (count < 4 && !labels[count].empty())
                ++count;
            // One-label rules need no entry, as url_prefix falls back to the last two labels; it
            // looks up no suffix longer than three.
            if (count < 2 || count > 3)
                continue;
            // Rows hold the top-level label first, so they are joined backwards: uk, co becomes
            // co.uk.
            std::string name(labels[count - 1]);
            for (int j = count - 2; j >= 0; --j) {
                name += '.';
                name += labels[j];
            }
            set.insert(std::move(name));
        }
        return set;
    }();
    return map;
}

std::optional<std::string> reverse_ip(std::string_view text)
{
    const std::string address(text);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        // The longest text, 255.255.255.255. with its final dot and the terminator, takes 17
        // bytes.
        char out[20];
        std::snprintf(out, sizeof out, "%d.%d.%d.%d.", bytes[3], bytes[2], bytes[1], bytes[0]);
        return std::string(out);
    }
    // A scope such as %eth0 is no part of the address bytes and is cut off; without a % the whole
    // text is kept.
    const std::string without_zone = address.substr(0, address.find('%'));
    if (inet_pton(AF_INET6, without_zone.c_str(), bytes) == 1) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        out.reserve(64);
        // One hex digit per label, from the last byte back and the low half first: 2001:db8::1
        // begins 1.0.0.0. and ends 8.b.d.0.1.0.0.2. in 64 characters.
        for (int i = 15; i >= 0; --i) {
            out += hex[bytes[i] & 15];
            out += '.';
            out += hex[bytes[i] >> 4];
            out += '.';
        }
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> url_prefix(std::string_view text)
{
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, host_pattern()))
        throw std::runtime_error("No host found");
    std::string host = match[1].str();
    if (!host.empty() && host.front() == '[')
        host.erase(0, 1);
    const auto converted = to_ascii(host);
    if (!converted)
        return std::nullopt;
    const std::string& ascii = *converted;
    // A host that is itself an address is asked for in reversed form and has no registrable domain
    // to find.
    if (auto prefix = reverse_ip(ascii))
        return *prefix;
    const auto& map = tlds_map();
    const std::string_view s2 = last_labels(ascii, 2);
    const std::string_view s3 = last_labels(ascii, 3);
    const std::string_view s4 = last_labels(ascii, 4);
    std::string_view registrable = s2;
    if (map.count(std::string(s3)) != 0)
        registrable = s4;
    else if (map.count(std::string(s2)) != 0)
        registrable = s3;
    return std::string(registrable) + ".";
}

void open(lua_State* state)
{
    // The 0 keeps the module out of the globals, so scripts reach it through require. The copy
    // left on the stack is popped.
    luaL_requiref(state, "zarnex.dnsxl", &luaopen, 0);
    lua_pop(state, 1);
}

}  // namespace zx::lua::dnsxl
