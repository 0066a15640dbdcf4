// The full collections the daemon starts (idle after a message, a
// configuration applied, a backlog of finished messages) over a state whose
// hook keeps a large heap: each runs in slices, so the loop's other handlers
// keep their turns, and it still frees everything that was garbage.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lua/zx/limits.hpp"
#include "lua/zx/state.hpp"
#include "policy/hook_support.hpp"
#include "tests/lua/script_env.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// count small tables, in tables of a thousand, in a global table name: no
// one table so long that marking it alone holds the loop.
void make_tables(lua_State* L, const char* name, int count)
{
    lua_createtable(L, count / 1000, 0);
    for (int i = 1; i <= count / 1000; ++i) {
        lua_createtable(L, 1000, 0);
        for (int j = 1; j <= 1000; ++j) {
            lua_createtable(L, 0, 0);
            lua_rawseti(L, -2, j);
        }
        lua_rawseti(L, -2, i);
    }
    lua_setglobal(L, name);
}

TEST(GarbageCollection, FullCollectionsOfALargeHeapLeaveTheLoopTurning)
{
    struct row {
        const char* name;
        std::function<void(lua_State*)> start;
    };
    const std::vector<row> rows = {
        {"idle after a finished message",
         [](lua_State* L) {
             ks::lua::policy::message_started(L);
             ks::lua::policy::message_finished(L);
         }},
        {"configuration applied", [](lua_State* L) { ks::lua::policy::collect_all_garbage(L); }},
        // More finished messages than may wait, one in flight at a time:
        // their small steps end no cycle over this heap.
        {"backlog of finished messages",
         [](lua_State* L) {
             for (int i = 0; i <= zx::lua::limits::uncollected_messages; ++i) {
                 ks::lua::policy::message_started(L);
                 ks::lua::policy::message_finished(L);
             }
         }},
    };
    ks::lua::test::script_env_t env;
    make_tables(env.L, "keep", 2'000'000);
    // What one collection of the whole heap at once holds the loop for.
    const auto at_once_start = clock_type::now();
    lua_gc(env.L, LUA_GCCOLLECT, 0);
    const auto at_once = clock_type::now() - at_once_start;
    const std::size_t kept = zx::lua::used_bytes(env.L);
    for (const auto& r : rows) {
        make_tables(env.L, "junk", 500'000);
        const std::size_t with_junk = zx::lua::used_bytes(env.L);
        lua_pushnil(env.L);
        lua_setglobal(env.L, "junk");
        const std::uint64_t before = ks::lua::policy::full_collections(env.L);
        // Ticks every 2 ms until the collection has run; the trigger runs on
        // the loop between two of them.
        boost::asio::steady_timer tick(env.io);
        auto last = clock_type::now();
        clock_type::duration longest{};
        std::function<void()> arm = [&] {
            tick.expires_after(std::chrono::milliseconds(2));
            tick.async_wait([&](const boost::system::error_code&) {
                const auto now = clock_type::now();
                longest = std::max(longest, now - last);
                last = now;
                if (ks::lua::policy::full_collections(env.L) == before)
                    arm();
            });
        };
        arm();
        boost::asio::post(env.io, [&] {
            r.start(env.L);
            const auto now = clock_type::now();
            longest = std::max(longest, now - last);
            last = now;
        });
        env.io.run();
        env.io.restart();
        const auto ms = [](clock_type::duration d) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        std::printf("%s: longest loop gap %lld ms, a collection at once %lld ms\n", r.name, ms(longest), ms(at_once));
        EXPECT_EQ(ks::lua::policy::full_collections(env.L), before + 1) << r.name;
        // A generous bound: only holding the loop for much of the whole heap's mark breaks it.
        EXPECT_LT(3 * longest, at_once) << r.name << ": the loop was held for " << ms(longest) << " ms";
        // Everything that was garbage is gone, what the hook keeps is not.
        const std::size_t now = zx::lua::used_bytes(env.L);
        EXPECT_LT(now, kept + (with_junk - kept) / 10) << r.name << ": " << now << " bytes, " << kept << " kept";
        lua_getglobal(env.L, "keep");
        EXPECT_EQ(lua_rawlen(env.L, -1), 2'000u) << r.name;
        lua_pop(env.L, 1);
    }
}

}  // namespace
