#include "daemon/prerequisites.hpp"

#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "kestrad_config.pb.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>

namespace ks::service {

namespace {

// Only an absent path counts: one that cannot be read is the service's to report.
bool missing(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string parent_of(const std::string& path)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : parent.substr(0, slash);
}

struct collector_t {
    std::vector<std::string> found;

    void file(const std::string& path, const std::string& field)
    {
        if (!path.empty() && missing(path))
            add(path + " (" + field + ")");
    }

    // A path the daemon creates itself needs its directory.
    void directory_of(const std::string& path, const std::string& field)
    {
        if (path.empty() || !missing(path))
            return;
        const std::string parent = parent_of(path);
        if (missing(parent))
            add(parent + " (directory of " + field + ")");
    }

    // A socket file is made at bind: its directory must be there.
    void socket_directory(const std::string& path, const std::string& field)
    {
        if (!path.empty() && missing(parent_of(path)))
            add(parent_of(path) + " (directory of " + field + " " + path + ")");
    }

    void add(const std::string& item)
    {
        for (const auto& known : found)
            if (known == item)
                return;
        found.push_back(item);
    }
};

bool listens(const zx::AnySocketList& list)
{
    return list.socket_size() > 0;
}

bool repacks_with_hmac(const zx::KestradConfig& config)
{
    return config.has_repack_password() && config.repack_password().type() == zx::Password::HMAC;
}

}  // namespace

std::vector<std::string> missing_prerequisites(const zx::KestradConfig& config)
{
    collector_t c;

    // An empty run_as_user means the daemon keeps its user; a uid is checked
    // where it is used (its group is looked up there).
    const auto& user = config.run_as_user();
    if (!user.has_uid() && !user.name().empty() && ::getpwnam(user.name().c_str()) == nullptr)
        c.add("user \"" + user.name() + "\" (run_as_user)");

    if (config.log().type() == zx::Log::FILE)
        c.directory_of(config.log().path(), "log");
    if (config.actual_log().type() == zx::Log::FILE)
        c.directory_of(config.actual_log().path(), "actual_log");
    c.directory_of(config.spool_dir(), "spool_dir");
    c.directory_of(config.var_lib_dir(), "var_lib_dir");

    const struct {
        const zx::AnySocketList& list;
        const char* name;
    } lists[] = {
        {config.milter_socket(), "milter_socket"},
        {config.spamd_socket(), "spamd_socket"},
        {config.rspamd_http_socket(), "rspamd_http_socket"},
        {config.rspamd_socket(), "rspamd_socket"},
        {config.smtp_socket(), "smtp_socket"},
        {config.bcc_socket(), "bcc_socket"},
    };
    for (const auto& l : lists)
        for (const auto& socket : l.list.socket())
            if (socket.has_local())
                c.socket_directory(socket.local(), l.name);
    // The native check entrance always listens there.
    c.socket_directory(config.actual_socket(), "actual_socket");

    // The hooks the Lua service loads: those of the entrances that listen.
    const struct {
        bool listening;
        const zx::LuaChunk& hook;
        const char* name;
    } hooks[] = {
        {listens(config.milter_socket()), config.milter_hook(), "milter_hook"},
        {listens(config.spamd_socket()), config.spamd_report_hook(), "spamd_report_hook"},
        {listens(config.rspamd_http_socket()) || listens(config.rspamd_socket()), config.rspamd_hook(), "rspamd_hook"},
        {listens(config.smtp_socket()), config.smtp_hook(), "smtp_hook"},
    };
    for (const auto& h : hooks)
        if (h.listening && h.hook.chunk_case() == zx::LuaChunk::kFile)
            c.file(h.hook.file(), h.name);

    c.file(config.smtp_ssl_certificate(), "smtp_ssl_certificate");
    c.file(config.smtp_ssl_key(), "smtp_ssl_key");
    // Read on every pass: the resolver by the DNS service, the CA file or
    // directory by the SMTP client and the sandbox connector.
    c.file(config.dns_resolver_conf_path(), "dns_resolver_conf_path");
    c.file(config.ca_path(), "ca_path");
    // The templates: the BCC reports', and the translations of the native
    // entrance's notices when languages are named.
    // The repacker's notice too, when it carries the quarantine id that an
    // HMAC password is derived from.
    if (listens(config.bcc_socket()) || config.report_languages().item_size() > 0 || repacks_with_hmac(config))
        c.file(config.templates_dir(), "templates_dir");
    return c.found;
}

std::optional<std::string> configuration_fault(const zx::KestradConfig& config)
{
    // Without the notice every repacked message would be deferred at each
    // retry, and its recipient could never learn the archive's password.
    if (repacks_with_hmac(config) && config.templates_dir().empty())
        return std::string("repack_password of type HMAC needs templates_dir: the repacker renders the notice "
                           "that shows the quarantine id from its templates");
    return std::nullopt;
}

void check_prerequisites(const zx::KestradConfig& config)
{
    if (const auto fault = configuration_fault(config))
        throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), *fault);
    const auto found = missing_prerequisites(config);
    if (found.empty())
        return;
    // The paths are the administrator's, but a newline in one would still
    // forge a log line of its own.
    std::string text = "Missing on this machine: ";
    for (std::size_t i = 0; i < found.size(); ++i)
        text += (i ? ", " : "") + ks::util::log_escape(found[i]);
    throw cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), text);
}

}  // namespace ks::service
