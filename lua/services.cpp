/*
 * Puts borrowed service pointers into the Lua registry under the names the mail objects look up,
 * and sorts a sandbox error by rethrowing it and testing its HTTP status.
 */
#include "lua/services.hpp"

#include <system_error>

#include "lua/names.hpp"
#include "lua/zx/lua_api.hpp"
#include "sandbox/tavrix/api_error.hpp"

namespace ks::lua::kestrad {
namespace {

void store(lua_State* state, void* service, const char* key)
{
    // Nil leaves the entry absent; a light userdata holding null would still be a value in the
    // registry.
    if (service == nullptr)
        lua_pushnil(state);
    else
        lua_pushlightuserdata(state, service);
    zx::lua::registry_set(state, key);
}

}  // namespace

void set_services(lua_State* state, const services_t& services)
{
    store(state, services.url_checker, names::url_checker);
    store(state, services.spam_scanner, names::spam_scanner);
    store(state, services.virus_scanner, names::virus_scanner);
    store(state, services.healer, names::healer);
    store(state, services.tavrix_analyzer, names::tavrix_analyzer);
}

bool is_nothing_recognized(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // Category and value must both match, as 400 in another category means something else.
        return e.code().category() == zx::tavrix::util::http_category() &&
               (e.code().value() == 413 || e.code().value() == 400);
    } catch (...) {
        return false;
    }
}

}  // namespace ks::lua::kestrad
