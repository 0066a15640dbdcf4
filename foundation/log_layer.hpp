// The log layer: where every line of the process ends up. Lines go through
// cf_log_write to the installed sink (standard error, a file or descriptor,
// syslog); lines written before the first sink is installed are buffered and
// replayed into it, lines written while the process exits go to standard error.
// The logger service builds sinks with cf_make_log and installs them with
// cf_set_log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zx {
class Log;  // log.pb.h
}

class cf_log_t {
public:
    enum level_t : int { Debug = 0, Info = 1, Notice = 2, Warning = 3, Error = 4 };
    using callback_t = std::function<void(std::string)>;

    // What a sink holds instead of an empty callback.
    static void empty_callback(std::string);

    // Empty callbacks are replaced by empty_callback.
    cf_log_t(callback_t line_callback, callback_t tagged_line_callback);
    cf_log_t(const cf_log_t&) = delete;
    cf_log_t& operator=(const cf_log_t&) = delete;
    virtual ~cf_log_t();

    // Called by cf_set_log when the sink is installed.
    virtual void open() = 0;
    virtual void write(level_t level, const std::string& text) = 0;
    // No part of the daemon writes tagged lines; the slot exists for the suite.
    virtual void write_tagged(const std::string& tag, int number, const std::string& text) = 0;
    // "Error: Not enough memory", without building any text or allocating.
    virtual void out_of_memory() = 0;
    // Hands what the sink writes to a user; 0 or the errno of the failure.
    virtual int chown_to(uid_t, gid_t) { return 0; }

    // Receives "<Level>: <text>" of every line written through the layer.
    // Runs under the log mutex: it must not log.
    callback_t line_callback;
    callback_t tagged_line_callback;
};

// Plain lines ("<Level>: <text>") on standard error.
class cf_console_log_t : public cf_log_t {
public:
    cf_console_log_t(callback_t line_callback, callback_t tagged_line_callback);
    void open() override;
    void write(level_t level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;
};

// Stamped lines ("2023-Mar-07 14:05:09 [pid] <Level>: <text>") on a descriptor.
class cf_file_log_t : public cf_log_t {
public:
    cf_file_log_t(int fd, bool owns_fd, callback_t line_callback, callback_t tagged_line_callback);
    ~cf_file_log_t() override;
    void open() override;
    void write(level_t level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;
    // Only a regular file the sink opened by its own name is handed over,
    // through its descriptor: a device, FIFO, terminal or a link's target
    // named as the log stays as it is.
    int chown_to(uid_t uid, gid_t gid) override;

    int fd;
    bool owns_fd;
    int pid;
    bool regular_file = false;
    std::string path;

private:
    // Under the log mutex.
    void put(const std::string& line);
};

class cf_syslog_log_t : public cf_log_t {
public:
    // ident may be null (no ident).
    cf_syslog_log_t(const char* ident, int facility, callback_t line_callback, callback_t tagged_line_callback);
    ~cf_syslog_log_t() override;
    void open() override;
    void write(level_t level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void out_of_memory() override;

    int facility;
    std::string ident;
};

// Writers test a line's level against it first: write when threshold <= level.
extern int cf_log_threshold;

void cf_log_write(cf_log_t::level_t level, const std::string& text);
// Installs the sink and replays the lines buffered before the first one.
// An empty pointer keeps the installed sink (or installs a standard-error one).
void cf_set_log(std::shared_ptr<cf_log_t> sink);
bool cf_log_installed();
// cf_log_write, and the plain line on standard error too when the installed
// sink writes elsewhere: for a line that must be seen even where the log
// cannot take it (a FIFO whose reader is gone).
void cf_log_write_and_stderr(cf_log_t::level_t level, const std::string& text);
// cf_log_t::chown_to of the installed sink; the path it writes (empty for
// none) is set for a failure's message.
int cf_log_chown(uid_t uid, gid_t gid, std::string& path);
std::shared_ptr<cf_log_t> cf_make_console_log();
void cf_log_out_of_memory();

// "Debug", "Info", "Notice", "Warning", "Error"; "Unknown" for other numbers.
const char* cf_log_level_name(int level);
// zx::LogLevel number (1 to 5) to a level; anything but 1 to 4 is Error.
cf_log_t::level_t cf_log_level_from_proto(int level);

// Builds the sink that the settings describe; empty for AUTO. Throws
// boost::filesystem::filesystem_error "Cannot create log" when a log file can
// be neither created nor opened. The open and the writes never wait (a FIFO
// without a reader fails with ENXIO; a line a full FIFO does not take is
// dropped and counted) and the open never takes a controlling terminal. An
// empty line callback is replaced by a copy to the descriptor in
// COM_ZARNEX_ADD_LOG_PIPE when that is set.
std::shared_ptr<cf_log_t> cf_make_log(const zx::Log& settings, cf_log_t::callback_t line_callback,
                                      cf_log_t::callback_t tagged_line_callback);

// Writes everything, repeating interrupted calls; false when another failure
// (EAGAIN on a descriptor that does not wait, EPIPE) ended it first.
bool cf_write_all(int fd, const void* data, std::size_t size);
// Writes each line and a newline to fd.
cf_log_t::callback_t cf_pipe_line_callback(int fd);
