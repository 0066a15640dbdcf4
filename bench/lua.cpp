// Script-side message handling: messages per CPU second for parsing a 20 KiB
// and a 2 MiB message and walking every part and header from a hook, beside
// Python's email package doing the same walk (the anchor; CPU time, as the
// machines are shared and wall-clock rates move with their load); the memory a 64 MiB
// file-backed message costs; and 10,000 concurrent hooks that each sleep 0.1 s.
//
//   build/bench/lua [seconds per measurement]
//   build/bench/lua --walks N    only N walks of the 20 KiB message, for
//                                counters that do not move with the machine's
//                                load (callgrind's instruction count)
#include <lua.hpp>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "lua/kestrad.hpp"
#include "lua/mime_message.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/regex.hpp"
#include "lua/zx/state.hpp"
#include "lua/zx/zarnex.hpp"
#include "protocol_info.pb.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The hook every measurement runs: all parts, all header fields with their
// decoded values, and the decoded size of every body.
constexpr char walk_hook[] = R"lua(
local m = ...
local fields, bytes = 0, 0
for part in m.parts() do
  for _, field in ipairs(part.header.field) do
    fields = fields + #field.value.decoded
  end
  local body = part.body
  if body then bytes = bytes + #body.decoded end
end
return fields + bytes
)lua";

// The anchor: the same walk with the standard library of Python.
constexpr char anchor_script[] = R"py(
import email, email.policy, sys, time
data = open(sys.argv[1], 'rb').read()
seconds = float(sys.argv[2])
count, start, cpu = 0, time.monotonic(), time.process_time()
while time.monotonic() - start < seconds:
    msg = email.message_from_bytes(data, policy=email.policy.default)
    total = 0
    for part in msg.walk():
        for name, value in part.items():
            total += len(str(value))
        if not part.is_multipart():
            total += len(part.get_payload(decode=True) or b'')
    count += 1
print(count / (time.process_time() - cpu))
)py";

// Runs one Lua coroutine and turns its callbacks into two flags that can be read once resume
// returns or the event loop has run.
class hook_t : public zx::lua::coroutine_t {
public:
    using coroutine_t::coroutine_t;
    // Set on success and on error alike, so a clean finish is done together with an empty error.
    bool done = false;
    std::string error;

protected:
    void on_coroutine_finished() override { done = true; }
    // The error text is taken from the coroutine's own thread while the callback runs and copied
    // out, so it can be read later.
    void on_coroutine_error() override
    {
        done = true;
        error = zx::lua::error_text(thread());
    }
    // A yield leaves done false: expected while a sleeper waits, but a failure for the walk hook,
    // which has nothing to wait for.
    void on_coroutine_yield() override {}
};

// The size is checked before each part and each line, so the result passes target by at most one
// part header, one line and the closing boundary. A body line is 74 bytes with its CRLF, so a
// default part is 64 * 74 = 4736 bytes plus headers and a 20 KiB message gets five parts, the last
// one short.
std::string make_message(std::size_t target, int lines_per_part = 64)
{
    std::ostringstream out;
    out << "From: Bench <bench@example.org>\r\nTo: rcpt@example.com\r\nSubject: =?UTF-8?B?QmVuY2ggbWVzc2FnZQ==?=\r\n"
           "Message-ID: <bench@example.org>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"BENCH\"\r\n\r\n";
    std::string line;
    for (int i = 0; i < 19; ++i)
        line += "abcdefghij"[i % 10];
    std::size_t part = 0;
    while (static_cast<std::size_t>(out.tellp()) < target) {
        ++part;
        out << "--BENCH\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"part"
            << part << ".txt\"\r\n\r\n";
        for (int l = 0; l < lines_per_part && static_cast<std::size_t>(out.tellp()) < target; ++l)
            out << "SGVsbG8sIHdvcmxkISBUaGlzIGlzIGEgYmVuY2htYXJrIGxpbmUgb2YgYmFzZTY0IHRleHQu\r\n";
    }
    out << "--BENCH--\r\n";
    return out.str();
}

// The stream is a temporary that closes at the end of its statement, so the bytes are flushed
// before the path is returned. The process id keeps parallel runs apart; a repeated name within
// one run overwrites the file. Callers unlink it.
std::string write_temp(const std::string& name, const std::string& bytes)
{
    const std::string path = "/tmp/ks_bench_lua_" + name + "_" + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The buffer takes over the descriptor, so the path may be unlinked while a message still uses the
// file.
ks::memory::const_buffer_t map_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    return ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), static_cast<std::size_t>(info.st_size));
}

// One interpreter with its own event loop. Members are destroyed in reverse order, so io must stay
// declared before owned: the Lua state then closes while the loop given to zarnex still exists.
struct script_state_t {
    boost::asio::io_context io;
    zx::lua::state_ptr_t owned = zx::lua::new_state();
    lua_State* L = owned.get();

    script_state_t()
    {
        luaL_openlibs(L);
        zx::lua::init_state(L);
        zx::lua::open_coroutine_make(L);
        zx::lua::zarnex::init(L, io);
        zx::lua::zarnex::open(L);
        zx::lua::regex::open(L);
        ks::lua::kestrad::init(L, nullptr, nullptr);
        zx::lua::load_chunk(L, "=walk", walk_hook);
        // Takes the compiled chunk off the stack and keeps it in the registry, so the hook is
        // compiled once and not per message.
        walk_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }

    int walk_ref = LUA_NOREF;

    // Parses the file and runs the walk hook once.
    void run_walk(const std::string& path)
    {
        // Mapping and parsing happen on every call, so they are part of each measured walk.
        auto message = ks::lua::kestrad::make_mime_message(map_file(path), ase::ProtocolInfo(), {});
        lua_rawgeti(L, LUA_REGISTRYINDEX, walk_ref);
        hook_t hook(L, -1);
        // The argument goes on the coroutine's stack, not on L; resume(1) passes it to the chunk,
        // which reads it as its vararg.
        ks::lua::kestrad::push_mime_message(hook.thread(), message);
        hook.resume(1);
        if (!hook.done || !hook.error.empty()) {
            std::fprintf(stderr, "walk failed: %s\n", hook.error.c_str());
            std::exit(1);
        }
    }
};

// CPU time of this process over all its threads; child processes such as the Python anchor are not
// in it.
double cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall-clock time decides when to stop, CPU time is the divisor: 300 messages in 3 s of wall time
// that used 1.5 s of CPU give 200 per second. Setting up the interpreter comes before both clocks
// start.
double messages_per_second(const std::string& path, double seconds)
{
    script_state_t script;
    std::size_t count = 0;
    const auto start = clock_type::now();
    const double cpu = cpu_seconds();
    while (std::chrono::duration<double>(clock_type::now() - start).count() < seconds) {
        script.run_walk(path);
        // A full collection every 64 walks bounds the garbage of finished messages; its cost
        // counts towards the rate.
        if (++count % 64 == 0)
            lua_gc(script.L, LUA_GCCOLLECT, 0);
    }
    return count / (cpu_seconds() - cpu);
}

// Returns the rate the script prints, or 0 if it could not be started or printed no number. The
// script reads its own CPU clock around its loop, so interpreter start-up is left out.
double anchor_per_second(const std::string& path, double seconds)
{
    const std::string script = write_temp("anchor.py", anchor_script);
    const std::string command = "/usr/bin/python3 " + script + " " + path + " " + std::to_string(seconds);
    FILE* pipe = ::popen(command.c_str(), "r");
    double rate = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &rate) != 1)
        rate = 0;
    // Waits for the child to exit, so its script can be removed afterwards.
    if (pipe != nullptr)
        ::pclose(pipe);
    ::unlink(script.c_str());
    return rate;
}

// Matches the field name with its colon at the start of a line; strtol skips the padding and stops
// at the unit, so "VmHWM:   5120 kB" gives 5120. A field that is not found gives -1.
long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Drops log lines, so that writing them neither costs time nor mixes with the figures.
    zx::util::exchange_log_function([](zx::util::log_level_t, const std::string&) {});
    zx::util::set_log_level(4);
    if (argc > 2 && std::string(argv[1]) == "--walks") {
        const long walks = std::atol(argv[2]);
        const std::string path = write_temp("20KiB", make_message(20 * 1024));
        script_state_t script;
        const double cpu = cpu_seconds();
        // Collects at the same interval as the timed loop, so both modes measure the same work.
        for (long i = 1; i <= walks; ++i) {
            script.run_walk(path);
            if (i % 64 == 0)
                lua_gc(script.L, LUA_GCCOLLECT, 0);
        }
        std::printf("%ld walks of 20KiB: %.3f ms CPU each\n", walks, (cpu_seconds() - cpu) * 1000 / walks);
        ::unlink(path.c_str());
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

    // First, while the process is small: what a large message costs.
    {
        // The walk without body decoding: what parsing and the part tree cost.
        // Sixteen attachments of about 4 MiB each, as a large real message has.
        const std::string path = write_temp("64MiB", make_message(std::size_t(64) << 20, 56 * 1024));
        script_state_t script;
        // The peak never falls, and building the message text above has already raised it. RssAnon
        // leaves out mapped file pages, so its differences show what parsing and walking allocate.
        const long hwm_before = status_kib("VmHWM");
        const long anon_before = status_kib("RssAnon");
        auto message = ks::lua::kestrad::make_mime_message(map_file(path), ase::ProtocolInfo(), {});
        const long anon_parsed = status_kib("RssAnon");
        ks::lua::kestrad::push_mime_message(script.L, message);
        lua_setglobal(script.L, "m");
        const auto start = clock_type::now();
        // Reads only the header fields and never body.decoded. The count stays on top of the stack
        // for the printf below.
        if (luaL_dostring(script.L, "local n = 0 for p in m.parts() do n = n + #p.header.field end return n") !=
            LUA_OK) {
            std::fprintf(stderr, "64 MiB walk failed: %s\n", lua_tostring(script.L, -1));
            return 1;
        }
        const double walk = std::chrono::duration<double>(clock_type::now() - start).count();
        const long anon_after = status_kib("RssAnon");
        std::printf(
            "64 MiB file-backed message: anonymous memory +%ld KiB after parsing, +%ld KiB after walking "
            "%lld header fields in %.3f s; peak RSS %ld KiB before, %ld KiB after (mapped file pages included)\n",
            anon_parsed - anon_before, anon_after - anon_before, static_cast<long long>(lua_tointeger(script.L, -1)),
            walk, hwm_before, status_kib("VmHWM"));
        ::unlink(path.c_str());
    }

    std::printf("Lua message walk (parse, every part and header, decoded bodies), %.1f s per figure\n", seconds);
    std::printf("%-10s %18s %18s %8s\n", "message", "kestrad msg/cpu-s", "python msg/cpu-s", "ratio");
    for (const auto& [name, size] :
         {std::pair{"20KiB", std::size_t(20 * 1024)}, std::pair{"2MiB", std::size_t(2 << 20)}}) {
        const std::string path = write_temp(name, make_message(size));
        const double ours = messages_per_second(path, seconds);
        const double anchor = anchor_per_second(path, seconds);
        // A failed anchor has rate 0 and prints a ratio of 0.0 instead of dividing by it.
        std::printf("%-10s %18.1f %18.1f %7.1fx\n", name, ours, anchor, anchor > 0 ? ours / anchor : 0.0);
        ::unlink(path.c_str());
    }

    {
        script_state_t script;
        std::vector<std::unique_ptr<hook_t>> hooks;
        hooks.reserve(10000);
        const auto start = clock_type::now();
        for (int i = 0; i < 10000; ++i) {
            zx::lua::load_chunk(script.L, "=sleeper", "require('zarnex').sleep(0.1) return 1");
            hooks.push_back(std::make_unique<hook_t>(script.L, -1));
            // Runs the hook up to its sleep, where it yields; the 10000 waits then overlap on the
            // one loop.
            hooks.back()->resume(0);
        }
        // Returns once no work is pending, after the timers have fired and resumed their hooks.
        script.io.run();
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        std::size_t done = 0;
        for (const auto& hook : hooks)
            done += hook->done && hook->error.empty();
        std::printf("10000 concurrent hooks sleeping 0.1 s: %zu finished in %.3f s (serial would take 1000 s)\n", done,
                    elapsed);
        // The hooks go before script closes the Lua state their coroutines live in.
        hooks.clear();
    }
    return 0;
}
