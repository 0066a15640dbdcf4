// The string library's pattern functions (find, match, gmatch, gsub) with a
// step budget: a pattern that backtracks for minutes inside one call is
// stopped by the run limit like any other script code.
#pragma once

struct lua_State;

namespace zx::lua::patterns {

// Replaces string.find, string.match, string.gmatch and string.gsub (and so
// the string methods of the same names) in state.
void open(lua_State* state);

}  // namespace zx::lua::patterns
