// Loading the configured hook chunks into the Lua state for the Lua runtime
// service (daemon/lua.hpp): a chunk's text from its buffer or file, run, and
// the hook function it defines moved into the registry.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

struct lua_State;

namespace zx {
class LuaChunk;
}

namespace ks::service::util {

// Where a loaded hook goes: the chunk, the global it must define, the registry key.
struct chunk_target_t {
    const zx::LuaChunk* chunk;
    std::string global_name;
    const char* registry_key;
};

// Runs the chunk and moves the function it defines into the registry.
void load_chunk(lua_State* state, const chunk_target_t& target);
// The whole file; sets error and returns "" on failure.
std::string read_file(const std::string& path, boost::system::error_code& error);

}  // namespace ks::service::util
