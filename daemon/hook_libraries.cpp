#include "daemon/hook_libraries.hpp"

#include <lua.hpp>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "foundation/zx/log.hpp"
#include "lua/zx/zarnex.hpp"

namespace ks::service {

namespace {

using zx::util::log_level_t;

constexpr log_level_t out_level = log_level_t::info;
constexpr log_level_t error_level = log_level_t::warning;

// What open_regular reports for anything but a regular file; errno is EINVAL.
constexpr int not_regular = -1;

void log_hook_text(log_level_t level, std::string_view text)
{
    if (zx::util::get_log_level() > level)
        return;
    zx::lua::zarnex::log_script_text(level, text);
}

// The stream is line buffered: each write is one or more whole lines, or a
// piece of one as long as the stream's buffer, each logged as a line.
ssize_t write_to_log(void* cookie, const char* data, std::size_t size)
{
    const auto level = *static_cast<const log_level_t*>(cookie);
    try {
        std::string_view rest(data, size);
        while (!rest.empty()) {
            // Each line is a write on the event loop: one call's text of
            // millions of short lines stops at the run limit.
            if (zx::lua::run_time_exceeded()) {
                log_hook_text(level, "[" + std::to_string(rest.size()) + " more bytes left out: past the run limit]");
                break;
            }
            const auto end = rest.find('\n');
            log_hook_text(level, rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

ssize_t read_nothing(void*, char*, std::size_t)
{
    return 0;
}

std::FILE* open_log_stream(const log_level_t& level)
{
    // The cookie is only read.
    std::FILE* file = ::fopencookie(const_cast<log_level_t*>(&level), "w", {nullptr, write_to_log, nullptr, nullptr});
    if (!file)
        throw std::bad_alloc();
    std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
    return file;
}

// io.open's modes: r, w or a, then + and b's.
bool valid_mode(const char* mode)
{
    if (*mode == '\0' || !std::strchr("rwa", *mode))
        return false;
    ++mode;
    if (*mode == '+')
        ++mode;
    return std::strspn(mode, "b") == std::strlen(mode);
}

struct opened_t {
    std::FILE* file = nullptr;
    int error = 0;  // an errno value or not_regular
};

// Opens name as fopen does with mode, but only a regular file: a FIFO, a
// device or a socket is opened without waiting and refused.
opened_t open_regular(const char* name, const char* mode)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags = update ? O_RDWR : O_WRONLY;
    if (mode[0] == 'r')
        flags = update ? O_RDWR : O_RDONLY;
    else if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    else
        flags |= O_CREAT | O_APPEND;
    const int fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return {nullptr, errno};
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = not_regular;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    std::FILE* file = error ? nullptr : ::fdopen(fd, mode);
    if (!file) {
        if (!error)
            error = errno;
        ::close(fd);
    }
    return {file, error};
}

const char* reason(int error)
{
    return error == not_regular ? "Not a regular file" : std::strerror(error);
}

int close_file(lua_State* state)
{
    auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(state, 1, LUA_FILEHANDLE));
    return luaL_fileresult(state, std::fclose(stream->f) == 0, nullptr);
}

// The standard streams stay open, as Lua's own do.
int keep_open(lua_State* state)
{
    auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(state, 1, LUA_FILEHANDLE));
    stream->closef = &keep_open;
    lua_pushnil(state);
    lua_pushliteral(state, "cannot close standard file");
    return 2;
}

// A closed file handle, made before the file is opened so that a memory
// error leaks no descriptor.
luaL_Stream* push_handle(lua_State* state)
{
    auto* stream = static_cast<luaL_Stream*>(lua_newuserdata(state, sizeof(luaL_Stream)));
    stream->f = nullptr;
    stream->closef = nullptr;
    luaL_setmetatable(state, LUA_FILEHANDLE);
    return stream;
}

// Pushes the handle of a regular file or raises, as io.lines, io.input and
// io.output do for a name they cannot open.
void push_checked(lua_State* state, const char* name, const char* mode)
{
    luaL_Stream* stream = push_handle(state);
    const opened_t opened = open_regular(name, mode);
    if (!opened.file)
        luaL_error(state, "cannot open file '%s' (%s)", name, reason(opened.error));
    stream->f = opened.file;
    stream->closef = &close_file;
}

int open_file(lua_State* state)
{
    const char* name = luaL_checkstring(state, 1);
    const char* mode = luaL_optstring(state, 2, "r");
    luaL_argcheck(state, valid_mode(mode), 2, "invalid mode");
    luaL_Stream* stream = push_handle(state);
    const opened_t opened = open_regular(name, mode);
    if (!opened.file) {
        lua_pushnil(state);
        lua_pushfstring(state, "%s: %s", name, reason(opened.error));
        lua_pushinteger(state, opened.error == not_regular ? EINVAL : opened.error);
        return 3;
    }
    stream->f = opened.file;
    stream->closef = &close_file;
    return 1;
}

// Upvalues: the file and its lines iterator. At the end the file is closed.
int next_line(lua_State* state)
{
    lua_settop(state, 0);
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_call(state, 0, LUA_MULTRET);
    if (lua_toboolean(state, 1))
        return lua_gettop(state);
    auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(state, lua_upvalueindex(1), LUA_FILEHANDLE));
    if (stream->closef) {
        lua_getfield(state, lua_upvalueindex(1), "close");
        lua_pushvalue(state, lua_upvalueindex(1));
        lua_call(state, 1, 0);
    }
    return 0;
}

// Upvalue: Lua's io.lines, which reads the default input.
int lines(lua_State* state)
{
    const int arguments = lua_gettop(state);
    if (lua_isnoneornil(state, 1)) {
        lua_pushvalue(state, lua_upvalueindex(1));
        lua_insert(state, 1);
        lua_call(state, arguments, LUA_MULTRET);
        return lua_gettop(state);
    }
    push_checked(state, luaL_checkstring(state, 1), "r");
    const int file = lua_gettop(state);
    lua_getfield(state, file, "lines");
    lua_pushvalue(state, file);
    for (int i = 2; i <= arguments; ++i)
        lua_pushvalue(state, i);
    lua_call(state, arguments, 1);
    lua_pushcclosure(state, &next_line, 2);
    return 1;
}

// Upvalue: Lua's io.input or io.output, given a handle instead of a name.
template <char mode>
int redirect(lua_State* state)
{
    lua_settop(state, 1);
    if (lua_type(state, 1) == LUA_TSTRING || lua_type(state, 1) == LUA_TNUMBER) {
        constexpr char mode_text[] = {mode, '\0'};
        push_checked(state, lua_tostring(state, 1), mode_text);
        lua_replace(state, 1);
    }
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, 1, 1);
    return 1;
}

// Lua's own file loader, over a file opened by open_regular: a byte order
// mark and a first line starting with '#' are skipped.
struct chunk_file_t {
    std::FILE* file = nullptr;
    std::size_t kept = 0;  // bytes read ahead, served first
    char buffer[BUFSIZ];
};

const char* read_chunk(lua_State*, void* data, std::size_t* size)
{
    auto& chunk = *static_cast<chunk_file_t*>(data);
    if (chunk.kept > 0) {
        *size = chunk.kept;
        chunk.kept = 0;
        return chunk.buffer;
    }
    *size = std::feof(chunk.file) ? 0 : std::fread(chunk.buffer, 1, sizeof chunk.buffer, chunk.file);
    return *size > 0 ? chunk.buffer : nullptr;
}

// Returns the first byte after a complete byte order mark; a partial one stays read ahead.
int skip_byte_order_mark(chunk_file_t& chunk)
{
    static constexpr unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    chunk.kept = 0;
    for (const unsigned char byte : mark) {
        const int c = std::getc(chunk.file);
        if (c != byte)
            return c;
        chunk.buffer[chunk.kept++] = static_cast<char>(c);
    }
    chunk.kept = 0;
    return std::getc(chunk.file);
}

// Pushes the chunk of a regular file, or nil and the reason; without a name
// the chunk of the (empty) standard input.
int load_regular(lua_State* state, const char* name, const char* mode)
{
    if (!name) {
        if (luaL_loadbufferx(state, "", 0, "=stdin", mode) == LUA_OK)
            return 1;
        lua_pushnil(state);
        lua_insert(state, -2);
        return 2;
    }
    lua_pushfstring(state, "@%s", name);
    const int chunk_name = lua_gettop(state);
    auto* chunk = static_cast<chunk_file_t*>(lua_newuserdata(state, sizeof(chunk_file_t)));
    chunk->kept = 0;
    const opened_t opened = open_regular(name, "r");
    if (!opened.file) {
        lua_pushnil(state);
        lua_pushfstring(state, "cannot open %s: %s", name, reason(opened.error));
        return 2;
    }
    chunk->file = opened.file;
    int c = skip_byte_order_mark(*chunk);
    if (c == '#') {
        while (c != EOF && c != '\n')
            c = std::getc(chunk->file);
        chunk->buffer[chunk->kept++] = '\n';  // the lines keep their numbers
    } else if (c != EOF) {
        chunk->buffer[chunk->kept++] = static_cast<char>(c);
    }
    const int status = lua_load(state, read_chunk, chunk, lua_tostring(state, chunk_name), mode);
    const bool failed = std::ferror(chunk->file);
    std::fclose(chunk->file);
    if (failed) {
        lua_pushnil(state);
        lua_pushfstring(state, "cannot read %s", name);
        return 2;
    }
    if (status != LUA_OK) {
        lua_pushnil(state);
        lua_insert(state, -2);
        return 2;
    }
    lua_copy(state, -1, chunk_name);
    lua_settop(state, chunk_name);
    return 1;
}

int load_file(lua_State* state)
{
    const char* name = luaL_optstring(state, 1, nullptr);
    const char* mode = luaL_optstring(state, 2, nullptr);
    const bool has_environment = !lua_isnone(state, 3);
    lua_settop(state, 3);
    if (load_regular(state, name, mode) != 1)
        return 2;
    if (has_environment) {
        lua_pushvalue(state, 3);
        if (!lua_setupvalue(state, -2, 1))
            lua_pop(state, 1);
    }
    return 1;
}

int after_file(lua_State* state, int, lua_KContext)
{
    return lua_gettop(state) - 1;
}

int do_file(lua_State* state)
{
    const char* name = luaL_optstring(state, 1, nullptr);
    lua_settop(state, 1);
    if (load_regular(state, name, nullptr) != 1)
        return lua_error(state);
    lua_callk(state, 0, LUA_MULTRET, 0, after_file);
    return after_file(state, 0, 0);
}

// Pushes the first file of path (templates separated by ';', '?' standing
// for name with sep replaced by rep) that is a regular file, or nil and what
// was tried, as package.searchpath does. Without this the search opens each
// candidate as fopen does, and a FIFO there holds the daemon until a writer comes.
int search_regular(lua_State* state, const char* name, const char* path, const char* sep, const char* rep)
{
    if (*sep != '\0' && std::strchr(name, *sep) != nullptr)
        name = luaL_gsub(state, name, sep, rep);
    luaL_Buffer tried;
    luaL_buffinit(state, &tried);
    while (*path == ';')
        ++path;
    while (*path != '\0') {
        const char* end = std::strchr(path, ';');
        if (end == nullptr)
            end = path + std::strlen(path);
        lua_pushlstring(state, path, static_cast<std::size_t>(end - path));
        const char* file = luaL_gsub(state, lua_tostring(state, -1), "?", name);
        lua_remove(state, -2);
        const opened_t opened = open_regular(file, "r");
        if (opened.file) {
            std::fclose(opened.file);
            return 1;
        }
        lua_pushfstring(
            state, opened.error == not_regular ? "\n\tno file '%s' (not a regular file)" : "\n\tno file '%s'", file);
        lua_remove(state, -2);
        luaL_addvalue(&tried);
        path = end;
        while (*path == ';')
            ++path;
    }
    luaL_pushresult(&tried);
    lua_pushnil(state);
    lua_insert(state, -2);
    return 2;
}

int search_path(lua_State* state)
{
    const char* name = luaL_checkstring(state, 1);
    const char* path = luaL_checkstring(state, 2);
    const char* sep = luaL_optstring(state, 3, ".");
    const char* rep = luaL_optstring(state, 4, LUA_DIRSEP);
    return search_regular(state, name, path, sep, rep);
}

// The package table's path field (upvalue 1 holds the table).
const char* package_path(lua_State* state, const char* field)
{
    lua_getfield(state, lua_upvalueindex(1), field);
    const char* path = lua_tostring(state, -1);
    if (path == nullptr)
        luaL_error(state, "'package.%s' must be a string", field);
    return path;
}

// The Lua module searcher: regular files only, and text only, as load is.
int search_lua(lua_State* state)
{
    const char* name = luaL_checkstring(state, 1);
    const char* path = package_path(state, "path");
    if (search_regular(state, name, path, ".", LUA_DIRSEP) != 1)
        return 1;  // what was tried
    const char* file = lua_tostring(state, -1);
    if (load_regular(state, file, "t") != 1)
        return luaL_error(state, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(state, 1), file,
                          lua_tostring(state, -1));
    lua_insert(state, -2);
    return 2;  // the chunk and its file, as the library's searcher gives them
}

// The native module searchers (upvalue 2: the library's own; upvalue 3:
// whether it is the one that looks for the root of a dotted name) go on only
// when the files they would try are absent or regular: they open candidates
// as fopen does.
int search_native(lua_State* state)
{
    const char* name = luaL_checkstring(state, 1);
    const char* path = package_path(state, "cpath");
    const bool root = lua_toboolean(state, lua_upvalueindex(3));
    const std::size_t dot = std::strcspn(name, ".");
    if (!root || name[dot] == '.') {
        std::string module(name, root ? dot : std::strlen(name));
        for (char& c : module)
            if (c == '.')
                c = '/';
        const std::string templates = path;
        for (std::size_t at = 0; at <= templates.size();) {
            std::size_t end = templates.find(';', at);
            if (end == std::string::npos)
                end = templates.size();
            std::string file = templates.substr(at, end - at);
            at = end + 1;
            for (std::size_t q = file.find('?'); q != std::string::npos; q = file.find('?', q + module.size()))
                file.replace(q, 1, module);
            struct stat status {};
            if (file.empty() || ::stat(file.c_str(), &status) != 0 || S_ISREG(status.st_mode))
                continue;
            lua_pushfstring(state, "\n\tno file '%s' (not a regular file)", file.c_str());
            return 1;
        }
    }
    lua_settop(state, 1);
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_insert(state, 1);
    lua_call(state, 1, LUA_MULTRET);
    return lua_gettop(state);
}

int refuse_loadlib(lua_State* state)
{
    return luaL_error(state, "package.loadlib is not available to hooks: it calls any native function, "
                             "os.exit or abort among them");
}

// package.searchpath, the searchers and loadlib in their hook forms.
void install_package(lua_State* state)
{
    if (lua_getglobal(state, "package") != LUA_TTABLE) {
        lua_pop(state, 1);
        return;
    }
    lua_pushcfunction(state, &search_path);
    lua_setfield(state, -2, "searchpath");
    lua_pushcfunction(state, &refuse_loadlib);
    lua_setfield(state, -2, "loadlib");
    if (lua_getfield(state, -1, "searchers") == LUA_TTABLE) {
        // 1 preload, 2 Lua files, 3 and 4 native libraries.
        lua_pushvalue(state, -2);
        lua_pushcclosure(state, &search_lua, 1);
        lua_rawseti(state, -2, 2);
        for (int i = 3; i <= 4; ++i) {
            if (lua_rawgeti(state, -1, i) != LUA_TFUNCTION) {
                lua_pop(state, 1);
                continue;
            }
            lua_pushvalue(state, -3);
            lua_insert(state, -2);
            lua_pushboolean(state, i == 4);
            lua_pushcclosure(state, &search_native, 3);
            lua_rawseti(state, -2, i);
        }
    }
    lua_pop(state, 2);
}

// os.setlocale for queries only: a locale is the whole process's, and the
// daemon formats and parses numbers for every client.
int query_locale(lua_State* state)
{
    static const int categories[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
    static const char* const names[] = {"all", "collate", "ctype", "monetary", "numeric", "time", nullptr};
    if (!lua_isnoneornil(state, 1))
        return luaL_error(state, "os.setlocale is not available to hooks: it would change the locale of the whole "
                                 "daemon; os.setlocale() and os.setlocale(nil, category) return the current one");
    const int category = luaL_checkoption(state, 2, "all", names);
    lua_pushstring(state, std::setlocale(categories[category], nullptr));
    return 1;
}

// collectgarbage without the options that change the collector: it is the
// whole state's, and a pause of 0 with a large step multiplier makes every
// later allocation a full cycle, the daemon's own outside any run limit
// included. Upvalue 1: the stock collectgarbage, run in this frame (it has
// no upvalues) so that its errors name collectgarbage.
int collect_garbage(lua_State* state)
{
    if (lua_type(state, 1) == LUA_TSTRING) {
        const std::string_view option = lua_tostring(state, 1);
        if (option == "stop" || option == "setpause" || option == "setstepmul")
            return luaL_error(state,
                              "collectgarbage('%s') is not available to hooks: the collector is the whole "
                              "state's, every hook's and the daemon's; 'collect', 'step', 'count', "
                              "'isrunning' and 'restart' are",
                              lua_tostring(state, 1));
    }
    return lua_tocfunction(state, lua_upvalueindex(1))(state);
}

int refuse_exit(lua_State* state)
{
    return luaL_error(state, "os.exit is not available to hooks: it would end the daemon");
}

int refuse_execute(lua_State* state)
{
    return luaL_error(state, "os.execute is not available to hooks: it would block the daemon; use zarnex.subprocess");
}

int refuse_debug(lua_State* state)
{
    return luaL_error(state, "debug.debug is not available to hooks: it reads the daemon's standard input");
}

int refuse_popen(lua_State* state)
{
    return luaL_error(state, "io.popen is not available to hooks: it would block the daemon; use zarnex.subprocess");
}

// print's arguments, separated by spaces, as one log line (a tab would be
// escaped there).
int print_to_log(lua_State* state)
{
    if (zx::util::get_log_level() > out_level)
        return 0;
    const int arguments = lua_gettop(state);
    luaL_Buffer buffer;
    luaL_buffinit(state, &buffer);
    for (int i = 1; i <= arguments; ++i) {
        if (i > 1)
            luaL_addchar(&buffer, ' ');
        luaL_tolstring(state, i, nullptr);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    std::size_t size = 0;
    const char* text = lua_tolstring(state, -1, &size);
    log_hook_text(out_level, std::string_view(text, size));
    return 0;
}

void set_standard(lua_State* state, const char* field, std::FILE* file)
{
    luaL_Stream* stream = push_handle(state);
    stream->f = file;
    stream->closef = &keep_open;
    lua_setfield(state, -2, field);
}

// Replaces io[name] by a closure over the original.
void wrap(lua_State* state, const char* name, lua_CFunction function)
{
    lua_getfield(state, -1, name);
    lua_pushcclosure(state, function, 1);
    lua_setfield(state, -2, name);
}

// Calls io[name](io[field]).
void set_default(lua_State* state, const char* name, const char* field)
{
    lua_getfield(state, -1, name);
    lua_getfield(state, -2, field);
    lua_call(state, 1, 0);
}

}  // namespace

void hook_streams_t::closer_t::operator()(std::FILE* file) const noexcept
{
    std::fclose(file);
}

hook_streams_t::hook_streams_t()
    : in_(::fopencookie(nullptr, "r", {read_nothing, nullptr, nullptr, nullptr})),
      out_(open_log_stream(out_level)),
      error_(open_log_stream(error_level))
{
    if (!in_)
        throw std::bad_alloc();
    // Most stretches write nothing: the pending count spares the lock.
    flush_.call = [](void* data) {
        auto* streams = static_cast<hook_streams_t*>(data);
        for (std::FILE* file : {streams->out_.get(), streams->error_.get()})
            if (::__fpending(file) > 0)
                std::fflush(file);
    };
    flush_.data = this;
}

hook_streams_t::~hook_streams_t() = default;

void hook_streams_t::install(lua_State* state)
{
    zx::lua::set_stretch_end(state, flush_);
    lua_pushcfunction(state, print_to_log);
    lua_setglobal(state, "print");
    lua_pushcfunction(state, load_file);
    lua_setglobal(state, "loadfile");
    lua_pushcfunction(state, do_file);
    lua_setglobal(state, "dofile");
    lua_getglobal(state, "collectgarbage");
    lua_pushcclosure(state, &collect_garbage, 1);
    lua_setglobal(state, "collectgarbage");

    install_package(state);

    lua_getglobal(state, "os");
    lua_pushcfunction(state, refuse_exit);
    lua_setfield(state, -2, "exit");
    lua_pushcfunction(state, refuse_execute);
    lua_setfield(state, -2, "execute");
    lua_pushcfunction(state, &query_locale);
    lua_setfield(state, -2, "setlocale");
    lua_pop(state, 1);

    if (lua_getglobal(state, "debug") == LUA_TTABLE) {
        lua_pushcfunction(state, refuse_debug);
        lua_setfield(state, -2, "debug");
    }
    lua_pop(state, 1);

    lua_getglobal(state, "io");
    lua_pushcfunction(state, refuse_popen);
    lua_setfield(state, -2, "popen");
    lua_pushcfunction(state, open_file);
    lua_setfield(state, -2, "open");
    set_standard(state, "stdin", in_.get());
    set_standard(state, "stdout", out_.get());
    set_standard(state, "stderr", error_.get());
    set_default(state, "input", "stdin");
    set_default(state, "output", "stdout");
    wrap(state, "lines", &lines);
    wrap(state, "input", &redirect<'r'>);
    wrap(state, "output", &redirect<'w'>);
    lua_pop(state, 1);
}

}  // namespace ks::service
