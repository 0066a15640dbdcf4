#include "daemon/util/lua_chunk.hpp"

#include <lua.hpp>

#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "foundation/log_escape.hpp"
#include "kestrad_config.pb.h"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/state.hpp"

namespace ks::service::util {

std::string read_file(const std::string& path, boost::system::error_code& error)
{
    error.clear();
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error.assign(errno, boost::system::system_category());
        return std::string();
    }
    std::string text;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error.assign(errno, boost::system::system_category());
            text.clear();
            break;
        }
        if (got == 0)
            break;
        text.append(piece, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

void load_chunk(lua_State* state, const chunk_target_t& target)
{
    std::string text;
    std::string failure_prefix;
    // A run-limit error has no position of its own: the file is named here.
    std::string execute_prefix = "Cannot execute chunk: ";
    // Error positions name the hook file ("@" + path: "/etc/kestrad/smtp_hook.lua:3:")
    // or, for a buffer, its entry ("=" + name: "smtp_hook:3:"), never the
    // chunk's first line, which says nothing of where it came from.
    std::string chunk_name;
    // The refusal goes into a log line: what the chunk raised (error("a\nb")
    // or a long string quoted by a syntax error) must not forge a line of
    // its own there.
    const auto error_text = [state] { return ks::util::log_escape(zx::lua::error_text(state)); };
    switch (target.chunk->chunk_case()) {
    case zx::LuaChunk::kBuffer:
        text = target.chunk->buffer();
        failure_prefix = "Cannot load chunk: ";
        chunk_name = "=" + target.global_name;
        break;
    case zx::LuaChunk::kFile: {
        boost::system::error_code error;
        const std::string path = ks::util::log_escape(target.chunk->file());
        text = read_file(target.chunk->file(), error);
        if (error)
            throw boost::system::system_error(error, "Cannot load file " + path);
        failure_prefix = "Cannot load file " + path + ": ";
        chunk_name = "@" + target.chunk->file();
        execute_prefix = "Cannot execute file " + path + ": ";
        break;
    }
    default:
        throw std::runtime_error("No chunk set");
    }
    if (luaL_loadbufferx(state, text.data(), text.size(), chunk_name.c_str(), nullptr) != LUA_OK)
        throw std::runtime_error(failure_prefix + error_text());

    // Cleared first, so a chunk that no longer defines the hook is noticed.
    lua_pushnil(state);
    lua_setglobal(state, target.global_name.c_str());
    int status;
    {
        // The chunk's top level runs on the event loop like a hook, under the same limit.
        const zx::lua::run_limit_scope_t limit(state);
        status = lua_pcallk(state, 0, 0, 0, 0, nullptr);
    }
    if (status != LUA_OK)
        throw std::runtime_error(execute_prefix + error_text());
    if (lua_getglobal(state, target.global_name.c_str()) != LUA_TFUNCTION) {
        lua_pop(state, 1);
        throw std::runtime_error("Cannot find function " + target.global_name);
    }
    zx::lua::registry_set(state, target.registry_key);
}

}  // namespace ks::service::util
