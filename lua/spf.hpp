// SPF checks for scripts: the context's `spf` table, whose `helo` and `from`
// results are checked on first read and cached, and the native check_spf
// that runs one check through the runtime's SPF checker.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "auth/spf/status.hpp"

struct lua_State;

namespace ks::lua::kestrad {

// Implemented by the Lua runtime's owner over the daemon's SPF checker. The
// completion runs once, from the event loop, never inside the call.
class spf_checker_t {
public:
    using callback_t = std::function<void(ks::spf::status_t, std::string)>;
    virtual ~spf_checker_t() = default;
    virtual void check(ks::spf::identity_t identity, const boost::asio::ip::address& client, std::string helo,
                       std::string sender, callback_t completion) = 0;
};

// "helo", "mailfrom", else "undefined".
const char* spf_mode_name(long long mode);

// Registers check_spf (over the checker, borrowed) and the chunk behind
// ctx.spf's checks; without a checker a check raises an error.
void open_spf(lua_State* state, spf_checker_t* checker);

// Pushes a new `spf` table over the context table at index.
void push_spf_table(lua_State* state, int index);

// The fields of ctx.spf, as the hook API reference lists them.
std::vector<std::string> spf_field_names();

}  // namespace ks::lua::kestrad
