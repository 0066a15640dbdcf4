#include "policy/hook_support.hpp"
#include "lua/modifier.hpp"

#include <lua.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/async_worker.hpp"
#include "foundation/zx/error.hpp"
#include "lua/mime_message.hpp"
#include "lua/names.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/names.hpp"
#include "lua/zx/registry_ref.hpp"
#include "lua/zx/state.hpp"
#include "smtp/address_text.hpp"

namespace ks::lua::policy {
namespace {

struct read_job_t {
    const std::function<void(lua_State*)>* read;
    std::exception_ptr error;
};

int run_read(lua_State* state)
{
    auto* job = static_cast<read_job_t*>(lua_touserdata(state, lua_upvalueindex(1)));
    try {
        (*job->read)(state);
    } catch (const std::exception&) {
        job->error = std::current_exception();
    }
    return 0;
}

int error_value_text(lua_State* state)
{
    if (lua_type(state, 1) == LUA_TNUMBER) {
        lua_pushstring(state, lua_tostring(state, 1));
        return 1;
    }
    zx::lua::push_string(state, zx::lua::error_text(state));
    return 1;
}

// (list) -> (list): stores the function the registry chunk under key makes
// over the list, or the chunk's error value, as field name.
void add_list_function(lua_State* state, const char* key, const char* name)
{
    zx::lua::registry_get(state, key);
    lua_pushvalue(state, -2);
    lua_pcall(state, 1, 1, 0);
    lua_setfield(state, -2, name);
}

}  // namespace

void read_protected(lua_State* thread, const std::function<void(lua_State*)>& read)
{
    read_job_t job{&read, {}};
    const int top = lua_gettop(thread);
    lua_pushlightuserdata(thread, &job);
    lua_pushcclosure(thread, &run_read, 1);
    int args = 0;
    if (top > 0) {
        lua_pushvalue(thread, top);
        args = 1;
    }
    int status;
    {
        // The script's metamethods run here too (a recipient list read
        // through __index need not end): under the limit a hook call has.
        const zx::lua::run_limit_scope_t limit(thread);
        status = lua_pcall(thread, args, 0, 0);
    }
    std::string failure;
    if (status != LUA_OK)
        failure = zx::lua::error_text(thread);
    lua_settop(thread, top);
    if (status != LUA_OK)
        throw std::runtime_error(failure);
    if (job.error)
        std::rethrow_exception(job.error);
}

std::string take_error_text(lua_State* dead, lua_State* main)
{
    lua_State* worker = lua_newthread(main);
    zx::lua::registry_ref_t anchor(main);
    lua_pushcfunction(worker, &error_value_text);
    lua_xmove(dead, worker, 1);
    if (lua_pcall(worker, 1, 1, 0) != LUA_OK || lua_type(worker, -1) != LUA_TSTRING) {
        lua_settop(worker, 0);
        return "Unexpected error";
    }
    std::string text = zx::lua::clipped_script_text(zx::lua::to_string_view(worker, -1));
    lua_settop(worker, 0);
    return text;
}

bool raised_by_peer(lua_State* dead)
{
    const auto* error = zx::lua::test_userdata<std::exception_ptr>(dead, -1, zx::lua::names::exception_ptr_metatable);
    if (error == nullptr || !*error)
        return false;
    try {
        std::rethrow_exception(*error);
    } catch (const boost::system::system_error&) {
        return true;  // a link, a time-out, a reply code
    } catch (const cf_proto_exception_t&) {
        return true;  // a sibling's ALARM answer
    } catch (const cf_exception_t&) {
        return true;  // a sibling client's failure, also told behind a prefix
    } catch (const std::system_error&) {
        return true;  // the sandbox's HTTP status or TLS failure
    } catch (...) {
        return false;
    }
}

log_prefix_t::log_prefix_t(std::string prefix) : prefix_(std::move(prefix)), holder_(std::make_shared<holder_t>()) {}

void log_prefix_t::install()
{
    auto holder = holder_;
    holder->previous = zx::util::exchange_log_function(
        [holder, prefix = prefix_](zx::util::log_level_t level, const std::string& text) {
            if (holder->previous)
                holder->previous(level, prefix + text);
        });
}

void log_prefix_t::restore()
{
    zx::util::exchange_log_function(holder_->previous);
}

void raise_cancelled(lua_State* state)
{
    lua_pushliteral(state, "Context canceled");
    lua_error(state);
    std::abort();  // lua_error does not return
}

void push_address_list(lua_State* state, const std::vector<std::string>& addresses)
{
    lua_createtable(state, static_cast<int>(addresses.size()), 2);
    lua_Integer i = 0;
    for (const auto& address : addresses) {
        zx::lua::push_string(state, address);
        lua_rawseti(state, -2, ++i);
    }
    add_list_function(state, ks::lua::names::list_search, "search");
    add_list_function(state, ks::lua::names::list_all_match, "all_match");
}

void push_modifier(lua_State* state, int context_index, const char* templates_dir,
                   std::shared_ptr<ks::lua::kestrad::mime_message_t> message)
{
    ks::lua::kestrad::modifier::push_modifier(state, context_index, templates_dir, std::move(message));
}

namespace {

// What the finished messages of one state left to the collector. The state's
// registry holds it; the idle timer's handler only weakly, as the state may
// close first.
struct garbage_pacer_t {
    std::uint64_t allocated_mark = 0;  // allocated_bytes at the last finished message
    std::uint64_t unpaid = 0;          // allocated, not yet matched by collector steps
    // Finished messages since the last completed cycle, and during the one
    // before: what finished before that has been collected.
    int this_cycle = 0;
    int last_cycle = 0;
    // Finished messages since the last full collection: a cycle that ends
    // may have marked the objects of those that finished during it.
    int since_full = 0;
    // Messages of the SMTP and milter drivers under way: as many finished
    // ones may wait for the collector, since a cycle over a heap that holds
    // them all takes about as many messages to run.
    int in_flight = 0;
    // Most in flight since the last full collection. As many finished ones
    // may wait while a backlog drains: a full collection each time fewer
    // remain would mark the rest of the backlog again and again.
    int peak_in_flight = 0;
    std::uint64_t full_collections = 0;
    std::uint64_t idle_mark = 0;  // allocated_bytes when the idle timer was armed
    // Most the state held since memory was last given back to the system.
    std::size_t used_peak = 0;
    // A script ran into the cap: the next idle moment runs a full collection
    // and gives the memory back, whatever else ran meanwhile.
    bool refused = false;
    bool timer_armed = false;
    std::unique_ptr<boost::asio::steady_timer> timer;  // none without zarnex's event loop
    boost::asio::io_context* loop = nullptr;            // the same
    // A full collection run in slices is under way: the ends of cycles it
    // still waits for (the first one it meets may have begun before it), and
    // since_full when it began.
    int cycle_ends_due = 0;
    int since_full_at_start = 0;
};
using pacer_ptr_t = std::shared_ptr<garbage_pacer_t>;

void push_sentinel(lua_State* state);

// The registry's metatable under name, whose __gc destroys the T a userdata
// holds; made on first use.
template <typename T>
void register_destructor(lua_State* state, const char* name)
{
    if (zx::lua::registry_get(state, name) != LUA_TTABLE) {
        lua_pop(state, 1);
        lua_createtable(state, 0, 1);
        lua_pushcfunction(state, &zx::lua::userdata_destructor<T>);
        lua_setfield(state, -2, "__gc");
        zx::lua::registry_set(state, name);
    } else {
        lua_pop(state, 1);
    }
}

// () -> (): makes the state's pacer. Run protected: it allocates.
int make_pacer(lua_State* state)
{
    register_destructor<pacer_ptr_t>(state, ks::lua::names::garbage_pacer_metatable);
    auto pacer = std::make_shared<garbage_pacer_t>();
    pacer->allocated_mark = zx::lua::allocated_bytes(state);
    zx::lua::registry_get(state, zx::lua::names::io_service);
    if (auto* io = static_cast<boost::asio::io_context*>(lua_touserdata(state, -1))) {
        pacer->timer = std::make_unique<boost::asio::steady_timer>(*io);
        pacer->loop = io;
    }
    lua_pop(state, 1);
    zx::lua::new_userdata<pacer_ptr_t>(state, ks::lua::names::garbage_pacer_metatable, std::move(pacer));
    zx::lua::registry_set(state, ks::lua::names::garbage_pacer);
    push_sentinel(state);
    return 0;
}

pacer_ptr_t find_pacer(lua_State* state)
{
    zx::lua::registry_get(state, ks::lua::names::garbage_pacer);
    auto* holder = zx::lua::test_userdata<pacer_ptr_t>(state, -1, ks::lua::names::garbage_pacer_metatable);
    pacer_ptr_t pacer = holder != nullptr ? *holder : nullptr;
    lua_pop(state, 1);
    return pacer;
}

// (sentinel) -> (): its successor, made protected so that no error of the
// finalizer reaches the code whose allocation ran the collector.
int renew_sentinel(lua_State* state)
{
    push_sentinel(state);
    return 0;
}

// __gc of the cycle sentinel, an object no one holds: a collection cycle has
// ended. Puts up the next sentinel for the next cycle.
int sentinel_collected(lua_State* state)
{
    const pacer_ptr_t pacer = find_pacer(state);
    if (!pacer)
        return 0;  // the state is closing
    pacer->last_cycle = pacer->this_cycle;
    pacer->this_cycle = 0;
    lua_pushcfunction(state, &renew_sentinel);
    if (lua_pcall(state, 0, 0, 0) != LUA_OK)
        lua_pop(state, 1);  // without one the cap still bounds what waits
    return 0;
}

void push_sentinel(lua_State* state)
{
    lua_createtable(state, 0, 0);
    if (zx::lua::registry_get(state, ks::lua::names::garbage_sentinel_metatable) != LUA_TTABLE) {
        lua_pop(state, 1);
        lua_createtable(state, 0, 1);
        lua_pushcfunction(state, &sentinel_collected);
        lua_setfield(state, -2, "__gc");
        lua_pushvalue(state, -1);
        zx::lua::registry_set(state, ks::lua::names::garbage_sentinel_metatable);
    }
    lua_setmetatable(state, -2);
    lua_pop(state, 1);
}

// (what, data) -> (): lua_gc run protected, so that an error of a script's
// finalizer cannot escape a destructor or a timer's handler.
int run_gc(lua_State* state)
{
    lua_gc(state, static_cast<int>(lua_tointeger(state, 1)), static_cast<int>(lua_tointeger(state, 2)));
    return 0;
}

void protected_gc(lua_State* state, int what, int data)
{
    lua_pushcfunction(state, &run_gc);
    lua_pushinteger(state, what);
    lua_pushinteger(state, data);
    if (lua_pcall(state, 2, 0, 0) != LUA_OK) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, "Lua garbage collection: " + zx::lua::error_text(state));
        lua_pop(state, 1);
    }
}

// (pacer, deadline) -> (): collector steps until the pacer's collection has
// seen the cycle ends it waits for or the deadline (steady_clock ticks) has
// passed. Run protected, as run_gc; a finalizer's error ends the slice early,
// and what the steps did before it counts.
int run_collection_slice(lua_State* state)
{
    auto* pacer = static_cast<garbage_pacer_t*>(lua_touserdata(state, 1));
    const std::chrono::steady_clock::time_point deadline(
        std::chrono::steady_clock::duration(static_cast<std::chrono::steady_clock::rep>(lua_tointeger(state, 2))));
    while (pacer->cycle_ends_due > 0) {
        // A step of no size first, as in pace_collection: a sized one does
        // nothing while the collector pauses between cycles.
        if (lua_gc(state, LUA_GCSTEP, 0) != 0 || lua_gc(state, LUA_GCSTEP, zx::lua::limits::collection_step_kib) != 0)
            --pacer->cycle_ends_due;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return 0;
}

void collection_slice(lua_State* state, garbage_pacer_t& pacer)
{
    const auto deadline = std::chrono::steady_clock::now() + zx::lua::limits::collection_slice;
    lua_pushcfunction(state, &run_collection_slice);
    lua_pushlightuserdata(state, &pacer);
    lua_pushinteger(state, static_cast<lua_Integer>(deadline.time_since_epoch().count()));
    if (lua_pcall(state, 2, 0, 0) != LUA_OK) {
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, "Lua garbage collection: " + zx::lua::error_text(state));
        lua_pop(state, 1);
    }
}

void note_used(lua_State* state, garbage_pacer_t& pacer)
{
    pacer.used_peak = std::max(pacer.used_peak, zx::lua::used_bytes(state));
}

// After a collection: what it and the ones before it freed goes back to the
// system once it is much, or always after a script ran into the cap.
void release_freed(lua_State* state, garbage_pacer_t& pacer, bool always)
{
    const std::size_t used = zx::lua::used_bytes(state);
    if (always || (pacer.used_peak > used && pacer.used_peak - used >= zx::lua::limits::release_after_freeing)) {
        zx::lua::release_freed_memory();
        pacer.used_peak = used;
    }
}

void arm_idle_timer(lua_State* state, const pacer_ptr_t& pacer);

void full_collection_done(lua_State* state, const pacer_ptr_t& pacer)
{
    release_freed(state, *pacer, std::exchange(pacer->refused, false));
    ++pacer->full_collections;
    pacer->this_cycle = 0;
    pacer->last_cycle = 0;
    // Messages that finished while it ran may have been marked by it.
    pacer->since_full -= std::min(pacer->since_full, pacer->since_full_at_start);
    pacer->peak_in_flight = pacer->in_flight;
    pacer->unpaid = 0;
    pacer->allocated_mark = zx::lua::allocated_bytes(state);
    if (pacer->since_full > 0)
        arm_idle_timer(state, pacer);
}

void next_collection_slice(lua_State* state, const pacer_ptr_t& pacer)
{
    collection_slice(state, *pacer);
    if (pacer->cycle_ends_due == 0) {
        full_collection_done(state, pacer);
        return;
    }
    // The other handlers the loop has ready run before the next slice.
    boost::asio::post(*pacer->loop, [state, weak = std::weak_ptr<garbage_pacer_t>(pacer)] {
        if (const pacer_ptr_t pacer = weak.lock())
            next_collection_slice(state, pacer);
    });
}

// A full collection, in slices of at most limits::collection_slice with a
// turn of the loop between them: a hook that keeps a large heap makes one
// take a second and more. Without zarnex's event loop it runs at once.
void collect_fully(lua_State* state, const pacer_ptr_t& pacer)
{
    if (pacer->cycle_ends_due > 0)
        return;  // one is under way
    note_used(state, *pacer);
    pacer->cycle_ends_due = 2;
    pacer->since_full_at_start = pacer->since_full;
    if (pacer->loop != nullptr) {
        next_collection_slice(state, pacer);
        return;
    }
    while (pacer->cycle_ends_due > 0)
        collection_slice(state, *pacer);
    full_collection_done(state, pacer);
}

void arm_idle_timer(lua_State* state, const pacer_ptr_t& pacer)
{
    if (!pacer->timer || pacer->timer_armed)
        return;
    pacer->timer_armed = true;
    pacer->idle_mark = zx::lua::allocated_bytes(state);
    pacer->timer->expires_after(std::chrono::milliseconds(zx::lua::limits::idle_collection_ms));
    pacer->timer->async_wait([state, weak = std::weak_ptr<garbage_pacer_t>(pacer)](boost::system::error_code ec) {
        const pacer_ptr_t pacer = weak.lock();
        if (ec || !pacer)
            return;  // the state closed
        pacer->timer_armed = false;
        if ((pacer->since_full == 0 && !pacer->refused) || pacer->cycle_ends_due > 0)
            return;
        // Scripts ran meanwhile: the steps of their messages keep the pace.
        if (zx::lua::allocated_bytes(state) != pacer->idle_mark && !pacer->refused) {
            arm_idle_timer(state, pacer);
            return;
        }
        collect_fully(state, pacer);
    });
}

pacer_ptr_t pacer_of(lua_State* state)
{
    pacer_ptr_t pacer = find_pacer(state);
    if (!pacer) {
        lua_pushcfunction(state, &make_pacer);
        if (lua_pcall(state, 0, 0, 0) != LUA_OK)
            lua_pop(state, 1);
        pacer = find_pacer(state);
    }
    return pacer;
}

void pace_collection(lua_State* state, const pacer_ptr_t& pacer_ptr)
{
    garbage_pacer_t& pacer = *pacer_ptr;
    // What the state allocated is owed to the collector, and each finished
    // message pays a fixed part of what is owed: in a steady flow that is
    // what one message allocates, and a burst of messages made together and
    // ended together spreads its collection over the messages that end after.
    const std::uint64_t allocated = zx::lua::allocated_bytes(state);
    pacer.unpaid += allocated - pacer.allocated_mark;
    pacer.allocated_mark = allocated;
    const std::uint64_t pay =
        std::min(pacer.unpaid / zx::lua::limits::finished_message_spread, zx::lua::limits::finished_message_step_cap);
    pacer.unpaid -= pay;
    ++pacer.this_cycle;
    ++pacer.since_full;
    const auto step = static_cast<int>(std::min<std::uint64_t>(
        (pay / 1024 + 1) * zx::lua::limits::finished_message_step_factor, std::numeric_limits<int>::max()));
    // A step of no size first: one asked with a size does nothing while the
    // collector pauses between cycles, which lasts until the heap has doubled.
    protected_gc(state, LUA_GCSTEP, 0);
    protected_gc(state, LUA_GCSTEP, step);
    if (pacer.this_cycle + pacer.last_cycle >
        std::max({zx::lua::limits::uncollected_messages, pacer.in_flight, pacer.peak_in_flight}))
        collect_fully(state, pacer_ptr);
}

}  // namespace

std::uint64_t full_collections(lua_State* state)
{
    const pacer_ptr_t pacer = state != nullptr ? find_pacer(state) : nullptr;
    return pacer ? pacer->full_collections : 0;
}

void message_started(lua_State* state)
{
    if (const pacer_ptr_t pacer = state != nullptr ? pacer_of(state) : nullptr)
        pacer->peak_in_flight = std::max(pacer->peak_in_flight, ++pacer->in_flight);
}

void message_finished(lua_State* state)
{
    if (state == nullptr)
        return;
    if (const pacer_ptr_t pacer = find_pacer(state); pacer && pacer->in_flight > 0)
        --pacer->in_flight;
    collect_garbage(state);
}

void collect_garbage(lua_State* state)
{
    if (state == nullptr)
        return;
    const pacer_ptr_t pacer = pacer_of(state);
    if (!pacer) {
        // No memory for the pacer: the collection this used to be.
        protected_gc(state, LUA_GCCOLLECT, 0);
        return;
    }
    note_used(state, *pacer);
    if (zx::lua::take_refused_allocation(state))
        pacer->refused = true;
    pace_collection(state, pacer);
    release_freed(state, *pacer, false);
    if (pacer->since_full > 0 || pacer->refused)
        arm_idle_timer(state, pacer);
}

void collect_all_garbage(lua_State* state)
{
    if (state == nullptr)
        return;
    if (const pacer_ptr_t pacer = pacer_of(state)) {
        collect_fully(state, pacer);
        return;
    }
    protected_gc(state, LUA_GCCOLLECT, 0);
}

namespace {

// Gives the parse worker's free memory back after large messages it built
// are freed. That happens on the loop (the collector frees the message), and
// mimalloc returns what one thread frees of another's pages only when the
// owner collects: the release is posted to the worker. The messages one loop
// turn frees (a full collection frees a burst's at once) share one release.
class worker_release_t : public std::enable_shared_from_this<worker_release_t> {
public:
    worker_release_t(boost::asio::io_context& loop, ks::util::async_worker_t& worker) : loop_(&loop), worker_(&worker)
    {}

    // Any thread. Nothing once the worker is gone.
    void message_freed() noexcept
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (worker_ == nullptr || posted_)
            return;
        try {
            boost::asio::post(*loop_, [self = shared_from_this()] { self->post_release(); });
            posted_ = true;
        } catch (const std::exception&) {
            // Without memory for the post: the next large message's release takes this one's too.
        }
    }

    // On the worker.
    static void release_here() noexcept { zx::lua::release_freed_memory(); }

    // Before the worker is destroyed.
    void close() noexcept
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        worker_ = nullptr;
    }

private:
    void post_release() noexcept
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        posted_ = false;
        if (worker_ == nullptr)
            return;
        try {
            auto run = [] { release_here(); };
            worker_->post(std::make_unique<ks::util::async_worker_t::task_wrapper_t<decltype(run)>>(std::move(run)));
        } catch (const std::exception&) {
            // As in message_freed.
        }
    }

    std::mutex mutex_;
    boost::asio::io_context* loop_;
    ks::util::async_worker_t* worker_;  // null once closed
    bool posted_ = false;               // a post_release is on the loop's queue
};

// The state's parse worker, kept in its registry.
struct parse_worker_t {
    std::unique_ptr<ks::util::async_worker_t> worker;
    std::shared_ptr<worker_release_t> release;

    ~parse_worker_t()
    {
        if (release)
            release->close();
    }
};

// A message the worker built that holds much of its heap: its release is
// posted once the message is freed.
struct worker_built_t {
    worker_built_t(parsed_message_ptr_t message, std::shared_ptr<worker_release_t> release)
        : message(std::move(message)), release(std::move(release))
    {}
    worker_built_t(const worker_built_t&) = delete;
    worker_built_t& operator=(const worker_built_t&) = delete;
    ~worker_built_t()
    {
        message.reset();
        release->message_freed();
    }

    parsed_message_ptr_t message;
    std::shared_ptr<worker_release_t> release;
};

bool holds_much(const ks::lua::kestrad::mime_message_t& message)
{
    return message.header_fields() >= zx::lua::limits::worker_release_fields ||
           message.buffer()->size() >= zx::lua::limits::worker_release_bytes;
}

const char parse_worker_key = 0;

parse_worker_t* find_parse_worker(lua_State* state)
{
    lua_rawgetp(state, LUA_REGISTRYINDEX, &parse_worker_key);
    auto* found = zx::lua::test_userdata<parse_worker_t>(state, -1, ks::lua::names::parse_worker_metatable);
    lua_pop(state, 1);
    return found;
}

// (loop) -> (): makes the state's parse worker. Run protected: it allocates.
int make_parse_worker(lua_State* state)
{
    auto* loop = static_cast<boost::asio::io_context*>(lua_touserdata(state, 1));
    register_destructor<parse_worker_t>(state, ks::lua::names::parse_worker_metatable);
    auto* holder = zx::lua::new_userdata<parse_worker_t>(state, ks::lua::names::parse_worker_metatable);
    return zx::lua::guarded(state, [&] {
        holder->worker = std::make_unique<ks::util::async_worker_t>(*loop);
        holder->release = std::make_shared<worker_release_t>(*loop, *holder->worker);
        lua_rawsetp(state, LUA_REGISTRYINDEX, &parse_worker_key);
        return 0;
    });
}

parse_worker_t* parse_worker_of(lua_State* state, boost::asio::io_context*& loop)
{
    zx::lua::registry_get(state, zx::lua::names::io_service);
    loop = static_cast<boost::asio::io_context*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    if (loop == nullptr)
        return nullptr;
    if (auto* found = find_parse_worker(state))
        return found;
    lua_pushcfunction(state, &make_parse_worker);
    lua_pushlightuserdata(state, loop);
    if (lua_pcall(state, 1, 0, 0) != LUA_OK) {
        lua_pop(state, 1);
        return nullptr;
    }
    return find_parse_worker(state);
}

}  // namespace

bool parse_on_worker(lua_State* state, zx::lua::coroutine_t& co, std::function<parsed_message_ptr_t()> parse,
                     std::function<void(parsed_message_ptr_t, std::exception_ptr)> done)
{
    boost::asio::io_context* loop = nullptr;
    parse_worker_t* holder = parse_worker_of(state, loop);
    if (holder == nullptr || !holder->worker || !holder->release)
        return false;
    holder->worker->post(
        [parse = std::move(parse), release = holder->release]() -> parsed_message_ptr_t {
            parsed_message_ptr_t message;
            try {
                message = parse();
            } catch (...) {
                // A failed parse freed what it built here, on the worker, and
                // a header-heavy message built thousands of fields.
                worker_release_t::release_here();
                throw;
            }
            if (!message || !holds_much(*message))
                return message;
            auto built = std::make_shared<worker_built_t>(std::move(message), release);
            return parsed_message_ptr_t(built, built->message.get());
        },
        co.wrap([done = std::move(done),
                 work = boost::asio::make_work_guard(*loop)](ks::util::result_t<parsed_message_ptr_t> parsed) {
            if (parsed.has_value())
                done(std::move(parsed).value(), nullptr);
            else
                done(nullptr, parsed.error());
        }));
    return true;
}

void stage_waiters_t::add(int stage, callback_t callback)
{
    // upper_bound keeps the entries of one stage in registration order.
    waiters_.emplace_hint(waiters_.upper_bound(stage), stage, std::move(callback));
}

std::vector<stage_waiters_t::callback_t> stage_waiters_t::take(int stage)
{
    const auto [first, last] = waiters_.equal_range(stage);
    std::vector<callback_t> callbacks;
    for (auto it = first; it != last; ++it)
        callbacks.push_back(std::move(it->second));
    waiters_.erase(first, last);
    return callbacks;
}

std::vector<stage_waiters_t::callback_t> stage_waiters_t::take_all()
{
    std::vector<callback_t> callbacks;
    callbacks.reserve(waiters_.size());
    for (auto& [stage, callback] : waiters_)
        callbacks.push_back(std::move(callback));
    waiters_.clear();
    return callbacks;
}

void stage_waiters_t::run_all(std::vector<callback_t> callbacks)
{
    for (auto& callback : callbacks)
        callback();
}

void check_line_text(const std::string& value, const char* key)
{
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::runtime_error(std::string("Value with a line break or NUL byte found at key \"") + key + "\"");
}

void check_addresses(const std::vector<std::string>& list, const char* key)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char* fault = list[i].empty() ? "empty address" : ks::smtp::address_fault(list[i]);
        if (fault != nullptr)
            throw std::runtime_error(std::string("Key \"") + key + "\": Index " + std::to_string(i + 1) +
                                     ": Invalid address (" + fault + ")");
    }
}

}  // namespace ks::lua::policy
