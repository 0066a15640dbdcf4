/*
 * Makes both working directories exist and, when a user is configured, passes the log, the
 * listeners' UNIX sockets and the directories to that user before the process gives up its own
 * identity. The order in apply matters, since changing owners needs the rights that the last calls
 * give away. A failed ownership change of the log or a socket is only logged, whereas a failed
 * change of groups, group or user throws. An apply that finds the process already under the target
 * ids stops before the directories are handed over.
 */
#include "daemon/drop_privileges.hpp"

#include "foundation/log_layer.hpp"
#include "foundation/users.hpp"
#include "foundation/zx/log.hpp"

#include "kestrad_config.pb.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ks::service {

namespace {

using zx::util::log_level_t;

// The listener lists whose UNIX socket files the user must own, in this order.
const zx::AnySocketList& (zx::KestradConfig::*const listener_lists[])() const = {
    &zx::KestradConfig::milter_socket, &zx::KestradConfig::spamd_socket, &zx::KestradConfig::rspamd_http_socket,
    &zx::KestradConfig::rspamd_socket, &zx::KestradConfig::smtp_socket,  &zx::KestradConfig::bcc_socket,
};

// A status error other than absence also leads to create_directory, whose throwing overload then
// reports the cause. Only the last path component is made, so the parent must exist.
void create_if_missing(const std::string& dir)
{
    boost::system::error_code ec;
    const auto st = boost::filesystem::status(dir, ec);
    if (ec || st.type() == boost::filesystem::file_not_found)
        boost::filesystem::create_directory(dir);
}

// Must directly follow the failed call, because errno is read here.
[[noreturn]] void throw_errno(const char* what)
{
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

}  // namespace

drop_privileges_t::drop_privileges_t(const zx::KestradConfig& config) : config_(config) {}

void drop_privileges_t::chown_path(const std::string& path, cf_user_t& user)
{
    const gid_t gid = cf_user_gid(user);
    // lchown: a socket path replaced by a link must not hand its target over.
    if (::lchown(path.c_str(), user.uid, gid) == 0)
        return;
    // Saved first, since building and writing the log line may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
        return;
    if (zx::util::get_log_level() <= log_level_t::warning)
        zx::util::log(log_level_t::warning, "chown " + path + ": " + std::strerror(err));
}

void drop_privileges_t::apply()
{
    const std::string spool_dir = config_.spool_dir();
    const std::string var_lib_dir = config_.var_lib_dir();
    // No user named: the daemon keeps the one it was started as.
    const auto& run_as = config_.run_as_user();
    if (!run_as.has_uid() && run_as.name().empty()) {
        create_if_missing(spool_dir);
        create_if_missing(var_lib_dir);
        // Said once a process: what the hooks start would run as root too.
        if (::geteuid() == 0 && !root_noticed_) {
            root_noticed_ = true;
            if (zx::util::get_log_level() <= log_level_t::notice)
                zx::util::log(log_level_t::notice,
                              "Running as root: no run_as_user is configured, so the hooks and the processes they "
                              "start run as root too");
        }
        return;
    }
    cf_user_t user = cf_resolve_user(run_as);

    std::string log_path;
    if (const int err = cf_log_chown(user.uid, cf_user_gid(user), log_path);
        err != 0 && zx::util::get_log_level() <= log_level_t::warning)
        zx::util::log(log_level_t::warning, "chown " + log_path + ": " + std::strerror(err));

    create_if_missing(spool_dir);
    create_if_missing(var_lib_dir);

    for (auto list : listener_lists)
        for (const auto& socket : (config_.*list)().socket())
            if (socket.has_local())
                chown_path(socket.local(), user);

    if (!config_.actual_socket().empty())
        chown_path(config_.actual_socket(), user);

    const gid_t gid = cf_user_gid(user);
    // After an earlier drop the process may lack the right to call setgroups, so a repeated apply
    // for the same user has to end here.
    if (::getuid() == user.uid && ::getgid() == gid)
        return;

    cf_take_ownership(user, spool_dir);
    cf_take_ownership(user, var_lib_dir);

    // Groups first: no group of the former identity may stay with the process.
    if (::setgroups(1, &gid) != 0)
        throw_errno("setgroups");
    if (::setgid(gid) != 0)
        throw_errno("setgid");
    // Last of the three, because once root is given up the process could no longer change its
    // groups or group.
    if (::setuid(user.uid) != 0)
        throw_errno("setuid");

    if (zx::util::get_log_level() <= log_level_t::debug)
        zx::util::log(log_level_t::debug, "Run as user " + cf_user_to_string(user));
}

}  // namespace ks::service
