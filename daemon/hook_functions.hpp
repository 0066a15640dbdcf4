// Every native function a hook can reach in the daemon's state, with what
// keeps it from holding the event loop. Script (Lua) functions are not named:
// the run limit's instruction count reaches inside every one of them.
#pragma once

#include <span>
#include <string_view>

namespace ks::service {

enum class hook_function_class_t {
    // Its work grows with its arguments, which the state's memory cap bounds,
    // or it calls back into script code that the run limit reaches.
    bounded_by_input,
    // It can loop long within one call and looks at the run limit as it goes.
    stepped,
    // It would end, block or escape the daemon: it raises instead.
    refused,
    // It could wait: it opens only regular files, without waiting, or answers
    // at once from a stream that has nothing to wait for.
    non_blocking,
    // It waits by yielding the hook to the event loop.
    yields,
};

struct hook_function_t {
    // Where a walk from the globals, the modules and the registry meets it first.
    std::string_view name;
    hook_function_class_t kind;
};

std::span<const hook_function_t> hook_functions();

}  // namespace ks::service
