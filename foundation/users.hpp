// The local user the daemon runs as, its resolution through the password
// database, and the change of owner of the directories the daemon writes to
// before it gives up root. Ownership changes never follow symbolic links.
#pragma once

#include <string>

#include <sys/types.h>

namespace zx {
class LocalUser;  // local_user.pb.h
}

struct cf_user_t {
    uid_t uid = 0;
    bool has_gid = false;
    gid_t gid = 0;  // meaningful only when has_gid is set
};

// A uid in the record wins over a name; a name is looked up with getpwnam.
// Throws std::runtime_error when the name is unknown.
cf_user_t cf_resolve_user(const zx::LocalUser& user);
// The primary group, looked up (once) with getpwuid when not yet known.
gid_t cf_user_gid(cf_user_t& user);
// "uid" or "uid:gid".
std::string cf_user_to_string(const cf_user_t& user);
// lchown of the path itself; throws boost::filesystem::filesystem_error.
void cf_chown_to_user(cf_user_t& user, const std::string& path);
// Recursive change of owner of a directory tree: directories and regular
// files only, links neither changed nor followed; the top directory last.
void cf_take_ownership(cf_user_t& user, const std::string& directory);
