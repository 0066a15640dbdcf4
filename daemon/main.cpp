// The daemon's entry: started by quorad with the control socket in
// COM_ZARNEX_MONITOR, it pulls its configuration, applies it to every service
// in inventory order, handles its signals, stops in a fixed order and exits
// with an error-code status. Without the variable only the standalone
// command line answers.
#include "daemon/inventory.hpp"
#include "daemon/connection_caps.hpp"
#include "daemon/descriptor_limit.hpp"
#include "daemon/prerequisites.hpp"
#include "daemon/service.hpp"
#include "daemon/quorad/tie.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/callback_wrapper.hpp"
#include "foundation/fork/cemetery.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/log_layer.hpp"
#include "foundation/startup.hpp"
#include "lua/zx/state.hpp"

#include "error.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <gmime/gmime.h>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#ifndef KS_VERSION
#define KS_VERSION "0.0.0"
#endif

namespace {

using zx::util::log_level_t;

const char* const program_name = "zarnex-kestrad";
const char* const version = KS_VERSION;

// GMime keeps process-wide tables; set them up before main and tear them
// down at exit, after the last message object is gone.
struct gmime_init_t {
    gmime_init_t()
    {
        g_mime_init();
        std::atexit([] { g_mime_shutdown(); });
    }
} const gmime_init;

void say(log_level_t level, const std::string& text)
{
    if (zx::util::get_log_level() <= level)
        zx::util::log(level, text);
}

// An optional sign, then decimal digits only, within the range of int.
std::optional<int> parse_descriptor(const char* text)
{
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p == '\0')
        return std::nullopt;
    long long value = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

bool is_permission_error(const std::exception& e)
{
    const auto code = cf_error_code_of(e);
    return code == boost::system::errc::permission_denied || code == boost::system::errc::operation_not_permitted;
}

class app_t {
public:
    [[noreturn]] void run(int argc, char** argv);

private:
    // A signal set with its own completion guard: cancelling marks the
    // handlers already queued stale, arming again starts a fresh generation.
    struct signal_wait_t {
        explicit signal_wait_t(boost::asio::io_context& io) : set(io) {}
        ~signal_wait_t() { guard.invalidate_callbacks(); }

        void cancel()
        {
            boost::system::error_code ignored;
            set.cancel(ignored);
            guard.invalidate_callbacks();
        }

        template <typename Handler>
        void arm(Handler&& handler)
        {
            set.async_wait(guard.wrap(std::forward<Handler>(handler)));
        }

        ks::util::callback_wrapper_t guard;
        boost::asio::signal_set set;
    };

    // The one process-wide delegate of the tie: a link failure becomes the
    // "QuoraD: " exception that leaves the event loop and ends the process.
    class quorad_delegate_t : public ks::quorad::tie_t::delegate_t {
    public:
        void on_error(std::exception_ptr e) override
        {
            throw cf_exception_t(cf_error_code_of_ptr(e), "QuoraD: " + cf_exception_ptr_text(e));
        }
    };

    std::unique_ptr<ks::quorad::tie_t> make_quorad_tie(int argc, char** argv);
    void get_config();
    void apply_config();
    void stop();
    void on_terminate_signal(const boost::system::error_code& ec);
    void on_sighup(const boost::system::error_code& ec);
    void on_sigchld(const boost::system::error_code& ec);
    void wait_for_sighup();
    void wait_for_sigchld();

    static void add_signal(signal_wait_t& wait, int signum)
    {
        boost::system::error_code ec;
        wait.set.add(signum, ec);
        if (ec)
            throw boost::system::system_error(ec, "signal");
    }

    // Fields in construction order; the stop destroys them in reverse.
    int status = zx::EC_OK;
    boost::asio::io_context io_context{1};
    ks::fork::cemetery_t cemetery{io_context};
    zx::KestradConfig config;
    unsigned int revision = 0;
    std::unique_ptr<ks::quorad::tie_t> tie;
    ks::service::service_list_t services;
    std::optional<signal_wait_t> sighup_wait;
    std::optional<signal_wait_t> termination_wait;
    std::optional<signal_wait_t> sigchld_wait;
    // Said once the configuration has set the log level.
    std::string descriptor_limit;

    static quorad_delegate_t quorad_delegate;
};

app_t::quorad_delegate_t app_t::quorad_delegate;

std::unique_ptr<ks::quorad::tie_t> app_t::make_quorad_tie(int argc, char** argv)
{
    const char* monitor = std::getenv("COM_ZARNEX_MONITOR");
    if (!monitor)
        cf_standalone_main(program_name, version, argc, argv);

    // A negative number is no descriptor either (it would read as "not open").
    const auto fd = parse_descriptor(monitor);
    if (!fd || *fd < 0) {
        cf_log_write(cf_log_t::Error, std::string("Invalid COM_ZARNEX_MONITOR value \"") + monitor + "\"");
        cf_exit_with_status(zx::EC_INVALID_ARGUMENT);
    }

    // Only a stream socket will do: epoll would also take a pipe or /dev/null.
    int type = 0;
    socklen_t length = sizeof type;
    boost::system::error_code ec;
    if (::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        ec.assign(errno, boost::system::system_category());
    else if (type != SOCK_STREAM)
        ec.assign(ENOTSOCK, boost::system::system_category());
    if (ec)
        throw boost::system::system_error(ec, "assign");
    boost::asio::local::stream_protocol::socket socket(io_context);
    socket.assign(boost::asio::local::stream_protocol(), *fd, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
    // Children started for scripts must not inherit the control link.
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);

    return std::make_unique<ks::quorad::tie_t>(
        io_context, std::make_unique<ks::util::local_stream_socket_t>(std::move(socket)), quorad_delegate);
}

void app_t::run(int argc, char** argv)
{
    try {
        descriptor_limit = ks::service::raise_descriptor_limit() + "; " + ks::service::connection_caps_text();
        tie = make_quorad_tie(argc, argv);
        services = ks::service::make_services(io_context, config, *tie, revision, cemetery);
        sighup_wait.emplace(io_context);
        termination_wait.emplace(io_context);
        sigchld_wait.emplace(io_context);

        cf_install_terminate_handler();
        cf_install_protobuf_log_handler();

        if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
            throw boost::system::system_error(errno, boost::system::system_category(), "signal");
        add_signal(*sighup_wait, SIGHUP);
        add_signal(*termination_wait, SIGTERM);
        add_signal(*termination_wait, SIGINT);
        add_signal(*sigchld_wait, SIGCHLD);
    } catch (const std::exception& e) {
        // Nothing is served yet: report and end without the stop sequence.
        cf_log_write(cf_log_t::Error, cf_exception_text(e));
        ks::service::inventory_builder_t::destroy_in_reverse(services);
        cf_exit_with_status(cf_proto_code_of(e));
    }

    try {
        wait_for_sighup();
        termination_wait->arm([this](const boost::system::error_code& ec, int) { on_terminate_signal(ec); });
        wait_for_sigchld();
        get_config();
        io_context.run();
    } catch (zx::ErrorCode code) {
        stop();
        cf_exit_with_status(code);
    } catch (const ks::service::util::restart_required_t& e) {
        say(log_level_t::notice, std::string(e.what()) + ", will restart for config changes to take effect");
        stop();
        cf_exit_with_status(zx::EC_OK);
    } catch (const std::exception& e) {
        if (::getuid() != 0 && is_permission_error(e)) {
            // At notice with the restart line: under quorad the restart can
            // repeat, and the cause is what the administrator has to change.
            say(log_level_t::notice, cf_exception_text(e));
            say(log_level_t::notice, "Will restart for config changes to take effect");
            stop();
            cf_exit_with_status(zx::EC_OK);
        }
        say(log_level_t::error, cf_exception_text(e));
        stop();
        cf_exit_with_status(cf_proto_code_of(e));
    }
    cf_exit_with_status(status);
}

void app_t::get_config()
{
    tie->get_config([this](zx::KestradConfig& received, unsigned int received_revision) {
        revision = received_revision;
        if (&received != &config)
            config = received;
        apply_config();
    });
}

void app_t::apply_config()
{
    // Every answer is applied in full, whatever its revision.
    try {
        // The log settings come first, so that a refusal of the paths reaches
        // the configured log, not only standard error, which under quorad goes
        // nowhere an administrator looks. A log that cannot be made is named
        // with the other missing paths when its directory is one of them.
        std::exception_ptr log_failure;
        try {
            services.front()->apply();  // the logger, first in the inventory
        } catch (const std::exception&) {
            log_failure = std::current_exception();
        }
        ks::service::check_prerequisites(config);
        if (log_failure)
            std::rethrow_exception(log_failure);
        for (auto it = std::next(services.begin()); it != services.end(); ++it)
            (*it)->apply();
    } catch (const ks::service::util::restart_required_t& e) {
        say(log_level_t::notice, std::string(e.what()) + ", will restart for config changes to take effect");
        throw zx::EC_OK;
    } catch (const std::exception& e) {
        if (::getuid() != 0 && is_permission_error(e)) {
            say(log_level_t::notice, cf_exception_text(e));
            say(log_level_t::notice, "Will restart for config changes to take effect");
            throw zx::EC_OK;
        }
        // Standard error too: the log may be what failed (a FIFO whose reader
        // left), and the one who started the daemon reads it there.
        cf_log_write_and_stderr(cf_log_t::Error, "Cannot apply configuration (revision " + std::to_string(revision) +
                                                     "): " + cf_exception_text(e));
        throw zx::EC_BAD_CONFIG;
    }
    if (!descriptor_limit.empty())
        say(log_level_t::notice, std::exchange(descriptor_limit, std::string()));
    say(log_level_t::notice, std::string("Kestrad ") + version + ": Ready for service");
}

void app_t::stop()
{
    for (auto* wait : {&sighup_wait, &termination_wait, &sigchld_wait})
        if (*wait)
            (*wait)->cancel();
    ks::service::inventory_builder_t::destroy_in_reverse(services);
    tie.reset();
}

void app_t::on_terminate_signal(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "signal");
    say(log_level_t::notice, "Termination signal received, exiting...");
    status = zx::EC_APP_TERMINATED;
    stop();
}

void app_t::on_sighup(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "signal");
    say(log_level_t::notice, "SIGHUP received, config will be ordered from QuoraD");
    get_config();
    wait_for_sighup();
}

void app_t::on_sigchld(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "signal");
    say(log_level_t::debug, "SIGCHLD received");
    cemetery.reap();
    wait_for_sigchld();
}

void app_t::wait_for_sighup()
{
    sighup_wait->arm([this](const boost::system::error_code& ec, int) { on_sighup(ec); });
}

void app_t::wait_for_sigchld()
{
    sigchld_wait->arm([this](const boost::system::error_code& ec, int) { on_sigchld(ec); });
}

}  // namespace

namespace {

// GLib reads G_SLICE once, before main: unless it says always-malloc, GLib
// keeps the memory of every header field a parse built for its own reuse,
// so after a burst of header-heavy messages the daemon stays near its peak.
// The daemon starts itself again with it (same process, same pid); a value
// the administrator set is kept.
// The file started again is the one this process was started from, by the
// same name, so that the process name stays the file's. When the running
// image is not that file (a tool such as valgrind, or the dynamic loader run
// by hand, holds the daemon) or the file is gone, the daemon goes on as it
// is: starting the image again would start the tool without the daemon.
void exec_with_system_allocator(char** argv)
{
    if (std::getenv("G_SLICE") != nullptr)
        return;
    const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    struct stat running, named;
    if (path == nullptr || ::stat("/proc/self/exe", &running) != 0 || ::stat(path, &named) != 0 ||
        running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return;
    if (::setenv("G_SLICE", "always-malloc", 1) != 0)
        return;
    ::execv(path, argv);
    ::unsetenv("G_SLICE");  // exec failed: GLib's own allocator it is
}

}  // namespace

int main(int argc, char** argv)
{
    exec_with_system_allocator(argv);
    zx::lua::return_freed_pages_at_once();
    app_t app;
    app.run(argc, argv);
}
