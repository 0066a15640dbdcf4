// Zip builder and zip store: safe, unique entry names; archives that unzip
// and Python's zipfile open, with the comment, attributes, compression and
// encryption each entry should have.
#include "rules/repacker/entry_namer.hpp"
#include "rules/repacker/zip_builder.hpp"
#include "rules/repacker/zip_store.hpp"

#include "foundation/password.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace {

namespace fs = boost::filesystem;
using ks::legacy::repacker::entry_namer_t;
using ks::legacy::repacker::zip_store_t;

// Runs each row's names, in order, through one namer and compares the whole list of answers, since
// a name's result depends on those before it. The counter belongs to the stem, not to the full
// name: after two a.txt, the first a.pdf becomes a(2).pdf.
TEST(EntryNames, UniqueByStemAndSafe)
{
    struct row_t {
        const char* name;
        // Names as a mail or archive might give them. The control character row passes an explicit
        // length of 10, because a plain literal would end at its NUL byte and the row would test
        // only the part before it.
        std::vector<std::string> given;
        // A literal a(1).txt keeps its name if it comes first, and the next a.txt then skips to
        // a(2).txt. If the generated a(1).txt came first, the literal one counts from its own stem
        // "a(1)" and becomes a(1)(1).txt. An empty stem gets a number even the first time, so ""
        // gives "(1)".
        std::vector<std::string> want;
    } rows[] = {
        {"same name three times",
         {"report.pdf", "report.pdf", "report.pdf"},
         {"report.pdf", "report(1).pdf", "report(2).pdf"}},
        {"counted by stem", {"a.txt", "a.txt", "a.pdf"}, {"a.txt", "a(1).txt", "a(2).pdf"}},
        {"no extension", {"README", "README"}, {"README", "README(1)"}},
        {"last extension only", {"x.tar.gz", "x.tar.gz"}, {"x.tar.gz", "x.tar(1).gz"}},
        {"empty names", {"", ""}, {"(1)", "(2)"}},
        {"leading dot is the extension", {".profile", ".profile"}, {"(1).profile", "(2).profile"}},
        {"directory part dropped", {"x/a.txt", "a.txt"}, {"a.txt", "a(1).txt"}},
        {"verbatim name equal to a generated one", {"a.txt", "a(1).txt", "a.txt"}, {"a.txt", "a(1).txt", "a(2).txt"}},
        {"generated name taken before its verbatim twin",
         {"a.txt", "a.txt", "a(1).txt"},
         {"a.txt", "a(1).txt", "a(1)(1).txt"}},
        {"parent directories", {"../../etc/passwd", "..\\..\\boot.ini"}, {"passwd", "boot.ini"}},
        {"absolute paths", {"/etc/shadow", "\\\\server\\share\\x.doc"}, {"shadow", "x.doc"}},
        {"drive letters", {"C:\\Windows\\x.dll", "C:evil.exe", "d:"}, {"x.dll", "evil.exe", "(1)"}},
        {"dot names", {"..", ".", "dir/.."}, {"(1)", "(2)", "(3)"}},
        {"trailing separator", {"folder/"}, {"(1)"}},
        {"control characters and colons",
         {std::string("a\r\nb\0c.txt", 10), "x\x7f:y.txt", "tab\there"},
         {"a__b_c.txt", "x__y.txt", "tab_here"}},
        {"UTF-8 kept", {"r\xC3\xA9sum\xC3\xA9.pdf"}, {"r\xC3\xA9sum\xC3\xA9.pdf"}},
        {"long name keeps its extension", {std::string(300, 'a') + ".pdf"}, {std::string(251, 'a') + ".pdf"}},
        {"long name cut at a character boundary",
         {[] {
             // Two bytes per character make 300 bytes, 304 with the extension, which is over the
             // 255 bytes the row above keeps (251 plus ".pdf").
             std::string s;
             for (int i = 0; i < 150; ++i)
                 s += "\xC3\xA9";
             return s + ".txt";
         }()},
         {[] {
             // The four bytes of ".txt" leave 251 of 255, an odd number. 125 characters take 250
             // bytes and a 126th would be split in half, so the name ends at 254 bytes.
             std::string s;
             for (int i = 0; i < 125; ++i)
                 s += "\xC3\xA9";
             return s + ".txt";
         }()}},
    };
    for (const auto& row : rows) {
        // The namer remembers the names it has handed out, so one shared by the rows would number
        // a.txt by what earlier rows asked for.
        entry_namer_t namer;
        std::vector<std::string> got;
        for (const auto& name : row.given)
            got.push_back(namer.unique_name(name));
        EXPECT_EQ(got, row.want) << row.name;
    }
}

// Owns one directory for the life of the object. The whole tree goes with it, so paths below it
// must not be used afterwards.
class scratch_dir_t {
public:
    // unique_path puts a random hexadecimal digit in place of each percent sign, so test runs in
    // parallel get separate directories.
    scratch_dir_t() : path_(fs::temp_directory_path() / fs::unique_path("ks-zip-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(path_);
    }
    ~scratch_dir_t()
    {
        // The overload with an error code does not throw for a file system error, and a destructor
        // must not throw. A directory that cannot be removed does not fail the test.
        boost::system::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a child process opens the file. Truncating matters for archive.zip, which is written several
    // times: a shorter archive must not keep the tail of a longer one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end iterator. A file that cannot be opened reads as an empty
    // string, so a missing file shows up as a difference in content.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exit status and standard output of a shell command.
int run(const std::string& command, std::string* output)
{
    // The command goes through the shell, so callers quote arguments that hold spaces. Standard
    // error joins the output, which lets a failed expectation print the tool's own message.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    std::size_t n;
    // Reads until the pipe is drained, so the child cannot block on a full pipe while pclose waits
    // for it. The output is appended: a caller that reuses its string clears it first.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output->append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code itself. A child ended by a signal has no
    // exit code and gives -1, which no caller takes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One line per entry: name, encrypted, external attributes, creator system,
// compression method, size and CRC-32 of the content (or the read error).
const char* const zipfile_script = R"(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
password = sys.argv[2].encode() if len(sys.argv) > 2 else None
print("comment", z.comment.decode("latin-1"))
for i in z.infolist():
    try:
        data = z.read(i, pwd=password)
        content = "%d %08x" % (len(data), zlib.crc32(data))
    except Exception as e:
        content = "error " + type(e).__name__
    print("%s|%d|%08x|%d|%d|%s" % (i.filename, i.flag_bits & 1, i.external_attr, i.create_system, i.compress_type, content))
)";

// What one archive entry should hold. The name is the one the builder chose, not the one it was
// given.
struct entry_want_t {
    std::string name;
    std::string content;
    bool encrypted;
};

// Builds the line the script prints for this entry. 81a40000 holds the Unix mode 0100644 in its
// upper 16 bits, 3 is Unix as the creating system and 8 is deflate. An entry that cannot be read
// ends in RuntimeError, which zipfile raises for an encrypted entry without a password.
std::string zipfile_line(const entry_want_t& e, bool readable)
{
    char tail[64];
    std::snprintf(tail, sizeof tail, "%zu %08lx", e.content.size(),
                  crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    return e.name + "|" + (e.encrypted ? "1" : "0") + "|81a40000|3|8|" + (readable ? tail : "error RuntimeError");
}

class ZipArchiveTest : public ::testing::Test {
protected:
    // The lines Python's zipfile prints for the archive, read with `password`.
    std::vector<std::string> zipfile_lines(const std::string& archive, const std::string& password)
    {
        write_file(dir_.path() / "script.py", zipfile_script);
        write_file(dir_.path() / "archive.zip", archive);
        std::string output;
        // An empty password adds no argument, and the script then passes None to zipfile. The
        // single quotes keep "s3cret pass" one argument, so a password given here must not contain
        // a single quote itself.
        const std::string command = "/usr/bin/python3 " + (dir_.path() / "script.py").string() + " " +
                                    (dir_.path() / "archive.zip").string() +
                                    (password.empty() ? "" : " '" + password + "'");
        // The script catches read errors entry by entry, so a wrong password still exits with 0.
        // Another status means that the script could not get through the archive at all.
        EXPECT_EQ(run(command, &output), 0) << output;
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::vector<std::string> want_lines(const std::vector<entry_want_t>& entries, bool password_given)
    {
        std::vector<std::string> lines = {"comment Zarnex"};
        // Entries without encryption stay readable when no password is given, so one archive can
        // mix both kinds of line.
        for (const auto& e : entries)
            lines.push_back(zipfile_line(e, password_given || !e.encrypted));
        return lines;
    }

    // Made anew for each test with its fixture. The last archive passed to zipfile_lines stays
    // here as archive.zip, and the unzip commands below open that file.
    scratch_dir_t dir_;
};

std::string random_bytes(std::size_t size, unsigned seed)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(generator() % 64);  // compressible, but not trivially
    return bytes;
}

TEST_F(ZipArchiveTest, OpenedByZipfileAndUnzipWithPassword)
{
    zip_builder_t builder;
    EXPECT_EQ(builder.name(), "unspecified.zip");
    builder.set_name("quarantine.zip");
    const std::vector<std::pair<std::string, std::string>> added = {
        {"notes.txt", "added before the password"},
        {"report.pdf", random_bytes(200000, 1)},
        {"report.pdf", random_bytes(5000, 2)},
        {"../../evil.sh", "#!/bin/sh\necho unpacked\n"},
        {"C:\\Windows\\system32\\x.dll", std::string("MZ\0\0\x90", 5)},
        {"", ""},
        {"r\xC3\xA9sum\xC3\xA9.txt", "accents"},
    };
    std::vector<entry_want_t> want;
    const std::vector<std::string> names = {"notes.txt", "report.pdf", "report(1).pdf",           "evil.sh",
                                            "x.dll",     "(1)",        "r\xC3\xA9sum\xC3\xA9.txt"};
    for (std::size_t i = 0; i < added.size(); ++i) {
        // The password applies to entries added after it is set. notes.txt is already in by then
        // and stays plain; the other six are encrypted.
        if (i == 1)
            builder.set_password("s3cret pass");
        std::string data = added[i].second;
        EXPECT_EQ(builder.add_file(added[i].first, data.data(), data.size()), names[i]);
        data.assign(data.size(), 'X');  // the builder holds its own copy
        want.push_back({names[i], added[i].second, i >= 1});
    }
    EXPECT_EQ(builder.name(), "quarantine.zip");
    EXPECT_FALSE(builder.empty());
    const std::string archive = builder.save();

    EXPECT_EQ(zipfile_lines(archive, "s3cret pass"), want_lines(want, true));
    // Here notes.txt still shows its size and CRC, while the six encrypted entries show the error.
    // This call also leaves the same archive on disk for unzip.
    EXPECT_EQ(zipfile_lines(archive, ""), want_lines(want, false)) << "encrypted entries opened without the password";

    const fs::path out = dir_.path() / "out";
    std::string output;
    // Stops the test on failure, since the checks below read the unpacked files. The -o option
    // overwrites without asking, so unzip does not wait for an answer.
    ASSERT_EQ(
        run("unzip -P 's3cret pass' -o " + (dir_.path() / "archive.zip").string() + " -d " + out.string(), &output), 0)
        << output;
    EXPECT_NE(output.find("Zarnex"), std::string::npos) << "unzip shows the archive comment:\n" << output;
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        // Leaves out what lies directly in the scratch directory: script.py, archive.zip and out
        // itself. An entry unpacked outside out would be absent from the list and fail the
        // comparison.
        if (entry.path().parent_path() != dir_.path())
            on_disk.push_back(fs::relative(entry.path(), dir_.path()).string());
    }
    std::sort(on_disk.begin(), on_disk.end());
    std::vector<std::string> expected_on_disk;
    for (const auto& e : want)
        expected_on_disk.push_back("out/" + e.name);
    std::sort(expected_on_disk.begin(), expected_on_disk.end());
    EXPECT_EQ(on_disk, expected_on_disk) << "unzip wrote outside its target directory or lost an entry";
    for (const auto& e : want) {
        EXPECT_EQ(read_file(out / e.name), e.content) << e.name;
        EXPECT_EQ(fs::status(out / e.name).permissions(), fs::perms(0644)) << e.name;
    }

    output.clear();
    // The plain entry needs no password, yet unzip must still report failure for the encrypted
    // ones.
    EXPECT_NE(
        run("unzip -P wrong -o " + (dir_.path() / "archive.zip").string() + " -d " + (dir_.path() / "wrong").string(),
            &output),
        0)
        << output;
}

TEST_F(ZipArchiveTest, EmptyBuilderAndStore)
{
    zip_builder_t builder;
    EXPECT_TRUE(builder.empty());
    // The overload with an output argument leaves the string as it was when there are no entries,
    // while the one that returns a string gives an empty one.
    std::string out = "untouched";
    builder.save(out);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(builder.save(), "");

    const auto store = zip_store_t::create("quarantine.zip", boost::none, "");
    EXPECT_TRUE(store->empty());
    EXPECT_EQ(store->content(), "");
    EXPECT_FALSE(store->password_protected());
}

TEST_F(ZipArchiveTest, StoreWithDerivedPasswordIsRecoverableFromItsId)
{
    const std::string secret = "configured secret key";
    const std::string id = "004711";
    const auto store = zip_store_t::create("quarantine.zip", cf_hmac_password(secret, id), id);
    // add answers with the name of the archive, not of the entry, so both calls return the same
    // text although the second entry is stored as original_message(1).eml.
    EXPECT_EQ(store->add("original_message.eml", "Subject: hi\r\n\r\nbody\r\n"), "quarantine.zip");
    EXPECT_EQ(store->add("original_message.eml", "second"), "quarantine.zip");
    EXPECT_FALSE(store->empty());
    EXPECT_TRUE(store->password_protected());
    EXPECT_EQ(store->mime_type(), "application");
    EXPECT_EQ(store->mime_subtype(), "zip");
    EXPECT_EQ(store->file_name(), "quarantine.zip");
    EXPECT_EQ(store->quarantine_id(), id);

    // The recipient sees the id; the administrator derives the password from it.
    const std::string password = cf_hmac_password(secret, store->quarantine_id());
    const std::vector<entry_want_t> want = {{"original_message.eml", "Subject: hi\r\n\r\nbody\r\n", true},
                                            {"original_message(1).eml", "second", true}};
    // content() writes the archive again each time; both writings open.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(zipfile_lines(store->content(), password), want_lines(want, true)) << "writing " << i;
}

TEST_F(ZipArchiveTest, StoreWithoutPassword)
{
    const auto store = zip_store_t::create("parts.zip", boost::none, "");
    store->add("a.txt", "alpha");
    EXPECT_FALSE(store->password_protected());
    EXPECT_EQ(store->quarantine_id(), "");
    EXPECT_EQ(zipfile_lines(store->content(), ""), want_lines({{"a.txt", "alpha", false}}, false));
}

}  // namespace
