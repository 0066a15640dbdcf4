// Library functions whose loops neither allocate nor run script code, so that
// neither the memory cap nor the instruction count reaches inside them:
// versions with the same results and errors that look at the run limit as
// they go.
#pragma once

struct lua_State;

namespace zx::lua::library_steps {

// Replaces string.rep, table.concat, table.insert, table.remove, table.move,
// table.sort and utf8.len in state.
void open(lua_State* state);

}  // namespace zx::lua::library_steps
