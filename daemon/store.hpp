// The store service: owns the local key-value store, opens "store.db" in the state directory at
// the first configuration, and keeps that location for the life of the process.
#pragma once

#include "daemon/service.hpp"
#include "store/sqlite_store.hpp"

#include <boost/asio/io_context.hpp>

#include <string>

namespace zx {
class KestradConfig;
}

namespace ks::service {

class store_t final : public ks::util::service_t {
public:
    store_t(boost::asio::io_context& io, const zx::KestradConfig& config);

    // Opens the database the first time, then only switches statement tracing; a changed
    // directory throws restart_required_t "Store path changed".
    void apply() override;

    ks::store::sqlite_store_t& store() { return store_; }

private:
    const zx::KestradConfig& config_;
    std::string dir_;
    ks::store::sqlite_store_t store_;
};

}  // namespace ks::service
