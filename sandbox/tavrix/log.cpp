/*
 * Keeps one mutex-guarded level and sink for the whole process; the level is only stored, not
 * applied when logging.
 */
#include "sandbox/tavrix/log.hpp"

#include <mutex>
#include <utility>

namespace zx::tavrix::util {

namespace {

struct settings_t {
    std::mutex mutex;
    int level = 0;
    // Discards the text, so logging works before a sink is set.
    logger_t logger = [](int, const std::string&) {};
};

settings_t& settings()
{
    // Built on first use, so it is ready even for calls made during static initialisation.
    static settings_t s;
    return s;
}

}  // namespace

void set_log_level(int level)
{
    std::lock_guard lock(settings().mutex);
    settings().level = level;
}

int get_log_level()
{
    std::lock_guard lock(settings().mutex);
    return settings().level;
}

logger_t set_logger(logger_t sink)
{
    std::lock_guard lock(settings().mutex);
    return std::exchange(settings().logger, std::move(sink));
}

logger_t get_logger()
{
    std::lock_guard lock(settings().mutex);
    return settings().logger;
}

void log(int level, const std::string& text)
{
    std::lock_guard lock(settings().mutex);
    if (!settings().logger)
        throw std::bad_function_call();
    settings().logger(level, text);
}

}  // namespace zx::tavrix::util
