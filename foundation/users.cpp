#include "foundation/users.hpp"

#include "foundation/error.hpp"
#include "foundation/log_layer.hpp"

#include "error.pb.h"
#include "local_user.pb.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

boost::system::error_code errno_code(int error)
{
    return boost::system::error_code(error, boost::system::system_category());
}

void lstat_or_throw(const std::string& path, struct stat& status)
{
    if (::lstat(path.c_str(), &status) != 0)
        throw boost::filesystem::filesystem_error("lstat", path, errno_code(errno));
}

void take_entry(cf_user_t& user, const std::string& path, const struct stat& status)
{
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
        return;
    if (status.st_uid != user.uid || status.st_gid != cf_user_gid(user))
        cf_chown_to_user(user, path);
}

} // namespace

cf_user_t cf_resolve_user(const zx::LocalUser& local)
{
    cf_user_t user;
    if (local.has_uid()) {
        user.uid = static_cast<uid_t>(static_cast<std::uint32_t>(local.uid()));
        return user;
    }
    const std::string& name = local.name();
    errno = 0;
    const struct passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        const int error = errno;
        throw std::runtime_error("getpwnam(\"" + name + "\"): " +
                                 (error != 0 ? std::strerror(error) : "No such user"));
    }
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.has_gid = true;
    return user;
}

gid_t cf_user_gid(cf_user_t& user)
{
    if (user.has_gid)
        return user.gid;
    errno = 0;
    const struct passwd* entry = ::getpwuid(user.uid);
    if (entry == nullptr) {
        const int error = errno;
        throw std::runtime_error("getpwuid(" + std::to_string(user.uid) + "): " +
                                 (error != 0 ? std::strerror(error) : "No user with such uid"));
    }
    user.gid = entry->pw_gid;
    user.has_gid = true;
    return user.gid;
}

std::string cf_user_to_string(const cf_user_t& user)
{
    std::string text = std::to_string(user.uid);
    if (user.has_gid)
        text += ":" + std::to_string(user.gid);
    return text;
}

void cf_chown_to_user(cf_user_t& user, const std::string& path)
{
    const gid_t gid = cf_user_gid(user);
    // lchown: an entry replaced by a link after it was examined is not followed.
    if (::lchown(path.c_str(), user.uid, gid) != 0)
        throw boost::filesystem::filesystem_error("chown", path, errno_code(errno));
    if (cf_log_threshold <= cf_log_t::Debug)
        cf_log_write(cf_log_t::Debug, "Ownership taken: \"" + path + "\"");
}

void cf_take_ownership(cf_user_t& user, const std::string& directory)
{
    struct stat top;
    lstat_or_throw(directory, top);
    if (!S_ISDIR(top.st_mode))
        throw boost::filesystem::filesystem_error("take_ownership", directory,
                                                  cf_make_error_code(zx::EC_NOT_A_DIRECTORY));
    // Default options: symbolic links to directories are not entered.
    for (boost::filesystem::recursive_directory_iterator it(directory), end; it != end; ++it) {
        const std::string path = it->path().string();
        struct stat status;
        lstat_or_throw(path, status);
        take_entry(user, path, status);
    }
    take_entry(user, directory, top);
}
