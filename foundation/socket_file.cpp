/*
 * Uses lstat, which does not follow symbolic links, to see what the path itself is, and unlinks it
 * only if that is a socket.
 */
#include "foundation/socket_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ks::util {

bool remove_socket_file(const std::string& path, boost::system::error_code& ec)
{
    ec.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            ec.assign(errno, boost::system::system_category());
        return false;
    }
    if (!S_ISSOCK(st.st_mode))
        return false;
    if (::unlink(path.c_str()) != 0) {
        // Gone since the lstat: reported like an empty path.
        if (errno != ENOENT)
            ec.assign(errno, boost::system::system_category());
        return false;
    }
    return true;
}

}  // namespace ks::util
