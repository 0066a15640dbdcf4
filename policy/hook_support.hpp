// Pieces every hook driver and context shares: reading a finished hook's
// result safely, the text of a dead thread's error, the log prefix swapped in
// around each resume, and the Lua values the contexts build alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/zx/log.hpp"

struct lua_State;

namespace ks::lua::kestrad {
class mime_message_t;
}
namespace zx::lua {
class coroutine_t;
}

namespace ks::lua::policy {

// Runs read over the value on top of thread (or over nothing when the stack
// is empty) in protected mode: the script's metamethods may raise while the
// result is read, under the hook's run limit. A Lua error becomes a
// std::runtime_error with its text; the stack is left as it was.
void read_protected(lua_State* thread, const std::function<void(lua_State*)>& read);

// The text of the error value on top of a thread that ended in it (a number in
// its text form, a string, __tostring, else "Unexpected error"); the value is
// moved to a thread of main first, since a dead thread cannot call.
std::string take_error_text(lua_State* dead, lua_State* main);

// Whether the error value on top of a thread that ended in it is a failure a
// peer raised into the hook (a sibling's answer, its link or time-out, the
// resolver's): such a failure passes when the peer is back. Anything else
// (error() of the hook's own code, a bound of the hook model, content it
// refuses) would recur at every retry. The value stays where it is.
bool raised_by_peer(lua_State* dead);

// Puts prefix in front of every line logged while installed.
class log_prefix_t {
public:
    explicit log_prefix_t(std::string prefix);
    void install();
    // Puts the function back that install replaced.
    void restore();

private:
    struct holder_t {
        zx::util::log_function_t previous;
    };
    std::string prefix_;
    std::shared_ptr<holder_t> holder_;
};

// Messages larger than this are parsed on a worker thread before the hook
// hears of them: GMime takes about 20 instructions a byte, so a message of
// this size holds the event loop for about half a millisecond.
inline constexpr std::size_t loop_parse_limit = 64 * 1024;

using parsed_message_ptr_t = std::shared_ptr<ks::lua::kestrad::mime_message_t>;

// Runs parse on the state's parse worker and then done on the loop, through
// co's guard, with the parsed message or with what the parse threw. False,
// having started nothing, when the state has no event loop (or no memory for
// the worker). The worker gives its free memory back after a parse that
// failed, and once a message it built of zx::lua::limits::worker_release_fields
// header fields or worker_release_bytes bytes is freed.
bool parse_on_worker(lua_State* state, zx::lua::coroutine_t& co, std::function<parsed_message_ptr_t()> parse,
                     std::function<void(parsed_message_ptr_t, std::exception_ptr)> done);

// Coroutines waiting for a stage of the message (the SMTP and milter
// drivers), kept per stage in the order they asked.
class stage_waiters_t {
public:
    using callback_t = std::function<void()>;

    void add(int stage, callback_t callback);
    // The stage's callbacks, taken out in order: running them may resume the
    // hook to its end and destroy the owner, so the caller runs them after
    // it is done with itself (run_all). A waiter added meanwhile stays.
    std::vector<callback_t> take(int stage);
    // Every stage's callbacks, stage by stage.
    std::vector<callback_t> take_all();
    bool empty() const noexcept { return waiters_.empty(); }
    void clear() noexcept { waiters_.clear(); }

    // Runs the taken callbacks one after the other; touches nothing else.
    static void run_all(std::vector<callback_t> callbacks);

private:
    std::multimap<int, callback_t> waiters_;
};

// Raises the Lua error "Context canceled" (the bare text).
[[noreturn]] void raise_cancelled(lua_State* state);

// Result fields that reach a line protocol. A reply text is one line: CR,
// LF or NUL in it would end the reply and start another. Throws the
// std::runtime_error "Value with a line break or NUL byte found at key "
// and the key in double quotes.
void check_line_text(const std::string& value, const char* key);

// Every address of list must be one path's text (ks::smtp::address_fault)
// and not empty; otherwise throws "Key " key ": Index " i ": Invalid
// address (" the fault ")".
void check_addresses(const std::vector<std::string>& list, const char* key);

// Pushes the list of addresses with its search and all_match functions.
void push_address_list(lua_State* state, const std::vector<std::string>& addresses);

// Pushes ctx.modifier for the parsed message; the context table is at
// context_index. Throws when the message's bytes cannot be parsed.
void push_modifier(lua_State* state, int context_index, const char* templates_dir,
                   std::shared_ptr<ks::lua::kestrad::mime_message_t> message);

// Called when a driver has ended: what its message left behind (the ctx, the
// parsed message and its mapped file, sibling requests) is collected at the
// pace it was allocated, by an incremental step sized by the state's
// allocations, so the cost per message does not grow with the messages in
// flight. A full collection runs once more finished messages may still wait
// for the collector than are in flight (at least a fixed number, and as many
// as were in flight at once since the last one, so a draining backlog is not
// marked again each time fewer remain), and once the state has been idle for
// a moment (zarnex's event loop), so a burst leaves nothing open.
void collect_garbage(lua_State* state);

// A full collection of the state, run in bounded slices between turns of
// zarnex's event loop (at once without one); none is started while one runs.
void collect_all_garbage(lua_State* state);

// Full collections collect_garbage has run in the state.
std::uint64_t full_collections(lua_State* state);

// Every driver (SMTP, milter, spamd, rspamd) counts its messages in flight:
// started in the constructor, finished (with collect_garbage) in the
// destructor, so that the pace of collection and the parse worker's release
// of memory follow every entrance's messages alike.
void message_started(lua_State* state);
void message_finished(lua_State* state);

}  // namespace ks::lua::policy
