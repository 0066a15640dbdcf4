// Rule-language text of conditions, actions and rule sets. Inputs are written
// in protobuf text format so that each row shows the message it prints.
#include "foundation/zx/rule_printer.hpp"

#include "foundation/make_exception.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "list.pb.h"
#include "rules.pb.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Partial messages allowed: the printer must cope with a rule whose required
// action is missing.
template <typename Message>
Message parse(const std::string& text)
{
    // Starts as a default message, so an empty input string parses to a message with nothing set.
    // The tables use that for their "unset" and "none" rows.
    Message message;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    // A non-fatal check, because the fatal ASSERT form returns void and does not compile in a
    // function that returns a value. After a failed parse the caller still gets the message as far
    // as it was filled, so a typo in a row shows up here first, with the input text, and then
    // usually again as a mismatch in the caller.
    EXPECT_TRUE(parser.ParseFromString(text, &message)) << text;
    return message;
}

// One row of the condition and action tables. The rule set and exception tests declare their own
// row types because they check more than one result for each row.
struct text_case_t {
    const char* name;
    // Escapes are undone twice, first by C++ and then by the protobuf parser. In the attachment
    // name row the four backslashes in the source become two in the text format and one in the
    // message. Strings inside the message use single quotes, so that double quotes need no escape
    // there.
    const char* input;  // protobuf text format
    // Compared as a whole, spaces included. Only the C++ escapes apply here: the expected
    // "\\.exe$" is a single backslash, so the printer has to pass a backslash through as it is,
    // while a double quote inside a string comes out doubled.
    const char* want;
};

// Prints one condition per row and pins the wording of each kind. Negation puts "not" before the
// operator, even before a two-word one ("not all match"), and has no effect when no condition kind
// is set. A list file takes the place of the items in plain lists, including addresses and
// categories, but pair lists and dnsxl lists ignore it.
TEST(RulePrinter, Conditions)
{
    const text_case_t cases[] = {
        {"unset prints nothing", "", ""},
        {"unset but negative prints nothing", "negative: true", ""},
        {"negated protocol list", "negative: true protocol_in_list { item: SMTP item: HTTP }",
         "protocol not in (Smtp, Http)"},
        {"every protocol", "protocol_in_list { item: SMTP item: POP3 item: IMAP item: HTTP item: FTP }",
         "protocol in (Smtp, Pop3, Imap, Http, Ftp)"},
        {"negative false is plain", "negative: false user_in_list { item: 'u' }", "user in (\"u\")"},
        {"empty list", "sni_host_in_list {}", "sni_host in ()"},
        {"string list quoted", "sni_host_in_list { item: 'a.example' item: 'b' }",
         "sni_host in (\"a.example\", \"b\")"},
        {"double quote doubled", "url_host_in_list { item: 'a\"b' }", "url_host in (\"a\"\"b\")"},
        {"list file replaces items", "url_host_in_list { item: 'ignored' } list_file: '/etc/hosts.list'",
         "url_host in file(\"/etc/hosts.list\")"},
        {"list file on negated match", "negative: true header_match {} list_file: '/x'",
         "header not match file(\"/x\")"},
        {"list file on categories", "url_category_in_list {} list_file: '/c'", "url_category in file(\"/c\")"},
        {"lookups are quoted names", "sni_host_lookup: 'hosts'", "sni_host in \"hosts\""},
        {"sni category lookup", "sni_category_lookup: 'c\"x'", "sni_category in \"c\"\"x\""},
        {"url host lookup", "url_host_lookup: 'l'", "url_host in \"l\""},
        {"url category lookup", "url_category_lookup: 'l'", "url_category in \"l\""},
        {"threat lookup", "negative: true threat_category_lookup: 'l'", "threat_category not in \"l\""},
        {"user lookup", "user_lookup: 'l'", "user in \"l\""},
        {"src ip lookup", "src_ip_lookup: 'l'", "src_ip in \"l\""},
        {"proc lookup", "proc_lookup: 'l'", "proc in \"l\""},
        {"content type lookup", "content_type_lookup: 'l'", "content_type in \"l\""},
        {"url match lookup", "url_match_lookup: 'l'", "url match \"l\""},
        {"sni categories", "sni_category_in_list { item: LX_ADULT_CONTENT item: LX_FREE_EMAIL }",
         "sni_category in (AdultContent, FreeEmail)"},
        {"every url category",
         "url_category_in_list { item: LX_INFECTION_SOURCE item: LX_NOT_RECOMMENDED "
         "item: LX_ADULT_CONTENT item: LX_VIOLENCE item: LX_WEAPONS item: LX_GAMBLING item: LX_DRUGS "
         "item: LX_OBSCENE_LANGUAGE item: LX_CHATS item: LX_TERRORISM item: LX_FREE_EMAIL "
         "item: LX_SOCIAL_NETWORKS item: LX_OWNERS_NOTICE item: LX_ONLINE_GAMES item: LX_ANONYMIZERS "
         "item: LX_CRYPTOCURRENCY_MINING_POOLS item: LX_JOBS item: LX_BLACK_LIST }",
         "url_category in (InfectionSource, NotRecommended, AdultContent, Violence, Weapons, "
         "Gambling, Drugs, ObsceneLanguage, Chats, Terrorism, FreeEmail, SocialNetworks, "
         "OwnersNotice, OnlineGames, Anonymizers, CryptocurrencyMiningPools, Jobs, BlackList)"},
        {"every threat type",
         "threat_category_in_list { item: SE_KNOWN_VIRUS item: SE_VIRUS_MODIFICATION "
         "item: SE_UNKNOWN_VIRUS item: SE_ADWARE item: SE_DIALER item: SE_JOKE item: SE_RISKWARE "
         "item: SE_HACKTOOL }",
         "threat_category in (KnownVirus, VirusModification, UnknownVirus, Adware, Dialer, Joke, "
         "Riskware, Hacktool)"},
        {"networks before addresses",
         "src_ip_in_list { net_list { network { address: '10.0.0.0' mask: 8 } "
         "network { address: 'fd00::' mask: 8 } } addr_list { ip { address: '::1' } "
         "ip { address: '192.0.2.1' } } }",
         "src_ip in (10.0.0.0/8, fd00::/8, ::1, 192.0.2.1)"},
        {"addresses only", "src_ip_in_list { net_list {} addr_list { ip { address: '192.0.2.1' } } }",
         "src_ip in (192.0.2.1)"},
        {"address list from file", "src_ip_in_list { net_list {} addr_list {} } list_file: '/ips'",
         "src_ip in file(\"/ips\")"},
        {"score two decimals", "total_spam_score_gt: 7.5", "total_spam_score gt 7.50"},
        {"whole score", "total_spam_score_gt: 5", "total_spam_score gt 5.00"},
        {"score below one", "total_spam_score_lt: 0.05", "total_spam_score lt 0.05"},
        {"zero score", "negative: true total_spam_score_lt: 0", "total_spam_score not lt 0.00"},
        {"score wider than the field", "total_spam_score_gt: 12.25", "total_spam_score gt 12.25"},
        {"path list", "proc_in_list { path: '/usr/bin/a' path: '/bin/b' }", "proc in (\"/usr/bin/a\", \"/bin/b\")"},
        {"direction", "direction: D_RESPONSE", "direction response"},
        {"negated direction", "negative: true direction: D_REQUEST", "direction not request"},
        {"divert", "divert: D_FORWARD", "divert forward"},
        {"divert input", "divert: D_INPUT", "divert input"},
        {"content types", "content_type_in_list { item: 'text/html' }", "content_type in (\"text/html\")"},
        {"mail from", "smtp_mail_from_match { item: '^a@' }", "smtp_mail_from match (\"^a@\")"},
        {"rcpt to", "smtp_rcpt_to_match { item: 'x' }", "smtp_rcpt_to match (\"x\")"},
        {"rcpt to all", "smtp_rcpt_to_all_match { item: 'x' }", "smtp_rcpt_to all match (\"x\")"},
        {"negated rcpt to all", "negative: true smtp_rcpt_to_all_match { item: 'x' }",
         "smtp_rcpt_to not all match (\"x\")"},
        {"url match", "url_match_list { item: 'a' }", "url match (\"a\")"},
        {"header", "header_match { item: 'subject: x' }", "header match (\"subject: x\")"},
        {"body", "body_match { item: 'b' }", "body match (\"b\")"},
        {"body part header", "body_part_header_match { item: 'b' }", "body_part_header match (\"b\")"},
        {"attachment name", "attachment_name_match { item: '\\\\.exe$' }", "attachment_name match (\"\\.exe$\")"},
        {"connection by ip",
         "connection_match_by_ip { item { first: '/bin/p' second: '10.0.0.1' } item { first: 'q' second: 'r' } }",
         "(proc, dst_address) match ({\"/bin/p\", \"10.0.0.1\"}, {\"q\", \"r\"})"},
        {"pair list ignores list file", "connection_match_by_ip { item { first: 'a' second: 'b' } } list_file: '/f'",
         "(proc, dst_address) match ({\"a\", \"b\"})"},
        {"connection by ip lookup", "connection_match_by_ip_lookup: 'l'", "(proc, dst_address) match \"l\""},
        {"connection by sni host", "negative: true connection_match_by_sni_host { item { first: 'a' second: 'b' } }",
         "(proc, sni_host) not match ({\"a\", \"b\"})"},
        {"connection by sni host lookup", "connection_match_by_sni_host_lookup: 'l'", "(proc, sni_host) match \"l\""},
        {"connection by url", "connection_match_by_url {}", "(proc, url) match ()"},
        {"connection by url lookup", "connection_match_by_url_lookup: 'l'", "(proc, url) match \"l\""},
        {"dnsxl exact value",
         "src_ip_dnsxl_in_list { item { zone: 'zen.example' mask: 4294967295 value: 2130706434 } }",
         "src_ip in dnsxl(\"zen.example\" : 127.0.0.2)"},
        {"dnsxl mask equal to value",
         "url_host_dnsxl_in_list { item { zone: 'z' mask: 2130706436 value: 2130706436 } }",
         "url_host in dnsxl(\"z\" : mask 127.0.0.4)"},
        {"dnsxl any answer", "src_ip_dnsxl_in_list { item { zone: 'z' mask: 0 value: 0 } }", "src_ip in dnsxl(\"z\")"},
        {"dnsxl partial mask prints value",
         "src_ip_dnsxl_in_list { item { zone: 'a' mask: 4294967040 value: 2130706432 } "
         "item { zone: 'b' mask: 0 value: 0 } }",
         "src_ip in dnsxl(\"a\" : 127.0.0.0, \"b\")"},
        {"negated dnsxl ignores list file", "negative: true url_host_dnsxl_in_list {} list_file: '/f'",
         "url_host not in dnsxl()"},
    };
    for (const auto& c : cases) {
        auto condition = parse<zx::RuleCondition>(c.input);
        auto got = cf_rule_condition_text(condition);
        // The text arrives as a list of strings that must hold exactly one entry, even for an
        // unset condition, whose entry is empty. The check is fatal because the next line reads
        // got[0], which would be out of bounds on an empty list.
        ASSERT_EQ(got.size(), 1u) << c.name;
        // Non-fatal, so one wrong row does not hide the rows after it.
        EXPECT_EQ(got[0], c.want) << c.name << ": got " << got[0] << ", want " << c.want;
    }
}

// Prints one action per row. What counts is whether a field is set, not what it holds: a
// description set to the empty string prints as "" while an unset one prints nothing, and unwrap
// ssl set to false still prints its assignment. A message with only _match filled in has no action
// and prints as empty text.
TEST(RulePrinter, Actions)
{
    // Header value components are joined with " + ", and an empty component keeps its place. With
    // an empty one followed by 'b', the text after the comma and space is nothing, then " + ",
    // then "b", which explains the two spaces in that row. With no components the comma and space
    // stay in front of the closing bracket.
    const text_case_t cases[] = {
        {"none", "", ""},
        {"none with match only", "_match { url_category { item: LX_CHATS } }", ""},
        {"block as match", "block_as_match {}", "BLOCK as _match"},
        {"block as black list", "block_as_blacklist {}", "BLOCK as BlackList"},
        {"reject", "reject {}", "REJECT"},
        {"reject with description", "reject { description: 'no \"way\"' }", "REJECT \"no \"\"way\"\"\""},
        {"reject with empty description", "reject { description: '' }", "REJECT \"\""},
        {"discard", "discard {}", "DISCARD"},
        {"tempfail", "tempfail {}", "TEMPFAIL"},
        {"tempfail with description", "tempfail { description: 'later' }", "TEMPFAIL \"later\""},
        {"repack", "repack {}", "REPACK"},
        {"repack with description", "repack { description: 'spam' }", "REPACK \"spam\""},
        {"pass", "pass {}", "PASS"},
        {"unwrap ssl on", "set_unwrap_ssl: true", "set UnwrapSSL = true"},
        {"unwrap ssl off", "set_unwrap_ssl: false", "set UnwrapSSL = false"},
        {"http templates", "set_http_templates_dir: '/t'", "set HttpTemplatesDir = \"/t\""},
        {"mail templates", "set_mail_templates_dir: '/m\"'", "set MailTemplatesDir = \"/m\"\"\""},
        {"repack as match", "repack_as_match {}", "REPACK as _match"},
        {"add header", "add_header { name: 'X-Flag' value: '1' }", "ADD_HEADER(\"X-Flag\", \"1\")"},
        {"change header",
         "change_header { name: 'Subject' value_components { literal: '[x] ' } "
         "value_components { original_value {} } }",
         "CHANGE_HEADER(\"Subject\", \"[x] \" + _value)"},
        {"change header without components", "change_header { name: 'A' }", "CHANGE_HEADER(\"A\", )"},
        {"change header with an empty component",
         "change_header { name: 'A' value_components {} value_components { literal: 'b' } }",
         "CHANGE_HEADER(\"A\",  + \"b\")"},
        {"ask", "ask {}", "ASK"},
    };
    for (const auto& c : cases) {
        auto action = parse<zx::RuleAction>(c.input);
        auto got = cf_rule_action_text(action);
        // Fatal for the same reason as in the condition test: got[0] is read next. An action that
        // is not set still has to give one entry, the empty string.
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], c.want) << c.name << ": got " << got[0] << ", want " << c.want;
    }
}

// Checks both forms of print_rule_set on the same input: the one that returns a list with an entry
// for each rule, and the one that writes all rules to a stream on one line. A rule reads as its
// conditions joined by ", ", then " : ", then its action.
TEST(RulePrinter, RuleSets)
{
    struct case_t {
        const char* name;
        const char* input;
        // A set without rules is expected as a list of one empty string, not as an empty list,
        // hence {""} in the first two rows.
        std::vector<std::string> want;
        // The entries of want joined with "; ". A rule without conditions begins with a space, so
        // after the separator two spaces appear, as in "REJECT;  : ADD_HEADER".
        const char* want_line;  // the one-line stream form
    };
    // A missing part leaves its side of " : " empty: no conditions gives " : PASS", and no action
    // gives "user in \"u\" : " with the trailing space kept.
    const case_t cases[] = {
        {"no rules", "", {""}, ""},
        {"variables are not printed", "variable { sni_host: 'h' }", {""}, ""},
        {"rule without conditions", "rule { action { pass {} } }", {" : PASS"}, " : PASS"},
        {"two conditions",
         "rule { condition { url_host_in_list { item: 'a' } } "
         "condition { negative: true total_spam_score_gt: 0.75 } action { pass {} } }",
         {"url_host in (\"a\"), total_spam_score not gt 0.75 : PASS"},
         "url_host in (\"a\"), total_spam_score not gt 0.75 : PASS"},
        {"missing action prints as none",
         "rule { condition { user_lookup: 'u' } }",
         {"user in \"u\" : "},
         "user in \"u\" : "},
        {"three rules",
         "rule { condition { protocol_in_list { item: SMTP } } action { reject {} } } "
         "rule { action { add_header { name: 'a' value: 'b' } } } "
         "rule { condition { direction: D_REQUEST } action { discard {} } }",
         {"protocol in (Smtp) : REJECT", " : ADD_HEADER(\"a\", \"b\")", "direction request : DISCARD"},
         "protocol in (Smtp) : REJECT;  : ADD_HEADER(\"a\", \"b\"); direction request : DISCARD"},
    };
    for (const auto& c : cases) {
        auto rules = parse<zx::RuleSet>(c.input);
        auto got = print_rule_set(rules);
        // Compares the length and each entry at once, so no separate size check is needed before
        // it.
        EXPECT_EQ(got, c.want) << c.name;
        // Made anew for each row, since the text of earlier rows would otherwise stay in front of
        // the next one.
        std::ostringstream line;
        print_rule_set(line, rules);
        EXPECT_EQ(line.str(), c.want_line) << c.name << ": got " << line.str() << ", want " << c.want_line;
    }
}

// The printer must not leave formatting state behind on the caller's stream.
TEST(RulePrinter, LeavesStreamStateAlone)
{
    std::ostringstream out;
    cf_print_rule_condition(out, parse<zx::RuleCondition>("total_spam_score_gt: 0.5"));
    // The score before this prints 0.5 as 0.50. If fixed notation with two decimals stayed set on
    // the stream, 1.5 would come out here as 1.50.
    out << ' ' << 1.5 << ' ' << 7;
    EXPECT_EQ(out.str(), "total_spam_score gt 0.50 1.5 7");
}

// Streams three list messages with a plain << and no using directive or qualified call, as a
// caller outside their namespace would. An operator that can no longer be found this way stops the
// test from compiling.
TEST(RulePrinter, ListOperatorsAreFoundByLookup)
{
    std::ostringstream out;
    out << parse<zx::StringList>("item: 'a' item: ''") << ' ' << parse<zx::ProtocolList>("") << ' '
        << parse<zx::VirusTypeList>("item: SE_HACKTOOL");
    // An empty string in a list still prints, as a pair of quotes, and an empty list prints as
    // bare brackets. Enum items lose their prefix and change case: SE_HACKTOOL becomes Hacktool,
    // without quotes.
    EXPECT_EQ(out.str(), "(\"a\", \"\") () (Hacktool)");
}

// Covers the turning of an error code and a context string into an exception pointer: null for
// success, otherwise a cf_exception_t that keeps the code and whose text is the context, a colon
// and a space, then the code's message. An empty context leaves out the colon as well.
TEST(MakeException, ContextAndMessage)
{
    struct case_t {
        const char* name;
        // An empty initializer gives the default error code, which means success.
        boost::system::error_code error;
        std::string context;
        bool want_null;
        // Null means that the expected text is built in the loop. The system row needs this
        // because the wording for ENOENT comes from the platform and can't be written down here.
        const char* want_text;
    };
    const case_t cases[] = {
        {"success gives no exception", {}, "DNSXL", true, ""},
        {"zx code with context", cf_make_error_code(zx::EC_PROTOCOL_VIOLATION), "DNSXL", false,
         "DNSXL: Protocol violation"},
        {"zx code without context", cf_make_error_code(zx::EC_INVALID_OPTION_VALUE), "", false, "Invalid option value"},
        {"system code", boost::system::error_code(ENOENT, boost::system::system_category()), "Ostrav", false, nullptr},
    };
    for (const auto& c : cases) {
        auto e = cf_make_exception(c.error, c.context);
        if (c.want_null) {
            EXPECT_FALSE(e) << c.name;
            // Must skip the rest of the body: rethrowing a null exception pointer is undefined
            // behaviour.
            continue;
        }
        // Fatal, because a null pointer must not reach the rethrow below.
        ASSERT_TRUE(e) << c.name;
        try {
            // An exception pointer gives no direct access to the object it holds, so the test
            // throws it again and looks at it in the handler.
            std::rethrow_exception(e);
        } catch (const cf_exception_t& ex) {
            // Equality of error codes takes in the category as well as the number, so a code moved
            // to another category fails here even if its value is the same.
            EXPECT_EQ(ex.code, c.error) << c.name;
            // For the system row this gives "Ostrav: " followed by the platform's own message. The
            // other rows that get this far compare with their fixed text.
            std::string want = c.want_text ? c.want_text : c.context + ": " + c.error.message();
            EXPECT_EQ(std::string(ex.what()), want) << c.name << ": got " << ex.what() << ", want " << want;
        } catch (...) {
            // Reports an exception of another type against its row and lets the loop go on, where
            // an uncaught one would end the whole test.
            ADD_FAILURE() << c.name << ": not a cf_exception_t";
        }
    }
}

}  // namespace
