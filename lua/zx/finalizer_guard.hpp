// Keeps hooks from installing finalizers. Lua runs a __gc metamethod with
// hooks switched off, so a finalizer a script wrote would hold the event
// loop beyond the run limit: nothing can stop it.
#pragma once

struct lua_State;

namespace zx::lua {

// Replaces, in a state whose standard libraries are open, every road by
// which a script could make Lua run a function of its own as a finalizer:
// setmetatable and debug.setmetatable refuse a metatable that holds __gc
// (an object is marked for finalization only then: a field added later
// never runs); getmetatable and debug.getmetatable hide the metatables of
// userdata and those that hold __gc (only the daemon's own code made those);
// debug.getregistry is refused, and so are the upvalues and locals of native
// functions and of the framework's own Lua chunks (they hold the original
// functions and the daemon's metatables); binary chunks are refused (they
// bypass every check). File handles get a method table apart from their
// metatable, which their __index exposed.
void open_finalizer_guard(lua_State* state);

// Marks chunk_name as one of the framework's own chunks (plain names: hooks'
// chunks are named "=name" or "@path").
void note_framework_chunk(lua_State* state, const char* chunk_name);

}  // namespace zx::lua
