// The log layer: start-up buffer, installation, teardown, the three sinks'
// line forms, the factory and the additional log pipe. Scenarios that touch
// the process-wide layer run in forked children, so every one starts from a
// layer that has never had a sink.
#include "foundation/log_layer.hpp"

#include "core_test_support.hpp"

#include "log.pb.h"

#include <boost/filesystem/exception.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

namespace {

using ks::test::run_in_child;

// Writes what it receives to standard output, one marker line per call.
class recording_log_t : public cf_log_t {
public:
    recording_log_t() : cf_log_t(nullptr, nullptr) {}
    // cf_set_log opens the sink it installs, so the "open" lines in a child's output show how many
    // times a recorder was installed.
    void open() override { std::printf("open\n"); }
    void write(level_t level, const std::string& text) override
    {
        std::printf("write %d %s\n", level, text.c_str());
        std::fflush(stdout);
    }
    void write_tagged(const std::string&, int, const std::string&) override {}
    void out_of_memory() override { std::printf("oom\n"); }
};

// Logs after the log layer's own teardown: a static object of the test
// binary is constructed before the library's and so destroyed after it.
bool late_lines = false;
struct late_logger_t {
    ~late_logger_t()
    {
        // False unless a child sets it, so the other children and the test program itself exit
        // without these lines. As a plain bool it can still be read this late.
        if (!late_lines)
            return;
        cf_log_write(cf_log_t::Info, "late info");
        cf_log_write(cf_log_t::Error, "late error");
    }
} late_logger;

zx::Log settings(zx::Log::LogType type)
{
    zx::Log log;
    log.set_type(type);
    return log;
}

TEST(LogLayer, LevelNames)
{
    struct row_t {
        int level;
        const char* want;
    } rows[] = {{0, "Debug"}, {1, "Info"},    {2, "Notice"},  {3, "Warning"},
                {4, "Error"}, {5, "Unknown"}, {7, "Unknown"}, {-1, "Unknown"}};
    for (const auto& row : rows)
        EXPECT_STREQ(cf_log_level_name(row.level), row.want) << row.level;
}

// The protocol's numbers are not those of level_t: 2 stands for Info, whose own value is 1. Zero
// and unknown numbers, negative ones included, fall back to Error.
TEST(LogLayer, LevelsFromProto)
{
    struct row_t {
        int proto;
        cf_log_t::level_t want;
    } rows[] = {{0, cf_log_t::Error},   {1, cf_log_t::Debug}, {2, cf_log_t::Info},  {3, cf_log_t::Notice},
                {4, cf_log_t::Warning}, {5, cf_log_t::Error}, {6, cf_log_t::Error}, {-3, cf_log_t::Error}};
    for (const auto& row : rows)
        EXPECT_EQ(cf_log_level_from_proto(row.proto), row.want) << row.proto;
}

// Lines written before a sink exists meet the threshold that holds when the sink is installed:
// with Warning (3) set by then, "one" at 0 is dropped, while "two" at 4 and "three" at 3 follow in
// their original order. Once a sink is in place the layer passes lines on untested, so "after"
// arrives at level 1.
TEST(LogLayer, LinesBufferedBeforeTheFirstSinkArePassedThroughTheThreshold)
{
    const auto r = run_in_child([] {
        cf_log_write(cf_log_t::Debug, "one");
        cf_log_write(cf_log_t::Error, "two");
        cf_log_write(cf_log_t::Warning, "three");
        cf_log_threshold = cf_log_t::Warning;
        cf_set_log(std::make_shared<recording_log_t>());
        cf_log_write(cf_log_t::Info, "after");  // no threshold test inside the layer
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "open\nwrite 4 two\nwrite 3 three\nwrite 1 after\n");
    // The buffer was emptied: nothing is flushed at exit.
    EXPECT_EQ(r.err, "");
}

// The notice "Flushing log..." is itself a Debug line and passes the same threshold as the
// buffered ones, so it shows in the first row only.
TEST(LogLayer, ExitWithoutSinkFlushesTheBufferToStandardError)
{
    struct row_t {
        const char* name;
        int threshold;
        const char* want;
    } rows[] = {
        {"debug", cf_log_t::Debug, "Debug: Flushing log...\nInfo: hello\nError: bad\n"},
        {"info", cf_log_t::Info, "Info: hello\nError: bad\n"},
        {"error", cf_log_t::Error, "Error: bad\n"},
    };
    for (const auto& row : rows) {
        const auto r = run_in_child([&] {
            cf_log_threshold = row.threshold;
            cf_log_write(cf_log_t::Info, "hello");
            cf_log_write(cf_log_t::Error, "bad");
        });
        EXPECT_EQ(r.err, row.want) << row.name;
    }
}

// late_logger writes from its destructor, after the layer is gone. The threshold applies again on
// that path: at Warning "late info" is dropped and "late error" goes to standard error, while the
// file keeps the line written before.
TEST(LogLayer, AfterTeardownLinesGoToStandardErrorNotToTheSink)
{
    ks::test::temp_dir_t dir;
    const std::string path = dir.file("k.log");
    const auto r = run_in_child([&] {
        auto log = settings(zx::Log::FILE);
        log.set_path(path);
        cf_set_log(cf_make_log(log, nullptr, nullptr));
        cf_log_write(cf_log_t::Info, "while installed");
        cf_log_threshold = cf_log_t::Warning;
        late_lines = true;
    });
    EXPECT_EQ(r.err, "Error: late error\n");
    const std::string file = ks::test::read_file(path);
    EXPECT_NE(file.find("Info: while installed\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("late"), std::string::npos) << file;
}

TEST(LogLayer, InstalledSinkGetsLinesAndItsCallbackTheLevelPrefixedText)
{
    const auto r = run_in_child([] {
        std::vector<std::string> seen;
        // The tagged callback is passed as null, and the printed 1 shows that the sink then sets
        // it itself.
        auto sink = std::make_shared<cf_console_log_t>([&seen](std::string line) { seen.push_back(line); }, nullptr);
        std::printf("tagged callback set: %d\n", static_cast<bool>(sink->tagged_line_callback));
        cf_set_log(sink);
        cf_log_write(cf_log_t::Notice, "n1");
        // A level outside the enumeration is still logged, under the name Unknown.
        cf_log_write(static_cast<cf_log_t::level_t>(7), "odd");
        for (const auto& s : seen)
            std::printf("[%s]", s.c_str());
    });
    EXPECT_EQ(r.out, "tagged callback set: 1\n[Notice: n1][Unknown: odd]");
    EXPECT_EQ(r.err, "Notice: n1\nUnknown: odd\n");
}

TEST(LogLayer, NulBytesAreEscapedNotLineEnds)
{
    const auto r = run_in_child([] {
        std::vector<std::string> seen;
        auto sink = std::make_shared<recording_log_t>();
        // recording_log_t::write never calls this, so a line arriving here shows that the layer
        // calls the callback itself.
        sink->line_callback = [&seen](std::string line) { seen.push_back(line); };
        cf_set_log(sink);
        // Five bytes, a, NUL, b, NUL, c; the count of 4 keeps the literal from ending at its first
        // NUL. Sink and callback both get the escaped text.
        cf_log_write(cf_log_t::Error, std::string("a\0b\0", 4) + "c");
        for (const auto& s : seen)
            std::printf("[%s]", s.c_str());
    });
    EXPECT_EQ(r.out, "open\nwrite 4 a\\x00b\\x00c\n[Error: a\\x00b\\x00c]");
}

TEST(LogLayer, EmptySinkKeepsTheCurrentOneOrFallsBackToStandardError)
{
    const auto none = run_in_child([] {
        cf_log_write(cf_log_t::Info, "buffered");
        // With no sink installed, null means standard error: the buffered line is flushed there,
        // later ones follow directly, and cf_log_installed reports 1.
        cf_set_log(nullptr);
        std::printf("%d", cf_log_installed());
        cf_log_write(cf_log_t::Info, "direct");
    });
    EXPECT_EQ(none.out, "1");
    EXPECT_EQ(none.err, "Info: buffered\nInfo: direct\n");

    const auto kept = run_in_child([] {
        cf_set_log(std::make_shared<recording_log_t>());
        // AUTO makes no sink, so this passes null. The recorder stays and is not opened a second
        // time, hence the single "open" expected below.
        cf_set_log(cf_make_log(settings(zx::Log::AUTO), nullptr, nullptr));
        cf_log_write(cf_log_t::Info, "still recorded");
    });
    EXPECT_EQ(kept.out, "open\nwrite 1 still recorded\n");
    EXPECT_EQ(kept.err, "");
}

// Without a sink the notice goes straight to standard error; with one the sink's own out_of_memory
// decides the form.
TEST(LogLayer, OutOfMemoryNotice)
{
    const auto none = run_in_child([] { cf_log_out_of_memory(); });
    EXPECT_EQ(none.err, "Error: Not enough memory\n");
    const auto installed = run_in_child([] {
        cf_set_log(std::make_shared<recording_log_t>());
        cf_log_out_of_memory();
    });
    EXPECT_EQ(installed.out, "open\noom\n");
}

TEST(LogSinks, FileSinkWritesStampedLines)
{
    ks::test::temp_dir_t dir;
    const std::string path = dir.file("f.log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    {
        // true hands fd over to the sink, whose destructor at the end of this block closes it; the
        // fcntl below checks that on the same number.
        cf_file_log_t sink(fd, true, nullptr, nullptr);
        sink.write(cf_log_t::Warning, "disk is slow");
        sink.write_tagged("SCAN", 12, "tagged");
        sink.out_of_memory();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "owned descriptor left open";
    const std::string pid = std::to_string(::getpid());
    // Level lines carry the time, the pid and the level name; tagged ones have tag and number in
    // place of the pid and no level; the out-of-memory line has no stamp. regex_match has to cover
    // the whole file, so one extra line fails the test.
    const std::regex want("\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} "
                          "\\d{2}:\\d{2}:\\d{2} \\[" +
                          pid +
                          "\\] Warning: disk is slow\n"
                          "\\d{4}-\\w{3}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[SCAN-12\\] tagged\n"
                          "Error: Not enough memory\n");
    const std::string got = ks::test::read_file(path);
    EXPECT_TRUE(std::regex_match(got, want)) << got;
}

// The syslog sink, seen from a socket of our own put at /dev/log in a private
// mount namespace of the child (needs root).
TEST(LogSinks, SyslogSinkUsesFacilityIdentAndPriorities)
{
    const auto r = run_in_child([] {
        // The mounts are made private before the tmpfs goes over /dev; with shared propagation it
        // would show outside this namespace too. Without the rights for it the child prints "skip"
        // and exits with 0.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
            std::printf("skip\n");
            std::exit(0);
        }
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            std::exit(3);
        auto log = settings(zx::Log::SYSLOG);
        log.set_facility(zx::Log::MAIL);
        log.set_ident("ks-test");
        cf_set_log(cf_make_log(log, nullptr, nullptr));
        for (int level : {0, 1, 2, 3, 4, 7})
            cf_log_write(static_cast<cf_log_t::level_t>(level), "level " + std::to_string(level));
        cf_log_write(cf_log_t::Info, "100% %s %n");  // the text is never a format
        cf_log_out_of_memory();
        cf_set_log(cf_make_console_log());  // closes the log
        // syslog sent each datagram before returning: they are all queued.
        char buf[512];
        ssize_t n;
        // MSG_DONTWAIT ends the loop once the queue is empty; a blocking recv would wait forever.
        while ((n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            std::printf("%.*s\n", static_cast<int>(n), buf);
    });
    // The child runs in its own process, so the skip has to be declared here from what it printed.
    if (r.out == "skip\n")
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(r.status, 0);
    // <facility * 8 + priority>, then a time stamp, then ident[pid]: text
    const std::regex line("<(\\d+)>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d ks-test\\[\\d+\\]: (.*)");
    std::vector<std::string> got;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        got.push_back(m[1].str() + " " + m[2].str());
    }
    // LOG_MAIL is facility 2, so 2 * 8 = 16 plus the syslog priority: Debug 7 gives 23, Info 6
    // gives 22, Warning 4 gives 20, Error 3 gives 19. The unknown level 7 is sent as an error.
    const std::vector<std::string> want = {
        "23 level 0", "22 level 1", "21 level 2",    "20 level 3",
        "19 level 4", "19 level 7", "22 100% %s %n", "19 Error: Not enough memory",
    };
    EXPECT_EQ(got, want);
}

TEST(LogSinks, ConsoleSinkWritesPlainLines)
{
    const auto r = run_in_child([] {
        cf_console_log_t sink(nullptr, nullptr);
        sink.write(cf_log_t::Debug, "plain");
        sink.write_tagged("T", -3, "tagged");
        sink.out_of_memory();
    });
    EXPECT_EQ(r.err, "Debug: plain\nT--3: tagged\nError: Not enough memory\n");
}

// The variable is cleared first, as one left over from the environment could make the factory add
// a callback or log a warning. The dynamic_cast pointers below borrow from made and end with its
// next assignment.
TEST(LogFactory, SinkTypesAndTheirForms)
{
    ::unsetenv("COM_ZARNEX_ADD_LOG_PIPE");
    ks::test::temp_dir_t dir;

    auto file = settings(zx::Log::FILE);
    file.set_path(dir.file("x.log"));
    file.set_show_timestamp(false);  // files are always stamped
    auto made = cf_make_log(file, nullptr, nullptr);
    auto* file_sink = dynamic_cast<cf_file_log_t*>(made.get());
    ASSERT_NE(file_sink, nullptr);
    EXPECT_TRUE(file_sink->owns_fd);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("x.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With a stamp, STDERR is served by the file sink on descriptor 2, which it must not own;
    // without one, by the console sink.
    auto stamped = settings(zx::Log::STDERR);
    stamped.set_show_timestamp(true);
    made = cf_make_log(stamped, nullptr, nullptr);
    auto* stderr_sink = dynamic_cast<cf_file_log_t*>(made.get());
    ASSERT_NE(stderr_sink, nullptr);
    EXPECT_EQ(stderr_sink->fd, 2);
    EXPECT_FALSE(stderr_sink->owns_fd);
    made.reset();
    EXPECT_NE(::fcntl(2, F_GETFD), -1) << "standard error was closed";

    EXPECT_NE(dynamic_cast<cf_console_log_t*>(cf_make_log(settings(zx::Log::STDERR), nullptr, nullptr).get()), nullptr);

    // A default message is syslog with no ident and the daemon facility.
    made = cf_make_log(zx::Log(), nullptr, nullptr);
    auto* syslog_sink = dynamic_cast<cf_syslog_log_t*>(made.get());
    ASSERT_NE(syslog_sink, nullptr);
    EXPECT_EQ(syslog_sink->ident, "");
    EXPECT_EQ(syslog_sink->facility, LOG_DAEMON);

    struct row_t {
        zx::Log::LogFacility facility;
        int want;
    } rows[] = {{zx::Log::USER, LOG_USER},
                {zx::Log::MAIL, LOG_MAIL},
                {zx::Log::LOCAL0, LOG_LOCAL0},
                {zx::Log::LOCAL3, LOG_LOCAL3},
                {zx::Log::LOCAL7, LOG_LOCAL7}};
    for (const auto& row : rows) {
        auto sys = settings(zx::Log::SYSLOG);
        sys.set_facility(row.facility);
        sys.set_ident("kestrad");
        made = cf_make_log(sys, nullptr, nullptr);
        auto* s = dynamic_cast<cf_syslog_log_t*>(made.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->facility, row.want) << row.facility;
        EXPECT_EQ(s->ident, "kestrad");
    }

    EXPECT_EQ(cf_make_log(settings(zx::Log::AUTO), nullptr, nullptr), nullptr);
}

TEST(LogFactory, UnopenableFileFailsWithThePathAndTheFirstError)
{
    ks::test::temp_dir_t dir;
    struct row_t {
        const char* name;
        std::string path;
        int want_errno;
    } rows[] = {
        {"missing directory", dir.file("no/such/x.log"), ENOENT},
        {"no path", "", ENOENT},
        {"a directory", dir.path(), EISDIR},
    };
    for (const auto& row : rows) {
        auto log = settings(zx::Log::FILE);
        // For the row without a path the field stays unset, and the error then carries an empty
        // path and ENOENT, as open gives for an empty name.
        if (!row.path.empty())
            log.set_path(row.path);
        try {
            cf_make_log(log, nullptr, nullptr);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), row.want_errno) << row.name << ": " << e.what();
            EXPECT_EQ(e.code().category(), boost::system::system_category()) << row.name;
            EXPECT_EQ(e.path1().string(), row.path) << row.name;
            EXPECT_NE(std::string(e.what()).find("Cannot create log"), std::string::npos) << e.what();
        }
    }
}

TEST(LogFactory, AdditionalLogPipe)
{
    // A number must fill the whole value: a leading plus is accepted, a leading blank or trailing
    // letters are not, and 2147483648 is one above the largest 32-bit int. With STDERR a valid
    // number brings no warning, yet nothing is copied.
    struct row_t {
        const char* name;
        std::string value;  // "FD" is replaced by the pipe's number
        zx::Log::LogType type;
        bool warned;
        bool copied;
    } rows[] = {
        {"valid, file", "FD", zx::Log::FILE, false, true},
        {"valid with sign, syslog", "+FD", zx::Log::SYSLOG, false, true},
        {"valid, stderr", "FD", zx::Log::STDERR, false, false},
        {"trailing characters", "12abc", zx::Log::FILE, true, false},
        {"empty", "", zx::Log::FILE, true, false},
        {"out of range", "2147483648", zx::Log::FILE, true, false},
        {"blank", " 7", zx::Log::FILE, true, false},
    };
    for (const auto& row : rows) {
        ks::test::temp_dir_t dir;
        const std::string copy = dir.file("copy");
        const auto r = run_in_child([&] {
            cf_set_log(cf_make_console_log());  // where the factory's own lines go
            // Opened in the child, since its number has to be valid there and is only then put in
            // place of FD.
            const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT, 0600);
            std::string value = row.value;
            if (auto at = value.find("FD"); at != std::string::npos)
                value.replace(at, 2, std::to_string(fd));
            ::setenv("COM_ZARNEX_ADD_LOG_PIPE", value.c_str(), 1);
            auto log = settings(row.type);
            log.set_path(dir.file("main.log"));
            auto sink = cf_make_log(log, nullptr, nullptr);
            cf_set_log(sink);
            cf_log_write(cf_log_t::Info, "copied line");
        });
        const std::string warning = "Error: Log Factory: Wrong environment variable COM_ZARNEX_ADD_LOG_PIPE\n";
        // Searched for, not compared whole, because standard error can also hold the Debug
        // announcement or, with STDERR, the log line itself.
        EXPECT_EQ(r.err.find(warning) != std::string::npos, row.warned) << row.name << ": " << r.err;
        EXPECT_EQ(ks::test::read_file(copy), row.copied ? "Info: copied line\n" : "") << row.name;
    }
}

TEST(LogFactory, AdditionalLogPipeIsAnnouncedAtDebug)
{
    const auto r = run_in_child([] {
        cf_set_log(cf_make_console_log());
        ::setenv("COM_ZARNEX_ADD_LOG_PIPE", "9", 1);
        // The numbers need not be open, since no line is logged through the sinks made here. The
        // second call is silent because the threshold is Info by then, a test made before the
        // layer, which does not filter once a sink is installed.
        cf_make_log(zx::Log(), nullptr, nullptr);
        cf_log_threshold = cf_log_t::Info;
        ::setenv("COM_ZARNEX_ADD_LOG_PIPE", "10", 1);
        cf_make_log(zx::Log(), nullptr, nullptr);
    });
    EXPECT_EQ(r.err, "Debug: Log Factory: Additional log - 9\n");
}

TEST(LogFactory, GivenCallbacksAreKept)
{
    ::setenv("COM_ZARNEX_ADD_LOG_PIPE", "12abc", 1);  // ignored: a callback is given
    std::vector<std::string> lines;
    auto sink = cf_make_log(
        settings(zx::Log::STDERR), [&lines](std::string l) { lines.push_back(l); }, nullptr);
    ::unsetenv("COM_ZARNEX_ADD_LOG_PIPE");
    ASSERT_NE(sink, nullptr);
    sink->line_callback("a");
    sink->tagged_line_callback("b");  // a copy of the line callback
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(LogWriteAll, WritesEverythingThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string big(200000, 'x');  // larger than a pipe buffer
    std::string got;
    // 200000 bytes do not fit into the pipe, so without a reader at work the write below would
    // block forever.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });
    // The callback sends the line and then a newline, hence the size of 200001.
    cf_pipe_line_callback(fds[1])(big);
    ::close(fds[1]);
    // The reader stops at end of file, which comes only once the write end is closed; joining
    // before that would hang.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.size(), big.size() + 1);
    EXPECT_EQ(got.back(), '\n');
    cf_write_all(-1, "x", 1);  // a bad descriptor is ignored
}

}  // namespace
