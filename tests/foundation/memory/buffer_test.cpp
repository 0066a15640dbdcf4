// Message buffers: growth in whole pages by at least half the content, the
// move into an unnamed temporary file, freezing, and the error forms.
#include "foundation/memory/buffer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

using ks::memory::buffer_t;
using ks::memory::const_buffer_t;

// Exercises a growable message buffer and its read-only frozen form by checking capacity, size and
// bytes after short sequences of calls. Test content depends on its position, so one comparison
// with the expected pattern shows whether growth, a move into a file or a failed call lost or
// shifted anything. Tests that need a file work in a temporary directory of their own and read the
// file through its descriptor as well as through the map. Expected capacities are counted in this
// page size, which the fixture compares with the system's before a test body runs.
constexpr std::size_t page = 4096;

// Bytes that differ from one position to the next, so that a lost or shifted
// piece shows.
std::string pattern(std::size_t n, std::size_t offset = 0)
{
    // The letters run from 'a' to 'w' with period 23. A page is 4096 = 178 * 23 + 2 bytes, so a
    // piece displaced by one page is two letters off and does not match by chance. The offset
    // continues a pattern: pattern(3) followed by pattern(2, 3) equals pattern(5).
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i + offset) % 23);
    return s;
}

class temp_dir_t {
public:
    temp_dir_t()
    {
        // A writable array, because mkdtemp replaces the six X in place with the name it chose.
        char name[] = "/tmp/ks-buffer-test-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    // Recursive, so a file that a test leaves under a name, such as taken.eml, goes too.
    ~temp_dir_t() { boost::filesystem::remove_all(path_); }
    boost::filesystem::path const& path() const { return path_; }
    // The name lies directly in the directory, so entries() would show any name a temporary file
    // left behind.
    boost::filesystem::path pattern() const { return path_ / "msg-%%%%.eml"; }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto const& e : boost::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    boost::filesystem::path path_;
};

off_t file_length(int fd)
{
    // On failure, for instance with descriptor -1, the result is -1, which matches no expected
    // length since those are at least a page.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

std::string file_content(int fd, std::size_t n)
{
    std::string s(n, '\0');
    // Reading through the descriptor bypasses the buffer's own pointer and shows what the file
    // holds. pread takes its own offset, so the descriptor's position stays where it was. An error
    // gives an empty string and a short read a shorter one, and both fail the caller's comparison.
    ssize_t const got = ::pread(fd, s.data(), n, 0);
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return s;
}

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so other page sizes give a skip and
        // not false failures.
        if (ks::memory::page_size() != page)
            GTEST_SKIP() << "the page arithmetic below assumes 4096-byte pages";
    }
};

TEST_F(BufferTest, GrowthIsPageGranularAndByHalfTheContent)
{
    using step_t = std::function<void(buffer_t&)>;
    // The current size is the pattern's offset, so after any mix of steps the content must equal
    // pattern(size).
    auto append = [](std::size_t n) { return step_t([n](buffer_t& b) { b.append(pattern(n, b.size())); }); };
    auto reserve = [](std::size_t n) { return step_t([n](buffer_t& b) { b.reserve(n); }); };
    auto shrink = step_t([](buffer_t& b) { b.shrink_to_fit(); });

    struct case_t {
        char const* name;
        std::vector<step_t> steps;
        std::size_t want_capacity;
        std::size_t want_size;
    };
    // The larger of the needed size and one and a half times the content is rounded up to pages.
    // After 4 pages, one more byte needs 16385 bytes, or 5 pages, but one and a half times 16384
    // is 24576, so 6 pages are expected. After 100 bytes, 3 more pages need 12388 bytes, which
    // beats 150 and rounds to 4 pages.
    case_t const cases[] = {
        {"nothing", {}, 0, 0},
        {"append 0 to empty maps nothing", {append(0)}, 0, 0},
        {"append 1 maps a page", {append(1)}, page, 1},
        {"append a page exactly", {append(page)}, page, page},
        {"4000 then 200 grows to one and a half times", {append(4000), append(200)}, 2 * page, 4200},
        {"needed beats one and a half", {append(100), append(3 * page)}, 4 * page, 100 + 3 * page},
        {"one and a half beats needed", {append(4 * page), append(1)}, 6 * page, 4 * page + 1},
        {"reserve 0 maps a page", {reserve(0)}, page, 0},
        {"reserve rounds up", {reserve(page + 1)}, 2 * page, 0},
        {"reserve below capacity changes nothing", {reserve(3 * page), reserve(page)}, 3 * page, 0},
        {"reserve equal to capacity changes nothing", {reserve(3 * page), reserve(3 * page)}, 3 * page, 0},
        {"shrink releases the pages beyond the size", {reserve(4 * page), append(10000), shrink}, 3 * page, 10000},
        {"shrink of an empty map keeps one page", {reserve(4 * page), shrink}, page, 0},
        {"shrink with nothing mapped maps nothing", {shrink}, 0, 0},
        {"shrink then grow again", {reserve(4 * page), append(10), shrink, append(page)}, 2 * page, page + 10},
    };
    for (auto const& c : cases) {
        buffer_t b;
        for (auto const& step : c.steps)
            step(b);
        EXPECT_EQ(b.capacity(), c.want_capacity) << c.name;
        EXPECT_EQ(b.size(), c.want_size) << c.name;
        // Size alone does not tell the two states apart: reserve(0) leaves size 0 with a page
        // mapped and a non-null pointer.
        EXPECT_EQ(b.data() == nullptr, c.want_capacity == 0)
            << c.name << ": data is null exactly when nothing is mapped";
        EXPECT_EQ(b.view(), pattern(c.want_size)) << c.name << ": content";
    }
}

// The number of remaps must stay logarithmic in the message size, and every
// byte must survive every one of them, in memory and in a file alike.
TEST_F(BufferTest, ManyAppendsRemapLogarithmicallyAndKeepContent)
{
    constexpr std::size_t total = 16 << 20;
    // 16 MiB in pieces of 4113 bytes takes 4080 appends, the last of 289 bytes, so the boundaries
    // between pieces drift through the pages.
    constexpr std::size_t piece = 4096 + 17;  // not page-aligned on purpose
    temp_dir_t dir;
    for (bool in_file : {false, true}) {
        buffer_t b;
        // Moving while still empty makes all later growth go through the file.
        if (in_file)
            b.move_to_temp_file(dir.pattern());
        std::string const data = pattern(total);
        int remaps = 0;
        for (std::size_t off = 0; off < total; off += piece) {
            std::size_t const before = b.capacity();
            b.append(data.data() + off, std::min(piece, total - off));
            // A change of capacity counts as one remap; the comparison adds 0 or 1.
            remaps += b.capacity() != before;
        }
        // Growth by half needs about log1.5(total / piece) steps: 16777216 / 4113 is about 4079,
        // whose logarithm to base 1.5 is about 20.5, so 21 after rounding up. The 2 extra allow
        // for the first maps, giving a bound of 23 against 4080 appends.
        int const bound = static_cast<int>(std::ceil(std::log(double(total) / piece) / std::log(1.5))) + 2;
        EXPECT_LE(remaps, bound) << "in_file=" << in_file;
        ASSERT_EQ(b.size(), total);
        // Compared as a bool, so that a failure does not print two strings of 16 MiB.
        EXPECT_TRUE(b.view() == data) << "in_file=" << in_file << ": content differs";
        if (in_file) {
            // The file must reach to the end of the map: touching a mapped page that lies wholly
            // beyond the end of its file raises SIGBUS.
            EXPECT_GE(file_length(b.file().get()), static_cast<off_t>(b.capacity()));
            EXPECT_TRUE(file_content(b.file().get(), total) == data) << "the file holds the content";
        }
    }
}

TEST_F(BufferTest, MoveToTempFileLeavesNoNameAndKeepsContent)
{
    struct case_t {
        char const* name;
        std::size_t size;
        off_t want_length;
    };
    // The file takes the length of the whole map and not of the message: 5000 bytes give 8192. The
    // empty message has nothing mapped before the move and still ends with a file and a map of one
    // page.
    case_t const cases[] = {
        {"empty message", 0, page},
        {"5000 bytes", 5000, 2 * page},
        {"a page exactly", page, page},
    };
    temp_dir_t dir;
    for (auto const& c : cases) {
        buffer_t b;
        b.append(pattern(c.size));
        boost::system::error_code ec;
        b.move_to_temp_file(dir.pattern(), ec);
        ASSERT_FALSE(ec) << c.name << ": " << ec.message();
        // An unlinked file lives on while a descriptor is open, so the directory is empty although
        // the content can still be read below.
        EXPECT_TRUE(dir.entries().empty()) << c.name << ": a name is left in the directory";
        int const fd = b.file().get();
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(file_length(fd), c.want_length) << c.name;
        EXPECT_EQ(b.capacity(), static_cast<std::size_t>(c.want_length)) << c.name;
        EXPECT_EQ(b.view(), pattern(c.size)) << c.name;
        EXPECT_EQ(file_content(fd, c.size), pattern(c.size)) << c.name;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.name << ": a child would inherit the message file";

        // Growing afterwards extends the file, which keeps holding the bytes.
        b.append(pattern(3 * page, c.size));
        // Reads through the descriptor taken before the growth, so the grown content must be in
        // the same file. For the 5000-byte case that is 5000 + 12288 = 17288 bytes.
        EXPECT_EQ(file_content(fd, b.size()), pattern(b.size())) << c.name;
    }
}

TEST_F(BufferTest, FreezingMovesEverythingAndLeavesTheSourceEmpty)
{
    temp_dir_t dir;
    buffer_t b;
    b.append(pattern(5000));
    b.move_to_temp_file(dir.pattern());
    // Descriptor and address are noted before the move, to show below that the frozen buffer took
    // over the same file and the same map.
    int const fd = b.file().get();
    char const* data = b.data();

    auto frozen = std::make_shared<const_buffer_t>(std::move(b));
    // The moved-from buffer is read on purpose: it must be back in the state of a new one, with no
    // descriptor, no map and no size.
    EXPECT_EQ(b.file().get(), -1);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(frozen->file().get(), fd);
    EXPECT_EQ(frozen->data(), data) << "freezing must not copy the bytes";
    EXPECT_EQ(frozen->view(), pattern(5000));

    // The lent descriptor keeps the buffer alive after the last other owner.
    std::shared_ptr<const zx::util::scoped_fd_t> file = ks::memory::shared_file(frozen);
    // Drops the last named owner of the frozen buffer; from here on only the lent pointer keeps
    // the descriptor open.
    frozen.reset();
    ASSERT_EQ(file->get(), fd);
    EXPECT_EQ(file_content(fd, 5000), pattern(5000));
    file.reset();
    // F_GETFD fails on a closed descriptor. The check holds because nothing between the reset and
    // this line opens a file that could take the same number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor outlived its last owner";

    // An empty message, never mapped, freezes into an empty view.
    buffer_t empty;
    empty.append("", 0);
    const_buffer_t const frozen_empty(std::move(empty));
    EXPECT_TRUE(frozen_empty.view().empty());
    EXPECT_EQ(frozen_empty.file().get(), -1);

    // Assignment releases what the target held.
    buffer_t other;
    other.append(pattern(10));
    const_buffer_t target;
    target = std::move(other);
    EXPECT_EQ(target.view(), pattern(10));
    target = const_buffer_t{};
    EXPECT_TRUE(target.view().empty());
}

TEST_F(BufferTest, MapsAReceivedFileReadOnly)
{
    temp_dir_t dir;
    std::string const content = pattern(10000);
    {
        zx::util::scoped_fd_t fd = ks::memory::create_temp_file(dir.pattern());
        ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
        const_buffer_t const b(std::move(fd), content.size());
        // The capacity of a received file is its exact length: 10000, not the 12288 of three whole
        // pages.
        EXPECT_EQ(b.capacity(), content.size());
        EXPECT_EQ(b.view(), content);
    }
    {
        zx::util::scoped_fd_t fd = ks::memory::create_temp_file(dir.pattern());
        // The number is copied out first, because the wrapper gives it up in the move and the
        // check below still needs it.
        int const raw = fd.get();
        // A length of 0 cannot be mapped. The descriptor already belongs to the constructor when
        // it throws, so closing it falls to that side and not to the caller.
        EXPECT_THROW(const_buffer_t(std::move(fd), 0), boost::system::system_error);
        EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "a failed map must close the descriptor";
    }
}

TEST_F(BufferTest, FailuresLeaveTheBufferUnchanged)
{
    temp_dir_t dir;
    auto const missing = dir.path() / "no-such-dir" / "msg-%%%%.eml";

    buffer_t b;
    b.append(pattern(5000));
    // The state before the failures: 5000 bytes in two pages and no file. It is checked after each
    // failing call, so a partial change is pinned to the call that made it.
    auto const unchanged = [&](char const* what) {
        EXPECT_EQ(b.size(), 5000u) << what;
        EXPECT_EQ(b.capacity(), 2 * page) << what;
        EXPECT_EQ(b.view(), pattern(5000)) << what;
        EXPECT_EQ(b.file().get(), -1) << what;
    };

    boost::system::error_code ec;
    b.move_to_temp_file(missing, ec);
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory) << ec.message();
    unchanged("move into a missing directory");

    // 5000 + (2^64 - 1) wraps to 4999, which would seem to fit into the 8192 bytes mapped. The
    // overflow therefore has to be found before the sum is compared with the capacity or a byte is
    // copied.
    b.append(b.data(), std::numeric_limits<std::size_t>::max(), ec);
    EXPECT_EQ(ec, boost::system::errc::value_too_large) << ec.message();
    unchanged("size overflow");
    EXPECT_THROW(b.append(b.data(), std::numeric_limits<std::size_t>::max()), boost::system::system_error);
    unchanged("throwing append");

    // 2^60 is already a whole number of pages, so rounding is no obstacle here and the size itself
    // must be refused. The exact error is left open.
    b.reserve(std::size_t{1} << 60, ec);
    EXPECT_TRUE(ec) << "a map of 2^60 bytes cannot succeed";
    unchanged("reserve beyond memory");
    // Rounding up by adding 4095 would wrap 2^64 - 1 to 4094 and end at 0 pages, a request that
    // would look already met.
    b.reserve(std::numeric_limits<std::size_t>::max(), ec);
    EXPECT_EQ(ec, boost::system::errc::value_too_large) << ec.message();
    unchanged("reserve that cannot be rounded to pages");
}

// A file that cannot grow (here: the file size limit; in production a full
// disk) is an error to report, never a signal that ends the process.
TEST_F(BufferTest, FileThatCannotGrowIsReported)
{
    temp_dir_t dir;
    buffer_t b;
    b.move_to_temp_file(dir.pattern());
    // 10000 bytes take three pages, one below the limit set next.
    b.append(pattern(10000));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the call that extends the
    // file fail with EFBIG instead.
    auto* const previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
    tight.rlim_cur = 4 * page;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    boost::system::error_code ec;
    // The append needs 20000 bytes, or 5 pages, and the limit is 4. The outcome is checked after
    // limit and signal are restored, since both apply to the whole process, including anything the
    // test prints to a file.
    b.append(pattern(10000, 10000).data(), 10000, ec);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_EQ(ec, boost::system::errc::file_too_large) << ec.message();
    EXPECT_EQ(b.size(), 10000u);
    EXPECT_EQ(b.capacity(), 3 * page);
    EXPECT_EQ(b.view(), pattern(10000));
    // The same append succeeds once the limit is lifted, so the failed attempt left map and file
    // in step.
    b.append(pattern(10000, 10000));
    EXPECT_EQ(file_content(b.file().get(), 20000), pattern(20000)) << "the buffer is usable again";
}

TEST_F(BufferTest, CreateTempFileReportsFailures)
{
    temp_dir_t dir;
    boost::system::error_code ec;

    zx::util::scoped_fd_t fd = ks::memory::create_temp_file(dir.path() / "missing" / "x-%%%%.eml", ec);
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);

    // A name that exists already is not taken over.
    auto const taken = dir.path() / "taken.eml";
    {
        std::FILE* f = std::fopen(taken.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // This name has no placeholders, so the clash cannot be avoided by picking another one.
    fd = ks::memory::create_temp_file(taken, ec);
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(ec, boost::system::errc::file_exists);
    // The error path must not remove a file that the call did not create.
    EXPECT_TRUE(boost::filesystem::exists(taken));

    // A try block and not EXPECT_THROW, because the exception's text and code are examined: the
    // text must name the failed step.
    try {
        ks::memory::create_temp_file(dir.path() / "missing" / "x-%%%%.eml");
        ADD_FAILURE() << "no exception";
    } catch (boost::filesystem::filesystem_error const& e) {
        EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }

    fd = ks::memory::create_temp_file(dir.pattern(), ec);
    ASSERT_FALSE(ec);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // Access for the owner alone. A umask can only take bits away, so a wider mode requested at
    // creation would show here under the common masks.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link count of 0 on an open descriptor means that the name is already gone.
    EXPECT_EQ(st.st_nlink, 0u) << "the file still has a name";
}

}  // namespace
