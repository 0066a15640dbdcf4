// Compiled patterns are kept per state in a cache bounded by bytes, counted
// toward the state's memory cap. A pattern is at most
// limits::regex_pattern_bytes long; one longer than
// limits::regex_inline_compile_bytes is compiled on a worker thread while the
// hook waits, where it can. Where it cannot (a hook file's top level, a
// coroutine the hook made, a metamethod native code calls) the event loop
// waits for a worker's compile at most until the run limit.
#include "lua/zx/regex.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/regex/icu.hpp>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/async_worker.hpp"
#include "foundation/zx/callback_wrapper.hpp"
#include "lua/state_helpers.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/names.hpp"
#include "lua/zx/state.hpp"

namespace zx::lua::regex {
namespace {

constexpr lua_Integer ignore_case_flag = 1;

// Thrown out of the matcher when the run limit is reached.
struct out_of_time_t {};

thread_local int steps_left = limits::match_check_steps;

// The text's UTF-16 units, counting every move of the matcher: a search that
// backtracks long stops at the run limit like any other script code.
class counted_iterator_t {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = UChar;
    using difference_type = std::ptrdiff_t;
    using pointer = const UChar*;
    using reference = const UChar&;

    counted_iterator_t() = default;
    explicit counted_iterator_t(const UChar* at) : at_(at) {}

    reference operator*() const { return *at_; }
    counted_iterator_t& operator++()
    {
        ++at_;
        step();
        return *this;
    }
    counted_iterator_t operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    counted_iterator_t& operator--()
    {
        --at_;
        step();
        return *this;
    }
    counted_iterator_t operator--(int)
    {
        auto before = *this;
        --*this;
        return before;
    }
    bool operator==(const counted_iterator_t& other) const { return at_ == other.at_; }
    bool operator!=(const counted_iterator_t& other) const { return at_ != other.at_; }

private:
    static void step()
    {
        if (--steps_left > 0)
            return;
        steps_left = limits::match_check_steps;
        if (run_time_exceeded())
            throw out_of_time_t{};
    }

    const UChar* at_ = nullptr;
};

enum class kind_t { match, search };

bool test(kind_t kind, const icu::UnicodeString& text, const boost::u32regex& re)
{
    const counted_iterator_t begin(text.getBuffer());
    const counted_iterator_t end(text.getBuffer() + text.length());
    if (kind == kind_t::match)
        return boost::u32regex_match(begin, end, re, boost::match_perl);
    return boost::u32regex_search(begin, end, re, boost::match_perl);
}

// The text at index 2 as a string in its place: what its __tostring gives,
// a number's text, empty for any other value. Read once, so that a call
// resumed after a compile does not run the metamethod again.
void text_as_string(lua_State* state)
{
    luaL_checkany(state, 2);
    if (lua_type(state, 2) == LUA_TSTRING)
        return;
    if (luaL_callmeta(state, 2, "__tostring")) {
        if (lua_type(state, -1) != LUA_TSTRING && !lua_isnumber(state, -1)) {
            lua_pop(state, 1);
            lua_pushliteral(state, "");
        }
    } else if (lua_isnumber(state, 2)) {
        lua_pushvalue(state, 2);
    } else {
        lua_pushliteral(state, "");
    }
    lua_tostring(state, -1);
    lua_replace(state, 2);
}

icu::UnicodeString utf16_text(lua_State* state)
{
    std::size_t size = 0;
    const char* data = lua_tolstring(state, 2, &size);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(data, static_cast<int32_t>(size)));
}

using compiled_t = std::shared_ptr<const boost::u32regex>;

compiled_t compile_now(const std::string_view pattern, bool ignore_case)
{
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (ignore_case)
        flags |= boost::regex_constants::icase;
    // make_u32regex over UTF-8 iterators decodes the pattern to code points and
    // throws on invalid UTF-8.
    const auto* begin = reinterpret_cast<const unsigned char*>(pattern.data());
    return std::make_shared<const boost::u32regex>(boost::make_u32regex(begin, begin + pattern.size(), flags));
}

// What a compile of key may take at most, reserved before it runs.
std::size_t reserved_bytes(const std::string& key)
{
    return limits::regex_compiled_base + 2 * key.size() + (key.size() - 1) * limits::regex_compiled_per_byte;
}

// What a kept pattern holds: its states and its text live in one buffer;
// the cache keeps its key twice.
std::size_t kept_bytes(const std::string& key, const boost::u32regex& compiled)
{
    auto& states = const_cast<boost::BOOST_REGEX_DETAIL_NS::raw_storage&>(compiled.get_data().m_data);
    return limits::regex_compiled_base + 2 * key.size() + states.capacity();
}

// What a waiting call gets when its compile ends: the pattern, or the text of
// its failure.
struct compile_result_t {
    compiled_t compiled;
    std::optional<std::string> failure;
};
using waiter_t = std::function<void(const compile_result_t&)>;

// The registry key of the compiling worker, made with the first long pattern.
const char worker_key = 0;
// The worker of the long patterns compiled while the loop waits.
const char blocking_worker_key = 0;
// The compiled patterns of one state, the least recently used first out, and
// the compiles under way on the worker, each shared by every call that asks
// for its pattern meanwhile.
class pattern_cache_t : public zx::util::callback_wrapper_t {
public:
    explicit pattern_cache_t(lua_State* state) : state_(state) {}
    pattern_cache_t(const pattern_cache_t&) = delete;
    pattern_cache_t& operator=(const pattern_cache_t&) = delete;
    ~pattern_cache_t()
    {
        // The state closes: its worker may be gone already.
        worker_ = nullptr;
        while (!order_.empty())
            evict();
        for (const auto& [key, pending] : pending_)
            release_native_bytes(state_, pending.bytes);
    }

    compiled_t find(const std::string& key)
    {
        const auto found = entries_.find(key);
        if (found == entries_.end())
            return nullptr;
        order_.splice(order_.end(), order_, found->second.at);
        return found->second.compiled;
    }

    // Counts bytes toward the state's cap, the least recently used patterns
    // going while it has no room. False when even an empty cache leaves none.
    bool charge(std::size_t bytes)
    {
        while (!charge_native_bytes(state_, bytes)) {
            if (order_.empty())
                return false;
            evict();
        }
        return true;
    }

    // Keeps compiled, counted as what it holds, the least recently used
    // patterns going while the cache has no room; a pattern kept meanwhile
    // stays. False when the cap has no room for it.
    bool keep(const std::string& key, compiled_t compiled, bool from_worker)
    {
        if (entries_.count(key) != 0)
            return true;
        const std::size_t bytes = kept_bytes(key, *compiled);
        while (!order_.empty() && bytes_ + bytes > limits::regex_cache_bytes)
            evict();
        if (!charge(bytes))
            return false;
        order_.push_back(key);
        entries_.emplace(key, entry_t{std::move(compiled), bytes, std::prev(order_.end()), from_worker});
        bytes_ += bytes;
        return true;
    }

    // Compiles the pattern key holds (after its flag byte) on worker, or
    // waits for the compile of it under way; waiter is called on the loop
    // with the result. False when its bytes have no room under the cap.
    bool compile_on(ks::util::async_worker_t& worker, boost::asio::io_context& loop, const std::string& key,
                    bool ignore_case, waiter_t waiter)
    {
        if (const auto found = pending_.find(key); found != pending_.end()) {
            found->second.waiters.push_back(std::move(waiter));
            return true;
        }
        const std::size_t bytes = reserved_bytes(key);
        if (!charge(bytes))
            return false;
        pending_t& pending = pending_[key];
        pending.bytes = bytes;
        pending.waiters.push_back(std::move(waiter));
        worker_ = &worker;
        worker.post([key, ignore_case] { return compile_now(std::string_view(key).substr(1), ignore_case); },
                    wrap([this, key, work = boost::asio::make_work_guard(loop)](ks::util::result_t<compiled_t> done) {
                        compiled(key, std::move(done));
                    }));
        return true;
    }

    // A long pattern where the hook cannot wait: compiled on a worker while
    // the loop waits for it at most what the run limit leaves (the wall
    // clock's time, since the loop is held meanwhile), so that the compile
    // ("|" repeated over 1 MiB takes 1.5 s) does not hold the loop past the
    // limit. Past it the compile ends on its own, its result dropped; the
    // next such call first waits for it, so that at most one is queued.
    compiled_t compile_within_run_limit(lua_State* state, std::string_view pattern, bool ignore_case)
    {
        boost::asio::io_context* loop = nullptr;
        ks::util::async_worker_t* worker = ks::lua::kestrad::state_worker(state, &blocking_worker_key, loop);
        if (worker == nullptr)
            return compile_now(pattern, ignore_case);
        const std::chrono::nanoseconds left = run_time_left();
        const auto started = std::chrono::steady_clock::now();
        // The time blocked counts as the stretch's run time, so that a list
        // of long patterns meets the limit as on the loop.
        auto ready = [deadline = started + std::min(left, std::chrono::nanoseconds(std::chrono::hours(1))),
                            forever = left == std::chrono::nanoseconds::max(),
                            counted = started](std::future<compiled_t>& done) mutable {
            const bool in_time = forever ? (done.wait(), true)
                                         : done.wait_until(deadline) == std::future_status::ready;
            const auto now = std::chrono::steady_clock::now();
            spend_run_time(now - std::exchange(counted, now));
            if (!in_time)
                throw out_of_time_t{};
        };
        if (unfinished_.valid()) {
            ready(unfinished_);
            unfinished_ = {};
        }
        auto task = std::make_shared<std::packaged_task<compiled_t()>>(
            [text = std::string(pattern), ignore_case] { return compile_now(text, ignore_case); });
        unfinished_ = task->get_future();
        auto run_task = [task] { (*task)(); };
        worker->post(std::make_unique<ks::util::async_worker_t::task_wrapper_t<decltype(run_task)>>(std::move(run_task)));
        ready(unfinished_);
        return std::exchange(unfinished_, {}).get();
    }

private:
    struct entry_t {
        compiled_t compiled;
        std::size_t bytes;
        std::list<std::string>::iterator at;
        bool from_worker;
    };
    struct pending_t {
        std::size_t bytes = 0;
        std::vector<waiter_t> waiters;
    };

    void compiled(const std::string& key, ks::util::result_t<compiled_t> done)
    {
        const auto found = pending_.find(key);
        const pending_t pending = std::move(found->second);
        pending_.erase(found);
        release_native_bytes(state_, pending.bytes);
        compile_result_t result;
        if (done.has_value()) {
            result.compiled = std::move(done.value());
            // What it holds is within what was reserved, so the cap has room.
            keep(key, result.compiled, true);
        } else {
            // Invalid patterns, the complexity limit, invalid UTF-8 (which
            // Boost reports as out_of_range), memory.
            try {
                std::rethrow_exception(done.error());
            } catch (const std::exception& error) {
                result.failure = error.what();
            } catch (...) {
                result.failure = "unknown error";
            }
        }
        // Each waiter resumes its hook, which may compile further patterns.
        for (const auto& waiter : pending.waiters)
            waiter(result);
    }

    void evict()
    {
        const auto found = entries_.find(order_.front());
        bytes_ -= found->second.bytes;
        release_native_bytes(state_, found->second.bytes);
        compiled_t compiled = std::move(found->second.compiled);
        const bool from_worker = found->second.from_worker;
        entries_.erase(found);
        order_.pop_front();
        // What the worker allocated goes back to the system from there: pages
        // one thread frees of another's wait for their owner, and an idle
        // worker never collects them.
        if (from_worker && worker_ != nullptr) {
            auto drop = [compiled = std::move(compiled)]() mutable {
                compiled.reset();
                release_freed_memory();
            };
            worker_->post(std::make_unique<ks::util::async_worker_t::task_wrapper_t<decltype(drop)>>(std::move(drop)));
        }
    }

    lua_State* state_;
    std::unordered_map<std::string, entry_t> entries_;
    std::list<std::string> order_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, pending_t> pending_;
    ks::util::async_worker_t* worker_ = nullptr;
    std::future<compiled_t> unfinished_;  // of a compile the loop stopped waiting for
};

pattern_cache_t& cache_of(lua_State* state)
{
    registry_get(state, names::regex_cache);
    auto* cache = static_cast<pattern_cache_t*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (cache == nullptr)
        luaL_error(state, "zarnex.regex is not open");
    return *cache;
}

struct too_long_t {};
struct no_memory_t {};

// Where a call stands in its list of patterns: at is the one to test next
// (0 for a single pattern), count the list's length as read at the start;
// ready is that one's pattern as a completion handed it over.
struct progress_t {
    kind_t kind;
    lua_Integer at = 0;
    lua_Integer count = 0;
    compile_result_t ready;
};

// A completion's result, set by the push of its resumption and taken by the
// continuation that runs right after it on the same thread.
compile_result_t handed_over;

int match_continuation(lua_State* state, int, lua_KContext);
int search_continuation(lua_State* state, int, lua_KContext);

// The worker's, when the running call can wait for it: on the hook's own
// thread (a coroutine the hook made would take the framework's yield for one
// of its own) and where a yield can unwind (not inside a metamethod or an
// iterator native code calls).
ks::util::async_worker_t* waiting_worker(lua_State* state, coroutine_t*& co, boost::asio::io_context*& loop)
{
    co = coroutine_t::running(state);
    if (co == nullptr || co->thread() != state || !lua_isyieldable(state))
        return nullptr;
    return ks::lua::kestrad::state_worker(state, &worker_key, loop);
}

// The pattern at index compiled, from the cache or compiled now; a long one
// is compiled on the worker where the call can wait, and then this call
// yields and goes on in its continuation from progress.
compiled_t compile(lua_State* state, int index, bool ignore_case, const progress_t& progress)
{
    std::size_t size = 0;
    const char* data = lua_tolstring(state, index, &size);
    if (size > limits::regex_pattern_bytes)
        throw too_long_t{};
    std::string key(1, ignore_case ? 'i' : 'c');
    key.append(data, size);
    pattern_cache_t& cache = cache_of(state);
    if (compiled_t found = cache.find(key))
        return found;
    coroutine_t* co = nullptr;
    boost::asio::io_context* loop = nullptr;
    ks::util::async_worker_t* worker = size > limits::regex_inline_compile_bytes ? waiting_worker(state, co, loop)
                                                                                 : nullptr;
    if (worker == nullptr) {
        compiled_t compiled = size > limits::regex_inline_compile_bytes
                                  ? cache.compile_within_run_limit(state, std::string_view(data, size), ignore_case)
                                  : compile_now(std::string_view(data, size), ignore_case);
        if (!cache.keep(key, compiled, false))
            throw no_memory_t{};
        return compiled;
    }
    const bool posted = cache.compile_on(*worker, *loop, key, ignore_case,
                                         co->wrap([co](const compile_result_t& result) {
                                             co->resume_with([result](lua_State*) { handed_over = result; });
                                         }));
    if (!posted)
        throw no_memory_t{};
    lua_settop(state, 3);
    lua_pushinteger(state, progress.at);
    lua_pushinteger(state, progress.count);
    zx::lua::yield(*co, state, progress.kind == kind_t::match ? &match_continuation : &search_continuation);
    return nullptr;  // not reached: the yield unwinds this call
}

// Stack: (patterns, text as a string, flags).
int run(lua_State* state, progress_t progress)
{
    const bool ignore_case = (luaL_optinteger(state, 3, 0) & ignore_case_flag) != 0;
    std::optional<std::string> failure;
    bool out_of_time = false;
    bool too_long = false;
    bool no_memory = false;
    try {
        if (progress.ready.failure)
            throw std::runtime_error(*progress.ready.failure);
        const icu::UnicodeString text = utf16_text(state);
        if (lua_type(state, 1) == LUA_TSTRING) {
            const compiled_t compiled =
                progress.ready.compiled ? progress.ready.compiled : compile(state, 1, ignore_case, progress);
            lua_pushboolean(state, test(progress.kind, text, *compiled));
            return 1;
        }
        if (lua_type(state, 1) == LUA_TTABLE) {
            if (progress.at == 0) {
                progress.at = 1;
                progress.count = luaL_len(state, 1);
            }
            for (; progress.at <= progress.count; ++progress.at) {
                compiled_t compiled = std::move(progress.ready.compiled);
                if (!compiled) {
                    if (lua_geti(state, 1, progress.at) != LUA_TSTRING)
                        luaL_argerror(state, 1, "all elements of regex array must be strings");
                    compiled = compile(state, -1, ignore_case, progress);
                    lua_pop(state, 1);
                }
                // A compile on the loop holds it for a while: the limit is looked at after each.
                if (run_time_exceeded())
                    throw out_of_time_t{};
                if (test(progress.kind, text, *compiled)) {
                    lua_pushboolean(state, 1);
                    return 1;
                }
            }
            lua_pushboolean(state, 0);
            return 1;
        }
    } catch (const std::exception& error) {
        // Invalid patterns, the complexity limit, and invalid UTF-8 in a pattern
        // (which Boost reports as out_of_range).
        failure = error.what();
    } catch (const out_of_time_t&) {
        out_of_time = true;
    } catch (const too_long_t&) {
        too_long = true;
    } catch (const no_memory_t&) {
        no_memory = true;
    }
    if (out_of_time)
        raise_run_time_error(state);
    if (too_long)
        return luaL_error(state, "Cannot call regex function: pattern longer than %d bytes",
                          static_cast<int>(limits::regex_pattern_bytes));
    if (no_memory) {
        lua_pushliteral(state, "not enough memory");
        return lua_error(state);
    }
    if (failure)
        return luaL_error(state, "Cannot call regex function: %s", failure->c_str());
    return luaL_argerror(state, 1, "must be string or array of strings");
}

int start(lua_State* state, kind_t kind)
{
    luaL_optinteger(state, 3, 0);
    text_as_string(state);
    lua_settop(state, 3);
    return run(state, progress_t{kind, 0, 0, {}});
}

// Stack: (patterns, text, flags, at, count); the compile's result was handed over.
int continue_from(lua_State* state, kind_t kind)
{
    progress_t progress{kind, lua_tointeger(state, 4), lua_tointeger(state, 5), std::move(handed_over)};
    handed_over = {};
    lua_settop(state, 3);
    return run(state, std::move(progress));
}

int match_continuation(lua_State* state, int, lua_KContext)
{
    return continue_from(state, kind_t::match);
}

int search_continuation(lua_State* state, int, lua_KContext)
{
    return continue_from(state, kind_t::search);
}

int open_module(lua_State* state)
{
    lua_createtable(state, 0, 3);
    lua_pushcfunction(state, &match);
    lua_setfield(state, -2, "match");
    lua_pushcfunction(state, &search);
    lua_setfield(state, -2, "search");
    lua_pushinteger(state, ignore_case_flag);
    lua_setfield(state, -2, "ignore_case");
    return 1;
}

}  // namespace

void open(lua_State* state)
{
    lua_newtable(state);
    lua_pushcfunction(state, &userdata_destructor<pattern_cache_t>);
    lua_setfield(state, -2, "__gc");
    registry_set(state, names::regex_cache_metatable);
    new_userdata<pattern_cache_t>(state, names::regex_cache_metatable, state);
    registry_set(state, names::regex_cache);
    luaL_requiref(state, "zarnex.regex", &open_module, 0);
    lua_pop(state, 1);
}

int match(lua_State* state)
{
    return start(state, kind_t::match);
}

int search(lua_State* state)
{
    return start(state, kind_t::search);
}

}  // namespace zx::lua::regex
