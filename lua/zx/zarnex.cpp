/*
 * Gives Lua scripts logging, list files, sleeping and concurrent tasks through one module table. A
 * task runs as a coroutine inside a userdata and leaves its outcome in a shared core. Scripts that
 * wait for it read the core at once if the task has ended; otherwise they yield and are resumed by
 * callbacks when it ends. Sleeping yields in the same way, with an event loop timer to wake the
 * script. The metatables and the event loop pointer are taken from the Lua registry, so init has
 * to run on a state before open.
 */
#include "lua/zx/zarnex.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <string>
#include <string_view>
#include <stdexcept>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/ip_address.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/state.hpp"

namespace zx::lua::zarnex {

// Keys have to be lower-case: log_named lowers the script's word before the lookup, so a key with
// a capital would not match.
const std::map<std::string, zx::util::log_level_t> log_levels = {
    {"debug", zx::util::log_level_t::debug},   {"info", zx::util::log_level_t::info},
    {"notice", zx::util::log_level_t::notice}, {"warning", zx::util::log_level_t::warning},
    {"error", zx::util::log_level_t::error},
};

// The coroutine behind zarnex.async and its results. The outcome lives in a
// shared core so that a waiter still being called can read it even if the
// future itself was collected by a script that the previous waiter resumed.
class future_t final : public coroutine_t {
public:
    struct core_t {
        int state = 0;  // 0 running, 1 finished, 2 failed
        // How it failed: a waiter that fails with the error failed the same way.
        bool out_of_time = false;
        bool out_of_memory = false;
        lua_State* thread = nullptr;
        // Keeps the Lua thread from being collected while the core lives, so the raw pointer above
        // stays usable after the future is gone.
        registry_ref_t thread_ref;

        explicit core_t(lua_State* t)
            : thread(t), thread_ref([t] {
                  // The reference is made from the thread pushed on its own stack. That value must
                  // not stay there, because push_results counts the whole stack as results.
                  lua_pushthread(t);
                  return registry_ref_t(t);
              }())
        {}

        // Copies the results (or the error value) onto target; -1 for the error
        // value. Raises when they do not fit.
        int push_results(lua_State* target) const
        {
            // Any state but 1 is treated as failed here, so a caller must know that the task has
            // ended.
            if (state == 1) {
                // Whatever is left on the finished thread's stack is a result. Each value is
                // duplicated first because lua_xmove pops its source, and the originals must stay
                // for the next waiter. With "a" and "b" on the thread, two rounds copy them in
                // order and 2 is returned.
                const int count = lua_gettop(thread);
                luaL_checkstack(target, count, "too many results");
                for (int i = 1; i <= count; ++i) {
                    lua_pushvalue(thread, i);
                    lua_xmove(thread, target, 1);
                }
                return count;
            }
            lua_pushvalue(thread, -1);
            lua_xmove(thread, target, 1);
            return -1;
        }
    };

    // Captures the log function in force when the task is created, so that its later resumes from
    // the event loop log to the same place.
    future_t(lua_State* state, int index)
        : coroutine_t(state, index),
          core_(std::make_shared<core_t>(thread())),
          log_function_(zx::util::get_log_function())
    {}

    // A future destroyed while its log function is installed has to put the displaced one back, or
    // that one would be lost with this object.
    ~future_t() override
    {
        if (installed_)
            restore_log_function();
    }

    const std::shared_ptr<core_t>& core() const { return core_; }
    // Waiters are called once, by end. One added later would not be called, so wait looks at the
    // core's state first.
    void add_waiter(std::function<void()> waiter) { waiters_.push_back(std::move(waiter)); }

private:
    void on_coroutine_finished() override { end(1); }
    void on_coroutine_error() override
    {
        // Stored before end, because the waiters called from there read both flags through the
        // core.
        core_->out_of_time = ran_out_of_time();
        core_->out_of_memory = ran_out_of_memory();
        end(2);
    }
    void on_coroutine_yield() override { restore_log_function(); }
    void on_coroutine_resume() override { install_log_function(); }

    // The order matters: the log function goes back first so that waiters do not run under this
    // task's, and the state is set before they run because they read it. The list moves to a local
    // variable, which survives the destruction of this object.
    void end(int state)
    {
        restore_log_function();
        core_->state = state;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        // A waiter may lead to this future's collection: nothing of this is used below.
        for (auto& waiter : waiters)
            waiter();
    }

    // Swaps the task's log function in and keeps the displaced one. Each resume does this and each
    // yield or end undoes it, so code running in between logs through its own function.
    void install_log_function()
    {
        saved_log_function_ = zx::util::exchange_log_function(std::move(log_function_));
        log_function_ = nullptr;
        installed_ = true;
    }

    void restore_log_function()
    {
        // Without this check a second call would put an empty function in force.
        if (!installed_)
            return;
        // The function in force now is taken back as the task's own, so a change made while the
        // task ran carries over to its next resume.
        log_function_ = zx::util::exchange_log_function(std::move(saved_log_function_));
        saved_log_function_ = nullptr;
        installed_ = false;
    }

    std::shared_ptr<core_t> core_;
    zx::util::log_function_t log_function_;
    zx::util::log_function_t saved_log_function_;
    bool installed_ = false;
    std::vector<std::function<void()>> waiters_;
};

namespace {

using steady_timer_ptr_t = std::shared_ptr<boost::asio::steady_timer>;

// The argument is checked before the level, so a call without one raises at any level setting. A
// filtered message returns before the conversion, which spares a __tostring call. luaL_tolstring
// leaves its string on the stack, and that keeps the view valid while it is logged.
template <zx::util::log_level_t level>
int log_at(lua_State* state)
{
    luaL_checkany(state, 1);
    if (zx::util::get_log_level() > level)
        return 0;
    std::size_t size = 0;
    const char* text = luaL_tolstring(state, 1, &size);
    log_script_text(level, std::string_view(text, size));
    return 0;
}

// Matches the level word without regard to case, "Warning" as "warning", on a copy because a Lua
// string must not be changed in place. An unknown word or a missing value raises even if the
// message would be filtered out.
int log_named(lua_State* state)
{
    std::size_t size = 0;
    const char* raw = luaL_checklstring(state, 1, &size);
    std::string name(raw, size);
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (char& c : name)
        c = ctype.tolower(c);
    const auto found = log_levels.find(name);
    if (found == log_levels.end())
        return luaL_argerror(state, 1, "unknown log level");
    luaL_checkany(state, 2);
    if (zx::util::get_log_level() > found->second)
        return 0;
    const char* text = luaL_tolstring(state, 2, &size);
    log_script_text(found->second, std::string_view(text, size));
    return 0;
}

// Pushes the text of the list file at path, read into the state's memory so
// that it counts toward the cap. Only a regular file, opened without
// waiting: a FIFO or a device would hold the event loop.
void push_list_text(lua_State* state, const std::string& path)
{
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "Cannot open " + path);
    struct closer_t {
        int fd;
        ~closer_t() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "Cannot read " + path);
    // Tested on the open descriptor, not on the path, so the file that is checked is the one that
    // is read.
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("Cannot open " + path + ": Not a regular file");

    constexpr std::size_t piece = 64 << 10;
    luaL_Buffer text;
    luaL_buffinit(state, &text);
    std::size_t total = 0;
    for (;;) {
        // The buffer may keep its storage in a value on top of the stack, so nothing may be left
        // pushed above it until luaL_pushresult.
        char* at = luaL_prepbuffsize(&text, piece);
        const ssize_t got = ::read(fd, at, piece);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno, boost::system::system_category(), "Cannot read " + path);
        }
        if (got == 0)
            break;
        // Counted before the piece is added: a file of exactly the bound passes, one byte more is
        // refused, and a file that grows while being read is caught too.
        total += static_cast<std::size_t>(got);
        if (total > limits::list_file_bytes)
            throw std::runtime_error("Cannot read " + path + ": longer than " +
                                     std::to_string(limits::list_file_bytes) + " bytes, the bound of a list file");
        luaL_addsize(&text, static_cast<std::size_t>(got));
    }
    luaL_pushresult(&text);
}

// An empty line is blank too, as the search finds nothing in it. The empty lines of a CRLF file
// are dropped through the carriage return in the set, but a line with text keeps its trailing one.
bool blank(std::string_view line)
{
    return line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Pushes a table of the file's non-blank lines, byte for byte, each given
// to add with the table on top.
template <class Add>
int load_lines(lua_State* state, Add add)
{
    std::size_t size = 0;
    const char* raw = luaL_checklstring(state, 1, &size);
    // Carries the message out of the catch block, so that luaL_error raises only after the C++
    // exception has been disposed of.
    std::string failure;
    try {
        push_list_text(state, std::string(raw, size));
    } catch (const std::runtime_error& error) {
        // The system error's code stays in the text: "... No such file or directory [system:2]".
        failure = cf_without_location(error);
    }
    if (!failure.empty())
        return luaL_error(state, "%s", failure.c_str());
    // The view points into the Lua string, which has to stay on the stack below the table until
    // the loop ends, or it could be collected.
    std::string_view rest = to_string_view(state, -1);
    lua_newtable(state);
    int steps = limits::match_check_steps;
    // For "a", an empty line and "b", the rounds add "a", skip the empty line, then add "b" and
    // stop because no newline follows. A newline at the end of the file leaves an empty last line,
    // which adds nothing.
    for (;;) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!blank(line))
            add(line);
        // A long file would hold the event loop, so the run limit is tested once per
        // match_check_steps lines, blank ones included.
        if (--steps == 0) {
            steps = limits::match_check_steps;
            if (run_time_exceeded())
                raise_run_time_error(state);
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return 1;
}

// Each line becomes a key with the value true, so repeated lines collapse into one and a script
// tests membership by indexing. lua_rawset pops key and value, which leaves the table on top for
// the next line as load_lines requires.
int load_set(lua_State* state)
{
    return load_lines(state, [state](std::string_view line) {
        push_string(state, line.data(), line.size());
        lua_pushboolean(state, 1);
        lua_rawset(state, -3);
    });
}

// The counter grows only for lines that are added, so blank lines leave no holes: "a", an empty
// line and "b" get indexes 1 and 2. Repeated lines are kept.
int load_array(lua_State* state)
{
    lua_Integer count = 0;
    return load_lines(state, [state, &count](std::string_view line) {
        push_string(state, line.data(), line.size());
        lua_rawseti(state, -2, ++count);
    });
}

// Seconds to a steady-clock expiry, saturating at the ends of the clock's range.
std::chrono::steady_clock::time_point expiry_after(double seconds)
{
    using clock = std::chrono::steady_clock;
    // Whole nanoseconds, cut toward zero: 0.1 seconds gives 100000000.
    const double nanos = std::trunc(seconds * 1e9);
    // As a double the largest 64-bit integer rounds up to 2^63, which no longer fits. The test
    // below therefore uses >=, so that the final cast only sees values in range.
    constexpr double max_nanos = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    std::int64_t delay = 0;
    // NaN fails every ordered comparison and would reach the cast, so it is caught first and means
    // no delay.
    if (std::isnan(nanos))
        delay = 0;
    else if (nanos >= max_nanos)
        delay = std::numeric_limits<std::int64_t>::max();
    else if (nanos <= -max_nanos)
        delay = std::numeric_limits<std::int64_t>::min();
    else
        delay = static_cast<std::int64_t>(nanos);
    const auto now = clock::now();
    const auto since_epoch = now.time_since_epoch().count();
    std::int64_t sum = 0;
    // For 1e10 seconds the delay is already clamped to the maximum, and adding the clock's reading
    // overflows, so the latest time point is returned. A wrapped sum would lie in the past and end
    // the sleep at once.
    if (__builtin_add_overflow(since_epoch, delay, &sum))
        return delay > 0 ? clock::time_point::max() : clock::time_point::min();
    return clock::time_point(clock::duration(sum));
}

// Arms a timer and yields; the timer's handler resumes the coroutine with no values. A zero,
// negative or NaN duration yields as well, with an expiry that has already been reached.
int sleep(lua_State* state)
{
    const double seconds = luaL_checknumber(state, 1);
    coroutine_t* co = coroutine_t::current(state);
    auto* io = static_cast<boost::asio::io_context*>(lua_touserdata(state, lua_upvalueindex(1)));

    auto timer = std::make_shared<boost::asio::steady_timer>(*io);
    // The userdata owns the timer, and the registry reference keeps the userdata from collection
    // during the sleep. Closing the state runs its __gc, which drops the timer and so cancels the
    // wait.
    new_userdata<steady_timer_ptr_t>(state, names::steady_timer_ptr_metatable, timer);
    const int ref = luaL_ref(state, LUA_REGISTRYINDEX);

    // The calling coroutine's thread may be gone when the handler runs. The registry is shared by
    // all threads of a state, so the handler releases the reference through the main one.
    registry_get(state, names::regid_state);
    auto* main = static_cast<lua_State*>(lua_touserdata(state, -1));
    lua_pop(state, 1);

    timer->expires_at(expiry_after(seconds));
    // A strong pointer in the handler would keep the timer alive past the state and hide that the
    // state was closed.
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    auto resume = co->wrap([co] { co->resume(0); });
    timer->async_wait([main, ref, weak, resume](const boost::system::error_code& error) mutable {
        // The timer lives in a userdata; it is gone only when the state was closed.
        if (weak.lock())
            luaL_unref(main, LUA_REGISTRYINDEX, ref);
        // A cancelled wait arrives with an error and must not resume a coroutine that may no
        // longer exist.
        if (!error)
            resume();
    });
    return yield(*co, state, nullptr);
}

// Runs when a yielded wait is resumed, on the stack its waiter prepared: an exception to raise, or
// the results with their count on top. For "a", "b", 2 the count is popped and 2 returned, so the
// script gets "a" and "b".
int wait_continuation(lua_State* state, int, std::intptr_t)
{
    if (top_is_exception(state))
        return lua_error(state);
    // The count sits above the results; anything else means a stray resumption.
    const lua_Integer count = lua_isinteger(state, -1) ? lua_tointeger(state, -1) : -1;
    if (count < 0 || count > lua_gettop(state) - 1)
        return luaL_error(state, "Future results lost");
    lua_pop(state, 1);
    return static_cast<int>(count);
}

// A function of its own so that wait can run it under lua_pcall, where a raise becomes a status
// code.
int safe_tostring(lua_State* state)
{
    luaL_tolstring(state, 1, nullptr);
    return 1;
}

// The future is the closure's upvalue, so scripts call this without arguments. A task that has
// ended answers without a yield, and its error value is raised as it is, even a table. Otherwise
// the coroutine is queued and yields, and an error that is not an exception reaches it as an
// exception carrying its text.
int wait(lua_State* state)
{
    auto* future = test_userdata<future_t>(state, lua_upvalueindex(1), names::future_metatable);
    if (future == nullptr)
        return luaL_error(state, "Future is gone");
    auto core = future->core();
    if (core->state != 0) {
        if (core->state == 2)
            coroutine_t::current(state)->note_waited_failure(core->out_of_time, core->out_of_memory);
        const int count = core->push_results(state);
        if (count < 0)
            return lua_error(state);
        return count;
    }

    coroutine_t* co = coroutine_t::current(state);
    future->add_waiter(co->wrap([core, co] {
        if (core->state == 2)
            co->note_waited_failure(core->out_of_time, core->out_of_memory);
        // Pushed inside the resumed call: results that do not fit fail this script only.
        co->resume_with([core](lua_State* state) {
            const int count = core->push_results(state);
            if (count >= 0) {
                lua_pushinteger(state, count);
                return;
            }
            // A failure the future's code met (a peer's among them) goes on as itself.
            if (top_is_exception(state))
                return;
            // Any other error value's text, computed in protected mode: a __tostring
            // that raises gives the fixed text instead.
            lua_pushcfunction(state, &safe_tostring);
            // lua_pcall wants the function below its argument. It replaces both with one value,
            // the text or the new error, so a single pop clears the stack in either case.
            lua_insert(state, -2);
            std::string text = "Unexpected error";
            if (lua_pcall(state, 1, 1, 0) == LUA_OK)
                text = to_string(state, -1);
            lua_pop(state, 1);
            push_exception_ptr(state, std::make_exception_ptr(std::runtime_error(text)));
        });
    }));
    return yield(*co, state, &wait_continuation);
}

// Runs the function inside this call up to its first yield or its end, then returns the table with
// wait. The upvalue of wait keeps the future's userdata alive for as long as a script can reach
// it.
int async(lua_State* state)
{
    luaL_checktype(state, 1, LUA_TFUNCTION);
    const int count = lua_gettop(state) - 1;
    lua_createtable(state, 0, 1);
    lua_insert(state, 1);  // (table, f, args...)

    void* raw = lua_newuserdata(state, sizeof(future_t));
    // Constructed before the metatable is set, so that __gc cannot meet an unbuilt object if the
    // constructor throws.
    auto* future = new (raw) future_t(state, 2);  // takes f: (table, args..., ud)
    registry_get(state, names::future_metatable);
    lua_setmetatable(state, -2);
    lua_insert(state, 2);  // (table, ud, args...)
    // For a call with f and 0.1 the count is 1: the stack is (table, ud, 0.1) here and (table, ud)
    // after the move.
    lua_xmove(state, future->thread(), count);

    lua_pushvalue(state, 2);
    lua_pushcclosure(state, &wait, 1);
    lua_setfield(state, 1, "wait");

    future->resume(count);
    lua_settop(state, 1);
    return 1;
}

int open_module(lua_State* state)
{
    const luaL_Reg functions[] = {
        {"log", &log_named},
        {"debug", &log_at<zx::util::log_level_t::debug>},
        {"info", &log_at<zx::util::log_level_t::info>},
        {"notice", &log_at<zx::util::log_level_t::notice>},
        {"warning", &log_at<zx::util::log_level_t::warning>},
        {"error", &log_at<zx::util::log_level_t::error>},
        {"load_set", &load_set},
        {"load_array", &load_array},
        {nullptr, nullptr},
    };
    lua_newtable(state);
    luaL_setfuncs(state, functions, 0);
    // The pointer becomes an upvalue of sleep, so a later change of the registry entry does not
    // affect a module already opened.
    registry_get(state, names::io_service);
    lua_pushcclosure(state, &sleep, 1);
    lua_setfield(state, -2, "sleep");
    lua_pushcfunction(state, &async);
    lua_setfield(state, -2, "async");
    lua_pushcfunction(state, &ip_new);
    lua_setfield(state, -2, "ip");
    make_const(state);
    return 1;
}

}  // namespace

// Clipping comes before escaping, so the bound counts the script's own bytes and the escaped line
// can be longer.
void log_script_text(zx::util::log_level_t level, std::string_view text)
{
    zx::util::log(level, "Lua: " + ks::util::log_escape(clipped_script_text(text)));
}

void init(lua_State* state, boost::asio::io_context& io)
{
    // Only the bare address is stored and Lua does not own it, so the event loop has to outlive
    // its use by scripts.
    lua_pushlightuserdata(state, &io);
    registry_set(state, names::io_service);

    lua_newtable(state);
    // Lua frees a userdata's memory without running C++ destructors, so __gc has to do it.
    lua_pushcfunction(state, &userdata_destructor<future_t>);
    lua_setfield(state, -2, "__gc");
    registry_set(state, names::future_metatable);

    push_ip_address_metatable(state);
    registry_set(state, names::ip_address_metatable);

    push_tcp_endpoint_metatable(state);
    registry_set(state, names::tcp_endpoint_metatable);

    lua_newtable(state);
    lua_pushcfunction(state, &userdata_destructor<steady_timer_ptr_t>);
    lua_setfield(state, -2, "__gc");
    registry_set(state, names::steady_timer_ptr_metatable);
}

void open(lua_State* state)
{
    // The 0 keeps the module out of the globals. luaL_requiref still leaves the module on the
    // stack, hence the pop.
    luaL_requiref(state, "zarnex", &open_module, 0);
    lua_pop(state, 1);
}

}  // namespace zx::lua::zarnex
