// What a check reports: the MIME scan report tree, the incident and its
// reason, and the threat log lines.
#include "rules/engine/check_record.hpp"
#include "rules/engine/engine.hpp"
#include "rules/engine/incident.hpp"
#include "rules/engine/scan_report.hpp"
#include "rules/mime/message.hpp"
#include "tests/rules/helpers.hpp"

#include "foundation/zx/log.hpp"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace ks::legacy;
using rules::match_t;
using rules::message_matches_t;

// The tests address parts by dotted keys into this tree. The message is "1", its text part "1.1",
// the inner multipart "1.2", and the leaves "1.2.1" and "1.2.2", of which only the last has a file
// name. Subject is the third header field, so header key "3.1" refers to it. Adding or reordering
// parts or fields changes what the keys in the tests mean.
const char* const nested_mail = "From: a@example.org\r\n"
                                "To: b@example.org\r\n"
                                "Subject: the subject\r\n"
                                "Content-Type: multipart/mixed; boundary=\"A\"\r\n"
                                "\r\n"
                                "--A\r\n"
                                "Content-Type: text/plain\r\n"
                                "\r\n"
                                "one\r\n"
                                "--A\r\n"
                                "Content-Type: multipart/alternative; boundary=\"B\"\r\n"
                                "\r\n"
                                "--B\r\n"
                                "Content-Type: text/plain\r\n"
                                "\r\n"
                                "two\r\n"
                                "--B\r\n"
                                "Content-Type: text/html\r\n"
                                "Content-Disposition: attachment; filename=\"x.html\"\r\n"
                                "\r\n"
                                "<p>three</p>\r\n"
                                "--B--\r\n"
                                "--A--\r\n";

zx::ScanReport scan_report(const std::string& text)
{
    return ks::legacy::test::parse_text<zx::ScanReport>(text);
}

// The type flags are set independently of the report text, so a test can leave a virus in the
// report unflagged, or give no flags at all.
match_t threat(const std::string& report, std::initializer_list<int> types)
{
    match_t m;
    m.threat.emplace();
    m.threat->report = scan_report(report);
    for (int t : types)
        m.threat->virus_types.set(t);
    return m;
}

match_t header_regex(const std::string& expression)
{
    match_t m;
    m.header_regex = expression;
    return m;
}

match_t attachment(const std::string& expression)
{
    match_t m;
    m.attachment_name_regex = expression;
    return m;
}

// The values become members of a set, so the order they are given in is lost: {3, 1} is reported
// as 1, then 3.
match_t categories(std::initializer_list<int> values)
{
    match_t m;
    m.url_category.emplace();
    for (int v : values)
        m.url_category->set(v);
    return m;
}

match_t spam(float score)
{
    match_t m;
    m.spam_score = score;
    return m;
}

// Builds the report against nested_mail and prints it on one line. A report with nothing in it
// prints as an empty string, which is what the rows without output expect.
std::string report_text(const message_matches_t& matches)
{
    auto message = mime::make_message(std::string(nested_mail));
    ks::MimeScanReport report;
    rules::fill_mime_scan_report(report, matches, *message);
    return report.ShortDebugString();
}

TEST(MimeScanReport, Tree)
{
    // Rows fill the matches through a function because one case may need several calls on both the
    // parts and the headers set.
    struct row_t {
        const char* name;
        std::function<void(message_matches_t&)> fill;
        const char* want;
    };
    const std::vector<row_t> cases = {
        {"no matches", [](message_matches_t&) {}, ""},
        {"whole-message matches of both sets go to the top",
         [](message_matches_t& m) {
             // Whole-message matches carry no key, so they become plain top-level entries, those
             // of parts before those of headers.
             m.parts.set_whole(header_regex("^subject:"));
             m.headers.set_whole(spam(7.5f));
         },
         "match { header_regex { item: \"^subject:\" } } match { spam_score: 7.5 }"},
        {"the message's own index goes to the top", [](message_matches_t& m) { m.parts.add("1", attachment("a")); },
         "match { attachment_name_regex { item: \"a\" } }"},
        {"a nested part hangs under a path of bare indexes",
         [](message_matches_t& m) { m.parts.add("1.2.2", attachment("html$")); },
         "nested_report { index: \"2\" nested_report { index: \"2\" name: \"x.html\" content_type: \"text/html\" "
         "match { attachment_name_regex { item: \"html$\" } } } }"},
        {"a part without a name of its own has none; siblings share their parent",
         [](message_matches_t& m) {
             // Added out of order on purpose: "1.1" still comes out first, because the report
             // follows key order. The two leaves under "1.2" share one parent node instead of
             // creating it twice.
             m.parts.add("1.2.1", attachment("a"));
             m.parts.add("1.2.2", attachment("b"));
             m.parts.add("1.1", attachment("c"));
         },
         "nested_report { index: \"1\" content_type: \"text/plain\" match { attachment_name_regex { item: \"c\" } } "
         "} nested_report { index: \"2\" nested_report { index: \"1\" content_type: \"text/plain\" match { "
         "attachment_name_regex { item: \"a\" } } } nested_report { index: \"2\" name: \"x.html\" content_type: "
         "\"text/html\" match { attachment_name_regex { item: \"b\" } } } }"},
        {"a header text part reports under the field's lower-case name",
         [](message_matches_t& m) {
             // The 3 selects the Subject field, and the report shows the field's name instead of
             // the numbers.
             m.headers.add("3.1", categories({3, 1}));
         },
         "header_report { name: \"subject\" match { url_category { item: LX_INFECTION_SOURCE item: "
         "LX_ADULT_CONTENT } } }"},
        {"keys the message does not have are left out",
         [](message_matches_t& m) {
             // The multipart has two parts and the message four header fields, so neither 9
             // resolves. Such keys are skipped without leaving an empty node behind.
             m.parts.add("1.9", attachment("a"));
             m.headers.add("9.1", attachment("b"));
         },
         ""},
    };
    for (const auto& row : cases) {
        message_matches_t matches;
        row.fill(matches);
        EXPECT_EQ(report_text(matches), row.want) << row.name;
    }
}

TEST(MimeScanReport, OneMatchPerMember)
{
    // The viruses sit at two depths, but the result is one flat list. Flags 1 and 4 cover
    // SE_KNOWN_VIRUS and SE_ADWARE; the SE_JOKE entry has no flag and is dropped.
    match_t m = threat("object: 'p' virus { type: SE_KNOWN_VIRUS name: 'top' } "
                       "item { object: 'inner' virus { type: SE_ADWARE name: 'nested' } "
                       "virus { type: SE_JOKE name: 'unflagged' } }",
                       {1, 4});
    // Takes just this member from the helper's result, so the threat already stored in m is kept.
    m.url_category = categories({2}).url_category;
    m.header_regex = "h";
    m.body_regex = "b";
    m.body_part_header_regex = "bph";
    m.attachment_name_regex = "a";
    m.spam_score = 1.5f;
    m.mail_from_regex = "mf";
    m.rcpt_to_regex = "rt";
    // A set iterates in sorted order, so the three values come out as x, y, z, each in a match of
    // its own.
    m.rcpt_to_all_regex = std::set<std::string>{"z", "x", "y"};
    zx::DNSxLReport d1, d2;
    d1.set_zone("z1");
    d1.set_resource("r1");
    d1.add_record(0x7f000002);
    d2.set_zone("z2");
    d2.set_resource("r2");
    m.dnsxl = std::vector<zx::DNSxLReport>{d1, d2};
    m.src_ip = "192.0.2.1";

    google::protobuf::RepeatedPtrField<ks::Match> list;
    rules::add_match(list, m);
    std::string got;
    // One line per match, so a failure shows which entry is wrong, and the order of entries is
    // checked too.
    for (const auto& match : list)
        got += match.ShortDebugString() + "\n";
    EXPECT_EQ(got, "virus { item { type: SE_KNOWN_VIRUS name: \"top\" } item { type: SE_ADWARE name: \"nested\" } }\n"
                   "url_category { item: LX_NOT_RECOMMENDED }\n"
                   "header_regex { item: \"h\" }\n"
                   "body_regex { item: \"b\" }\n"
                   "body_part_header_regex { item: \"bph\" }\n"
                   "attachment_name_regex { item: \"a\" }\n"
                   "spam_score: 1.5\n"
                   "mail_from_regex { item: \"mf\" }\n"
                   "rcpt_to_regex { item: \"rt\" }\n"
                   "rcpt_to_all_regex { item: \"x\" }\n"
                   "rcpt_to_all_regex { item: \"y\" }\n"
                   "rcpt_to_all_regex { item: \"z\" }\n"
                   "dnsxl { zone: \"z1\" resource: \"r1\" record: 2130706434 }\n"
                   "dnsxl { zone: \"z2\" resource: \"r2\" }\n"
                   "src_ip { address: \"192.0.2.1\" }\n");

    // With no member set, nothing is appended, not even an empty match.
    google::protobuf::RepeatedPtrField<ks::Match> none;
    rules::add_match(none, match_t{});
    EXPECT_EQ(none.size(), 0);
}

TEST(ScanReportWalks, FindThreatsAtAnyDepth)
{
    // Three levels without a virus, so the search has to reach the bottom before answering no. The
    // other report differs only in having a virus at the innermost level.
    const auto clean = scan_report("object: 'a' item { object: 'b' item { object: 'c' } }");
    const auto deep = scan_report("object: 'a' item { object: 'b' item { object: 'c' virus { type: SE_DIALER "
                                  "name: 'd' } } }");
    EXPECT_FALSE(has_threats(clean));
    EXPECT_TRUE(has_threats(deep));
    rules::virus_type_set_t types;
    // Set beforehand to show that marking adds to the flags already present instead of replacing
    // them.
    types.set(1);
    mark_threat_types(deep, types);
    // The rightmost character is bit 0, so the ones here are bit 1, set above, and bit 5,
    // contributed by SE_DIALER.
    EXPECT_EQ(types.to_string(), "000100010");
}

TEST(Incident, FieldsAndReason)
{
    struct row_t {
        const char* name;
        std::function<void(rules::processing_task_data_t&)> fill;
        const char* want;  // the incident without origin_pid
    };
    // Together the rows pin down the order in which one reason is chosen: threats first, then URL
    // categories, then spam, and "other" when none of these matched. An incident carries just one
    // of them.
    const std::vector<row_t> cases = {
        {"no rule set, no match: no connection, reason other", [](rules::processing_task_data_t&) {},
         "origin: APP_KESTRAD mail_incident { other { } action: REJECTED }"},
        {"connection facts, the later variable winning; forward divert is output",
         [](rules::processing_task_data_t& r) {
             // The connection part is built from the rule set's variables, so rows that leave
             // rule_set unset expect no connection at all.
             r.rule_set.emplace();
             // The total_spam_score variable appears nowhere in the expected text, and the reason
             // stays "other": the spam reason comes from a match, not from this variable.
             google::protobuf::TextFormat::ParseFromString(
                 "variable { protocol: SMTP } variable { sni_host: 'a' } variable { sni_host: 'b' } "
                 "variable { src_address { address: '192.0.2.1' port: 25 } } "
                 "variable { dst_address { address: '192.0.2.2' port: 26 } } variable { divert: D_FORWARD } "
                 "variable { exe_path: '/bin/x' } variable { user_name: 'u' } variable { total_spam_score: 1 }",
                 &*r.rule_set);
         },
         "origin: APP_KESTRAD connection { divert: OUTPUT src_endpoint { address: \"192.0.2.1\" port: 25 } "
         "dst_endpoint { address: \"192.0.2.2\" port: 26 } sni_host: \"b\" protocol: SMTP exe_path: \"/bin/x\" "
         "user: \"u\" } mail_incident { other { } action: REJECTED }"},
        {"input divert",
         [](rules::processing_task_data_t& r) {
             r.rule_set.emplace();
             r.rule_set->add_variable()->set_divert(zx::D_INPUT);
         },
         "origin: APP_KESTRAD connection { divert: INPUT } mail_incident { other { } action: REJECTED }"},
        {"envelope and message id",
         [](rules::processing_task_data_t& r) {
             // The socket is reported inside mail_incident, not as a connection, which is why this
             // row needs no rule set.
             r.socket.emplace();
             r.socket->set_address("192.0.2.9");
             r.socket->set_port(4000);
             r.envelope_from = "s@example.org";
             r.envelope_rcpt.emplace();
             *r.envelope_rcpt->Add() = "r1@example.org";
             *r.envelope_rcpt->Add() = "r2@example.org";
             r.message_id = "<id@x>";
         },
         "origin: APP_KESTRAD mail_incident { socket { address: \"192.0.2.9\" port: 4000 } mail_from: "
         "\"s@example.org\" rcpt_to: \"r1@example.org\" rcpt_to: \"r2@example.org\" other { } message_id: \"<id@x>\" "
         "action: REJECTED }"},
        {"threats win over categories, in key order of parts and headers united",
         [](rules::processing_task_data_t& r) {
             // Keys from both sets are merged before sorting: "1.1" from the headers precedes
             // "1.2" and "1.3" from the parts, whatever the insertion order. The threats have no
             // type flags and their reports list no virus, yet each is included, so the presence
             // of a threat decides.
             r.matches.parts.add("1.3", threat("object: 'second'", {}));
             r.matches.parts.add("1.2", threat("object: 'first'", {}));
             r.matches.parts.add("1.4", categories({5}));
             r.matches.headers.add("1.1", threat("object: 'header'", {}));
         },
         "origin: APP_KESTRAD mail_incident { viruses { scan_report { object: \"header\" } "
         "scan_report { object: \"first\" } scan_report { object: \"second\" } } action: REJECTED }"},
        {"categories of parts and headers, ascending",
         [](rules::processing_task_data_t& r) {
             // The categories are united across both sets, {5, 2} and {1} giving 1, 2, 5. The
             // whole-message spam score is also present, but categories outrank it.
             r.matches.parts.add("1.2", categories({5, 2}));
             r.matches.headers.add("1.1", categories({1}));
             r.matches.parts.set_whole(spam(9));
         },
         "origin: APP_KESTRAD mail_incident { url_categories { url_category: "
         "LX_INFECTION_SOURCE url_category: LX_NOT_RECOMMENDED url_category: LX_WEAPONS } action: REJECTED }"},
        {"spam score", [](rules::processing_task_data_t& r) { r.matches.parts.set_whole(spam(9)); },
         "origin: APP_KESTRAD mail_incident { spam { } action: REJECTED }"},
    };
    for (const auto& row : cases) {
        rules::processing_task_data_t record;
        row.fill(record);
        auto incident = make_net_incident(record, zx::MailIncident::REJECTED);
        // The process id differs between runs, so it is compared here and then cleared to let the
        // rest match a fixed string.
        EXPECT_EQ(incident.origin_pid(), ::getpid()) << row.name;
        incident.clear_origin_pid();
        EXPECT_EQ(incident.ShortDebugString(), row.want) << row.name;
    }
}

// Redirects the process-wide log function into a string for the length of one test. Both the
// function and the level are global, so they have to be put back or later tests would inherit
// them.
class ThreatLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installed lambda captures this fixture, so it must be replaced before the fixture is
        // destroyed; the returned function is kept for that purpose.
        previous_ = zx::util::exchange_log_function(
            [this](zx::util::log_level_t, const std::string& line) { lines += line + "\n"; });
        // Read before the level is changed, otherwise TearDown would restore 0 instead of the
        // earlier level.
        level_ = zx::util::get_log_level();
        zx::util::set_log_level(0);
    }
    void TearDown() override
    {
        zx::util::exchange_log_function(previous_);
        zx::util::set_log_level(level_);
    }
    std::string lines;

private:
    zx::util::log_function_t previous_;
    int level_ = 0;
};

TEST_F(ThreatLines, OnePerThreatName)
{
    rules::processing_task_data_t record;
    // One threat is at the top of the report and one in a nested item, and each gets its own line.
    // No type flags are given, so the log lines do not depend on them, unlike the virus list of
    // the scan report.
    record.matches.parts.add("1.2", threat("object: 'p' virus { type: SE_KNOWN_VIRUS name: 'N' } item { object: "
                                           "'q' virus { type: SE_ADWARE name: 'M' } }",
                                           {}));
    // A match without a threat, which must add no line.
    record.matches.parts.add("1.3", attachment("x"));
    rules::report_threats(record);
    EXPECT_EQ(lines, "Unidentified message: threat found: N\nUnidentified message: threat found: M\n");

    lines.clear();
    record.message_id = "<M@x>";
    record.envelope_from = "S@x";
    // One recipient contains a raw line feed. It is expected as the text \x0A, so that an address
    // cannot split a log entry in two; the recipients are joined with a comma and a space.
    record.envelope_rcpt.emplace();
    *record.envelope_rcpt->Add() = "R1@x";
    *record.envelope_rcpt->Add() = "R2\n@x";
    rules::report_threats(record);
    EXPECT_EQ(lines, "Message <M@x> from S@x to R1@x, R2\\x0A@x: threat found: N\n"
                     "Message <M@x> from S@x to R1@x, R2\\x0A@x: threat found: M\n");

    lines.clear();
    // The record is unchanged and gave two lines a moment ago, so the empty result comes from the
    // level alone.
    zx::util::set_log_level(4);
    rules::report_threats(record);
    EXPECT_EQ(lines, "");
}

}  // namespace
