// The message's `dkim` table for scripts: one signature table per
// DKIM-Signature field, whose `result` hashes, fetches the key and verifies on
// first read, and has_valid_signature over them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ks::lua::kestrad {

// Registers the signature userdata's metatable.
void open_dkim(lua_State* state);

// Pushes the `dkim` table of a raw message. The signatures are only parsed
// here; each is hashed when its result is first read, a large body on a
// worker thread. keep holds the bytes alive for as long as a signature may
// still need them.
void push_dkim_signatures(lua_State* state, std::shared_ptr<const void> keep, const char* data, std::size_t size);

// The fields of a DKIM signature object, as the hook API reference lists them.
std::vector<std::string> signature_field_names();

}  // namespace ks::lua::kestrad
