#include "lua/zx/coroutine.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "lua/scripts.hpp"
#include "lua/zx/finalizer_guard.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/library_steps.hpp"
#include "lua/zx/patterns.hpp"

namespace zx::lua {
namespace {

static_assert(std::is_same_v<continuation_t, lua_KFunction>, "continuations are Lua 5.3 continuations");

// A thread's processor time: the limit counts the time a script runs, its
// library calls and page faults included, not the time a loaded machine
// leaves the daemon waiting for a processor.
struct run_clock_t {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<run_clock_t>;
    static constexpr bool is_steady = true;

    // The calling thread's.
    static time_point now() noexcept { return of(CLOCK_THREAD_CPUTIME_ID); }
    static time_point of(clockid_t clock) noexcept
    {
        timespec ts{};
        ::clock_gettime(clock, &ts);
        return time_point(duration(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

// The end of the current stretch of script execution; max outside any resume.
// Resumes nest, so each one saves and restores the enclosing deadline.
run_clock_t::time_point run_deadline = run_clock_t::time_point::max();
std::chrono::milliseconds run_limit = std::chrono::seconds(limits::run_seconds);
// Set when the limit stopped a script; each resume takes it for its own and
// puts back the enclosing resume's.
bool run_limit_hit = false;
constexpr char limit_format[] = "Script ran longer than %d ms without waiting";

void run_time_hook(lua_State* state, lua_Debug*);

// Makes the next instruction of state call the hook.
void arm(lua_State* state)
{
    lua_sethook(state, &run_time_hook, LUA_MASKCOUNT, 1);
}

// The count hook reads the clock only between instructions, and one
// instruction can take long (a 16 MiB string.rep with its collection, a
// compare of two long strings): a thread of its own waits for the deadline
// and then arms the hook of whichever Lua thread runs, so that its next
// instruction raises. lua_sethook is the one call Lua allows from outside
// the running thread (its own interpreter calls it from a signal handler).
class watchdog_t {
public:
    static watchdog_t& get()
    {
        // Never destroyed: its thread runs until the process ends.
        static watchdog_t* const watchdog = new watchdog_t;
        return *watchdog;
    }

    bool expired() const noexcept { return expired_.load(std::memory_order_relaxed); }
    void expire() noexcept { expired_.store(true, std::memory_order_relaxed); }

    // A stretch begins on the calling thread, to end when its processor time reaches deadline.
    void start(run_clock_t::time_point deadline)
    {
        clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
        ::pthread_getcpuclockid(::pthread_self(), &clock);
        const std::lock_guard lock(mutex_);
        running_ = true;
        deadline_ = deadline;
        clock_ = clock;
        expired_.store(false, std::memory_order_relaxed);
        if (idle_)
            wake_.notify_one();
    }

    void stop()
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
        expired_.store(false, std::memory_order_relaxed);
    }

    // The Lua thread that runs from now on; returns the one before.
    lua_State* enter(lua_State* thread)
    {
        const std::lock_guard lock(mutex_);
        lua_State* const previous = std::exchange(current_, thread);
        if (expired())
            arm(thread);
        return previous;
    }

    void leave(lua_State* previous)
    {
        const std::lock_guard lock(mutex_);
        current_ = previous;
        if (previous != nullptr && expired())
            arm(previous);
    }

private:
    watchdog_t()
    {
        std::thread([this] { watch(); }).detach();
    }

    void watch()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!running_) {
                idle_ = true;
                wake_.wait(lock);
                idle_ = false;
                continue;
            }
            // Processor time grows no faster than real time: it cannot reach
            // the deadline before the time left has passed.
            const auto used = run_clock_t::of(clock_);
            if (used < deadline_) {
                wake_.wait_for(lock, deadline_ - used);
                continue;
            }
            expire();
            // A thread is freed only after it stopped being current, which
            // takes the lock: this one is alive.
            if (current_ != nullptr)
                arm(current_);
            // Again while it runs: the interpreter's own count update may
            // have overwritten the armed count.
            wake_.wait_for(lock, limits::run_rearm_interval);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool idle_ = false;
    run_clock_t::time_point deadline_;
    clockid_t clock_ = CLOCK_THREAD_CPUTIME_ID;
    lua_State* current_ = nullptr;
    std::atomic<bool> expired_{false};
};

[[noreturn]] void raise_limit(lua_State* state)
{
    run_limit_hit = true;
    watchdog_t::get().expire();
    // Every instruction after this raises again, so that a script that
    // catches the error cannot go on.
    arm(state);
    luaL_error(state, limit_format, static_cast<int>(run_limit.count()));
    std::abort();  // luaL_error does not return
}

void run_time_hook(lua_State* state, lua_Debug*)
{
    if (watchdog_t::get().expired() || run_clock_t::now() > run_deadline)
        raise_limit(state);
    if (lua_gethookcount(state) != limits::run_check_interval)
        lua_sethook(state, &run_time_hook, LUA_MASKCOUNT, limits::run_check_interval);
}

// The thread that runs while one of these lives, for the watchdog.
class running_thread_t {
public:
    explicit running_thread_t(lua_State* thread) : previous_(watchdog_t::get().enter(thread)) {}
    ~running_thread_t() { watchdog_t::get().leave(previous_); }
    running_thread_t(const running_thread_t&) = delete;
    running_thread_t& operator=(const running_thread_t&) = delete;

private:
    lua_State* previous_;
};

// One stretch of script execution under the run limit: the outermost sets
// the deadline and wakes the watchdog; nested ones keep the enclosing one,
// which is sooner.
struct stretch_t {
    run_clock_t::time_point enclosing_deadline;
    bool enclosing_hit;
};

stretch_t begin_stretch()
{
    const stretch_t stretch{run_deadline, std::exchange(run_limit_hit, false)};
    run_deadline = std::min(stretch.enclosing_deadline, run_clock_t::now() + run_limit);
    if (stretch.enclosing_deadline == run_clock_t::time_point::max())
        watchdog_t::get().start(run_deadline);
    return stretch;
}

// Whether the stretch ran out of time.
bool end_stretch(const stretch_t& stretch)
{
    const bool hit = run_limit_hit;
    // A nested stretch that ran out of time ran out of the enclosing one's
    // too: they end together (a future started inside a hook).
    run_limit_hit = stretch.enclosing_hit || (hit && run_deadline == stretch.enclosing_deadline);
    run_deadline = stretch.enclosing_deadline;
    if (stretch.enclosing_deadline == run_clock_t::time_point::max())
        watchdog_t::get().stop();
    return hit;
}

// The registry key of the stretch's end: a light userdata, so that looking
// it up allocates nothing, which a state at its cap could not.
const char stretch_end_key = 0;

void call_stretch_end(lua_State* state)
{
    if (!lua_checkstack(state, 1))
        return;
    lua_rawgetp(state, LUA_REGISTRYINDEX, &stretch_end_key);
    const auto* end = static_cast<const stretch_end_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (end != nullptr && end->call != nullptr)
        end->call(end->data);
}

// coroutine.resume and coroutine.wrap as the base library has them, telling
// the watchdog which thread runs.
int resume_thread(lua_State* state, lua_State* thread, int nargs)
{
    if (!lua_checkstack(thread, nargs)) {
        lua_pushliteral(state, "too many arguments to resume");
        return -1;
    }
    if (lua_status(thread) == LUA_OK && lua_gettop(thread) == 0) {
        lua_pushliteral(state, "cannot resume dead coroutine");
        return -1;
    }
    lua_xmove(state, thread, nargs);
    int status;
    {
        const running_thread_t running(thread);
        status = lua_resume(thread, state, nargs);
    }
    if (status == LUA_OK || status == LUA_YIELD) {
        const int results = lua_gettop(thread);
        if (!lua_checkstack(state, results + 1)) {
            lua_pop(thread, results);
            lua_pushliteral(state, "too many results to resume");
            return -1;
        }
        lua_xmove(thread, state, results);
        return results;
    }
    lua_xmove(thread, state, 1);  // the error value
    return -1;
}

int coroutine_resume(lua_State* state)
{
    lua_State* const thread = lua_tothread(state, 1);
    luaL_argcheck(state, thread != nullptr, 1, "coroutine expected");
    const int results = resume_thread(state, thread, lua_gettop(state) - 1);
    if (results < 0) {
        lua_pushboolean(state, 0);
        lua_insert(state, -2);
        return 2;
    }
    lua_pushboolean(state, 1);
    lua_insert(state, -(results + 1));
    return results + 1;
}

int wrapped_resume(lua_State* state)
{
    lua_State* const thread = lua_tothread(state, lua_upvalueindex(1));
    const int results = resume_thread(state, thread, lua_gettop(state));
    if (results < 0) {
        if (lua_type(state, -1) == LUA_TSTRING) {
            luaL_where(state, 1);
            lua_insert(state, -2);
            lua_concat(state, 2);
        }
        return lua_error(state);
    }
    return results;
}

int coroutine_wrap(lua_State* state)
{
    luaL_checktype(state, 1, LUA_TFUNCTION);
    lua_State* const thread = lua_newthread(state);
    lua_pushvalue(state, 1);
    lua_xmove(state, thread, 1);
    lua_pushcclosure(state, &wrapped_resume, 1);
    return 1;
}

int open_coroutine_make_module(lua_State* state)
{
    load_chunk(state, "coroutine.make", ks::lua::scripts::coroutine_make);
    lua_pcall(state, 0, 1, 0);
    return 1;
}

}  // namespace

coroutine_t::coroutine_t(lua_State* state, int index)
    : thread_ref_([&] {
          index = lua_absindex(state, index);
          thread_ = lua_newthread(state);
          return registry_ref_t(state);
      }())
{
    lua_pushvalue(state, index);
    lua_xmove(state, thread_, 1);
    lua_remove(state, index);
    // Threads the script creates inherit the hook.
    lua_sethook(thread_, &run_time_hook, LUA_MASKCOUNT, limits::run_check_interval);
}

coroutine_t::~coroutine_t() = default;

coroutine_t* coroutine_t::running(lua_State* state)
{
    registry_get(state, names::coroutine);
    auto* co = static_cast<coroutine_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return co;
}

coroutine_t* coroutine_t::current(lua_State* state)
{
    coroutine_t* co = running(state);
    if (co == nullptr)
        luaL_error(state, "No coroutine is running");
    return co;
}

void coroutine_t::resume(int nargs)
{
    if (run_state_ != run_state_t::suspended)
        return;
    lua_State* const thread = thread_;
    registry_get(thread, names::regid_state);
    lua_State* const main = static_cast<lua_State*>(lua_touserdata(thread, -1));
    lua_pop(thread, 1);

    registry_get(thread, names::coroutine);
    void* const previous = lua_touserdata(thread, -1);
    lua_pop(thread, 1);
    lua_pushlightuserdata(thread, this);
    registry_set(thread, names::coroutine);

    // A running thread is reachable from no Lua stack; if the owner dies while
    // Lua runs, the thread must still survive until lua_resume returns.
    lua_pushthread(thread);
    registry_ref_t anchor(thread);

    on_coroutine_resume();
    // The wait ended: what it held is no longer needed.
    kept_.reset();

    bool alive = false;
    auto probe = wrap([&alive] { alive = true; });

    run_state_ = run_state_t::running;
    const std::uint64_t refused_before = refused_allocations(thread);
    const std::uint64_t late_before = late_refusals(thread);
    const stretch_t stretch = begin_stretch();
    // The count hook is armed to 1 after a stretch ran out of time; a new one starts at the interval.
    lua_sethook(thread, &run_time_hook, LUA_MASKCOUNT, limits::run_check_interval);
    int status;
    {
        const script_memory_scope_t script_memory(thread);
        const running_thread_t running(thread);
        status = lua_resume(thread, nullptr, nargs);
    }
    bool hit = end_stretch(stretch);
    call_stretch_end(main);
    if (late_refusals(thread) != late_before) {
        hit = true;
        // The memory error of an allocation refused for time is the limit's,
        // also where a coroutine of the script's passed it on.
        const char* text = status != LUA_OK && status != LUA_YIELD ? lua_tostring(thread, -1) : nullptr;
        if (status == LUA_ERRMEM || (text != nullptr && std::strstr(text, "not enough memory") != nullptr)) {
            lua_pop(thread, 1);
            lua_pushfstring(thread, limit_format, static_cast<int>(run_limit.count()));
            status = LUA_ERRRUN;
        }
    }

    lua_pushlightuserdata(main, previous);
    registry_set(main, names::coroutine);

    probe();
    if (!alive)
        return;  // destroyed while Lua ran: this is gone

    push_ = nullptr;  // results for a continuation the script never went back to
    run_state_ = status == LUA_YIELD ? run_state_t::suspended : run_state_t::done;
    const bool failed = status != LUA_OK && status != LUA_YIELD;
    // A script that caught the limit's error and failed otherwise still ran out of time.
    ran_out_of_time_ = failed && (hit || std::exchange(waited_out_of_time_, false));
    ran_out_of_memory_ = failed && (status == LUA_ERRMEM || refused_allocations(thread) != refused_before ||
                                    std::exchange(waited_out_of_memory_, false));
    switch (status) {
    case LUA_OK:
        on_coroutine_finished();
        return;
    case LUA_YIELD:
        if (lua_gettop(thread) == 0) {
            run_state_ = run_state_t::done;
            lua_pushliteral(thread, "Coroutine tag not found");
            on_coroutine_error();
            return;
        }
        registry_get(thread, names::coroutine_tag);
        if (lua_rawequal(thread, -1, -2)) {
            lua_pop(thread, 2);
            on_coroutine_yield();
            return;
        }
        lua_pop(thread, 1);
        run_state_ = run_state_t::done;
        lua_pushliteral(thread, "Invalid coroutine tag");
        on_coroutine_error();
        return;
    default:
        on_coroutine_error();
        return;
    }
}

namespace {

// Every yield through yield() comes back here, inside the resumed protected
// call: the results resume_with hands over are pushed first, so a memory
// error while pushing them is the script's own error, then the binding's
// continuation (ctx) runs.
int pushing_continuation(lua_State* state, int status, std::intptr_t context)
{
    const int top = lua_gettop(state);
    registry_get(state, names::coroutine);
    auto* co = static_cast<coroutine_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (co != nullptr)
        co->push_results(state);
    const auto k = reinterpret_cast<continuation_t>(context);
    if (k != nullptr)
        return k(state, status, 0);
    return lua_gettop(state) - top;
}

}  // namespace

void coroutine_t::resume_with(std::function<void(lua_State*)> push)
{
    if (run_state_ != run_state_t::suspended)
        return;
    push_ = std::move(push);
    resume(0);
}

void coroutine_t::push_results(lua_State* state)
{
    if (!push_)
        return;
    const auto push = std::move(push_);
    push_ = nullptr;
    guarded(state, [&] {
        push(state);
        return 0;
    });
}

void coroutine_t::note_waited_failure(bool out_of_time, bool out_of_memory) noexcept
{
    waited_out_of_time_ = waited_out_of_time_ || out_of_time;
    waited_out_of_memory_ = waited_out_of_memory_ || out_of_memory;
}

int yield(coroutine_t&, lua_State* state, continuation_t k)
{
    registry_get(state, names::coroutine_tag);
    return lua_yieldk(state, 1, reinterpret_cast<std::intptr_t>(k), &pushing_continuation);
}

int yield_with_context(coroutine_t&, lua_State* state, std::intptr_t context, continuation_t k)
{
    registry_get(state, names::coroutine_tag);
    return lua_yieldk(state, 1, context, k);
}

int return_continuation(lua_State*, int, std::intptr_t)
{
    return 1;
}

int index_continuation(lua_State* state, int, std::intptr_t)
{
    cache_field(state);
    return 1;
}

void set_run_time_limit(std::chrono::milliseconds limit)
{
    run_limit = limit;
}

std::chrono::nanoseconds run_time_left() noexcept
{
    if (run_deadline == run_clock_t::time_point::max())
        return std::chrono::nanoseconds::max();
    const auto now = run_clock_t::now();
    if (watchdog_t::get().expired() || now >= run_deadline)
        return std::chrono::nanoseconds::zero();
    return run_deadline - now;
}

void spend_run_time(std::chrono::nanoseconds blocked) noexcept
{
    if (run_deadline != run_clock_t::time_point::max())
        run_deadline -= std::min(blocked, run_deadline.time_since_epoch());
}

bool run_time_exceeded() noexcept
{
    return watchdog_t::get().expired() ||
           (run_deadline != run_clock_t::time_point::max() && run_clock_t::now() > run_deadline);
}

void raise_run_time_error(lua_State* state)
{
    raise_limit(state);
}

run_limit_scope_t::run_limit_scope_t(lua_State* state) : state_(state), script_memory_(state)
{
    const stretch_t stretch = begin_stretch();
    enclosing_deadline_ = stretch.enclosing_deadline.time_since_epoch();
    enclosing_hit_ = stretch.enclosing_hit;
    previous_ = watchdog_t::get().enter(state);
    lua_sethook(state, &run_time_hook, LUA_MASKCOUNT, limits::run_check_interval);
}

run_limit_scope_t::~run_limit_scope_t()
{
    call_stretch_end(state_);
    watchdog_t::get().leave(previous_);
    end_stretch({run_clock_t::time_point(enclosing_deadline_), enclosing_hit_});
    lua_sethook(state_, nullptr, 0, 0);
}

void open_run_limit(lua_State* state)
{
    lua_getglobal(state, "coroutine");
    if (lua_type(state, -1) == LUA_TTABLE) {
        lua_pushcfunction(state, &coroutine_resume);
        lua_setfield(state, -2, "resume");
        lua_pushcfunction(state, &coroutine_wrap);
        lua_setfield(state, -2, "wrap");
    }
    lua_pop(state, 1);
    patterns::open(state);
    library_steps::open(state);
    open_finalizer_guard(state);
}

void set_stretch_end(lua_State* state, const stretch_end_t& end)
{
    lua_pushlightuserdata(state, const_cast<stretch_end_t*>(&end));
    lua_rawsetp(state, LUA_REGISTRYINDEX, &stretch_end_key);
}

void open_coroutine_make(lua_State* state)
{
    luaL_requiref(state, "coroutine.make", &open_coroutine_make_module, 0);
    lua_pop(state, 1);
}

}  // namespace zx::lua
