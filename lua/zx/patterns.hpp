// The string library's pattern functions (find, match, gmatch, gsub) with a
// step budget: a pattern that backtracks for minutes inside one call is
// stopped by the run limit like any other script code.
#pragma once

#include <cstddef>

struct lua_State;

namespace zx::lua::patterns {

// Replaces string.find, string.match, string.gmatch and string.gsub (and so
// the string methods of the same names) in state.
void open(lua_State* state);

// A string position as the string library reads it: a negative one counts
// from the end, one before the start is 0. Shared with the stepped library.
long long relative_position(long long pos, std::size_t len);

}  // namespace zx::lua::patterns
