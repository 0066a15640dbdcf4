#include "daemon/logger.hpp"

#include "foundation/log_layer.hpp"
#include "foundation/zx/log.hpp"
#include "sandbox/tavrix/log.hpp"

#include "kestrad_config.pb.h"

namespace ks::service {

logger_t::logger_t(const zx::KestradConfig& config) : config_(config)
{
    // The forwarding refers to nothing of the logger, so it may outlive it.
    zx::util::exchange_log_function([](zx::util::log_level_t level, const std::string& text) {
        cf_log_write(static_cast<cf_log_t::level_t>(level), text);
    });
    // The sandbox client logs through its own sink, to the same layer.
    zx::tavrix::util::set_logger(
        [](int level, const std::string& text) { cf_log_write(static_cast<cf_log_t::level_t>(level), text); });
}

void logger_t::apply()
{
    // An absent log_level reads as LOG_LEVEL_DEBUG (1), the enum's first value.
    const int level = config_.log_level();
    cf_log_threshold = cf_log_level_from_proto(level);
    // A sink that cannot be made leaves the previous one and the process-wide
    // threshold in place; the pass fails.
    auto sink = cf_make_log(config_.has_actual_log() ? config_.actual_log() : zx::Log(), {}, {});
    cf_set_log(std::move(sink));
    zx::util::set_log_level(level - 1);
    zx::tavrix::util::set_log_level(level - 1);
}

}  // namespace ks::service
