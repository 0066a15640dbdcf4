// The sandbox client's own process-wide log sink and level; the daemon's
// logger service points the sink at the daemon's log.
#pragma once

#include <functional>
#include <string>

namespace zx::tavrix::util {

using logger_t = std::function<void(int, const std::string&)>;

void set_log_level(int level);
int get_log_level();
// Returns the previous sink.
logger_t set_logger(logger_t sink);
logger_t get_logger();
// Calls the sink under the lock; callers compare levels themselves. An empty
// sink throws std::bad_function_call. A sink must not log again.
void log(int level, const std::string& text);

}  // namespace zx::tavrix::util
