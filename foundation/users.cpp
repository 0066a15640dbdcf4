/*
 * Works out the uid and gid of a local user and gives that user ownership of a path or a whole
 * directory tree. cf_resolve_user fills a cf_user_t; when only a uid was given, the gid is looked
 * up by cf_user_gid on first need and kept there, which is why the other functions take the user
 * by non-const reference. cf_take_ownership checks and opens the top directory, has take_directory
 * recurse through its entries, and changes the top itself at the end. Failures are thrown, and
 * changes made before one remain.
 */
#include "foundation/users.hpp"

#include "foundation/log_layer.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "local_user.pb.h"

#include <boost/filesystem/exception.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

boost::system::error_code errno_code(int error)
{
    return boost::system::error_code(error, boost::system::system_category());
}

// The operation is a label for the message and need not name the call that failed: a failed dup is
// reported as "opendir".
[[noreturn]] void throw_errno(const char* operation, const std::string& path)
{
    throw boost::filesystem::filesystem_error(operation, path, errno_code(errno));
}

// Owns the descriptor; a negative value means there is none. A copy would close the same
// descriptor twice.
struct fd_guard_t {
    int fd;
    ~fd_guard_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// May throw, since comparing the group can need a lookup. That lookup is skipped when the uid
// already differs.
bool needs_change(cf_user_t& user, const struct stat& status)
{
    return status.st_uid != user.uid || status.st_gid != cf_user_gid(user);
}

void log_taken(const std::string& path)
{
    if (cf_log_threshold <= cf_log_t::Debug)
        cf_log_write(cf_log_t::Debug, "Ownership taken: \"" + path + "\"");
}

// The tree is walked through directory descriptors, never by path: a
// directory replaced by a symbolic link while the walk runs (the tree belongs
// to the unprivileged user) can lead neither the walk nor a change of owner
// out of the tree.
void take_directory(cf_user_t& user, int dir_fd, const std::string& dir_path)
{
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate.
    // dir_fd stays open for the calls below and still belongs to the caller.
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0)
        throw_errno("opendir", dir_path);
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        throw_errno("opendir", dir_path);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                throw_errno("readdir", dir_path);
            return;
        }
        const std::string name = entry->d_name;
        // Following these two would repeat this directory without end or climb out of the tree.
        if (name == "." || name == "..")
            continue;
        const std::string path = dir_path + "/" + name;
        struct stat status;
        if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            throw_errno("lstat", path);
        if (S_ISREG(status.st_mode)) {
            if (needs_change(user, status)) {
                // If the file has become a symbolic link by now, the flag makes the change apply
                // to the link and not to its target.
                if (::fchownat(dir_fd, name.c_str(), user.uid, cf_user_gid(user), AT_SYMLINK_NOFOLLOW) != 0)
                    throw_errno("chown", path);
                log_taken(path);
            }
        } else if (S_ISDIR(status.st_mode)) {
            fd_guard_t sub{::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (sub.fd < 0) {
                // Replaced by a link or a file since it was examined.
                if (errno == ELOOP || errno == ENOTDIR)
                    continue;
                throw_errno("opendir", path);
            }
            // The name may lead to something else by now, so the device and inode of the opened
            // directory are compared with those examined before.
            struct stat opened;
            if (::fstat(sub.fd, &opened) != 0)
                throw_errno("lstat", path);
            // Swapped for another directory since it was examined: leave it.
            if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
                continue;
            // Each directory is changed right before its entries.
            if (needs_change(user, opened)) {
                if (::fchown(sub.fd, user.uid, cf_user_gid(user)) != 0)
                    throw_errno("chown", path);
                log_taken(path);
            }
            // Each level keeps two descriptors open until it returns, so a very deep tree can run
            // into the process limit, which ends the walk with an exception.
            take_directory(user, sub.fd, path);
        }
        // Symbolic links, sockets, FIFOs and devices are left as they are.
    }
}

}  // namespace

cf_user_t cf_resolve_user(const zx::LocalUser& local)
{
    cf_user_t user;
    // A uid takes precedence over a name and is not looked up here, so an unknown one shows only
    // when its group is needed.
    if (local.has_uid()) {
        user.uid = static_cast<uid_t>(static_cast<std::uint32_t>(local.uid()));
        return user;
    }
    const std::string& name = local.name();
    // getpwnam returns null both for an unknown name and for a failure. Clearing errno first lets
    // the message tell them apart.
    errno = 0;
    const struct passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        const int error = errno;
        throw std::runtime_error("getpwnam(\"" + name + "\"): " + (error != 0 ? std::strerror(error) : "No such user"));
    }
    // The entry lies in storage that a later lookup may overwrite, so its values are copied at
    // once.
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    user.has_gid = true;
    return user;
}

// Looks the group up once and keeps it in user; later calls return the kept value even if the
// account changes.
gid_t cf_user_gid(cf_user_t& user)
{
    if (user.has_gid)
        return user.gid;
    errno = 0;
    const struct passwd* entry = ::getpwuid(user.uid);
    if (entry == nullptr) {
        const int error = errno;
        throw std::runtime_error("getpwuid(" + std::to_string(user.uid) +
                                 "): " + (error != 0 ? std::strerror(error) : "No user with such uid"));
    }
    user.gid = entry->pw_gid;
    user.has_gid = true;
    return user.gid;
}

// Does no lookup, so a user known by uid alone prints as "1000", and as "1000:1000" once a gid of
// 1000 is known.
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
        throw_errno("chown", path);
    log_taken(path);
}

void cf_take_ownership(cf_user_t& user, const std::string& directory)
{
    struct stat top;
    if (::lstat(directory.c_str(), &top) != 0)
        throw_errno("lstat", directory);
    // lstat does not follow links, so a symbolic link to a directory is refused here as well.
    if (!S_ISDIR(top.st_mode))
        throw boost::filesystem::filesystem_error("take_ownership", directory,
                                                  cf_make_error_code(zx::EC_NOT_A_DIRECTORY));
    fd_guard_t fd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0)
        throw_errno("opendir", directory);
    struct stat opened;
    if (::fstat(fd.fd, &opened) != 0)
        throw_errno("lstat", directory);
    // Ensures that the directory opened is the one examined, because the check before the end of
    // this function relies on the earlier status.
    if (opened.st_dev != top.st_dev || opened.st_ino != top.st_ino)
        throw boost::filesystem::filesystem_error("take_ownership", directory, errno_code(ESTALE));
    take_directory(user, fd.fd, directory);
    // The top directory last, with the status taken first.
    if (needs_change(user, top)) {
        // If the walk throws, this is not reached and the top directory keeps its former owner. A
        // repeated run passes over entries that already have the right owner.
        if (::fchown(fd.fd, user.uid, cf_user_gid(user)) != 0)
            throw_errno("chown", directory);
        log_taken(directory);
    }
}
