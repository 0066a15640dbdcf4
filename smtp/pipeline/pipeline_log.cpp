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

} // namespace ks::smtp::proc
