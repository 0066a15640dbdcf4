// Last service of the inventory: prepares the directories and socket files
// the daemon needs as the configured user, hands them over, then changes the
// process's groups, group and user. Being last, every listener has opened its
// sockets by then. A configuration that names no user (no uid, empty name)
// only gets its directories: the daemon keeps the user it was started as
// (and says so once when that is root).
#pragma once

#include "daemon/service.hpp"

#include <string>

struct cf_user_t;

namespace zx {
class KestradConfig;
}

namespace ks::service {

class drop_privileges_t : public ks::util::service_t {
public:
    explicit drop_privileges_t(const zx::KestradConfig& config);
    void apply() override;

    // Changes the owner of one path without following a symbolic link. A
    // missing path is no error; any other failure is only a warning line.
    static void chown_path(const std::string& path, cf_user_t& user);

private:
    const zx::KestradConfig& config_;
    bool root_noticed_ = false;
};

}  // namespace ks::service
