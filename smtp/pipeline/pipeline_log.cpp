#include "smtp/pipeline/pipeline_log.hpp"

namespace ks::smtp::proc {

void log_step(zx::util::log_level_t level, const char* step, const std::string& id, const std::string& text)
{
    if (!logs(level))
        return;
    std::string line;
    line.reserve(std::char_traits<char>::length(step) + id.size() + text.size() + 3);
    line.append(step).append(" ").append(id).append(": ").append(text);
    // A log sink that fails must not take the message's step down with it.
    try {
        zx::util::log(level, line);
    } catch (...) {
    }
}

void log_step_error(const char* step, const std::string& id, const char* what, const std::exception_ptr& e)
{
    // The steps of one message report its failure one after the other on
    // the event loop's thread; only the last failure is remembered.
    thread_local std::exception_ptr last_error;
    thread_local std::string last_id;
    const bool again = e && e == last_error && id == last_id;
    if (!again) {
        last_error = e;
        last_id = id;
    }
    const auto level = again ? zx::util::log_level_t::debug : zx::util::log_level_t::error;
    // The line is built only when it will be written.
    if (logs(level))
        log_step(level, step, id, what + zx::util::exception_text(e));
}

}  // namespace ks::smtp::proc
