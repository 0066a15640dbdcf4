// Removal of a stale UNIX-domain socket file. Only a socket is removed: a
// regular file, a directory or a symbolic link (even one that points to a
// socket) at the path is left alone, so a configured path can never be used
// to delete something else.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace ks::util {

// True when a socket file was unlinked; false when the path holds nothing or
// no socket. Failures of lstat other than "no such file", and of unlink, set
// ec.
bool remove_socket_file(const std::string& path, boost::system::error_code& ec);

}  // namespace ks::util
