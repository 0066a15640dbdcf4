// Ground floor of the embedded Lua framework: the owned state, framework registry
// entries, read-only proxies, typed readers of script tables and error values.
// Every module and scripted object of the script API is built on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace boost::asio {
class io_context;
}
namespace ks::util {
class async_worker_t;
}

namespace zx::lua {

struct state_closer_t {
    void operator()(lua_State* state) const noexcept;
};
using state_ptr_t = std::unique_ptr<lua_State, state_closer_t>;

// Lua type codes as the framework names them (light userdata differs from lua_typename).
const char* type_name(int type);

// A state whose memory is capped at limits::state_memory.
state_ptr_t new_state();
// Changes the cap of a state made by new_state.
void set_memory_limit(lua_State* state, std::size_t bytes);
// Bytes a state made by new_state has allocated since it was made, frees not
// subtracted (0 for any other state).
std::uint64_t allocated_bytes(lua_State* state);
// Bytes a state made by new_state holds now (0 for any other state).
std::size_t used_bytes(lua_State* state);
// Native memory kept on a state's behalf (compiled patterns) counted toward
// its cap as its own allocations are: false, and nothing counted, when the
// bytes do not fit. Each charge is released once with the same count.
bool charge_native_bytes(lua_State* state, std::size_t bytes);
void release_native_bytes(lua_State* state, std::size_t bytes);
// Whether the state refused an allocation since the last call (a script ran
// into the cap); clears the mark.
bool take_refused_allocation(lua_State* state);
// Allocations the state refused since it was made (0 for a state not made by new_state).
std::uint64_t refused_allocations(lua_State* state);
// Large allocations refused because the running script was past its run
// limit's deadline (limits::late_allocation), since the state was made.
std::uint64_t late_refusals(lua_State* state);

// Makes the allocator give back the pages a thread frees as it frees them,
// rather than on that thread's later use of the memory around them. Once,
// at the start of a program that may go idle after a burst.
void return_freed_pages_at_once();
// Hands memory the process has freed back to the system: the allocator keeps
// freed pages for reuse otherwise, so one greedy hook would leave the daemon
// at its peak for good. Walks the allocator's heap: for rare use, after a
// collection freed much. With mimalloc only the calling thread's heap, which
// holds what that thread allocated wherever it was freed.
void release_freed_memory();
// Calls of release_freed_memory so far.
std::uint64_t memory_releases();

// Held while script code runs on a state made by new_state: its allocations
// then stop limits::framework_headroom short of the cap. Scopes nest.
class script_memory_scope_t {
public:
    explicit script_memory_scope_t(lua_State* state) noexcept;
    ~script_memory_scope_t();
    script_memory_scope_t(const script_memory_scope_t&) = delete;
    script_memory_scope_t& operator=(const script_memory_scope_t&) = delete;

private:
    void* allocator_;
};
void init_state(lua_State* state);
int load_chunk(lua_State* state, const char* chunk_name, std::string_view text);

int registry_get(lua_State* state, const char* key);
void registry_set(lua_State* state, const char* key);

std::string_view to_string_view(lua_State* state, int index);
std::string to_string(lua_State* state, int index);
void push_string(lua_State* state, const std::string& text);
void push_string(lua_State* state, const char* data, std::size_t size);
std::string tostring(lua_State* state, int index);
std::string check_string(lua_State* state, int index);

void make_const(lua_State* state);

std::string type_mismatch_text(int expected, int found);
std::string invalid_field_text(const char* key, int expected, int found);
void check_top_type(lua_State* state, int type);

std::int64_t get_integer_field(lua_State* state, const char* key);
double get_number_field(lua_State* state, const char* key);
bool get_optional_table_field(lua_State* state, const char* key);
void get_table_field(lua_State* state, const char* key);
std::optional<std::string> get_optional_string_field(lua_State* state, const char* key);
std::string get_string_field(lua_State* state, const char* key);
std::optional<std::vector<std::string>> get_optional_string_array_field(lua_State* state, const char* key);
std::vector<std::string> get_string_array_field(lua_State* state, const char* key);

// A script's text as a log line or an error carries it: at most
// limits::hook_log_line_bytes of it, the rest left out and counted.
std::string clipped_script_text(std::string_view text);

// The text of the error value on top (popped), clipped as above.
std::string error_text(lua_State* state);
void push_exception_ptr(lua_State* state, std::exception_ptr error);
int exception_ptr_tostring(lua_State* state);

int tostring_metamethod(lua_State* state);
int concat_metamethod(lua_State* state);
int concat_object(lua_State* state, int index);

bool lookup_cached_field(lua_State* state);
void cache_field(lua_State* state);

}  // namespace zx::lua
