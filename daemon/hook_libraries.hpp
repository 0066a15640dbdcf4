// What hooks get of Lua's os and io libraries. The event loop runs every hook,
// and the run limit counts processor time, which a call that waits does not
// spend: whatever could wait for ever (a shell, a pipe, a FIFO, a device, the
// daemon's standard streams) is refused or replaced, and the rest of both
// libraries stays as it is.
#pragma once

#include <cstdio>
#include <memory>

#include "lua/zx/coroutine.hpp"

struct lua_State;

namespace ks::service {

// The streams that stand in for the daemon's standard ones: the default
// input and io.stdin are at end of file at once; print, io.write,
// io.stdout and io.stderr write into the log. Destroy it after the state.
class hook_streams_t {
public:
    hook_streams_t();
    ~hook_streams_t();
    hook_streams_t(const hook_streams_t&) = delete;
    hook_streams_t& operator=(const hook_streams_t&) = delete;

    // Replaces collectgarbage, os.exit, os.execute, debug.debug, io.popen, io.open, io.lines, io.input,
    // io.output, io.stdin, io.stdout, io.stderr, print, loadfile and dofile
    // in a state whose standard libraries are open; the state uses this
    // object's streams. os.setlocale only answers queries; collectgarbage
    // refuses the options that change the collector. What a stretch of
    // script code wrote without a newline is logged at the stretch's end,
    // under its own prefix.
    void install(lua_State* state);

private:
    struct closer_t {
        void operator()(std::FILE* file) const noexcept;
    };
    using file_ptr_t = std::unique_ptr<std::FILE, closer_t>;

    file_ptr_t in_;
    file_ptr_t out_;
    file_ptr_t error_;
    zx::lua::stretch_end_t flush_;
};

}  // namespace ks::service
