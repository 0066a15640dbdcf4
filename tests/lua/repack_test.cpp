// ctx.modifier.repack through the script repacker: archives that unzip and
// Python's zipfile open with the password the notice lets an administrator
// recover, the notice rendered from the shipped templates, and the errors of
// a missing or escaping template directory.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/legacy/random_digits.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "foundation/password.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/repacker.hpp"
#include "rules/templates/templates.hpp"
#include "protocol_info.pb.h"
#include "tests/lua/modifier_env.hpp"
#include "tests/rules/large_mail.hpp"

// While set, OpenSSL's random source gives zeros: the one draw that tells
// the shared six-digit function (000001 to 999999) from a generator of its
// own that can give 000000.
bool zero_random = false;

// Because the test binary defines this C symbol itself, calls to RAND_bytes that the dynamic
// linker resolves by name land here first. It must keep OpenSSL's exact name and signature, and
// with zero_random false it has to behave like the library's own function.
extern "C" int RAND_bytes(unsigned char* buffer, int size)
{
    using rand_bytes_t = int (*)(unsigned char*, int);
    // RTLD_NEXT asks for the next definition after this one in the search order; calling
    // RAND_bytes by name would recurse into this function. The static makes the lookup happen
    // once, on the first call, even if that call then returns zeros.
    static const auto real = reinterpret_cast<rand_bytes_t>(::dlsym(RTLD_NEXT, "RAND_bytes"));
    if (!zero_random)
        return real(buffer, size);
    // The buffer is filled completely and 1 is OpenSSL's success value, so a caller that checks
    // the result goes on with the zeros as if they had been drawn.
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    return 1;
}

namespace {

namespace fs = std::filesystem;
using ks::lua::test::modifier_env_t;
using ks::lua::test::run;

// A status of -1 means there is no exit code to report: the pipe could not be opened, or the
// command did not exit normally, for example because a signal ended it.
struct command_result_t {
    int status = -1;
    std::string output;
};

// Runs command through the system shell and collects its standard output. The caller must do its
// own quoting, and an error message never shows up in output, so failures have to be told from
// status.
command_result_t shell(const std::string& command)
{
    command_result_t result;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t got = 0;
    // The byte count from fread is passed to append, so output that holds NUL bytes, such as an
    // extracted binary entry, is kept whole.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    // pclose waits for the command and gives a wait status, not the exit code: an exit with 1
    // arrives as 256 on Linux, and WEXITSTATUS turns it back into 1.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Owns one fresh directory under /tmp for the lifetime of the object. Tests put template sets,
// mails and archives there and need no cleanup of their own.
class temp_dir_t {
public:
    temp_dir_t()
    {
        // mkdtemp replaces the six X characters in place, so the name has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/ks-repack-XXXXXX";
        path = ::mkdtemp(name);
    }
    // remove_all does not follow symbolic links, so a link to the shipped templates placed in this
    // directory is removed while the templates themselves stay.
    ~temp_dir_t() { fs::remove_all(path); }
    void write(const std::string& relative, const std::string& text) const
    {
        // Creates the parent directories first, so a relative path such as "set/images/banner.tpl"
        // works without any preparation. The stream is a temporary, which means the file is
        // flushed and closed when the statement ends.
        fs::create_directories((path / relative).parent_path());
        std::ofstream(path / relative, std::ios::binary) << text;
    }
    fs::path path;
};

// The relayed message as the next hop sees it, reduced to what the tests look at.
struct repacked_t {
    // The Lua error text, empty on success. When it is set, repack() has returned early and the
    // other fields still have their default values, so tests check it first.
    std::string error;
    std::string plain;  // the notice, text form
    std::string html;   // the notice, HTML form
    std::string summary_description;
    std::string summary_shape;  // types, charsets and transfer encodings of the notice's parts
    std::string archive;        // the zip bytes
    std::string archive_name;
    std::string archive_description;
    std::vector<std::string> images;       // "<type>/<subtype> <content id> <file name> <description>"
    std::vector<std::string> other_parts;  // content types of the parts kept between notice and archive
    // The script's '~applied_action' result as text.
    std::string applied;
};

std::string header(GMimeObject* object, const char* name)
{
    // A header that is not there comes back as a null pointer, which std::string must not be built
    // from; tests see it as an empty string.
    const char* value = g_mime_object_get_header(object, name);
    return value ? value : "";
}

std::string type_of(GMimeObject* object)
{
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    return std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
}

// Writes a MIME tree as one line that a test can compare at once. A leaf gives
// "text/plain;utf-8;base64", and a container lists its children in brackets, as in
// "multipart/related[text/html;utf-8;base64]".
std::string shape_of(GMimeObject* object)
{
    std::string shape = type_of(object);
    if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset"))
        shape += std::string(";") + charset;
    // The transfer encoding is read only from a leaf part, since the GMIME_PART cast does not hold
    // for a multipart container.
    if (ks::gmime::is_part(object))
        shape +=
            std::string(";") + g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(object)));
    const int count = ks::gmime::part_count(object);
    if (count > 0) {
        shape += "[";
        for (int i = 0; i < count; ++i)
            shape += (i ? "," : "") + shape_of(ks::gmime::get_part(object, i));
        shape += "]";
    }
    return shape;
}

// Googletest builds a new fixture object for each test, so the Lua state, the configuration and
// the directory start fresh per test. Within one test they are shared by the rows of a table,
// which therefore have to reset what they change.
class RepackTest : public ::testing::Test {
protected:
    // Runs script on the fixture, then modifications(), and takes the result apart.
    repacked_t repack(const std::string& fixture, const std::string& script)
    {
        repacked_t out;
        // message is kept for the whole function because its own Content-Type is needed further
        // down when the script's result does not carry a changed one.
        auto message = env.setup(fixture);
        // The caller's script comes first and must not end in a return, because the appended code
        // adds the only one. It asks for three results: the new body, the changed Content-Type or
        // nil, and the applied action.
        const std::string error = run(env.L,
                                      script + "\nlocal r = ctx.modifier.modifications() "
                                               "local ct for _, f in ipairs(r.changed_fields or {}) do "
                                               "if f.name == 'Content-Type' then ct = f.value end end "
                                               "return r.new_body, ct, r['~applied_action']",
                                      3);
        if (!error.empty()) {
            out.error = error;
            return out;
        }
        // The results lie on the stack in return order, so with three of them the body is at -3,
        // the Content-Type at -2 and the action at -1. They are copied into strings before the
        // stack is cleared.
        const std::string body = zx::lua::to_string(env.L, -3);
        std::string content_type = lua_isnil(env.L, -2) ? std::string() : zx::lua::to_string(env.L, -2);
        out.applied = zx::lua::tostring(env.L, -1);
        // Leaves the stack empty for the next call, as the table-driven tests call repack()
        // repeatedly on the same Lua state.
        lua_settop(env.L, 0);
        if (content_type.empty())
            content_type = header(ks::gmime::top_part(message->as_object()), "Content-Type");
        // new_body has no header of its own, and the boundary that separates its parts is named
        // only in the Content-Type. Putting that header in front makes the text parseable as a
        // message again.
        const std::string text = "Content-Type: " + content_type + "\r\n\r\n" + body;
        auto parsed = ks::gmime::parse_message(text.data(), text.size());
        GMimeObject* top = ks::gmime::top_part(parsed.get());
        const int count = ks::gmime::part_count(top);
        // Position decides the role of a part: the first is the notice, the last is the archive,
        // and those between are the parts of the message that stayed in place.
        for (int i = 0; i < count; ++i) {
            GMimeObject* part = ks::gmime::get_part(top, i);
            if (i == 0) {
                out.summary_description = header(part, "Content-Description");
                out.summary_shape = shape_of(part);
                // The notice is an alternative of two children: the plain text, then a related
                // container whose first child is the HTML text and whose further children are the
                // images it uses.
                out.plain = ks::gmime::get_part_contents(ks::gmime::get_part(part, 0));
                GMimeObject* related = ks::gmime::get_part(part, 1);
                out.html = ks::gmime::get_part_contents(ks::gmime::get_part(related, 0));
                for (int j = 1; j < ks::gmime::part_count(related); ++j) {
                    GMimeObject* image = ks::gmime::get_part(related, j);
                    // The decoded content is appended after the description, so one string
                    // comparison covers the type, the names and the bytes of an image.
                    out.images.push_back(type_of(image) + " " + header(image, "Content-Id") + " " +
                                         std::string(ks::gmime::file_name(image).value_or("")) + " " +
                                         header(image, "Content-Description") + " " +
                                         ks::gmime::get_part_contents(image));
                }
            } else if (i == count - 1) {
                out.archive = ks::gmime::get_part_contents(part);
                out.archive_name = std::string(ks::gmime::file_name(part).value_or(""));
                out.archive_description = header(part, "Content-Description");
                EXPECT_EQ(type_of(part), "application/zip");
            } else {
                out.other_parts.push_back(type_of(part));
            }
        }
        return out;
    }

    // The archive's entries as unzip -P and Python's zipfile read them.
    std::string unzip(const std::string& archive, const std::string& password, const std::string& entry)
    {
        // Both readers write to this same file, so each call replaces the archive of the call
        // before. The stream is closed at the end of the next statement, before the external
        // program opens the file.
        const fs::path file = dir.path / "archive.zip";
        std::ofstream(file, std::ios::binary) << archive;
        // The option -p sends the bare entry to standard output. The password and the entry name
        // stand in single quotes, so neither may contain a single quote.
        const auto got = shell("/usr/bin/unzip -P '" + password + "' -p " + file.string() + " '" + entry + "'");
        // A failure gives a marker text instead of an empty string, so it cannot pass for an empty
        // entry; the marker's fixed beginning is also what the wrong-password check looks for.
        return got.status == 0 ? got.output : "<unzip failed " + std::to_string(got.status) + ">";
    }
    std::string python_names(const std::string& archive, const std::string& password)
    {
        const fs::path file = dir.path / "archive.zip";
        std::ofstream(file, std::ios::binary) << archive;
        // Prints "name:size:mode" for each entry in archive order, then the archive comment.
        // Reading each entry makes zipfile decrypt it and check its CRC. The upper 16 bits of
        // external_attr are the Unix mode, so 100644 is a regular file with permissions 644.
        const auto got = shell("/usr/bin/python3 -c \"import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "z.setpassword(sys.argv[2].encode())\n"
                               "print(' '.join('%s:%d:%o' % (i.filename, len(z.read(i)), i.external_attr >> 16) "
                               "for i in z.infolist()) + ' ' + z.comment.decode())\" " +
                               file.string() + " '" + password + "'");
        return got.status == 0 ? got.output : "<python failed>";
    }

    // Like env.setup, for a message in a file of its own (mapped, not copied).
    void setup_file(const fs::path& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // An ASSERT in a helper returns from the helper only. After such a failure the calling
        // test continues, with the Lua globals as they were.
        ASSERT_GE(fd, 0) << path;
        auto message = ks::lua::kestrad::make_mime_message(
            ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), fs::file_size(path)), ase::ProtocolInfo(), {});
        // The message is stored in the global m first, because both the ctx table and the modifier
        // refer to it. A test that wants these objects collected has to clear m as well as ctx.
        ks::lua::kestrad::push_mime_message(env.L, message);
        lua_setglobal(env.L, "m");
        lua_newtable(env.L);
        lua_getglobal(env.L, "m");
        lua_setfield(env.L, -2, "message");
        // At this point the ctx table is on top of the stack, which is what index -1 refers to.
        // Each setfield pops the value it stores, so the table is on top again for the next step.
        ks::lua::kestrad::modifier::push_modifier(env.L, -1, "milter", message);
        lua_setfield(env.L, -2, "modifier");
        lua_setglobal(env.L, "ctx");
    }

    // Members are destroyed in reverse order: the Lua environment goes first, and the directory
    // with the files it may have mapped goes last.
    temp_dir_t dir;
    modifier_env_t env;
};

// The PDF of mixed_attachment.eml as its attachment decodes.
std::string pdf_bytes()
{
    std::string bytes;
    ks::gmime::base64_decoder_t decoder;
    const std::string text = "JVBERi0xLjQKJSBmaXh0dXJlCjEgMCBvYmogPDwgPj4gZW5kb2JqCnRyYWlsZXIgPDwgPj4KJSVFT0YK";
    decoder.feed(text, bytes);
    return bytes;
}

// Runs the same repack under each password setting and checks that the notice, the ID and the
// archive agree. The expected password decides everything: an empty one means an unprotected
// archive and a notice that says so.
TEST_F(RepackTest, PasswordsAndNotice)
{
    struct row_t {
        const char* name;
        std::optional<zx::Password::Type> type;  // nullopt: no repack_password configured
        const char* script_password;             // nullptr: not set by the script
        const char* want_password;               // "<hmac>": derived from the id the notice shows
        bool want_id;
    };
    const row_t rows[] = {
        {"no password configured", std::nullopt, nullptr, "", false},
        {"type NONE", zx::Password::NONE, nullptr, "", false},
        {"type PLAIN", zx::Password::PLAIN, nullptr, "plain-secret", false},
        {"type HMAC", zx::Password::HMAC, nullptr, "<hmac>", true},
        {"script password overrides HMAC", zx::Password::HMAC, "mine", "mine", false},
        {"script password overrides NONE", zx::Password::NONE, "mine", "mine", false},
    };
    const std::regex id_line("Quote this quarantine ID when you ask for it: ([0-9]{6})");
    for (const auto& r : rows) {
        // Clearing first keeps one row's settings from reaching the next, and is what makes the
        // row without a type a truly unconfigured one.
        env.config.clear_repack_password();
        // The plain password and the secret key are both set whatever the type is, so a row passes
        // only if the type alone chooses between them. With NONE, for instance, the archive must
        // open without a password although one is present.
        if (r.type) {
            env.config.mutable_repack_password()->set_type(*r.type);
            env.config.mutable_repack_password()->set_password("plain-secret");
            env.config.mutable_repack_password()->set_secret_key("hmac-key");
        }
        std::string script = "ctx.modifier.repack('/2/')";
        // The password is assigned after repack() was called, so these rows also require the
        // setting to be read no earlier than modifications().
        if (r.script_password)
            script += std::string(" ctx.modifier.repack_password = '") + r.script_password + "'";
        const repacked_t got = repack("mixed_attachment.eml", script);
        ASSERT_EQ(got.error, "") << r.name;
        EXPECT_EQ(got.applied, "1") << r.name;
        EXPECT_EQ(got.summary_description, "Zarnex summary") << r.name;
        EXPECT_EQ(got.summary_shape,
                  "multipart/alternative[text/plain;utf-8;base64,multipart/related[text/html;utf-8;base64]]")
            << r.name;
        EXPECT_EQ(got.archive_description, "Zarnex attachment") << r.name;
        EXPECT_EQ(got.archive_name, "quarantine.zip") << r.name;
        // Only the part at /2/, the PDF, moves into the archive; the four other parts must remain,
        // in their original order.
        EXPECT_EQ(got.other_parts,
                  (std::vector<std::string>{"text/plain", "image/png", "application/octet-stream", "text/csv"}))
            << r.name;
        EXPECT_NE(got.plain.find("The affected attachments were moved into the attached archive."), std::string::npos)
            << r.name;
        EXPECT_NE(got.html.find("<div lang=\"en\""), std::string::npos) << r.name;

        std::smatch id;
        const bool has_id = std::regex_search(got.plain, id, id_line);
        EXPECT_EQ(has_id, r.want_id) << r.name << ": " << got.plain;
        // The HTML form must mention the ID exactly when the plain form does, so a reader of
        // either form gets the same information.
        EXPECT_EQ(got.html.find("quarantine ID") != std::string::npos, r.want_id) << r.name;
        std::string password = r.want_password;
        if (password == "<hmac>") {
            ASSERT_TRUE(has_id) << r.name;
            // Derives the password the way an administrator would, from the secret key and the ID
            // printed in the notice. The archive then opens only if the repacker used that same
            // ID.
            password = cf_hmac_password("hmac-key", id[1].str());
        }
        const bool protected_archive = !password.empty();
        EXPECT_EQ(got.plain.find("The archive is protected by a password.") != std::string::npos, protected_archive)
            << r.name;
        EXPECT_EQ(got.plain.find("The archive is not protected by a password.") != std::string::npos,
                  !protected_archive)
            << r.name;
        EXPECT_EQ(unzip(got.archive, password, "report.pdf"), pdf_bytes()) << r.name;
        EXPECT_EQ(python_names(got.archive, password),
                  "report.pdf:" + std::to_string(pdf_bytes().size()) + ":100644 Zarnex\n")
            << r.name;
        // The wrong password is tried only on protected archives, since unzip ignores the password
        // for entries that are not encrypted. rfind with position 0 tests whether the result
        // starts with the failure marker.
        if (protected_archive) {
            EXPECT_EQ(unzip(got.archive, "wrong", "report.pdf").rfind("<unzip failed", 0), 0u) << r.name;
        }
    }
}

TEST_F(RepackTest, HmacIdsAreFreshSixDigits)
{
    env.config.mutable_repack_password()->set_type(zx::Password::HMAC);
    env.config.mutable_repack_password()->set_secret_key("k");
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // Constructing a repacker with an HMAC configuration is enough to draw the ID; nothing has
        // to be repacked for it.
        ks::lua::kestrad::modifier::repacker_t repacker(env.config, env.strings, "milter", 0, std::nullopt, "",
                                                        std::nullopt);
        ASSERT_TRUE(repacker.quarantine_id());
        EXPECT_TRUE(std::regex_match(*repacker.quarantine_id(), std::regex("[0-9]{6}")));
        ids.insert(*repacker.quarantine_id());
    }
    // With about a million possible IDs, a repeat among 20 draws is rare. The bound still
    // tolerates up to four repeats, as 16 distinct IDs pass, while a constant ID gives a set of
    // one.
    EXPECT_GT(ids.size(), 15u);
}

// The id is the recipient's one way to an HMAC password: it reaches the
// notice whatever report_languages holds, and the archive opens with the
// password derived from it.
TEST_F(RepackTest, HmacIdReachesTheNoticeWhateverTheLanguages)
{
    // Builds a template set named bare: its en templates are copies of the shipped ones, and its
    // xx templates contain no place for the ID.
    const fs::path shipped = fs::path(KS_SOURCE_DIR) / "templates" / "milter" / "en";
    for (const char* name : {"plain.tpl", "html.tpl"}) {
        std::ifstream in(shipped / name, std::ios::binary);
        dir.write(std::string("bare/en/") + name, std::string(std::istreambuf_iterator<char>(in), {}));
        dir.write(std::string("bare/xx/") + name, "This message was changed.{{BI_NEWLINE}}");
    }
    struct row_t {
        const char* name;
        std::vector<std::string> languages;
        const char* templates_dir;  // the script's setting; the default is "milter"
        const char* want;           // the line that shows the id
    };
    // The last row configures only xx, whose templates leave the ID out, and still expects the
    // English line. The repacker thus has to add a text that shows the ID. The first row demands
    // the same with no language at all.
    const row_t rows[] = {
        {"no report language", {}, nullptr, "Quote this quarantine ID when you ask for it: "},
        {"English", {"en"}, nullptr, "Quote this quarantine ID when you ask for it: "},
        {"German", {"de"}, nullptr, "Geben Sie dabei diese Quarant\xC3\xA4ne-ID an: "},
        {"a language whose templates do not show it", {"xx"}, "bare", "Quote this quarantine ID when you ask for it: "},
    };
    env.config.set_templates_dir(dir.path.string());
    // The script may choose only directories below templates_dir. The link makes the shipped
    // milter set available there under its default name, next to the bare set.
    fs::create_directory_symlink(fs::path(KS_SOURCE_DIR) / "templates" / "milter", dir.path / "milter");
    env.config.mutable_repack_password()->set_type(zx::Password::HMAC);
    env.config.mutable_repack_password()->set_secret_key("hmac-key");
    for (const auto& r : rows) {
        env.config.clear_report_languages();
        for (const auto& language : r.languages)
            env.config.mutable_report_languages()->add_item(language);
        std::string script = "ctx.modifier.repack('/2/')";
        if (r.templates_dir)
            script = std::string("ctx.modifier.templates_dir = '") + r.templates_dir + "' " + script;
        const repacked_t got = repack("mixed_attachment.eml", script);
        ASSERT_EQ(got.error, "") << r.name;
        std::smatch id;
        // The digits must be followed directly by a line end, so a longer number would not match.
        // The captured ID is then looked up in the HTML form and used to open the archive.
        ASSERT_TRUE(std::regex_search(got.plain, id, std::regex(std::string(r.want) + "([0-9]{6})\n")))
            << r.name << ": " << got.plain;
        EXPECT_NE(got.html.find("<b>" + id[1].str() + "</b>"), std::string::npos) << r.name << ": " << got.html;
        EXPECT_EQ(unzip(got.archive, cf_hmac_password("hmac-key", id[1].str()), "report.pdf"), pdf_bytes()) << r.name;
    }
}

TEST_F(RepackTest, HmacIdComesFromTheSharedDraw)
{
    env.config.mutable_repack_password()->set_type(zx::Password::HMAC);
    env.config.mutable_repack_password()->set_secret_key("k");
    // The flag covers just the two draws that are compared. Both see the same zeros, so they agree
    // only if the repacker uses random_digits() or something that maps zeros in the same way.
    zero_random = true;
    const std::string shared = ks::legacy::random_digits();
    ks::lua::kestrad::modifier::repacker_t repacker(env.config, env.strings, "milter", 0, std::nullopt, "",
                                                    std::nullopt);
    // Reset before the assertions, because a failing ASSERT leaves the test at once and the flag
    // is global to all tests in this binary.
    zero_random = false;
    // Pins the shared function's result for zero input; a generator that starts at 000000 would
    // differ here.
    EXPECT_EQ(shared, "000001");
    ASSERT_TRUE(repacker.quarantine_id());
    EXPECT_EQ(*repacker.quarantine_id(), shared);
}

// Written to a file of its own, to be mapped like a fixture.
std::string write_large_mail(const fs::path& path, std::size_t size)
{
    const std::string mail = ks::test::large_mail(size, 11);
    std::ofstream(path, std::ios::binary) << mail;
    return mail;
}

TEST_F(RepackTest, LargeRepackLeavesTheLoopResponsive)
{
    using std::chrono::milliseconds;
    // This clock counts only the thread that calls it. Work done on the worker thread is therefore
    // invisible, and what is measured is the time the loop thread itself was busy.
    const auto loop_cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    struct row_t {
        const char* name;
        bool in_coroutine;  // else modifications() runs inside a loop handler
    };
    // The second row shows that the ticker sees a held loop. The ticker
    // measures the loop thread's own CPU time, which a busy machine does not
    // stretch as it does the wall clock; the bound is loose, as what stays on
    // the loop (parsing the copy, the new body into a Lua string) grows with
    // the message.
    const row_t rows[] = {{"hook coroutine: on the worker", true}, {"outside a coroutine: on the loop", false}};
    const milliseconds responsive(100);
    // Indexed by in_coroutine: element 1 holds the result with the worker, element 0 the one on
    // the loop.
    milliseconds held_by[2] = {};
    // 8 << 20 is 8388608 bytes, large enough for the work of repacking to stand out against the 1
    // ms timer.
    const std::string original = write_large_mail(dir.path / "large.eml", 8 << 20);
    env.config.mutable_repack_password()->set_type(zx::Password::PLAIN);
    env.config.mutable_repack_password()->set_password("pl41n");
    // The message has no Content-Type of its own: the repack adds one.
    const std::string script = "ctx.modifier.repack() local r = ctx.modifier.modifications() "
                               "local ct for _, f in ipairs(r.added_fields or {}) do "
                               "if f.name == 'Content-Type' then ct = f.value end end "
                               "return r.new_body, ct";
    for (const auto& r : rows) {
        setup_file(dir.path / "large.eml");

        // A 1 ms timer re-armed until the repack is done.
        bool done = false;
        std::chrono::nanoseconds gap{};
        // Taken before the script starts, so the part of the script that runs on this thread
        // before the first tick counts towards the first gap.
        auto last = loop_cpu();
        boost::asio::steady_timer timer(env.io);
        // arm captures itself by reference so that the handler can call it again. The handler also
        // refers to timer, gap, last and done, so no handler may be left pending when this loop
        // body ends.
        std::function<void()> arm = [&] {
            timer.expires_after(milliseconds(1));
            timer.async_wait([&](const boost::system::error_code&) {
                const auto now = loop_cpu();
                // Handlers run one after another on this thread, so a long one delays the next
                // tick and its CPU time appears as a single large gap. Only the largest gap is
                // kept.
                gap = std::max(gap, now - last);
                last = now;
                if (!done)
                    arm();
            });
        };
        arm();

        std::vector<std::string> results;
        std::unique_ptr<ks::lua::test::recording_coroutine_t> co;
        if (r.in_coroutine) {
            co = env.start(script + " ");
            EXPECT_EQ(co->yields, 1) << r.name << ": waits for the worker";
        } else {
            // Posting the script puts it between two ticks of the timer, as a real handler would
            // be; called directly, it would run before the loop had started.
            boost::asio::post(env.io, [&] {
                ASSERT_EQ(ks::lua::test::run(env.L, script, 2), "") << r.name;
                results = {zx::lua::to_string(env.L, -2), zx::lua::to_string(env.L, -1)};
                lua_settop(env.L, 0);
                done = true;
            });
        }
        // Handles one event at a time so that the coroutine can be checked after each. Setting
        // done stops the timer from being armed again.
        while (!done && env.io.run_one()) {
            if (co && (co->finished || co->errors)) {
                done = true;
                results = co->results;
            }
        }
        // Runs the last armed tick, which records the final gap and releases the references to
        // this iteration's locals. Running out of work leaves the context stopped, so without
        // restart() the next row's run_one() would return 0 immediately.
        env.io.run();
        env.io.restart();
        ASSERT_EQ(co ? co->error : "", "") << r.name;
        ASSERT_EQ(results.size(), 2u) << r.name;

        const auto held = std::chrono::duration_cast<milliseconds>(gap);
        held_by[r.in_coroutine] = held;
        if (r.in_coroutine) {
            EXPECT_LT(held, responsive) << r.name;
        }

        const std::string text = "Content-Type: " + results[1] + "\r\n\r\n" + results[0];
        auto parsed = ks::gmime::parse_message(text.data(), text.size());
        GMimeObject* top = ks::gmime::top_part(parsed.get());
        // The whole message went into the archive, so nothing is kept in between: the parts are
        // the notice and the archive.
        ASSERT_EQ(ks::gmime::part_count(top), 2) << r.name;
        const std::string archive = ks::gmime::get_part_contents(ks::gmime::get_part(top, 1));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of mail, as
        // EXPECT_EQ would.
        EXPECT_TRUE(unzip(archive, "pl41n", "original_message.eml") == original) << r.name;
        // zipfile decrypts in Python, megabytes take seconds: the listing only.
        std::ofstream(dir.path / "archive.zip", std::ios::binary) << archive;
        EXPECT_EQ(shell("/usr/bin/python3 -c \"import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "print(' '.join('%s:%d:%o' % (i.filename, i.file_size, i.external_attr >> 16) "
                        "for i in z.infolist()) + ' ' + z.comment.decode())\" " +
                        (dir.path / "archive.zip").string())
                      .output,
                  "original_message.eml:" + std::to_string(original.size()) + ":100644 Zarnex\n")
            << r.name;
    }
    // A relative bound that does not depend on the speed of the machine: with 10 ms held on the
    // worker path, the loop path must hold for more than 40 ms.
    EXPECT_LT(4 * held_by[true], held_by[false])
        << "held on the worker " << held_by[true].count() << " ms, on the loop " << held_by[false].count() << " ms";
}

TEST_F(RepackTest, SessionEndingWhileTheWorkerRepacksDropsTheResult)
{
    const std::string original = write_large_mail(dir.path / "large.eml", 4 << 20);
    setup_file(dir.path / "large.eml");

    auto co = env.start("ctx.modifier.repack() return ctx.modifier.modifications().new_body ");
    // One yield shows that the job was handed over. The loop has not run since, so its completion
    // is still undelivered when the session is taken apart.
    ASSERT_EQ(co->yields, 1);
    // The session ends: its coroutine, the script's objects and the message go.
    co.reset();
    lua_pushnil(env.L);
    lua_setglobal(env.L, "ctx");
    lua_pushnil(env.L);
    lua_setglobal(env.L, "m");
    // A full collection frees the objects that the two globals kept reachable, so the completion
    // arrives after its session is gone.
    lua_gc(env.L, LUA_GCCOLLECT, 0);
    // Returns once the worker's completion has been dropped.
    env.io.run();
    env.io.restart();
    // Evaluating a simple expression shows that the dropped result left the Lua state usable.
    EXPECT_EQ(ks::lua::test::eval(env.L, "return 1 + 1"), "2");
}

TEST_F(RepackTest, WholeMessage)
{
    // An empty archive name must lead to the default quarantine.zip, and repack() without a path
    // takes the whole message.
    const repacked_t got = repack("attachment_only.eml", "ctx.modifier.repack_archive_name = '' ctx.modifier.repack()");
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.archive_name, "quarantine.zip");
    EXPECT_TRUE(got.other_parts.empty());
    EXPECT_NE(got.plain.find("The original message was moved into the attached archive as original_message.eml."),
              std::string::npos)
        << got.plain;
    // The entry must equal the fixture byte for byte, so the message may not be re-encoded on its
    // way into the archive.
    EXPECT_EQ(unzip(got.archive, "", "original_message.eml"),
              std::string(ks::lua::test::load_fixture("attachment_only.eml").view()));
}

TEST_F(RepackTest, ReasonsContactsAndTranslations)
{
    env.config.set_template_contacts("Ask the help desk");
    // Translations are looked up by language and then by the original text. The contacts line and
    // the script's message both go through this table.
    env.strings["en"]["Ask the help desk"] = "Call extension 99";
    env.strings["en"]["Translated <reason>"] = "Shown <reason> & more";
    struct row_t {
        const char* name;
        const char* script;
        std::vector<std::string> plain_has;
        std::vector<std::string> html_has;
    };
    const row_t rows[] = {
        {"custom message, escaped in HTML",
         "ctx.modifier.repack_message = 'Policy <x> & y' ctx.modifier.repack('/2/')",
         {"It matched a rule of the mail policy.", "Policy <x> & y", "Call extension 99"},
         {"Policy &lt;x&gt; &amp; y", "Call extension 99"}},
        {"custom message translated",
         "ctx.modifier.repack_message = 'Translated <reason>' ctx.modifier.repack('/2/')",
         {"Shown <reason> & more"},
         {"Shown &lt;reason&gt; &amp; more"}},
        {"nothing read: custom reason without text",
         "ctx.modifier.repack('/2/')",
         {"It matched a rule of the mail policy."},
         {}},
        {"custom archive name", "ctx.modifier.repack_archive_name = 'held.zip' ctx.modifier.repack('/2/')", {}, {}},
    };
    for (const auto& r : rows) {
        const repacked_t got = repack("mixed_attachment.eml", r.script);
        ASSERT_EQ(got.error, "") << r.name;
        for (const auto& text : r.plain_has)
            EXPECT_NE(got.plain.find(text), std::string::npos) << r.name << ": " << text << " in " << got.plain;
        for (const auto& text : r.html_has)
            EXPECT_NE(got.html.find(text), std::string::npos) << r.name << ": " << text << " in " << got.html;
        // Only the first row puts <x> into its message; there this makes sure that the unescaped
        // form does not appear beside the escaped one.
        EXPECT_EQ(got.html.find("<x>"), std::string::npos) << r.name;
    }
    // The doubled backslashes leave the escapes to Lua, so the name really contains CR and LF.
    // Each is replaced by one underscore, giving held__.zip, which keeps line breaks out of the
    // part's header.
    EXPECT_EQ(
        repack("mixed_attachment.eml", "ctx.modifier.repack_archive_name = 'held\\r\\n.zip' ctx.modifier.repack('/2/')")
            .archive_name,
        "held__.zip");
}

TEST_F(RepackTest, TemplateDirectoryErrors)
{
    struct row_t {
        const char* name;
        std::string configured;
        const char* script;
        const char* want;  // part of the error text
    };
    // The last setting, 'bcc/..', resolves to the templates directory itself. It has to be refused
    // too: a setting must name something below that directory, not the directory.
    const row_t rows[] = {
        {"missing template directory", "/nonexistent/kestrad-templates", "ctx.modifier.repack('/2/')",
         "cannot load template file en/plain.tpl"},
        {"setting leaving templates_dir", std::string(KS_SOURCE_DIR) + "/templates",
         "ctx.modifier.templates_dir = '../../etc' ctx.modifier.repack('/2/')", "is not inside"},
        {"absolute setting elsewhere", std::string(KS_SOURCE_DIR) + "/templates",
         "ctx.modifier.templates_dir = '/etc' ctx.modifier.repack('/2/')", "is not inside"},
        {"language without templates", std::string(KS_SOURCE_DIR) + "/templates",
         "ctx.modifier.templates_dir = 'bcc/..' ctx.modifier.repack('/2/')", "is not inside"},
    };
    for (const auto& r : rows) {
        env.config.set_templates_dir(r.configured);
        const repacked_t got = repack("mixed_attachment.eml", r.script);
        EXPECT_NE(got.error.find(r.want), std::string::npos) << r.name << ": " << got.error;
    }
    // Nothing to repack: the repacker is still made, but renders nothing.
    env.config.set_templates_dir("/nonexistent/kestrad-templates");
    // The same unusable directory causes no error here, because the script only adds a header
    // field.
    EXPECT_EQ(repack("mixed_attachment.eml", "ctx.modifier.add_header_field('X-A', 'b')").error, "");
}

TEST_F(RepackTest, ImagesAndTemplateRoot)
{
    const fs::path shipped = fs::path(KS_SOURCE_DIR) / "templates" / "milter" / "en";
    for (const char* name : {"plain.tpl", "html.tpl"}) {
        std::ifstream in(shipped / name, std::ios::binary);
        dir.write(std::string("set/en/") + name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Of these four files only logo.png.tpl counts as an image. The others lack an image extension
    // before .tpl, lack the .tpl ending, or have no name in front of it.
    dir.write("set/images/logo.png.tpl", "iVBORw0KGgo=");
    dir.write("set/images/banner.tpl", "AAAA");
    dir.write("set/images/photo.png", "AAAA");
    dir.write("set/images/.tpl", "AAAA");
    env.config.set_templates_dir(dir.path.string());
    // Sets the process-wide template root to a different directory, so that the check at the end
    // can tell whether the repack put it back.
    ks::legacy::templates::set_root_directory(fs::path(KS_SOURCE_DIR) / "templates" / "server");
    const repacked_t got =
        repack("mixed_attachment.eml", "ctx.modifier.templates_dir = 'set' ctx.modifier.repack('/2/')");
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.images.size(), 1u);
    // The file name loses .tpl, the Content-ID also loses .png, and the content is the base64 text
    // of the template decoded to bytes.
    EXPECT_EQ(got.images[0], std::string("image/png <logo@") + ks::lua::kestrad::modifier::image_content_id_domain +
                                 "> logo.png Zarnex image \x89PNG\r\n\x1a\n");
    // This message's root served this message only.
    EXPECT_EQ(ks::legacy::templates::root_directory(), fs::path(KS_SOURCE_DIR) / "templates" / "server");
}

TEST_F(RepackTest, EntryNamesAndLanguages)
{
    env.config.clear_report_languages();
    // Parts built here: two with one file name, one named by Content-ID, one only by Content-Type, one at the root.
    auto make = [](const char* disposition, const char* filename, const char* content_id, const char* type_name) {
        auto part = ks::gmime::make_part("application", "octet-stream");
        if (disposition)
            g_mime_object_set_disposition(part.get(), disposition);
        if (filename)
            g_mime_object_set_content_disposition_parameter(part.get(), "filename", filename);
        if (content_id)
            g_mime_part_set_content_id(ks::gmime::as_part(part.get()), content_id);
        if (type_name)
            g_mime_object_set_content_type_parameter(part.get(), "name", type_name);
        // One byte of content, which is the size of 1 printed for each entry below.
        ks::gmime::set_content(part.get(), "x");
        return part;
    };
    std::vector<ks::lua::kestrad::modifier::repack_item_t> items;
    items.push_back({"/1/", make("attachment", "a.pdf", nullptr, nullptr)});
    items.push_back({"/2/", make("inline", "a.pdf", nullptr, nullptr)});
    items.push_back({"/3/", make(nullptr, nullptr, "cid-3@example.org", nullptr)});
    items.push_back({"/2/1/", make(nullptr, nullptr, nullptr, "typed.bin")});
    items.push_back({"/4/", make("attachment", "../../etc/passwd", nullptr, nullptr)});
    items.push_back({"/", make(nullptr, nullptr, nullptr, nullptr)});
    ks::lua::kestrad::modifier::repacker_t repacker(env.config, env.strings, "milter", 0, std::nullopt, "",
                                                    std::nullopt);
    const auto result = repacker.repack_parts(items);
    const std::string archive = ks::gmime::get_part_contents(result.attachment.get());
    // An entry is named by its file name, else by its Content-ID, else by its position. A second
    // a.pdf becomes a(1).pdf, "../../etc/passwd" keeps only its last component, /2/1/ becomes
    // "Part 2.1" although its Content-Type has a name, and / becomes "Root part".
    EXPECT_EQ(python_names(archive, ""), "a.pdf:1:100644 a(1).pdf:1:100644 cid-3@example.org:1:100644 "
                                         "Part 2.1:1:100644 passwd:1:100644 Root part:1:100644 Zarnex\n");
    // No report language: both texts empty, the parts are still made.
    GMimeObject* summary = result.summary.get();
    EXPECT_EQ(ks::gmime::get_part_contents(ks::gmime::get_part(summary, 0)), "");
    EXPECT_EQ(ks::gmime::get_part_contents(ks::gmime::get_part(ks::gmime::get_part(summary, 1), 0)), "");
}

}  // namespace
