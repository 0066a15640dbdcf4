// Shared by the Lua tests: a state prepared like the daemon's (standard
// libraries, framework, coroutine.make, zarnex, zarnex.regex), a recording
// coroutine driver and a captured log.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/zx/log.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/regex.hpp"
#include "lua/zx/state.hpp"
#include "lua/zx/zarnex.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace ks::lua::test {

class recording_coroutine_t : public zx::lua::coroutine_t {
public:
    using coroutine_t::coroutine_t;

    int finished = 0;
    int errors = 0;
    int yields = 0;
    int resumes = 0;
    std::string error;
    std::vector<std::string> results;

protected:
    void on_coroutine_finished() override
    {
        ++finished;
        for (int i = 1; i <= lua_gettop(thread()); ++i)
            results.push_back(zx::lua::tostring(thread(), i));
    }
    void on_coroutine_error() override
    {
        ++errors;
        error = zx::lua::error_text(thread());
    }
    void on_coroutine_yield() override { ++yields; }
    void on_coroutine_resume() override { ++resumes; }
};

struct captured_log_t {
    std::vector<std::string> lines;  // "<level>|<text>"
    zx::util::log_function_t previous;
    int previous_level = 0;

    captured_log_t()
    {
        previous_level = zx::util::get_log_level();
        zx::util::set_log_level(0);
        previous = zx::util::exchange_log_function([this](zx::util::log_level_t level, const std::string& text) {
            lines.push_back(std::to_string(static_cast<int>(level)) + "|" + text);
        });
    }
    ~captured_log_t()
    {
        zx::util::exchange_log_function(std::move(previous));
        zx::util::set_log_level(previous_level);
    }
    bool has(const std::string& line) const
    {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
};

// fetch(value): an asynchronous echo that completes from the event loop
// (upvalue 1: the io_context).
inline int fetch_later(lua_State* state)
{
    auto* io = static_cast<boost::asio::io_context*>(lua_touserdata(state, lua_upvalueindex(1)));
    const std::string value = luaL_checkstring(state, 1);
    auto* co = zx::lua::coroutine_t::current(state);
    boost::asio::post(*io, co->wrap([state, co, value] {
        lua_pushstring(state, value.c_str());
        co->resume(0);
    }));
    return zx::lua::yield(*co, state, &zx::lua::return_continuation);
}

// Processor time of the calling thread.
inline double thread_cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class script_env_t {
public:
    script_env_t()
    {
        luaL_openlibs(L);
        zx::lua::init_state(L);
        zx::lua::open_run_limit(L);
        zx::lua::open_coroutine_make(L);
        zx::lua::zarnex::init(L, io);
        zx::lua::zarnex::open(L);
        zx::lua::regex::open(L);
    }

    // The global fetch(value) of fetch_later.
    void register_fetch()
    {
        lua_pushlightuserdata(L, &io);
        lua_pushcclosure(L, &fetch_later, 1);
        lua_setglobal(L, "fetch");
    }

    // Compiles code as the hook function and starts it with no arguments.
    std::unique_ptr<recording_coroutine_t> start(const std::string& code)
    {
        if (zx::lua::load_chunk(L, "=hook", code) != LUA_OK)
            throw std::runtime_error(zx::lua::error_text(L));
        auto co = std::make_unique<recording_coroutine_t>(L, -1);
        co->resume(0);
        return co;
    }

    // Starts code and runs the event loop until it has no more work.
    std::unique_ptr<recording_coroutine_t> run_hook(const std::string& code)
    {
        auto co = start(code);
        io.run();
        io.restart();
        return co;
    }

    // Runs code to its end with a 2 ms tick on the loop; longest is the
    // longest the loop went without running one. The ticks run first and
    // the script starts from the loop, so that work in the script's own
    // first run would show as a gap too.
    std::unique_ptr<recording_coroutine_t> run_ticking(const std::string& code, std::chrono::milliseconds* longest)
    {
        std::unique_ptr<recording_coroutine_t> co;
        boost::asio::steady_timer tick(io);
        auto last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration gap{};
        int ticks = 0;
        std::function<void()> arm = [&] {
            tick.expires_after(std::chrono::milliseconds(2));
            tick.async_wait([&](const boost::system::error_code&) {
                const auto now = std::chrono::steady_clock::now();
                gap = std::max(gap, now - last);
                last = now;
                if (++ticks == 3)
                    co = start(code);
                if (!co || (co->finished == 0 && co->errors == 0))
                    arm();
            });
        };
        arm();
        io.run();
        io.restart();
        // A script that ended in the tick that started it held the loop until now.
        gap = std::max(gap, std::chrono::steady_clock::now() - last);
        if (longest != nullptr)
            *longest = std::chrono::duration_cast<std::chrono::milliseconds>(gap);
        return co;
    }

    captured_log_t log;
    boost::asio::io_context io;
    zx::lua::state_ptr_t owned = zx::lua::new_state();
    lua_State* L = owned.get();
};

}  // namespace ks::lua::test
