// Pipeline log lines: the step's name, a blank, the message id, ": ", the text.
#pragma once

#include "foundation/log.hpp"

#include <exception>
#include <string>

namespace ks::smtp::proc {

inline bool logs(zx::util::log_level_t level)
{
    return zx::util::get_log_level() <= level;
}

void log_step(zx::util::log_level_t level, const char* step, const std::string& id, const std::string& text);

// The line is built only when it will be written.
inline void log_step_error(const char* step, const std::string& id, const char* what, const std::exception_ptr& e)
{
    if (logs(zx::util::log_level_t::error))
        log_step(zx::util::log_level_t::error, step, id, what + zx::util::exception_text(e));
}

} // namespace ks::smtp::proc
