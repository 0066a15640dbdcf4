// The standalone command line and the exit paths, run as real processes,
// and the executable description behind dump-app-info.
#include "foundation/startup.hpp"

#include "foundation/log_layer.hpp"
#include "foundation/zx/error.hpp"

#include "core_test_support.hpp"

#include "application.pb.h"
#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <regex>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>

namespace {

using ks::test::child_result_t;
using ks::test::env_change_t;
using ks::test::run_program;

// The tests that choose a probe mode copy this list and append a second KS_PROBE entry, so for one
// name the later entry has to win over the nullopt one here.
const std::vector<env_change_t> standalone_env = {
    {"COM_ZARNEX_MONITOR", std::nullopt},
    {"COM_ZARNEX_ADD_LOG_PIPE", std::nullopt},
    {"KS_PROBE", std::nullopt},
};

// The programs that answer the standalone command line: the probe, and the
// daemon itself once it is built.
struct program_t {
    const char* name;
    std::string path;
    std::string version;  // empty: any
};

// The daemon joins the list only when the build defines KS_KESTRAD_BINARY; otherwise the probe
// alone is run. Only the probe's version is fixed text, so the daemon's stays empty and its
// version line is checked by pattern.
std::vector<program_t> programs()
{
    std::vector<program_t> list = {{"probe", KS_CORE_PROBE, "1.2.3-test"}};
#ifdef KS_KESTRAD_BINARY
    list.push_back({"kestrad", KS_KESTRAD_BINARY, ""});
#endif
    return list;
}

std::string base64_decode(const std::string& text)
{
    // Decoding turns 4 characters into 3 bytes, so a buffer as long as the text is large enough.
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The marker is 12 characters long, so bad input also fails the check for a 16-byte digest.
    if (n < 0)
        return "<bad base64>";
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        --size;
    // For example "a3M=" decodes to 3 bytes, and its one '=' takes off one, leaving "ks". A
    // 24-character MD5 with two '=' gives 18 - 2 = 16 bytes.
    out.resize(size);
    return out;
}

TEST(Standalone, CommandLine)
{
    const std::string refusal = "Cannot run standalone. See zarnex-kestrad(1) for details.\n";
    enum want_t { refused, help, version };
    // Besides the exact spellings, the rows pin that long names ignore case and may be shortened,
    // that short switches may be grouped, and that help is chosen even when version comes first.
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        want_t want;
    } rows[] = {
        {"no arguments", {}, refused},
        {"a word that is no option", {"start"}, refused},
        {"short help", {"-h"}, help},
        {"long help", {"--help"}, help},
        {"upper-case help", {"--HELP"}, help},
        {"short version", {"-v"}, version},
        {"mixed-case version", {"--Version"}, version},
        {"prefix of version", {"--vers"}, version},
        {"help wins over version", {"--version", "--help"}, help},
        {"grouped switches", {"-vh"}, help},
    };
    for (const auto& program : programs()) {
        for (const auto& row : rows) {
            std::vector<std::string> argv = {program.path};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            const child_result_t r = run_program(argv, {}, standalone_env);
            const std::string where = std::string(program.name) + ", " + row.name;
            switch (row.want) {
            case refused:
                // The refusal is expected on standard output although the status is a failure; the
                // check after the switch wants standard error empty here too.
                EXPECT_EQ(r.status, 1) << where;
                EXPECT_EQ(r.out, refusal) << where;
                break;
            case help:
                EXPECT_EQ(r.status, 0) << where;
                // rfind with position 0 can match only at index 0, so this is a prefix test. The
                // option texts are then looked up one by one, which leaves the column spacing free
                // to change.
                EXPECT_EQ(r.out.rfind("Command line options:\n", 0), 0u) << where << ": " << r.out;
                for (const char* text : {"-h [ --help ]", "print help message and exit", "-v [ --version ]",
                                         "print version and exit", "--dump-app-info", "dump exe file info"})
                    EXPECT_NE(r.out.find(text), std::string::npos) << where << ": no " << text;
                EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n") << where;  // description, then a newline
                break;
            case version:
                EXPECT_EQ(r.status, 0) << where;
                // With an unknown version the pattern still demands exactly one line, holding one
                // word without spaces after the program name.
                if (!program.version.empty())
                    EXPECT_EQ(r.out, "zarnex-kestrad " + program.version + "\n") << where;
                else
                    EXPECT_TRUE(std::regex_match(r.out, std::regex("zarnex-kestrad [^ \n]+\n"))) << where << r.out;
                break;
            }
            EXPECT_EQ(r.err, "") << where;
        }
    }
}

// Unlike the refusals above, a command line that cannot be parsed reports on standard error and
// exits with the zx error code itself. A process status keeps only 8 bits, so these codes must
// stay below 256 for the comparison to hold.
TEST(Standalone, RejectedCommandLinesEndWithAnErrorLine)
{
    struct row_t {
        const char* name;
        std::vector<std::string> args;
        int want_status;
        // Only the offending option has to appear in the message, so the rest of the wording is
        // not pinned.
        const char* want_in_error;
    } rows[] = {
        {"unknown option", {"--frobnicate"}, zx::EC_UNKNOWN_OPTION, "frobnicate"},
        {"value given to a switch", {"--help=yes"}, zx::EC_INVALID_ARGUMENT, "help"},
        {"short option unknown", {"-x"}, zx::EC_UNKNOWN_OPTION, "-x"},
    };
    for (const auto& program : programs()) {
        for (const auto& row : rows) {
            std::vector<std::string> argv = {program.path};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            const child_result_t r = run_program(argv, {}, standalone_env);
            const std::string where = std::string(program.name) + ", " + row.name;
            EXPECT_EQ(r.status, row.want_status) << where;
            EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << where << ": " << r.err;
            EXPECT_NE(r.err.find(row.want_in_error), std::string::npos) << where << ": " << r.err;
            EXPECT_EQ(r.out, "") << where;
        }
    }
}

// Only the probe is examined, because its version is a fixed text. The other expected values are
// computed from the same file at run time, so rebuilding the probe does not break the test.
TEST(Standalone, DumpAppInfoDescribesTheExecutable)
{
    const std::string path = KS_CORE_PROBE;
    const child_result_t r = run_program({path, "--dump-app-info"}, {}, standalone_env);
    ASSERT_EQ(r.status, 0) << r.err;
    // This must stop the test: on empty output, find gives npos and size() - 1 wraps to the same
    // value, so the one-line check below would pass.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "not one line: " << r.out;
    const auto json = nlohmann::json::parse(r.out);

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // getpwuid gives null for a user id without a passwd entry, as happens in containers; the
    // decimal id is then the expected owner.
    const struct passwd* owner = ::getpwuid(st.st_uid);
    const std::string owner_name = owner ? owner->pw_name : std::to_string(st.st_uid);

    EXPECT_EQ(json.at("version"), "1.2.3-test");
    // Protobuf's JSON form writes 64-bit integers as strings and bytes fields as base64, hence
    // to_string here and base64_decode below.
    EXPECT_EQ(json.at("exeSize"), std::to_string(st.st_size));
    EXPECT_EQ(json.at("modificationTime"), std::to_string(st.st_mtime));
    // The install time is compared with st_ctime, the last inode change, which a chmod or rename
    // can move as well.
    EXPECT_EQ(json.at("installTime"), std::to_string(st.st_ctime));
    EXPECT_EQ(base64_decode(json.at("exeMd5")), cf_file_md5(path));
    // The field carries the raw 16-byte digest, not its 32 hexadecimal digits.
    EXPECT_EQ(base64_decode(json.at("exeMd5")).size(), 16u);
    EXPECT_EQ(base64_decode(json.at("exeOwner")), owner_name);
}

TEST(Standalone, DumpAppInfoOfAnUnreachableExecutableIsEmpty)
{
    // Started through the search path with a bare name that does not exist in
    // the working directory: the file cannot be examined.
    ks::test::temp_dir_t cwd;
    const std::string path = KS_CORE_PROBE;
    // The split is at the last slash: "/build/probe" gives the directory "/build" and the name
    // "probe". KS_CORE_PROBE must therefore contain a slash.
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    auto env = standalone_env;
    env.push_back({"PATH", dir});
    const child_result_t r = run_program({name, "--dump-app-info"}, cwd.path(), env);
    // Failing to examine the file is not an error for the caller: the status stays 0 and the
    // output is an empty object.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n");
}

// An exception that carries its own code decides the status, and running out of memory has a
// status of its own. A thrown int and a terminate without any exception share both the status 125
// and the generic text.
TEST(ExitPaths, TerminateHandlerLogsAndExitsWithTheErrorCode)
{
    struct row_t {
        const char* probe;
        int want_status;
        const char* want_err;
    } rows[] = {
        {"proto-exception", 102, "Error: configuration is broken\n"},
        {"boost-text", 125, "Error: status: Permission denied\n"},
        {"int", 125, "Error: Unexpected exception\n"},
        {"no-exception", 125, "Error: Unexpected exception\n"},
        {"bad-alloc", 21, "Error: Not enough memory\n"},
    };
    for (const auto& row : rows) {
        auto env = standalone_env;
        env.push_back({"KS_PROBE", row.probe});
        const child_result_t r = run_program({KS_CORE_PROBE}, {}, env);
        EXPECT_EQ(r.status, row.want_status) << row.probe;
        // Comparing the whole of standard error also proves that nothing else, such as the
        // runtime's own terminate message, is printed.
        EXPECT_EQ(r.err, row.want_err) << row.probe;
    }
}

// The log line shows the full number while the system keeps only its low 8 bits: 300 is logged as
// 300 but arrives as 300 % 256 = 44. A status without a known description repeats its number in
// the brackets. The quiet variant exits with 107 and logs nothing.
TEST(ExitPaths, ExitWithStatusLogsTheLastLine)
{
    struct row_t {
        const char* probe;
        const char* status;
        int want_status;
        const char* want_err;
    } rows[] = {
        {"exit", "107", 107, "Notice: Exit with status 107 (Process terminated by signal)\n"},
        {"exit", "0", 0, "Notice: Exit with status 0 (Success)\n"},
        {"exit", "300", 300 % 256, "Notice: Exit with status 300 (300)\n"},
        {"exit-quiet", "", 107, ""},
    };
    for (const auto& row : rows) {
        auto env = standalone_env;
        env.push_back({"KS_PROBE", row.probe});
        const child_result_t r = run_program({KS_CORE_PROBE, row.status}, {}, env);
        EXPECT_EQ(r.status, row.want_status) << row.probe << " " << row.status;
        EXPECT_EQ(r.err, row.want_err) << row.probe << " " << row.status;
    }
}

TEST(ExitPaths, ProtobufMessagesReachTheLog)
{
    // The log threshold, the log sink and the protobuf handler are global to the process, so they
    // are changed in a child and cannot affect later tests.
    const child_result_t r = ks::test::run_in_child([] {
        cf_log_threshold = cf_log_t::Info;
        cf_set_log(cf_make_console_log());
        using namespace google::protobuf;
        cf_protobuf_log_handler(LOGLEVEL_INFO, "f.cc", 1, "info text");
        // This warning is missing from the expected output: the handler drops it by its text,
        // while the next warning passes at the same level.
        cf_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 2,
                                "Reading dangerously large protocol message.  If the message turns out");
        cf_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 3, "other warning");
        cf_protobuf_log_handler(LOGLEVEL_ERROR, "f.cc", 4, "error text");
        // A fatal message is logged as an error and the handler returns, so the calls after it
        // still run.
        cf_protobuf_log_handler(LOGLEVEL_FATAL, "f.cc", 5, "fatal text");
        cf_log_threshold = cf_log_t::Warning;
        cf_protobuf_log_handler(LOGLEVEL_INFO, "f.cc", 6, "dropped info");
        // The installed handler sees the library's own messages.
        cf_install_protobuf_log_handler();
        GOOGLE_LOG(WARNING) << "from the library";
    });
    // Seven messages go in and five come out; the large-message warning and the info sent under
    // the Warning threshold are dropped.
    EXPECT_EQ(r.err, "Info: info text\nWarning: other warning\nError: error text\nError: fatal text\n"
                     "Warning: from the library\n");
}

TEST(AppInfo, FileMd5)
{
    ks::test::temp_dir_t dir;
    const std::string path = dir.file("abc");
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is hashed.
        std::ofstream(path) << "abc";
    }
    EXPECT_EQ(cf_file_md5(path), std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));

    const std::string missing = dir.file("missing");
    try {
        cf_file_md5(missing);
        FAIL() << "no error";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(e.code, zx::EC_NO_SUCH_ENTRY);
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("MD5: open: ", 0), 0u) << what;
        // The 4 extra characters are the colon, the space and the two quotes around the path.
        EXPECT_EQ(what.substr(what.size() - missing.size() - 4), ": \"" + missing + "\"") << what;
    }
    // Reading a directory fails after it opened.
    try {
        cf_file_md5(dir.path());
        FAIL() << "no error";
    } catch (const cf_proto_exception_t& e) {
        EXPECT_EQ(std::string(e.what()).rfind("MD5: read: ", 0), 0u) << e.what();
    }
}

TEST(AppInfo, DumpFailures)
{
    // With argc 0 there is no argv[0] to take the executable's path from.
    char* none[] = {nullptr};
    try {
        cf_dump_app_info("1", 0, none);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown exe path");
    }
    ks::test::temp_dir_t dir;
    std::string dir_path = dir.path();
    char* args[] = {dir_path.data(), nullptr};
    try {
        cf_dump_app_info("1", 1, args);
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        // A directory exists and can be examined, so it gets past the path check and must fail on
        // its file type instead.
        EXPECT_EQ(e.code(), cf_make_error_code(zx::EC_NOT_A_REGULAR_FILE));
    }
}

TEST(AppInfo, PrintIsCompactJsonWithAbsentFieldsLeftOut)
{
    zx::AppExeInfo info;
    std::ostringstream empty;
    cf_print_app_info(empty, info);
    EXPECT_EQ(empty.str(), "{}");

    info.set_version("2.0");
    info.set_exe_size(12);
    info.set_exe_owner("ks");
    std::ostringstream some;
    cf_print_app_info(some, info);
    // The size is quoted because it is a 64-bit integer, and the two bytes of "ks" become "a3M=".
    // Fields that were never set do not appear, not even as empty values.
    EXPECT_EQ(some.str(), R"({"version":"2.0","exeSize":"12","exeOwner":"a3M="})");
}

}  // namespace
