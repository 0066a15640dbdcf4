// Pipeline log lines: the step's name, a blank, the message id, ": ", the text.
#pragma once

#include "foundation/zx/log.hpp"

#include <exception>
#include <string>

namespace ks::smtp::proc {

inline bool logs(zx::util::log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

void log_step(zx::util::log_level_t level, const char* step, const std::string& id, const std::string& text);

// At error for the first step that reports e for message id; the steps that
// abort after it because of the same failure (it travels between them as one
// exception) write their lines at debug, so that one client leaving in the
// middle of DATA is one error line, not one per step.
void log_step_error(const char* step, const std::string& id, const char* what, const std::exception_ptr& e);

}  // namespace ks::smtp::proc
