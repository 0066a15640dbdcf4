// The repacker over the fixtures and the shipped templates: what stays in
// the message, what goes into the archive, and that Python's email package,
// unzip and zipinfo open the result.
#include "rules/repacker/filter.hpp"
#include "rules/repacker/zip_store.hpp"

#include "rules/engine/match.hpp"
#include "rules/mime/message.hpp"
#include "rules/templates/templates.hpp"
#include "tests/rules/helpers.hpp"

#include "foundation/zx/error.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

namespace fs = boost::filesystem;
using namespace ks::legacy;
using repacker::language_dependent_params_t;

// Binary mode keeps the fixture's line endings as stored. The check on the stream doesn't end the
// test: a missing fixture is reported by name and an empty message is parsed, so later failures in
// the same test may just follow from that one.
std::shared_ptr<mime::message_t> load(const std::string& name)
{
    std::ifstream in(std::string(KS_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return mime::make_message(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

std::string run(const std::string& command)
{
    return ks::legacy::test::command_output(command);
}

// One repacked mail seen from several sides, so a test can compare what a mail reader finds with
// the raw bytes. All fields are filled by open_result from a single serialization.
struct opened_t {
    std::string tree;     // as Python's email reads the mail
    std::string listing;  // zipinfo -1
    std::string zip;      // the archive bytes
    std::string mail;
};

// Writes the mail, lets Python parse it and save the archive, lists it.
opened_t open_result(const mime::message_t& message)
{
    opened_t r;
    message.to_string(r.mail);
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ks_repack_%%%%%%%%");
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it. A named stream still open here could leave Python with a truncated
    // mail.
    std::ofstream((dir / "mail.eml").string(), std::ios::binary) << r.mail;
    r.tree = run("/usr/bin/python3 " + std::string(KS_SOURCE_DIR) + "/tests/rules/mime_structure.py " +
                 (dir / "mail.eml").string() + " " + (dir / "q.zip").string());
    // Error output is merged in, so if no archive was saved the listing holds zipinfo's complaint
    // and the failed comparison shows why.
    r.listing = run("zipinfo -1 " + (dir / "q.zip").string() + " 2>&1");
    // The archive must be read into memory before the directory is removed below. unzip_entry
    // later writes these bytes to a file of its own.
    std::ifstream in((dir / "q.zip").string(), std::ios::binary);
    r.zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return r;
}

// Drops the size from each line so that whole trees can be compared without fixing lengths that
// vary with the notice or the archive. A line "  image/png name=logo.png bytes=70" becomes "
// image/png name=logo.png".
std::string without_sizes(const std::string& tree)
{
    std::string out;
    for (std::size_t i = 0; i < tree.size();) {
        const auto at = tree.find(" bytes=", i);
        if (at == std::string::npos) {
            out += tree.substr(i);
            break;
        }
        out += tree.substr(i, at - i);
        // The position stays on the newline, so the next round copies it and the lines remain
        // separate. If the last line has no newline, find gives npos, which is past the size and
        // ends the loop.
        i = tree.find('\n', at);
    }
    return out;
}

// Returns the entry's content from unzip's standard output. Errors are discarded, so a wrong
// password or an absent entry yields an empty string. Password and entry stand in single quotes
// for the shell, which lets "passwd(1)" through but means neither may contain a single quote.
std::string unzip_entry(const std::string& zip, const std::string& password, const std::string& entry)
{
    const fs::path path = fs::temp_directory_path() / fs::unique_path("ks_unzip_%%%%%%%%.zip");
    std::ofstream(path.string(), std::ios::binary) << zip;
    const std::string out = run("unzip -P '" + password + "' -p " + path.string() + " '" + entry + "' 2>/dev/null");
    fs::remove(path);
    return out;
}

class RepackerTest : public ::testing::Test {
protected:
    // Points the template lookup at the shipped templates before each test, since pass needs them
    // to build the notice.
    void SetUp() override { templates::set_root_directory(fs::path(KS_SOURCE_DIR) / "templates" / "server"); }
    std::vector<language_dependent_params_t> english() { return {{"en", "Ask your postmaster.", boost::none}}; }
};

TEST_F(RepackerTest, OneMatchedAttachment)
{
    auto m = load("mixed_attachment.eml");
    std::string pdf;
    // The attachment's content is saved before pass, which takes the part out of the message. The
    // index "1.2" is the same key that is given to the match set below.
    m->for_each_entity(8, [&](const mime::entity_ptr& e) {
        if (e->index() == "1.2")
            pdf = e->decoded_body();
    });
    rules::match_set_t headers, parts;
    rules::match_t match;
    match.attachment_name_regex = "pdf";
    parts.add("1.2", match);
    auto store = repacker::zip_store_t::create("quarantine.zip", std::string("s3cret"), "004711");
    repacker::filter_t().pass(*m, store, english(), headers, parts);
    const auto r = open_result(*m);
    // The notice comes first as multipart/alternative, the untouched parts keep their order, and
    // the archive is appended last in place of the PDF.
    EXPECT_EQ(without_sizes(r.tree), "multipart/mixed\n"
                                     "  multipart/alternative\n"
                                     "    text/plain\n"
                                     "    multipart/related\n"
                                     "      text/html\n"
                                     "  text/plain\n"
                                     "  image/png name=logo.png\n"
                                     "  application/octet-stream name=data.bin\n"
                                     "  text/csv name=notattached.csv\n"
                                     "  application/zip name=quarantine.zip\n");
    EXPECT_EQ(r.tree.find("report.pdf"), std::string::npos) << r.tree;
    EXPECT_NE(r.tree.find("  text/plain"), std::string::npos);
    EXPECT_NE(r.tree.find("  image/png name=logo.png"), std::string::npos);
    EXPECT_NE(r.tree.find("  text/csv name=notattached.csv"), std::string::npos);
    // Takes the last line of the tree, less its two-space indent, so this holds only if the
    // archive is the final direct child. The size Python reports must equal the saved file's
    // length.
    EXPECT_EQ(r.tree.substr(r.tree.rfind("\n  ") + 3),
              "application/zip name=quarantine.zip bytes=" + std::to_string(r.zip.size()) + "\n");
    EXPECT_EQ(r.listing, "report.pdf\n");
    EXPECT_EQ(unzip_entry(r.zip, "s3cret", "report.pdf"), pdf);
    EXPECT_EQ(unzip_entry(r.zip, "wrong", "report.pdf"), "");
    EXPECT_NE(r.mail.find("Content-Description: Zarnex summary"), std::string::npos);
    EXPECT_NE(r.mail.find("Content-Description: Zarnex attachment"), std::string::npos);
}

TEST_F(RepackerTest, WholeMessageWithMaskedHeader)
{
    auto m = load("plain.eml");
    // Serialized before pass, because the archived copy must hold the original header, not the
    // masked one.
    std::string before;
    m->to_string(before);
    rules::match_set_t headers, parts;
    headers.add("6.1", {});  // the Message-ID's only text part
    auto store = repacker::zip_store_t::create("quarantine.zip", boost::none, "");
    repacker::filter_t().pass(*m, store, english(), headers, parts);
    const auto r = open_result(*m);
    // The four spaces select the first text part nested in the notice, so the prefix compared is
    // the outer container and the notice's own container.
    EXPECT_EQ(r.tree.substr(0, r.tree.find("    text/plain")), "multipart/mixed\n  multipart/alternative\n") << r.tree;
    EXPECT_EQ(r.listing, "original_message.eml\n");
    // The archive was created without a password, so the empty one given here plays no part in
    // opening it.
    EXPECT_EQ(unzip_entry(r.zip, "", "original_message.eml"), before);
    EXPECT_NE(r.mail.find("\r\nMessage-ID: ***\r\n"), std::string::npos) << r.mail.substr(0, 600);
    // No match was added for the Subject, so it must come through unmasked while the Message-ID is
    // starred out.
    EXPECT_NE(r.mail.find("\r\nSubject: =?UTF-8?B?SW52b2ljZSBmb3IgeW91OiBodHRwOi8vZXhhbXBsZS5jb20vcGF5?=\r\n"),
              std::string::npos);
    // The original body must be gone from the readable mail and be found only inside the archive.
    EXPECT_EQ(r.mail.find("Hello Dave"), std::string::npos);
}

TEST_F(RepackerTest, WhatDecidesOnTheWholeMessage)
{
    // Matched parts are moved out singly only if every one of them is an attachment. Otherwise the
    // whole message is archived: in the second row 1.2 alone could be taken out, but 1.5 has no
    // disposition and decides for both. In the last row the entry for 1.4 is named by its index.
    struct row_t {
        const char* name;
        std::vector<std::string> matched;
        bool whole_part_match;
        std::string want_listing;
    } rows[] = {
        {"no match at all", {}, false, "original_message.eml\n"},
        {"a part without disposition", {"1.2", "1.5"}, false, "original_message.eml\n"},
        {"the container", {"1"}, false, "original_message.eml\n"},
        {"a whole-message part match", {"1.2"}, true, "original_message.eml\n"},
        {"two attachments", {"1.2", "1.4"}, false, "report.pdf\n1.4\n"},
    };
    for (const auto& row : rows) {
        // Loaded anew for each row, because pass changes the message.
        auto m = load("mixed_attachment.eml");
        rules::match_set_t headers, parts;
        for (const auto& key : row.matched)
            parts.add(key, {});
        if (row.whole_part_match)
            parts.set_whole({});
        auto store = repacker::zip_store_t::create("quarantine.zip", boost::none, "");
        repacker::filter_t().pass(*m, store, english(), headers, parts);
        EXPECT_EQ(open_result(*m).listing, row.want_listing) << row.name;
    }
}

TEST_F(RepackerTest, ArchiveEntriesHaveSafeUniqueNames)
{
    // The text part is 1.1, so the two attachments are 1.2 and 1.3. Their file names differ only
    // in the directories, which makes them collide once the paths are cut off.
    const std::string text = "Subject: names\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                             "--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
                             "--B\r\nContent-Disposition: attachment; filename=\"../../etc/passwd\"\r\n\r\nroot\r\n"
                             "--B\r\nContent-Disposition: attachment; filename=\"/tmp/passwd\"\r\n\r\ntoor\r\n"
                             "--B--\r\n";
    auto m = mime::make_message(text.data(), text.size());
    rules::match_set_t headers, parts;
    parts.add("1.2", {});
    parts.add("1.3", {});
    auto store = repacker::zip_store_t::create("quarantine.zip", std::string("pw"), "");
    repacker::filter_t().pass(*m, store, english(), headers, parts);
    const auto r = open_result(*m);
    // Both names reduce to "passwd", and the second one gets a counter so that neither entry hides
    // the other.
    EXPECT_EQ(r.listing, "passwd\npasswd(1)\n");
    // Shows that the suffix belongs to the second attachment. The line break before the boundary
    // is not part of the content, hence "toor" alone.
    EXPECT_EQ(unzip_entry(r.zip, "pw", "passwd(1)"), "toor");
    // Two spaces before text/plain skip the notice's deeper text part and find the original one,
    // after which only the archive may follow.
    EXPECT_EQ(without_sizes(r.tree).substr(without_sizes(r.tree).find("\n  text/plain")),
              "\n  text/plain\n  application/zip name=quarantine.zip\n");
}

TEST_F(RepackerTest, CuredContentStaysInTheMessage)
{
    auto m = load("mixed_attachment.eml");
    rules::match_set_t headers, parts;
    rules::match_t match;
    match.threat = rules::threat_match_t{};
    match.threat->virus_types.set(1);
    // With cured content set, the part keeps its place and name but carries these bytes, while the
    // archive still receives an entry for it.
    match.threat->cured_content = std::string("cured bytes");
    parts.add("1.2", match);
    auto store = repacker::zip_store_t::create("quarantine.zip", boost::none, "");
    repacker::filter_t().pass(*m, store, english(), headers, parts);
    const auto r = open_result(*m);
    // The 11 is the length of "cured bytes", which proves the body was replaced.
    EXPECT_NE(r.tree.find("  application/pdf name=report.pdf bytes=11\n"), std::string::npos) << r.tree;
    EXPECT_EQ(r.listing, "report.pdf\n");
    // The threat reason shows in the notice.
    EXPECT_NE(r.mail.find("Content-Description: Zarnex summary"), std::string::npos);
}

TEST_F(RepackerTest, NoticeInEachShippedLanguage)
{
    for (const char* language : {"en", "de"}) {
        auto m = load("attachment_only.eml");
        rules::match_set_t headers, parts;
        auto store = repacker::zip_store_t::create("quarantine.zip", std::string("pw"), "000042");
        // Both match sets are empty, so the whole message is archived, as in the first row of the
        // table above. The language entry's last field is the text expected in the notice.
        repacker::filter_t().pass(*m, store, {{language, "", std::string("Policy says no")}}, headers, parts);
        std::string plain;
        m->for_each_entity(8, [&](const mime::entity_ptr& e) {
            // The last text/plain part visited wins. The original content has moved into the
            // archive by now, so this reads the notice.
            if (e->media_type() == "text" && e->media_subtype() == "plain")
                plain = e->decoded_body();
        });
        EXPECT_NE(plain.find("000042"), std::string::npos) << language << "\n" << plain;
        EXPECT_NE(plain.find("Policy says no"), std::string::npos) << language << "\n" << plain;
        EXPECT_NE(plain.find("original_message.eml"), std::string::npos) << language << "\n" << plain;
    }
}

TEST_F(RepackerTest, MissingTemplateLeavesTheMessageAlone)
{
    auto m = load("mixed_attachment.eml");
    std::string before;
    m->to_string(before);
    rules::match_set_t headers, parts;
    parts.add("1.2", {});
    auto store = repacker::zip_store_t::create("quarantine.zip", boost::none, "");
    // No template exists for "xx". The exception must come before the first change to the message,
    // or a caller that catches it would be left with a half-repacked mail.
    EXPECT_THROW(repacker::filter_t().pass(*m, store, {{"xx", "", boost::none}}, headers, parts), cf_exception_t);
    std::string after;
    m->to_string(after);
    // Compared as a plain bool so that a failure doesn't print both mails in full.
    EXPECT_TRUE(after == before);
}

}  // namespace
