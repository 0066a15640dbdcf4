/*
 * Checks the conversions around a hook's result: a tree of scan reports into one line of text, a
 * Lua result into an incident choice, a mail incident into its network message, and enum values
 * and part paths into plain names. Most tests walk a table of rows and compare text, so a new case
 * is usually one more row. The incident parser is the one that needs a Lua state, which its test
 * creates once and empties after each row.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "incident.pb.h"
#include "lua/hook_result.hpp"
#include "tests/lua/lua_fixture.hpp"
#include "url_category.pb.h"

namespace {

using namespace ks::lua::kestrad;

// Keeps the viruses in the order given, which matters because the digest names one of them and
// counts the rest. The error field is set only when one is passed, so a report built from an empty
// list alone has neither viruses nor error and reads as clean.
zx::ScanReport report_of(std::initializer_list<std::pair<zx::VirusType, const char*>> viruses,
                         std::optional<zx::ScanError> error = std::nullopt)
{
    zx::ScanReport report;
    report.set_object("x");
    for (const auto& [type, name] : viruses) {
        auto* virus = report.add_virus();
        virus->set_type(type);
        virus->set_name(name);
    }
    if (error)
        report.set_error(*error);
    return report;
}

std::string digest_text(const zx::ScanReport& report)
{
    std::ostringstream out;
    write_scan_digest(out, digest_scan_report(report));
    return out.str();
}

TEST(HookResultTest, ScanDigestText)
{
    // Findings of nested items count together with those of the report itself. Here two viruses at
    // the top and one in the item make three, so the digest names N and adds "2 others", and the
    // item's timeout is reported as the error.
    zx::ScanReport three = report_of({{zx::SE_KNOWN_VIRUS, "N"}, {zx::SE_ADWARE, "A"}});
    *three.add_item() = report_of({{zx::SE_JOKE, "J"}}, zx::SE_SCAN_TIMEOUT);
    // The more serious error sits in the nested item, so the digest has to replace the timeout it
    // met first.
    zx::ScanReport errors = report_of({}, zx::SE_SCAN_TIMEOUT);
    *errors.add_item() = report_of({}, zx::SE_READ_ERROR);
    // Both errors are limits of equal rank, so the one met first keeps its place in the text.
    zx::ScanReport limits = report_of({}, zx::SE_ARCHIVE_LEVEL_LIMIT);
    *limits.add_item() = report_of({}, zx::SE_PACKER_LEVEL_LIMIT);
    struct row {
        const char* name;
        zx::ScanReport report;
        const char* want;
    };
    const row rows[] = {
        {"clean", report_of({}), "clean"},
        {"one virus", report_of({{zx::SE_KNOWN_VIRUS, "N"}}), "infected with N (Known virus)"},
        {"two viruses", report_of({{zx::SE_KNOWN_VIRUS, "N"}, {zx::SE_JOKE, "J"}}),
         "infected with N (Known virus) and 1 other"},
        {"three and a timeout", three,
         "infected with N (Known virus) and 2 others, also had error (Scan timeout expired)"},
        {"password protected", report_of({}, zx::SE_PASSWORD_PROTECTED), "error (Password protected)"},
        {"read error outranks timeout", errors, "errors (Read error and 1 other)"},
        {"first limit stays", limits, "errors (Archive nesting level limit reached and 1 other)"},
        {"adware outranks earlier riskware", report_of({{zx::SE_RISKWARE, "R"}, {zx::SE_ADWARE, "A"}}),
         "infected with A (Adware) and 1 other"},
        {"unknown never displaces known", report_of({{zx::SE_KNOWN_VIRUS, "K"}, {zx::SE_UNKNOWN_VIRUS, "U"}}),
         "infected with K (Known virus) and 1 other"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(digest_text(r.report), r.want) << r.name;
}

TEST(HookResultTest, ParseIncident)
{
    auto owned = zx::lua::new_state();
    lua_State* L = owned.get();
    luaL_openlibs(L);
    struct row {
        const char* name;
        const char* code;
        const char* want;
    };
    const row rows[] = {
        {"string", "return {incident = 'custom'}", "string:custom"},
        {"true", "return {incident = true}", "bool:1"},
        {"false suppresses", "return {incident = false}", "bool:0"},
        {"number asks", "return {incident = 5}", "bool:1"},
        {"table asks", "return {incident = {}}", "bool:1"},
        {"missing asks", "return {}", "bool:1"},
        {"not a table", "return 'x'", "throw:Expected table, got string"},
    };
    for (const auto& r : rows) {
        // Asking for exactly one result leaves one value on the stack for the parser. The
        // assertion stops the test if the chunk fails, since there would then be no value to
        // parse.
        ASSERT_EQ(ks::lua::test::run(L, r.code, 1), "") << r.name;
        std::string got;
        try {
            const auto value = parse_incident(L);
            // The parser returns either a text to use as the incident or a flag. std::to_string
            // turns the flag into "1" or "0", hence "bool:1" in the table.
            if (const auto* text = std::get_if<std::string>(&value))
                got = "string:" + *text;
            else
                got = "bool:" + std::to_string(std::get<bool>(value));
        } catch (const std::runtime_error& e) {
            got = std::string("throw:") + e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
        // This holds for the throwing row too: the parser may read the result but must not pop it,
        // whichever way it ends.
        EXPECT_EQ(lua_gettop(L), 1) << r.name << ": the result stays";
        lua_settop(L, 0);
    }
    // The last round emptied the stack, so this call finds no value at all, which is a different
    // error from a value of the wrong type.
    try {
        parse_incident(L);
        FAIL() << "empty stack accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Result value missing");
    }
}

TEST(HookResultTest, WrapMailIncident)
{
    zx::MailIncident incident;
    incident.set_mail_from("a@example.org");
    const auto net = wrap_mail_incident(incident);
    EXPECT_EQ(net.origin(), 42);
    EXPECT_EQ(net.origin_pid(), ::getpid());
    // The mail incident is carried inside, while the optional fields nobody filled have to stay
    // unset, which the has_ calls tell apart from an empty value.
    EXPECT_EQ(net.mail_incident().mail_from(), "a@example.org");
    EXPECT_FALSE(net.has_origin_label());
    EXPECT_FALSE(net.has_connection());
}

TEST(HookResultTest, EnumNamesAndPaths)
{
    // The map drops the prefix up to the first underscore and lowers the case: LX_ADULT_CONTENT
    // becomes "adult_content".
    const auto categories = make_enum_name_map(zx::UrlCategory_descriptor());
    EXPECT_EQ(categories.at(zx::LX_ADULT_CONTENT), "adult_content");
    const auto viruses = make_enum_name_map(zx::VirusType_descriptor());
    EXPECT_EQ(viruses.at(zx::SE_KNOWN_VIRUS), "known_virus");

    struct row {
        const char* path;
        const char* want;
    };
    // Empty pieces are skipped, so leading, trailing and doubled slashes add nothing. The comma
    // written after each piece makes an empty piece visible: it would give "," where no piece
    // gives "".
    const row rows[] = {{"/", ""}, {"/3/", "3,"}, {"a//b", "a,b,"}, {"/1/2/", "1,2,"}, {"", ""}};
    for (const auto& r : rows) {
        std::string got;
        for (const auto part : split_path(r.path))
            got += std::string(part) + ",";
        EXPECT_EQ(got, r.want) << r.path;
    }
}

}  // namespace
