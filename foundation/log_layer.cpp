// The log layer's state (mode, sink, start-up buffer), the three sinks and the
// factory that builds a sink from the log settings.
#include "foundation/log_layer.hpp"

#include "log.pb.h"

#include <boost/filesystem/exception.hpp>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

int cf_log_threshold = 0;

namespace {

enum log_mode_t : int { buffering = 0, installed = 1, torn_down = 2 };

using buffered_line_t = std::pair<cf_log_t::level_t, std::string>;

// All constant-initialised, so that lines logged from other translation units'
// static initialisers find the layer ready. Destruction runs in reverse order:
// the guard below first, then the sink, the buffer and the mutex.
constinit std::mutex log_mutex;
// Lines a file sink could not write, under the log mutex; kept across a
// reload's new sink, which says it first.
std::size_t dropped_lines = 0;
constinit std::shared_ptr<cf_log_t> log_sink;
constinit std::vector<buffered_line_t> log_buffer;
constinit std::atomic<int> log_mode{buffering};

constexpr char out_of_memory_line[] = "Error: Not enough memory\n";

std::string plain_line(int level, const std::string& text)
{
    std::string line = cf_log_level_name(level);
    line.append(": ").append(text).push_back('\n');
    return line;
}

// Local time, second resolution: 2023-Mar-07 14:05:09. The month names are
// fixed so that no locale can change them.
std::string time_stamp()
{
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

int syslog_priority(int level)
{
    return level >= 0 && level <= 4 ? 7 - level : LOG_ERR;
}

class log_static_guard_t {
public:
    constexpr log_static_guard_t() = default;
    // Process exit: from here on lines go to standard error. Lines that never
    // found a sink are written now rather than lost.
    ~log_static_guard_t()
    {
        log_mode = torn_down;
        std::vector<buffered_line_t> lines;
        lines.swap(log_buffer);
        if (lines.empty())
            return;
        cf_log_write(cf_log_t::Debug, "Flushing log...");
        for (const auto& [level, text] : lines)
            cf_log_write(level, text);
    }
};

constinit log_static_guard_t log_static_guard;

// Optional sign, then digits, within int; nothing else.
bool parse_int(const char* text, int& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

int syslog_facility(int facility)
{
    switch (facility) {
    case zx::Log::DAEMON:
        return LOG_DAEMON;
    case zx::Log::USER:
        return LOG_USER;
    case zx::Log::MAIL:
        return LOG_MAIL;
    case zx::Log::LOCAL0:
        return LOG_LOCAL0;
    case zx::Log::LOCAL1:
        return LOG_LOCAL1;
    case zx::Log::LOCAL2:
        return LOG_LOCAL2;
    case zx::Log::LOCAL3:
        return LOG_LOCAL3;
    case zx::Log::LOCAL4:
        return LOG_LOCAL4;
    case zx::Log::LOCAL5:
        return LOG_LOCAL5;
    case zx::Log::LOCAL6:
        return LOG_LOCAL6;
    case zx::Log::LOCAL7:
        return LOG_LOCAL7;
    default:
        return LOG_DAEMON;
    }
}

}  // namespace

// --- cf_log_t --------------------------------------------------------------

void cf_log_t::empty_callback(std::string) {}

cf_log_t::cf_log_t(callback_t line, callback_t tagged)
    : line_callback(line ? std::move(line) : callback_t(&cf_log_t::empty_callback)),
      tagged_line_callback(tagged ? std::move(tagged) : callback_t(&cf_log_t::empty_callback))
{}

cf_log_t::~cf_log_t() = default;

// --- standard error --------------------------------------------------------

cf_console_log_t::cf_console_log_t(callback_t line, callback_t tagged) : cf_log_t(std::move(line), std::move(tagged)) {}

void cf_console_log_t::open() {}

void cf_console_log_t::write(level_t level, const std::string& text)
{
    const std::string line = plain_line(level, text);
    std::lock_guard lock(log_mutex);
    cf_write_all(2, line.data(), line.size());
}

void cf_console_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    const std::string line = tag + "-" + std::to_string(number) + ": " + text + "\n";
    std::lock_guard lock(log_mutex);
    cf_write_all(2, line.data(), line.size());
}

void cf_console_log_t::out_of_memory()
{
    cf_write_all(2, out_of_memory_line, sizeof out_of_memory_line - 1);
}

// --- file or descriptor ----------------------------------------------------

cf_file_log_t::cf_file_log_t(int fd, bool owns_fd, callback_t line, callback_t tagged)
    : cf_log_t(std::move(line), std::move(tagged)), fd(fd), owns_fd(owns_fd), pid(::getpid())
{}

cf_file_log_t::~cf_file_log_t()
{
    if (owns_fd && fd >= 0)
        ::close(fd);
}

void cf_file_log_t::open() {}

int cf_file_log_t::chown_to(uid_t uid, gid_t gid)
{
    if (!owns_fd || !regular_file)
        return 0;
    return ::fchown(fd, uid, gid) == 0 ? 0 : errno;
}

void cf_file_log_t::put(const std::string& line)
{
    // A line the descriptor does not take now (a FIFO whose reader is behind
    // or gone, a full disk) is dropped, not waited for: the loop goes on, and
    // the next line that goes through says how many were lost.
    if (dropped_lines > 0) {
        std::string note = time_stamp();
        note.append(" [").append(std::to_string(pid)).append("] ");
        note.append(
            plain_line(Warning, std::to_string(dropped_lines) + " log lines were dropped: the log did not take them"));
        if (!cf_write_all(fd, note.data(), note.size())) {
            ++dropped_lines;
            return;
        }
        dropped_lines = 0;
    }
    if (!cf_write_all(fd, line.data(), line.size()))
        ++dropped_lines;
}

void cf_file_log_t::write(level_t level, const std::string& text)
{
    std::string line = time_stamp();
    line.append(" [").append(std::to_string(pid)).append("] ").append(plain_line(level, text));
    std::lock_guard lock(log_mutex);
    put(line);
}

void cf_file_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    std::string line = time_stamp();
    line.append(" [").append(tag).append("-").append(std::to_string(number)).append("] ");
    line.append(text).push_back('\n');
    std::lock_guard lock(log_mutex);
    put(line);
}

void cf_file_log_t::out_of_memory()
{
    cf_write_all(fd, out_of_memory_line, sizeof out_of_memory_line - 1);
}

// --- syslog ----------------------------------------------------------------

cf_syslog_log_t::cf_syslog_log_t(const char* ident, int facility, callback_t line, callback_t tagged)
    : cf_log_t(std::move(line), std::move(tagged)), facility(facility), ident(ident ? ident : "")
{}

cf_syslog_log_t::~cf_syslog_log_t()
{
    ::closelog();
}

void cf_syslog_log_t::open()
{
    // openlog keeps the pointer: ident lives as long as the sink.
    ::openlog(ident.empty() ? nullptr : ident.c_str(), LOG_PID, facility);
}

void cf_syslog_log_t::write(level_t level, const std::string& text)
{
    ::syslog(syslog_priority(level), "%s", text.c_str());
}

void cf_syslog_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    const std::string line = tag + "-" + std::to_string(number) + ": " + text;
    ::syslog(LOG_ERR, "%s", line.c_str());
}

void cf_syslog_log_t::out_of_memory()
{
    ::syslog(LOG_ERR, "%s", "Error: Not enough memory");
}

// --- the layer -------------------------------------------------------------

void cf_log_write(cf_log_t::level_t level, const std::string& raw)
{
    // A NUL byte would end the line early in a sink that takes C strings
    // (syslog); it is written as the other control bytes are.
    std::string escaped;
    if (raw.find('\0') != std::string::npos) {
        escaped.reserve(raw.size() + 8);
        for (const char c : raw) {
            if (c == '\0')
                escaped.append("\\x00");
            else
                escaped.push_back(c);
        }
    }
    const std::string& text = escaped.empty() ? raw : escaped;
    switch (log_mode.load()) {
    case installed: {
        std::shared_ptr<cf_log_t> sink;
        {
            std::lock_guard lock(log_mutex);
            sink = log_sink;
        }
        sink->write(level, text);
        std::string line = cf_log_level_name(level);
        line.append(": ").append(text);
        std::lock_guard lock(log_mutex);
        sink->line_callback(std::move(line));
        return;
    }
    case torn_down: {
        if (level < cf_log_threshold)
            return;
        const std::string line = plain_line(level, text);
        cf_write_all(2, line.data(), line.size());
        return;
    }
    default: {
        std::unique_lock lock(log_mutex);
        // A sink may have come in meanwhile (a line from another thread).
        if (log_mode.load() == buffering) {
            log_buffer.emplace_back(level, text);
            return;
        }
        lock.unlock();
        cf_log_write(level, text);
        return;
    }
    }
}

void cf_set_log(std::shared_ptr<cf_log_t> sink)
{
    std::vector<buffered_line_t> lines;
    {
        std::lock_guard lock(log_mutex);
        if (!sink) {
            // AUTO gives no sink: keep logging where we do.
            if (log_sink)
                return;
            sink = cf_make_console_log();
        }
        log_sink = std::move(sink);
        log_sink->open();
        if (log_mode.load() == buffering) {
            log_mode = installed;
            lines.swap(log_buffer);
        }
    }
    for (const auto& [level, text] : lines)
        if (level >= cf_log_threshold)
            cf_log_write(level, text);
}

void cf_log_write_and_stderr(cf_log_t::level_t level, const std::string& text)
{
    cf_log_write(level, text);
    bool elsewhere = false;
    {
        std::lock_guard lock(log_mutex);
        if (log_mode.load() == installed && log_sink && !dynamic_cast<const cf_console_log_t*>(log_sink.get())) {
            const auto* file = dynamic_cast<const cf_file_log_t*>(log_sink.get());
            elsewhere = file == nullptr || file->fd != 2;
        }
    }
    if (elsewhere) {
        const std::string line = plain_line(level, text);
        cf_write_all(2, line.data(), line.size());
    }
}

int cf_log_chown(uid_t uid, gid_t gid, std::string& path)
{
    std::lock_guard lock(log_mutex);
    if (!log_sink)
        return 0;
    if (const auto* file = dynamic_cast<const cf_file_log_t*>(log_sink.get()))
        path = file->path;
    return log_sink->chown_to(uid, gid);
}

bool cf_log_installed()
{
    std::lock_guard lock(log_mutex);
    return static_cast<bool>(log_sink);
}

std::shared_ptr<cf_log_t> cf_make_console_log()
{
    return std::make_shared<cf_console_log_t>(nullptr, nullptr);
}

void cf_log_out_of_memory()
{
    std::shared_ptr<cf_log_t> sink;
    {
        std::lock_guard lock(log_mutex);
        sink = log_sink;
    }
    if (sink)
        sink->out_of_memory();
    else
        cf_write_all(2, out_of_memory_line, sizeof out_of_memory_line - 1);
}

const char* cf_log_level_name(int level)
{
    switch (level) {
    case cf_log_t::Debug:
        return "Debug";
    case cf_log_t::Info:
        return "Info";
    case cf_log_t::Notice:
        return "Notice";
    case cf_log_t::Warning:
        return "Warning";
    case cf_log_t::Error:
        return "Error";
    default:
        return "Unknown";
    }
}

cf_log_t::level_t cf_log_level_from_proto(int level)
{
    if (level >= 1 && level <= 4)
        return static_cast<cf_log_t::level_t>(level - 1);
    return cf_log_t::Error;
}

std::shared_ptr<cf_log_t> cf_make_log(const zx::Log& settings, cf_log_t::callback_t line_callback,
                                      cf_log_t::callback_t tagged_line_callback)
{
    bool made_line_callback = false;
    if (!line_callback) {
        line_callback = &cf_log_t::empty_callback;
        if (const char* pipe = std::getenv("COM_ZARNEX_ADD_LOG_PIPE")) {
            int fd = -1;
            if (!parse_int(pipe, fd)) {
                if (cf_log_threshold <= cf_log_t::Error)
                    cf_log_write(cf_log_t::Error, "Log Factory: Wrong environment variable COM_ZARNEX_ADD_LOG_PIPE");
            } else {
                if (cf_log_threshold <= cf_log_t::Debug)
                    cf_log_write(cf_log_t::Debug, "Log Factory: Additional log - " + std::to_string(fd));
                line_callback = cf_pipe_line_callback(fd);
                made_line_callback = true;
            }
        }
    }
    if (!tagged_line_callback)
        tagged_line_callback = line_callback;

    switch (settings.type()) {
    case zx::Log::FILE: {
        const std::string& path = settings.path();
        // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a
        // reader, with the event loop stopped.
        constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        int fd = ::open(path.c_str(), flags | O_CREAT, 0600);
        if (fd < 0) {
            const int create_error = errno;
            fd = ::open(path.c_str(), flags);
            if (fd < 0)
                throw boost::filesystem::filesystem_error(
                    "Cannot create log", path,
                    boost::system::error_code(create_error, boost::system::system_category()));
        }
        // O_NONBLOCK stays for the writes: a FIFO whose reader stops reading
        // must not stop the loop either (cf_file_log_t::put drops the line).
        // A regular file named by the path itself: a link's target is not
        // the log's to hand over.
        struct stat opened {};
        struct stat named {};
        auto sink = std::make_shared<cf_file_log_t>(fd, true, std::move(line_callback), std::move(tagged_line_callback));
        sink->regular_file = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                             ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
                             named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
        sink->path = path;
        return sink;
    }
    case zx::Log::STDERR:
        // The copy would repeat every line of standard error on the pipe.
        if (made_line_callback)
            line_callback = &cf_log_t::empty_callback;
        if (settings.show_timestamp())
            return std::make_shared<cf_file_log_t>(2, false, std::move(line_callback), std::move(tagged_line_callback));
        return std::make_shared<cf_console_log_t>(std::move(line_callback), std::move(tagged_line_callback));
    case zx::Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(settings.has_ident() ? settings.ident().c_str() : nullptr,
                                                 syslog_facility(settings.facility()), std::move(line_callback),
                                                 std::move(tagged_line_callback));
    default:
        return nullptr;
    }
}

bool cf_write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

cf_log_t::callback_t cf_pipe_line_callback(int fd)
{
    return [fd](std::string line) {
        cf_write_all(fd, line.data(), line.size());
        cf_write_all(fd, "\n", 1);
    };
}
