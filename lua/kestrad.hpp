// Installs the mail-object API into a prepared Lua state: the embedded helper
// functions (iterators, searches, the modifications wrapper, SPF combination,
// list searches), the metatables of the scripted objects, and the pointers to
// the configuration and the translation strings.
#pragma once

#include <map>
#include <string>

struct lua_State;

namespace zx {
class KestradConfig;
}

namespace ks::lua::kestrad {

// Language name to a map from text to translated text.
using template_strings_t = std::map<std::string, std::map<std::string, std::string>>;

// Both pointers are borrowed: their owner outlives every use by the state.
void init(lua_State* state, const zx::KestradConfig* config, const template_strings_t* template_strings);

}  // namespace ks::lua::kestrad
