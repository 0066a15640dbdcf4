// Pieces that every hook driver needs around its coroutine: reading the hook's
// result table in protected mode, the text of the error a hook died of, the
// log prefix swapped in around each resume, and paths as log lines show them.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct lua_State;

namespace ks::lua::kestrad {

// Calls read with thread and the value on top of thread (nothing when its
// stack is empty) in a protected call: a script's metamethods may raise while
// its result is read. A Lua error becomes a std::runtime_error with its text;
// a std::exception thrown by read is rethrown as it is. The stack stays.
void read_result_protected(lua_State* thread, const std::function<void(lua_State*)>& read);

// The text of the error value on top of dead (a thread that ended in an
// error; a number in its text form), popped. main is any running thread of
// the same state: a dead thread cannot call a __tostring itself.
std::string take_error_text(lua_State* dead, lua_State* main);

// The process-wide log function while a hook runs: every line, the script's
// own included, gets the client's prefix. install() before each resume,
// restore() at each yield, end and error.
class log_prefix_t {
public:
    explicit log_prefix_t(std::string prefix);
    ~log_prefix_t();
    log_prefix_t(const log_prefix_t&) = delete;
    log_prefix_t& operator=(const log_prefix_t&) = delete;

    void install();
    void restore();

private:
    struct holder_t;
    std::shared_ptr<holder_t> holder_;
    std::string prefix_;
};

// The path in double quotes, '&' before a double quote or an '&' inside.
std::string quoted_path(const std::string& path);

}  // namespace ks::lua::kestrad
