// A Lua function run in a Lua thread of its own and resumed by native code:
// the base of every hook driver and of the futures of zarnex.async. A script
// that needs an asynchronous result yields with the framework tag; the
// operation's completion pushes the result onto the waiting thread and resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/zx/callback_wrapper.hpp"
#include "lua/zx/registry_ref.hpp"
#include "lua/zx/state.hpp"

struct lua_State;

namespace zx::lua {

// A Lua 5.3 continuation (lua_KFunction).
using continuation_t = int (*)(lua_State*, int, std::intptr_t);

class coroutine_t : public zx::util::callback_wrapper_t {
public:
    // Moves the function at index of state onto a new thread of that state.
    coroutine_t(lua_State* state, int index);
    coroutine_t(const coroutine_t&) = delete;
    coroutine_t& operator=(const coroutine_t&) = delete;
    virtual ~coroutine_t();

    // The coroutine's thread; callers push the first resumption's arguments onto it.
    lua_State* thread() const noexcept { return thread_; }

    // Resumes with nargs values from the top of the thread's stack. Exactly one
    // of the slots below is called afterwards, unless the object was destroyed
    // while Lua ran; a slot may destroy the object. A resume that arrives while
    // the function runs or after it ended (a completion of a wait the script
    // abandoned) is dropped.
    void resume(int nargs);
    // Resumes a coroutine that waits in yield() with the results that push
    // leaves on the thread. push runs inside the resumed protected call, so
    // that a memory error while pushing is the script's own error.
    void resume_with(std::function<void(lua_State*)> push);

    // The coroutine being resumed right now; raises "No coroutine is running"
    // (a Lua error) outside any resume.
    static coroutine_t* current(lua_State* state);
    // The same, or null outside any resume.
    static coroutine_t* running(lua_State* state);

    // In on_coroutine_error: the run time limit stopped the function. Such a
    // script is likely to do it again with the same input.
    bool ran_out_of_time() const noexcept { return ran_out_of_time_; }
    // In on_coroutine_error: the function failed for memory (the state's cap).
    bool ran_out_of_memory() const noexcept { return ran_out_of_memory_; }

    // A future this coroutine waited for failed so: if this one fails after
    // this resumption, it failed for the same cause.
    void note_waited_failure(bool out_of_time, bool out_of_memory) noexcept;

    // Holds what the pending wait needs (a child's handle) until the next
    // resumption; destroying the coroutine drops it.
    void keep_until_resumed(std::shared_ptr<void> handle) { kept_ = std::move(handle); }

    // Called by the continuation of yield() inside the resumed call.
    void push_results(lua_State* state);

protected:
    // The function returned; its results are on the thread's stack.
    virtual void on_coroutine_finished() = 0;
    // The function failed or yielded without the framework tag; the error value is on top.
    virtual void on_coroutine_error() = 0;
    // The function waits for an asynchronous operation.
    virtual void on_coroutine_yield() = 0;
    // Before every resumption.
    virtual void on_coroutine_resume() {}

private:
    enum class run_state_t { suspended, running, done };

    lua_State* thread_ = nullptr;
    registry_ref_t thread_ref_;
    run_state_t run_state_ = run_state_t::suspended;
    bool ran_out_of_time_ = false;
    bool ran_out_of_memory_ = false;
    bool waited_out_of_time_ = false;
    bool waited_out_of_memory_ = false;
    std::function<void(lua_State*)> push_;
    std::shared_ptr<void> kept_;
};

// Yield the thread state (running under co) with the framework tag; Lua runs k
// instead of the rest of the calling native function when co is resumed, after
// the results of resume_with were pushed. Never returns to the caller.
int yield(coroutine_t& co, lua_State* state, continuation_t k);
// The same with a context for k; such a wait is resumed with resume(0) only.
int yield_with_context(coroutine_t& co, lua_State* state, std::intptr_t context, continuation_t k);

// Continuations shared by the bindings.
int return_continuation(lua_State* state, int status, std::intptr_t context);
// With the stack (table, key, value): caches the value in the table, returns it.
int index_continuation(lua_State* state, int status, std::intptr_t context);

// Longest stretch a coroutine may run between two yields before it fails with
// "Script ran longer than N ms without waiting" (default limits::run_seconds).
void set_run_time_limit(std::chrono::milliseconds limit);

// For native code that can run long within one call (pattern matching): the
// current stretch of script execution ran past its limit. Cheap enough to
// ask every few thousand steps.
bool run_time_exceeded() noexcept;
// What the current stretch has left of its limit; max outside any stretch.
std::chrono::nanoseconds run_time_left() noexcept;
// Counts time the loop spent blocked for the script (waiting for a worker it
// cannot yield to) as run time of the current stretch.
void spend_run_time(std::chrono::nanoseconds blocked) noexcept;
// Stops the script running on state with the run limit's error (a Lua error).
[[noreturn]] void raise_run_time_error(lua_State* state);

// Runs code on state outside any coroutine (a hook chunk at load) under the
// same run limit and memory allowance as a hook; the state's hook is removed
// afterwards.
class run_limit_scope_t {
public:
    explicit run_limit_scope_t(lua_State* state);
    ~run_limit_scope_t();
    run_limit_scope_t(const run_limit_scope_t&) = delete;
    run_limit_scope_t& operator=(const run_limit_scope_t&) = delete;

private:
    lua_State* state_;
    // Script code here keeps the framework's headroom as a hook's does.
    script_memory_scope_t script_memory_;
    std::chrono::nanoseconds enclosing_deadline_{};  // of the thread's processor time
    bool enclosing_hit_ = false;
    lua_State* previous_ = nullptr;
};

// Replaces coroutine.resume and coroutine.wrap, the string library's
// pattern functions and the library loops of library_steps, with versions the run limit reaches inside: the limit
// then stops a script within it wherever its time goes. Call after the
// standard libraries are open and before "coroutine.make" is first required.
void open_run_limit(lua_State* state);

// Called after every stretch of script code on a state (a resume of a hook
// or of a future, code run under run_limit_scope_t), while the stretch's log
// prefix is still installed: what a script left half written belongs to it.
struct stretch_end_t {
    void (*call)(void* data) = nullptr;
    void* data = nullptr;
};
// Installs end (kept by the caller for the state's life) on state.
void set_stretch_end(lua_State* state, const stretch_end_t& end);

// Registers the module "coroutine.make" (require only, no global).
void open_coroutine_make(lua_State* state);

}  // namespace zx::lua
