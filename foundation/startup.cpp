/*
 * Handles both ends of the process: the command line of a run started by hand, and the log line
 * and status of the last exit. In a standalone run the parsed options select one answer; the
 * executable's description is gathered from stat, the user database and an MD5 pass, then printed
 * as JSON. The exit functions share the global log and its threshold with the rest of the program
 * and install a console log when none is there yet. A normal end goes through std::exit, the
 * terminate handler through _exit.
 */
#include "foundation/startup.hpp"

#include "foundation/log_layer.hpp"
#include "foundation/zx/error.hpp"

#include "application.pb.h"
#include "error.pb.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <boost/system/system_error.hpp>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace {

// An installed log keeps its own threshold; Notice is set only together with the new console log,
// so that the "Exit with status" line passes the check.
void ensure_console_log()
{
    if (!cf_log_installed()) {
        cf_log_threshold = cf_log_t::Notice;
        cf_set_log(cf_make_console_log());
    }
}

// Has the exact signature SetLogHandler asks for. The public handler takes a plain int level
// instead, so the header needs no protobuf include.
void protobuf_log_adapter(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message)
{
    cf_protobuf_log_handler(level, filename, line, message);
}

boost::system::error_code errno_code(int error)
{
    return boost::system::error_code(error, boost::system::system_category());
}

// Falls back to the number: a uid 1234 without a passwd entry gives "1234".
std::string owner_name(uid_t uid)
{
    // sysconf returns -1 when the system states no limit.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd entry;
    struct passwd* found = nullptr;
    // A missing user is no error to getpwuid_r: it returns 0 and leaves found null, so both are
    // tested. The name points into buffer and is copied into the returned string before buffer is
    // freed.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

struct md_ctx_free_t {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reads the file in chunks, so memory use does not grow with its size. Failures leave as
// system_error naming the failed call; cf_file_md5 adds the path.
std::string md5_of(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw boost::system::system_error(errno_code(errno), "open");
    // Closes the descriptor on the throwing paths as well as on return; made only after open
    // succeeded, so it never holds -1.
    struct fd_closer_t {
        int fd;
        ~fd_closer_t() { ::close(fd); }
    } closer{fd};

    std::unique_ptr<EVP_MD_CTX, md_ctx_free_t> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw boost::system::system_error(cf_make_error_code(zx::EC_UNEXPECTED_ERROR), "md5");
    char chunk[8192];
    for (;;) {
        // A short read is normal, only 0 means end of file: 20000 bytes may arrive as 8192, 8192
        // and 3616, then 0 ends the loop.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost by asking again.
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno_code(errno), "read");
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    // The explicit length matters: the digest is binary and may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

void cf_install_terminate_handler()
{
    std::set_terminate(&cf_terminate_handler);
}

void cf_install_protobuf_log_handler()
{
    google::protobuf::SetLogHandler(&protobuf_log_adapter);
}

// Rethrows the active exception to learn its type. The outer try also covers the logging itself,
// since building the text can throw; whatever happens, the process ends here with a status.
void cf_terminate_handler()
{
    try {
        ensure_console_log();
        // Null when terminate was called with no exception in flight, for example by destroying a
        // joinable std::thread; the generic line below covers that too.
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                if (cf_log_threshold <= cf_log_t::Error)
                    cf_log_write(cf_log_t::Error, cf_exception_text(e));
                ::_exit(cf_proto_code_of(e));
            } catch (...) {
                // not a std::exception: reported below
            }
        }
        if (cf_log_threshold <= cf_log_t::Error)
            cf_log_write(cf_log_t::Error, "Unexpected exception");
        ::_exit(zx::EC_UNEXPECTED_ERROR);
    } catch (const std::bad_alloc&) {
        // Reached when memory runs out while reporting, not for a bad_alloc that escaped
        // elsewhere: that one is caught above as a std::exception.
        cf_log_out_of_memory();
        ::_exit(zx::EC_NO_MEMORY);
    } catch (...) {
        ::_exit(zx::EC_UNEXPECTED_ERROR);
    }
}

// Levels other than INFO and WARNING, so ERROR, FATAL and unknown values, are logged as Error.
void cf_protobuf_log_handler(int level, const char*, int, const std::string& message)
{
    cf_log_t::level_t mapped = cf_log_t::Error;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        mapped = cf_log_t::Info;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        mapped = cf_log_t::Warning;
        break;
    default:
        mapped = cf_log_t::Error;
        break;
    }
    // Large configurations and messages are expected; the warning is noise.
    constexpr std::string_view large = "Reading dangerously large protocol message.";
    // Compares the beginning only, because the rest of the message varies; substr from 0 is valid
    // for shorter messages too.
    if (level == google::protobuf::LOGLEVEL_WARNING && std::string_view(message).substr(0, large.size()) == large)
        return;
    if (cf_log_threshold <= mapped)
        cf_log_write(mapped, message);
}

// std::exit runs atexit handlers and destroys static objects, but not the locals of the calling
// functions.
void cf_exit_with_status(int status)
{
    ensure_console_log();
    if (cf_log_threshold <= cf_log_t::Notice)
        cf_log_write(cf_log_t::Notice,
                     "Exit with status " + std::to_string(status) + " (" + cf_error_code_text(status) + ")");
    std::exit(status);
}

void cf_standalone_main(const char* name, const char* version, int argc, char** argv)
{
    // Set before parsing, so that a rejected command line already has a log to go to.
    cf_log_threshold = cf_log_t::Error;
    cf_set_log(cf_make_console_log());

    po::options_description visible("Command line options", po::options_description::m_default_line_length,
                                    po::options_description::m_default_line_length / 2);
    visible.add_options()("help,h", po::bool_switch(), "print help message and exit")("version,v", po::bool_switch(),
                                                                                      "print version and exit");
    // Listed too: an administrator finds every option in --help.
    visible.add_options()("dump-app-info", po::bool_switch(), "dump exe file info");
    po::options_description full("Command line options");
    full.add(visible);

    po::variables_map options;
    try {
        // The parser takes every element as an argument, so the program name is skipped. With argc
        // 3 the range holds argv[1] and argv[2]; with argc 1 or 0 it is empty.
        const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
        po::store(po::command_line_parser(args)
                      .options(full)
                      .style(po::command_line_style::default_style | po::command_line_style::long_case_insensitive)
                      .run(),
                  options);
        po::notify(options);
    } catch (const po::unknown_option& e) {
        cf_log_write(cf_log_t::Error, e.what());
        std::exit(zx::EC_UNKNOWN_OPTION);
    } catch (const std::exception& e) {
        cf_log_write(cf_log_t::Error, e.what());
        std::exit(zx::EC_INVALID_ARGUMENT);
    }

    // bool_switch defaults to false, so each option has a value even when not given. The order
    // decides between several: help wins over version, version over the dump.
    if (options["help"].as<bool>()) {
        std::cout << visible << std::endl;
        std::exit(0);
    }
    if (options["version"].as<bool>()) {
        std::cout << name << ' ' << version << std::endl;
        std::exit(0);
    }
    if (options["dump-app-info"].as<bool>()) {
        zx::AppExeInfo info;
        try {
            info = cf_dump_app_info(version, argc, argv);
        } catch (const std::exception&) {
            // A failed examination still prints an empty description and exits with 0.
            info.Clear();
        }
        cf_print_app_info(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << name << "(1) for details." << std::endl;
    std::exit(1);
}

zx::AppExeInfo cf_dump_app_info(const char* version, int argc, char** argv)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        throw std::runtime_error("Unknown exe path");
    // Resolves symbolic links first, so that the size, owner, times and digest all describe the
    // same real file.
    const std::string path = boost::filesystem::canonical(argv[0]).string();
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        throw boost::filesystem::filesystem_error("stat", path, errno_code(errno));
    if (!S_ISREG(status.st_mode))
        throw boost::system::system_error(cf_make_error_code(zx::EC_NOT_A_REGULAR_FILE), path);

    zx::AppExeInfo info;
    info.set_exe_md5(cf_file_md5(path));
    info.set_exe_owner(owner_name(status.st_uid));
    info.set_version(version);
    info.set_install_time(static_cast<std::uint64_t>(status.st_ctime));
    info.set_modification_time(static_cast<std::uint64_t>(status.st_mtime));
    info.set_exe_size(static_cast<std::uint64_t>(status.st_size));
    return info;
}

std::ostream& cf_print_app_info(std::ostream& out, const zx::AppExeInfo& info)
{
    std::string json;
    try {
        // Conversion can fail by status or by exception; both leave json empty, which a successful
        // conversion never does, since it writes at least the braces.
        if (!google::protobuf::util::MessageToJsonString(info, &json).ok())
            json.clear();
    } catch (const std::exception&) {
        json.clear();
    }
    if (json.empty())
        google::protobuf::util::MessageToJsonString(zx::AppExeInfo(), &json);
    return out << json;
}

std::string cf_file_md5(const std::string& path)
{
    try {
        return md5_of(path);
    } catch (const std::exception& e) {
        // Keeps the error code of the original exception and only extends its text, which becomes
        // "MD5: ", the cause and the quoted path.
        throw cf_proto_exception_t(cf_proto_code_of(e),
                                   std::string("MD5: ") + cf_exception_text(e) + ": \"" + path + "\"");
    }
}
