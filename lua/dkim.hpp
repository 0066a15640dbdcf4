// The message's `dkim` table for scripts: one signature table per
// DKIM-Signature field, whose `result` fetches the key and verifies on first
// read, and has_valid_signature over them.
#pragma once

#include <cstddef>

struct lua_State;

namespace ks::lua::kestrad {

// Registers the signature userdata's metatable.
void open_dkim(lua_State* state);

// Pushes the `dkim` table of a raw message.
void push_dkim_signatures(lua_State* state, const char* data, std::size_t size);

}  // namespace ks::lua::kestrad
