// Template cache, root and images; translation files and their errors; the
// observer's reload; summary expansion; request roots; the shipped templates.
#include "rules/repacker/expand.hpp"
#include "rules/templates/observer.hpp"
#include "rules/templates/templates.hpp"
#include "rules/templates/translations.hpp"

#include "error.pb.h"
#include "foundation/zx/error.hpp"
#include "kestrad_config.pb.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
namespace tpl = ks::legacy::templates;
using ks::legacy::repacker::language_dependent_params_t;
using ks::legacy::repacker::summary_params_t;

// Taken from the source tree through a build-time macro, so the shipped-template tests at the end
// read the files as they stand there, not the scratch copies the other tests write.
const fs::path shipped = fs::path(KS_SOURCE_DIR) / "templates";

// Owns one directory tree for the length of a scope. The object that made the tree also deletes
// it, so hand it around by reference: a copy would remove the directory while the other still uses
// it.
class scratch_dir_t {
public:
    // Each % becomes a random hexadecimal digit, so test processes running side by side under
    // ctest get different directories.
    scratch_dir_t() : path_(fs::temp_directory_path() / fs::unique_path("ks-templates-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(path_);
    }
    ~scratch_dir_t()
    {
        // The overload with an error code reports failure without throwing. A destructor is
        // noexcept by default, so an exception from the cleanup would end the whole test run.
        boost::system::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // Creates missing parent directories and replaces an existing file, which lets a test edit a
    // template by writing it twice. The temporary stream closes at the end of its statement, so
    // the text has left the stream before the caller goes on.
    void write(const fs::path& relative, const std::string& text) const
    {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary | std::ios::trunc) << text;
    }

private:
    fs::path path_;
};

// Starts from an empty string, so the result is what this one expansion produced. Exceptions pass
// through; the tests that check a failed or appended output call expand_summary themselves.
std::string expand(const std::string& name, const summary_params_t& params)
{
    std::string out;
    ks::legacy::repacker::expand_summary(name, params, &out);
    return out;
}

// Gives the numeric code only if it belongs to the zx category, and -1 otherwise. Comparing bare
// numbers would accept an error of another category that happens to have the same value.
int zx_code(const boost::system::error_code& code)
{
    return code.category() == cf_make_error_code(zx::EC_OK).category() ? code.value() : -1;
}

// Runs first in a process of its own (ctest) or of the whole binary.
TEST(TemplateCache, AbsentUntilTheFirstRoot)
{
    // The root belongs to the process, not to a test. Once another test has set one, the state
    // before the first root can no longer be observed here, so the test is skipped instead of
    // failing.
    if (!tpl::root_directory().empty())
        GTEST_SKIP() << "a root was set earlier in this process";
    try {
        tpl::cache();
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(zx_code(e.code()), zx::EC_INVALID_STATE);
        // rfind with position 0 is a "starts with" check. The system_error text goes on with the
        // message of the code after this prefix, so the whole string is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("templates cache", 0), 0u) << e.what();
    }
    std::string out = "kept";
    // Rendering an image goes through the same cache, so it must fail too while there is no root,
    // and must leave the caller's string as it was.
    EXPECT_THROW(ks::legacy::repacker::expand_image("/x.tpl", &out), boost::system::system_error);
    EXPECT_EQ(out, "kept");
}

TEST(TemplateCache, ImagesAreTheRegularFilesOfTheImagesDirectory)
{
    scratch_dir_t a, b;
    a.write("images/logo.png.tpl", "aGVsbG8=");
    a.write("images/readme.tpl", "x");
    a.write("images/old/inner.png.tpl", "x");
    // A link without a target is a directory entry but not a regular file. It must be left out of
    // the list without turning the listing into an error.
    fs::create_symlink("/nonexistent", a.path() / "images" / "dangling");
    b.write("en/plain.tpl", "x");  // no images directory at all

    tpl::set_root_directory(a.path());
    EXPECT_EQ(tpl::root_directory(), a.path());
    auto got = tpl::images();
    // Directory iteration has no defined order, so the list is sorted before it is compared. The
    // wanted paths are full paths under the root, and old/inner.png.tpl is missing from them
    // because subdirectories are not searched.
    std::sort(got.begin(), got.end());
    const std::vector<std::string> want = {(a.path() / "images" / "logo.png.tpl").string(),
                                           (a.path() / "images" / "readme.tpl").string()};
    EXPECT_EQ(got, want);

    // The same root again does not list the directory again ...
    a.write("images/late.gif.tpl", "x");
    tpl::set_root_directory(a.path());
    // Still the two files of the first listing, although late.gif.tpl is on disk by now: setting
    // an unchanged root keeps the old list.
    EXPECT_EQ(tpl::images().size(), 2u);
    // ... another root and back does, both times.
    tpl::set_root_directory(b.path());
    EXPECT_TRUE(tpl::images().empty());
    tpl::set_root_directory(a.path());
    // The three are logo.png.tpl, readme.tpl and late.gif.tpl. Leaving the root and coming back
    // forced a new listing; the dangling link and the nested file still do not count.
    EXPECT_EQ(tpl::images().size(), 3u);

    // An "images" that is a file gives no images and no error.
    scratch_dir_t c;
    c.write("images", "not a directory");
    tpl::set_root_directory(c.path());
    EXPECT_TRUE(tpl::images().empty());

    // An image template is rendered verbatim, without whitespace stripping.
    c.write("logo.gif.tpl", "  R0lG\n  ODlh\n");
    // The leading "<" shows that the image is appended to the output. The spaces and line feeds in
    // the template must all survive, unlike in a template expanded with whitespace stripping.
    std::string out = "<";
    ks::legacy::repacker::expand_image((c.path() / "logo.gif.tpl").string(), &out);
    EXPECT_EQ(out, "<  R0lG\n  ODlh\n");
    try {
        ks::legacy::repacker::expand_image((c.path() / "missing.png.tpl").string(), &out);
        FAIL() << "no error";
    } catch (const cf_exception_t& e) {
        EXPECT_EQ(zx_code(e.code), zx::EC_BAD_CONFIG);
        // The message repeats the path as it was passed in, here a full one. For summaries it is
        // the language directory and the file name, as a later test checks.
        EXPECT_EQ(std::string(e.what()), "cannot load template file " + (c.path() / "missing.png.tpl").string());
    }
}

// A template that shows every section and value of the summary dictionary.
const char* const probe_template =
    "{{#S_REASON_THREAT}}threat {{/S_REASON_THREAT}}"
    "{{#S_REASON_URL}}url {{/S_REASON_URL}}"
    "{{#S_REASON_SPAM}}spam {{/S_REASON_SPAM}}"
    "{{#S_REASON_CUSTOM}}custom {{/S_REASON_CUSTOM}}"
    "{{#S_CUSTOM_REPACK_STRING}}string=[{{CUSTOM_REPACK_STRING}}] {{/S_CUSTOM_REPACK_STRING}}"
    "{{#S_REPACKED_PARTS}}parts {{/S_REPACKED_PARTS}}"
    "{{#S_REPACKED_WHOLE}}whole {{/S_REPACKED_WHOLE}}"
    "{{#S_PASSWORD_PROTECTED_ARCHIVE}}password {{/S_PASSWORD_PROTECTED_ARCHIVE}}"
    "{{#S_PLAIN_ARCHIVE}}plain {{/S_PLAIN_ARCHIVE}}"
    "{{#S_CONTACTS}}contacts=[{{CONTACTS}}] {{/S_CONTACTS}}"
    "{{#S_QUARANTINE_ID}}id=[{{QUARANTINE_ID}}] {{/S_QUARANTINE_ID}}"
    "{{CONTACTS}}{{QUARANTINE_ID}}{{CUSTOM_REPACK_STRING}}|";  // values only inside their sections

TEST(ExpandSummary, DictionaryTable)
{
    scratch_dir_t root;
    // Both languages get the same body, and the "DE:" in front of one shows which directory a
    // piece of output came from. The bar that ends the body marks where one language stops, so two
    // languages give two bars.
    root.write("en/probe.tpl", probe_template);
    root.write("de/probe.tpl", std::string("DE:") + probe_template);
    tpl::set_root_directory(root.path());

    // The custom string is optional, so the table can tell "not set" from "set but empty". Both
    // must leave out the string section: the two rows expect the same "custom parts plain |".
    const auto lang = [](const char* name, const char* contacts, boost::optional<std::string> custom) {
        return language_dependent_params_t{name, contacts, std::move(custom)};
    };
    // Only whether the parts list is empty matters to the probe: one entry selects the "parts"
    // section, none selects "whole". The file name in it is not shown by this template.
    const auto summary = [](summary_params_t::reason_t reason, bool parts, bool password, const char* id,
                            std::vector<language_dependent_params_t> languages) {
        summary_params_t s;
        s.reason = reason;
        if (parts)
            s.parts.push_back({"a.pdf", false});
        s.password_protected = password;
        s.quarantine_id = id;
        s.languages = std::move(languages);
        return s;
    };
    // The first row carries the custom string "ignored" together with the reason THREAT, and the
    // wanted text lacks it: the string is shown for CUSTOM only. The row with reason 7 expects no
    // reason section at all, yet the rest of the notice is still rendered.
    struct row_t {
        const char* name;
        summary_params_t params;
        std::string want;
    } rows[] = {
        {"threat, parts, password, id, contacts",
         summary(summary_params_t::THREAT, true, true, "012345", {lang("en", "Call us", std::string("ignored"))}),
         "threat parts password contacts=[Call us] id=[012345] |"},
        {"url, whole, plain archive", summary(summary_params_t::URL, false, false, "", {lang("en", "", {})}),
         "url whole plain |"},
        {"spam", summary(summary_params_t::SPAM, false, false, "", {lang("en", "", {})}), "spam whole plain |"},
        {"custom with a string",
         summary(summary_params_t::CUSTOM, true, false, "", {lang("en", "", std::string("Policy 7"))}),
         "custom string=[Policy 7] parts plain |"},
        {"custom with an empty string",
         summary(summary_params_t::CUSTOM, true, false, "", {lang("en", "", std::string())}), "custom parts plain |"},
        {"custom without a string", summary(summary_params_t::CUSTOM, true, false, "", {lang("en", "", {})}),
         "custom parts plain |"},
        {"reason outside the four",
         summary(static_cast<summary_params_t::reason_t>(7), false, false, "", {lang("en", "", {})}), "whole plain |"},
        {"two languages in configuration order",
         summary(summary_params_t::SPAM, false, true, "", {lang("de", "Ruf an", {}), lang("en", "Call", {})}),
         "DE:spam whole password contacts=[Ruf an] |spam whole password contacts=[Call] |"},
        {"no languages", summary(summary_params_t::SPAM, false, false, "", {}), ""},
    };
    for (const auto& row : rows) {
        const std::string got = expand("probe.tpl", row.params);
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
    }

    // Results are appended to what the output already holds.
    std::string out = "head|";
    // Index 2 is the "spam" row, whose own output is "spam whole plain |". Adding or moving rows
    // above it changes what this check expects.
    ks::legacy::repacker::expand_summary("probe.tpl", rows[2].params, &out);
    EXPECT_EQ(out, "head|spam whole plain |");
}

TEST(ExpandSummary, MissingTemplatesFailWithTheTemplateName)
{
    scratch_dir_t root;
    root.write("en/plain.tpl", "english");
    root.write("xx/plain.tpl", "{{#UNCLOSED}}");  // does not parse
    // Builds a summary that differs only in its languages, since the failures here depend on which
    // template files can be loaded and not on the values shown.
    const auto with = [](std::vector<std::string> languages) {
        summary_params_t s;
        for (auto& l : languages)
            s.languages.push_back({l, "", {}});
        return s;
    };
    // In the first row "en" loads and could be rendered before "de" is found to be missing. That
    // makes it the row where partial output would show: the text "english" must not reach the
    // caller.
    struct row_t {
        const char* name;
        fs::path root;
        std::vector<std::string> languages;
        const char* want;
    } rows[] = {
        {"language without plain.tpl after one with it",
         root.path(),
         {"en", "de"},
         "cannot load template file de/plain.tpl"},
        {"template that does not parse", root.path(), {"xx"}, "cannot load template file xx/plain.tpl"},
        {"missing template directory", root.path() / "nonexistent", {"en"}, "cannot load template file en/plain.tpl"},
    };
    for (const auto& row : rows) {
        // Set for each row, because the last one needs another root. Naming a directory that does
        // not exist is accepted at this point; the error comes from the expansion and names the
        // template.
        tpl::set_root_directory(row.root);
        std::string out = "unchanged";
        try {
            ks::legacy::repacker::expand_summary("plain.tpl", with(row.languages), &out);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(zx_code(e.code), zx::EC_BAD_CONFIG) << row.name;
            EXPECT_EQ(std::string(e.what()), row.want) << row.name << ": got " << e.what() << ", want " << row.want;
        }
        EXPECT_EQ(out, "unchanged") << row.name << ": a failed expansion must not leave partial output";
    }
}

TEST(Translations, LoadingTable)
{
    scratch_dir_t dir;
    // One file for four rules: a line comment is skipped, the first of two equal keys wins, an
    // empty key is dropped, and blanks around the equals sign are optional. Two entries remain,
    // "Call us" and "Rule".
    dir.write("translations/en.strings", "// English\n\"Call us\" = \"Call us now\";\n\"Call us\" = \"second\";\n"
                                         "\"\" = \"empty key\";\n\"Rule\"=\"R\";");
    dir.write("translations/de.strings", "\"Call us\" = \"Rufen Sie an\";");
    dir.write("translations/empty.strings", "/* nothing yet */\n");
    // The bad token is the bare d on the second line. Counting from 1, it follows the quoted c in
    // columns 1 to 3, a blank, the equals sign and a blank, which gives the column 7 in the wanted
    // message.
    dir.write("translations/syntax.strings", "\"a\" = \"b\";\n\"c\" = d;\n");
    dir.write("translations/eof.strings", "\"a\" = \"b\"");
    // The statement itself is complete, but a line comment needs its line feed. A file that ends
    // inside one is reported like a file that ends before the semicolon.
    dir.write("translations/comment.strings", "\"a\" = \"b\"; // no line feed");
    // A directory under the name of a translation file exists and can be opened on Linux, but
    // reading it fails. This separates the read error from the open error.
    fs::create_directories(dir.path() / "translations" / "dir.strings");
    // The language "file/x" leads to a path below a regular file. Opening it fails for another
    // reason than "no such file", so it must be reported, while a file that is merely missing, as
    // for "fr", is passed over.
    dir.write("translations/file", "a file where a directory is expected");
    const auto file = [&dir](const char* name) { return (dir.path() / "translations" / name).string(); };

    // A row that wants an error leaves its tables empty. In the "syntax error" row the good "en"
    // file is listed first, and the call must still end in the exception.
    struct row_t {
        const char* name;
        std::vector<std::string> languages;
        tpl::tables_t want;
        std::string error;  // empty: no error
    } rows[] = {
        {"first value wins, empty key ignored", {"en"}, {{"en", {{"Call us", "Call us now"}, {"Rule", "R"}}}}, ""},
        {"languages without a file get no table", {"fr", "de"}, {{"de", {{"Call us", "Rufen Sie an"}}}}, ""},
        {"a file with comments only gives an empty table", {"empty"}, {{"empty", {}}}, ""},
        {"syntax error",
         {"en", "syntax"},
         {},
         "Cannot parse file " + file("syntax.strings") + ": line 2, column 7: Syntax error"},
        {"ends inside a statement", {"eof"}, {}, "Cannot parse file " + file("eof.strings") + ": Unexpected EOF"},
        {"ends inside a line comment",
         {"comment"},
         {},
         "Cannot parse file " + file("comment.strings") + ": Unexpected EOF"},
        {"read error", {"dir"}, {}, "Cannot read file " + file("dir.strings")},
        {"open error other than a missing file",
         {"file/x"},
         {},
         "Cannot open file " + file("file/x.strings") + " for reading"},
    };
    for (const auto& row : rows) {
        try {
            const auto got = tpl::load_translations(dir.path(), row.languages);
            // Reached only if nothing was thrown, so a row that wants an error fails here.
            EXPECT_TRUE(row.error.empty()) << row.name << ": no error, want " << row.error;
            EXPECT_EQ(got, row.want) << row.name;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().category(), boost::system::system_category()) << row.name;
            // Only our part of the message is compared, up to the colon; the text of the operating
            // system after it may differ. For a row without a wanted error the prefix is just ":
            // ", so an unexpected exception fails as well.
            EXPECT_EQ(std::string(e.what()).rfind(row.error + ": ", 0), 0u)
                << row.name << ": got " << e.what() << ", want " << row.error;
        } catch (const std::runtime_error& e) {
            // Parse errors carry no system code and their text is fixed, so it is compared in
            // full.
            EXPECT_EQ(std::string(e.what()), row.error) << row.name << ": got " << e.what() << ", want " << row.error;
        }
    }
}

TEST(Translations, TranslateFallsBackToTheText)
{
    // Covers the ways to find nothing: "de" has a table without the key, "fr" has an empty table,
    // and "en" has no table. In each case the text itself comes back instead of an error.
    const tpl::tables_t tables = {{"de", {{"Call us", "Rufen Sie an"}}}, {"fr", {}}};
    struct {
        const char* language;
        const char* text;
        const char* want;
    } rows[] = {
        {"de", "Call us", "Rufen Sie an"},
        {"de", "Other", "Other"},
        {"fr", "Call us", "Call us"},
        {"en", "Call us", "Call us"},
    };
    for (const auto& row : rows) {
        const std::string got = tpl::translate(tables, row.language, row.text);
        EXPECT_EQ(got, row.want) << row.language << "/" << row.text << ": got " << got << ", want " << row.want;
    }
}

class ObserverTest : public ::testing::Test {
protected:
    // The templates directory holds the template root "server" and, beside it, "translations".
    // Nothing is loaded yet; each test starts the reload itself, after any changes to the files.
    void SetUp() override
    {
        config_.set_templates_dir(dir_.path().string());
        config_.mutable_report_languages()->add_item("en");
        dir_.write("server/en/plain.tpl", "first");
        dir_.write("translations/en.strings", "\"Call us\" = \"Call us now\";");
    }

    summary_params_t english() const
    {
        summary_params_t s;
        s.languages.push_back({"en", "", {}});
        return s;
    }

    // The order of the members matters. The observer comes last because it is given the signal and
    // the address of the tables, so it is built after them and destroyed before them.
    scratch_dir_t dir_;
    zx::KestradConfig config_;
    boost::signals2::signal<void()> applied_;
    tpl::tables_t tables_;
    // The observer is built before SetUp fills the configuration. It gets a function that returns
    // the member by reference, so a reload sees the values of that moment and not those at
    // construction.
    tpl::observer_t observer_{[this]() -> const zx::KestradConfig& { return config_; }, applied_, &tables_};
};

TEST_F(ObserverTest, ConfigurationAppliedReloadsRootTemplatesAndStrings)
{
    // Emitting the signal is the only trigger here, which shows that the observer has connected
    // itself to it.
    applied_();
    EXPECT_EQ(tpl::root_directory(), dir_.path() / "server");
    EXPECT_EQ(expand("plain.tpl", english()), "first");
    EXPECT_EQ(tables_, (tpl::tables_t{{"en", {{"Call us", "Call us now"}}}}));

    // A template edited in place is read again at the next reload, not before.
    dir_.write("server/en/plain.tpl", "second");
    // Both writes can fall within the same second. A modification time ten seconds ahead makes
    // sure that the file looks changed to a check that goes by time.
    fs::last_write_time(dir_.path() / "server/en/plain.tpl", std::time(nullptr) + 10);
    // Still the old text: the cached template is used until the signal asks for a reload, although
    // the file on disk is newer.
    EXPECT_EQ(expand("plain.tpl", english()), "first");
    applied_();
    EXPECT_EQ(expand("plain.tpl", english()), "second");
}

TEST_F(ObserverTest, FailedReloadKeepsEveryOldTable)
{
    applied_();
    config_.mutable_report_languages()->add_item("de");
    // The changed "en" file is valid and only the new "de" file is broken, by a string that never
    // ends. Had the tables been replaced one at a time, the new "en" text could have got in before
    // the error.
    dir_.write("translations/en.strings", "\"Call us\" = \"changed\";");
    dir_.write("translations/de.strings", "\"broken");
    // An exception from a slot reaches whoever emits the signal, so a failed reload is visible to
    // the caller.
    EXPECT_THROW(applied_(), std::runtime_error);
    EXPECT_EQ(tables_, (tpl::tables_t{{"en", {{"Call us", "Call us now"}}}})) << "the new en table took effect";

    dir_.write("translations/de.strings", "\"Call us\" = \"Rufen Sie an\";");
    // Reloads the strings without the signal. With the "de" file repaired, both pending changes
    // arrive together: the edited "en" text and the added language.
    observer_.reload_strings();
    EXPECT_EQ(tables_, (tpl::tables_t{{"de", {{"Call us", "Rufen Sie an"}}}, {"en", {{"Call us", "changed"}}}}));
}

TEST_F(ObserverTest, EmptyTemplatesDirIsTheWorkingDirectory)
{
    const fs::path before = fs::current_path();
    // The working directory belongs to the process, so the old one is kept above and put back at
    // the end, before the fixture deletes this directory.
    fs::current_path(dir_.path());
    config_.clear_templates_dir();
    dir_.write("server/images/logo.png.tpl", "iVBORw0K");
    EXPECT_NO_THROW(observer_.reload());
    // An empty setting must give the plain relative path "server", not "/server", which would
    // point to the root of the file system.
    EXPECT_EQ(tpl::root_directory(), fs::path("server"));
    // Image paths start with the root as it was set, so they are relative to the working directory
    // here. They can be passed to expand_image as they are, which the next lines do.
    ASSERT_EQ(tpl::images(), std::vector<std::string>{"server/images/logo.png.tpl"});
    std::string image;
    ks::legacy::repacker::expand_image(tpl::images().front(), &image);
    EXPECT_EQ(image, "iVBORw0K");
    EXPECT_EQ(tables_, (tpl::tables_t{{"en", {{"Call us", "Call us now"}}}}));
    EXPECT_EQ(expand("plain.tpl", english()), "first");
    fs::current_path(before);
}

TEST(RequestRoot, ConfinedToTheTemplatesDirectory)
{
    struct row_t {
        const char* name;
        const char* templates_dir;
        // A std::string, because one row has a NUL inside. Its length 10 is given explicitly;
        // built from the bare literal, the string would stop after "a" and turn into an ordinary
        // relative name.
        std::string requested;
        const char* want;  // nullptr: refused
    } rows[] = {
        {"relative", "/srv/templates", "custom", "/srv/templates/custom"},
        {"relative with elements", "/srv/templates", "a/./b", "/srv/templates/a/./b"},
        {"absolute inside", "/srv/templates", "/srv/templates/custom", "/srv/templates/custom"},
        {"absolute equal", "/srv/templates/", "/srv/templates", "/srv/templates"},
        {"absolute sibling with a common prefix", "/srv/templates", "/srv/templatesX/a", nullptr},
        {"absolute elsewhere", "/srv/templates", "/etc", nullptr},
        {"parent", "/srv/templates", "../etc", nullptr},
        {"parent deeper", "/srv/templates", "a/../../etc", nullptr},
        {"absolute through parent", "/srv/templates", "/srv/templates/../../etc", nullptr},
        {"NUL byte", "/srv/templates", std::string("a\0/../../x", 10), nullptr},
        {"absolute with an unset templates dir", "", "/srv/templates", nullptr},
        {"relative with an unset templates dir", "", "custom", "custom"},
    };
    for (const auto& row : rows) {
        try {
            // The rows state the containment rule: paths are compared by whole elements, so
            // /srv/templatesX is not inside /srv/templates, and a ".." that leads out is refused.
            // The single dot in a/./b stays in the result. Without a templates directory a
            // relative name passes, but an absolute one has nothing to be inside of.
            const fs::path got = tpl::request_root(row.templates_dir, row.requested);
            if (!row.want)
                ADD_FAILURE() << row.name << ": got " << got << ", want a refusal";
            else
                EXPECT_EQ(got, fs::path(row.want)) << row.name << ": got " << got << ", want " << row.want;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(zx_code(e.code()), zx::EC_INVALID_ARGUMENT) << row.name;
            // A refusal is right only for rows without a wanted path. This line fails the others,
            // as the branch above does for a path that should have been refused.
            EXPECT_EQ(row.want, nullptr) << row.name << ": refused with " << e.what();
        }
    }
}

TEST(ScopedRoot, PutsThePreviousRootBack)
{
    scratch_dir_t server, request;
    // A known root has to be in place first, or there would be nothing definite to return to.
    tpl::set_root_directory(server.path());
    {
        // The inner block sets the lifetime of the guard: the request's root holds up to the
        // closing brace, and leaving the block restores the server's.
        tpl::scoped_root_t guard(request.path());
        EXPECT_EQ(tpl::root_directory(), request.path());
    }
    EXPECT_EQ(tpl::root_directory(), server.path());
}

// The notice templates that ship with the daemon.
summary_params_t hostile(summary_params_t::reason_t reason, bool password, const char* id)
{
    // Puts markup into the part name, the contacts and the custom string. The custom string is
    // filled in for every reason, so the test can also check that it appears for CUSTOM alone.
    summary_params_t s;
    s.reason = reason;
    s.password_protected = password;
    s.quarantine_id = id;
    s.parts.push_back({"<b>x.exe", false});
    s.languages.push_back({"en", "<script>alert('c')</script> & \"q\"", std::string("<img src=x onerror=alert(1)>")});
    return s;
}

TEST(ShippedTemplates, NoticesRenderEverySituation)
{
    // Both sets of templates must contain the same key phrases, so one table serves for the two of
    // them.
    for (const char* root : {"server", "milter"}) {
        tpl::set_root_directory(shipped / root);
        struct row_t {
            const char* name;
            summary_params_t params;
            std::vector<std::string> want;
        } rows[] = {
            {"threat, password with id",
             hostile(summary_params_t::THREAT, true, "004711"),
             {"recognised as a threat", "moved into the attached archive", "protected by a password",
              "Quote this quarantine ID when you ask for it: "}},
            {"custom, plain archive",
             hostile(summary_params_t::CUSTOM, false, ""),
             {"rule of the mail policy", "not protected by a password"}},
            {"url", hostile(summary_params_t::URL, false, ""), {"unwanted categories"}},
            {"spam", hostile(summary_params_t::SPAM, false, ""), {"recognised as spam"}},
        };
        for (const auto& row : rows) {
            const std::string plain = expand("plain.tpl", row.params);
            const std::string html = expand("html.tpl", row.params);
            // Each phrase must be in the plain and in the HTML version, so a wording changed in
            // one of them alone fails here.
            for (const auto& text : row.want) {
                EXPECT_NE(plain.find(text), std::string::npos) << root << " " << row.name << ": " << text << " not in\n"
                                                               << plain;
                EXPECT_NE(html.find(text), std::string::npos) << root << " " << row.name << ": " << text << " not in\n"
                                                              << html;
            }
            // Plain text is a text body: values stand as they are, one per line.
            EXPECT_NE(plain.find("\n<script>alert('c')</script> & \"q\"\n"), std::string::npos) << plain;
            // HTML escapes what can come from mail or a rule.
            EXPECT_EQ(html.find("<script"), std::string::npos) << html;
            // The "<img" can only come from the custom string, while "<script" comes from the
            // contacts. Together the two checks cover both values.
            EXPECT_EQ(html.find("<img"), std::string::npos) << html;
            EXPECT_NE(html.find("&lt;script&gt;alert(&#39;c&#39;)&lt;/script&gt; &amp; &quot;q&quot;"),
                      std::string::npos)
                << html;
            const bool id = !row.params.quarantine_id.empty();
            // Comparing the search result with the flag checks both directions: the line must be
            // there with an id and absent without one. For an empty id the text searched for ends
            // in ": " and a line feed, so a label left without a value is caught.
            EXPECT_EQ(plain.find("quarantine ID when you ask for it: " + row.params.quarantine_id + "\n") !=
                          std::string::npos,
                      id)
                << plain;
            // The same for HTML: with an empty id this looks for an empty pair of bold tags, which
            // must not appear.
            EXPECT_EQ(html.find("<b>" + row.params.quarantine_id + "</b>") != std::string::npos, id) << html;
            const bool custom = row.params.reason == summary_params_t::CUSTOM;
            EXPECT_EQ(plain.find("\n<img src=x onerror=alert(1)>\n") != std::string::npos, custom) << plain;
            EXPECT_EQ(html.find("&lt;img src=x onerror=alert(1)&gt;") != std::string::npos, custom) << html;
        }
        // With no parts the whole message was repacked, and the notice then names the attached
        // original instead of single files.
        summary_params_t whole = hostile(summary_params_t::SPAM, false, "");
        whole.parts.clear();
        EXPECT_NE(expand("plain.tpl", whole).find("original_message.eml"), std::string::npos) << root;
    }
}

// Without a report language the notice is empty, unless it has an id to
// show: the id is the one way to the archive's password.
TEST(ShippedTemplates, QuarantineIdShownWithoutReportLanguages)
{
    for (const char* root : {"server", "milter"}) {
        tpl::set_root_directory(shipped / root);
        // No language is added. The password flag stays set in both halves of the test, so only
        // the id decides between a notice and an empty result.
        summary_params_t s;
        s.reason = summary_params_t::THREAT;
        s.password_protected = true;
        s.quarantine_id = "004711";
        EXPECT_NE(expand("plain.tpl", s).find("Quote this quarantine ID when you ask for it: 004711\n"),
                  std::string::npos)
            << root;
        EXPECT_NE(expand("html.tpl", s).find("<b>004711</b>"), std::string::npos) << root;
        s.quarantine_id.clear();
        // Compared with the empty string, so even a stray line feed or an empty HTML frame would
        // fail.
        EXPECT_EQ(expand("plain.tpl", s), "") << root;
        EXPECT_EQ(expand("html.tpl", s), "") << root;
    }
}

TEST(ShippedTemplates, TwoLanguagesInConfigurationOrderWithTranslatedContacts)
{
    const auto tables = tpl::load_translations(shipped, {"en", "de"});
    // This English sentence is the lookup key. Both files translate it, "en" too, into other
    // words, so a fallback to the key would not contain the sentences checked below.
    const std::string contacts = "Questions? Write to postmaster.";
    summary_params_t s;
    s.reason = summary_params_t::URL;
    s.password_protected = true;
    s.quarantine_id = "000042";
    // "de" comes first on purpose: the order is neither alphabetical by accident of the test nor
    // the order in which the tables were loaded, so the output must follow the summary's list.
    for (const char* language : {"de", "en"})
        s.languages.push_back({language, tpl::translate(tables, language, contacts), {}});
    tpl::set_root_directory(shipped / "server");
    for (const char* name : {"plain.tpl", "html.tpl"}) {
        const std::string text = expand(name, s);
        // The UTF-8 bytes are written as escapes. A hexadecimal escape takes in as many hex digits
        // as follow it, which works here because the next letter is an n.
        const auto german = text.find("Sie enthielt Links zu Websites unerw\xC3\xBCnschter Kategorien.");
        const auto english = text.find("It contained links to sites of unwanted categories.");
        // Must stop the test on failure: npos is the largest value, so a missing English text
        // would otherwise pass the order check below.
        ASSERT_NE(german, std::string::npos) << name << ":\n" << text;
        ASSERT_NE(english, std::string::npos) << name << ":\n" << text;
        EXPECT_LT(german, english) << name << ": languages out of configuration order";
        EXPECT_NE(text.find("Fragen zu diesem Hinweis? Schreiben Sie Ihrem Postmaster."), std::string::npos) << text;
        EXPECT_NE(text.find("Questions about this notice? Write to your postmaster."), std::string::npos) << text;
        EXPECT_NE(text.find("Quarant\xC3\xA4ne-ID an: "), std::string::npos) << text;
    }
}

TEST(ShippedTemplates, BccReportEscapesMailAndSandboxValues)
{
    tpl::set_root_directory(shipped / "bcc");
    // Filled in by hand and rendered straight through the cache, so the names of sections and
    // values must match those in the bcc templates. Adding a section dictionary also makes that
    // section visible, and its values apply inside it.
    ctemplate::TemplateDictionary dict("bcc dictionary");
    auto* info = dict.AddSectionDictionary("S_MESSAGE_INFO");
    info->SetValue("FROM", "<script>from</script>@example.org");
    info->AddSectionDictionary("S_RECIPIENTS")->SetValue("RCPT", "rcpt\"><img src=x>@example.org");
    dict.AddSectionDictionary("S_PASSWORD_NOTICE")->ShowSection("S_PASSWORD_PROTECTED_ARCHIVE");
    auto* analysis = dict.AddSectionDictionary("S_ANALYSIS");
    analysis->SetValue("ATTACHMENT_FILENAME", "<svg onload=alert(1)>.pdf");
    analysis->SetValue("ANALYSIS_ID", "a-1");
    analysis->SetValue("SAMPLE_ID", "s-1");
    analysis->SetValue("FORMAT_NAME", "unknown");
    auto* task = analysis->AddSectionDictionary("S_TASK");
    task->SetValue("TASK_ID", "t-1");
    task->SetValue("STATUS", "<b>done</b>");
    task->SetValue("VERDICT", "malware");
    task->SetValue("MALICIOUSNESS", "0.750000");

    std::string html, plain, subject;
    // The name is relative to the root set above. The same dictionary serves HTML and plain text,
    // so whether a value is escaped is up to the template and not to the code that fills it.
    ASSERT_TRUE(tpl::cache()->ExpandWithData("en/html.tpl", ctemplate::STRIP_WHITESPACE, &dict, nullptr, &html));
    ASSERT_TRUE(tpl::cache()->ExpandWithData("en/plain.tpl", ctemplate::STRIP_WHITESPACE, &dict, nullptr, &plain));
    ctemplate::TemplateDictionary subject_dict("bcc subject dictionary");
    // The subject needs just this section and none of the report's values, hence a dictionary of
    // its own.
    subject_dict.ShowSection("S_SUBJECT");
    ASSERT_TRUE(
        tpl::cache()->ExpandWithData("en/subject.tpl", ctemplate::STRIP_WHITESPACE, &subject_dict, nullptr, &subject));

    for (const char* raw : {"<script", "<img", "<svg", "<b>done"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw << " unescaped in\n" << html;
    for (const char* text : {"&lt;script&gt;from&lt;/script&gt;@example.org", "0.750000", "malware", "a-1",
                             "protected with the archive password"})
        EXPECT_NE(html.find(text), std::string::npos) << text << " not in\n" << html;
    // Plain text keeps the same markup unchanged; escaping it there would show the reader entities
    // instead of the address.
    EXPECT_NE(plain.find("Envelope recipient: rcpt\"><img src=x>@example.org\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("  Task t-1: status <b>done</b>; verdict malware; maliciousness 0.750000"), std::string::npos)
        << plain;
    // An exact comparison, because a line feed left at the end of the template would become part
    // of the subject.
    EXPECT_EQ(subject, "Sandbox report: a dangerous message was found");
}

TEST(ShippedTemplates, TranslationFilesParse)
{
    std::vector<std::string> languages;
    // The languages come from the directory, so a translation file added later is parsed here
    // without a change to the test. The stem of "en.strings" is the language "en".
    for (const auto& entry : fs::directory_iterator(shipped / "translations")) {
        if (entry.path().extension() == ".strings")
            languages.push_back(entry.path().stem().string());
    }
    // With an empty list the loading and the size check below would succeed without having parsed
    // anything.
    ASSERT_FALSE(languages.empty());
    const auto tables = tpl::load_translations(shipped, languages);
    // A language whose file is not found is passed over silently, so equal counts show that each
    // listed file was really loaded.
    EXPECT_EQ(tables.size(), languages.size());
    ASSERT_EQ(tables.count("en"), 1u);
}

}  // namespace
