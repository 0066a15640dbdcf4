/*
 * Opens the key-value database on the first apply and later adjusts only its tracing, holding the
 * configured directory against the one kept in dir_.
 */
#include "daemon/store.hpp"

#include "kestrad_config.pb.h"

#include <boost/filesystem.hpp>

namespace ks::service {

store_t::store_t(boost::asio::io_context& io, const zx::KestradConfig& config) : config_(config), store_(io) {}

void store_t::apply()
{
    bool trace = config_.log_level() == zx::LOG_LEVEL_DEBUG;
    if (!store_.initialized()) {
        // While the store is uninitialized, each apply takes the directory afresh.
        dir_ = config_.var_lib_dir();
        boost::filesystem::create_directories(dir_);
        store_.init(boost::filesystem::path(dir_) / "store.db", trace);
    } else {
        // Runs before the path comparison, so tracing changes even when that throws.
        store_.set_trace(trace);
    }
    // Element by element: a trailing slash makes another path.
    if (boost::filesystem::path(config_.var_lib_dir()) != boost::filesystem::path(dir_))
        throw util::restart_required_t("Store path changed");
}

}  // namespace ks::service
