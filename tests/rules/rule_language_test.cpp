// Rule language: the tokens the lexer cuts, the rule sets texts parse to, the
// exact errors of bad texts, and the round trip through the rule printer.
#include "rules/language/rule_lexer.hpp"
#include "rules/language/rule_parser.hpp"

#include "foundation/zx/rule_printer.hpp"

#include "rules.pb.h"

#include <boost/system/system_error.hpp>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns one lexer run into a single string, so that the kind, the text and the order of the tokens
// can be compared in one step. Each token becomes kind[text] and a space. A lexer error is added
// after the tokens already cut, so a row also shows how far the lexer came: "1.5" gives "79[1.]
// error invalid token: ...".
std::string tokens_of(const std::string& text)
{
    std::string out;
    try {
        cf_rule_lexer(text.data(), text.data() + text.size(), [&](cf_rule_token_t kind, const char* b, const char* e) {
            // The end token is written as a bare word with no space after it. An expected string
            // that ends in "end" therefore proves that the lexer reached the end of the text,
            // while one that stops at an error has no "end".
            if (kind == RT_END) {
                out += "end";
                return;
            }
            // The kind is printed as a number, so the tables fix the numeric values of the token
            // kinds, and renumbering them breaks the rows. The text is built from the two pointers
            // and not as a C string, which keeps a NUL byte inside a quoted string.
            out += std::to_string(kind) + "[" + std::string(b, e) + "] ";
        });
    } catch (const boost::system::system_error& e) {
        // Only system_error is turned into text; any other exception leaves the function and fails
        // the test. For this type what() joins the context, the message of the code and the code
        // itself, as in "[zx.Error:68]".
        out += std::string("error ") + e.what();
    }
    return out;
}

TEST(RuleLexer, Tokens)
{
    // The texts are std::string because one row holds a NUL byte and must give its length. Its
    // input is 5 bytes: two quotes, 0xff, NUL and x. The expected string is 13 bytes: "77[" is 3,
    // the token 5, "]" and the space 2, and "end" 3.
    struct row_t {
        const char* name;
        std::string text;
        std::string want;
    } rows[] = {
        {"empty", "", "end"},
        {"white space is one token", " \t\r\n ", "1[ \t\r\n ] end"},
        {"keyword cases", "TeMpFaIl temp_fail TEMPFAIL", "64[TeMpFaIl] 1[ ] 64[temp_fail] 1[ ] 64[TEMPFAIL] end"},
        {"double underscore is a word", "temp__fail", "78[temp__fail] end"},
        {"partial underscores make a word", "u_rlhost urlhost url_host",
         "78[u_rlhost] 1[ ] 5[urlhost] 1[ ] 5[url_host] end"},
        {"keyword must end the token", "url_host_ urls in2", "78[url_host_] 1[ ] 78[urls] 1[ ] 78[in2] end"},
        {"leading underscore always written", "_match match _value", "69[_match] 1[ ] 56[match] 1[ ] 83[_value] end"},
        {"printer spellings", "BlackList UnwrapSSL CopyrightNotice ADDHEADER KnownVirus",
         "70[BlackList] 1[ ] 72[UnwrapSSL] 1[ ] 36[CopyrightNotice] 1[ ] 81[ADDHEADER] 1[ ] 37[KnownVirus] end"},
        {"words with dots and at", "a.b@c a1.b_c", "78[a.b@c] 1[ ] 78[a1.b_c] end"},
        {"four single quotes", "''''", "77[''''] end"},
        {"quote of the other kind inside", "\"a'b\"", "77[\"a'b\"] end"},
        {"empty string", "\"\"", "77[\"\"] end"},
        {"8-bit and NUL bytes inside a string", std::string("'\xff\0x'", 5), std::string("77['\xff\0x'] end", 13)},
        {"numbers", "0 0. 0.5 0.05 0.99 1 1. 1.0 1.00",
         "79[0] 1[ ] 79[0.] 1[ ] 79[0.5] 1[ ] 79[0.05] 1[ ] 79[0.99] 1[ ] 79[1] 1[ ] 79[1.] 1[ ] 79[1.0] 1[ ] 79[1.00] "
         "end"},
        {"1.5 falls back to 1.", "1.5", "79[1.] error invalid token: \"5\": Invalid option value [zx.Error:68]"},
        {"10 is two numbers", "10", "79[1] 79[0] end"},
        {"00.5", "00.5", "79[0] 79[0.5] end"},
        {"0.123 stops after two places", "0.123",
         "79[0.12] error invalid token: \"3\": Invalid option value [zx.Error:68]"},
        {"0 then colon", "0:", "79[0] 50[:] end"},
        {"dead:beef is word colon word", "dead:beef", "78[dead] 50[:] 78[beef] end"},
        {"dead::beef is an address", "dead::beef", "80[dead::beef] end"},
        {"second double colon starts a new address", "1::2::3", "80[1::2] 80[::3] end"},
        {"dotted then a stray dot", "1.2.3.4.5",
         "80[1.2.3.4] error invalid token: \".\": Invalid option value [zx.Error:68]"},
        {"dotted runs of any length", "300.1.1.1 01.2.3.4", "80[300.1.1.1] 1[ ] 80[01.2.3.4] end"},
        {"colon forms", ":: ::1 fe80::1 1:2:3:4:5:6:7:8 ::ffff:10.0.0.1 1:2:3:4:5:6:10.0.0.1",
         "80[::] 1[ ] 80[::1] 1[ ] 80[fe80::1] 1[ ] 80[1:2:3:4:5:6:7:8] 1[ ] 80[::ffff:10.0.0.1] 1[ ] "
         "80[1:2:3:4:5:6:10.0.0.1] end"},
        {"nine runs", "1:2:3:4:5:6:7:8:9",
         "80[1:2:3:4:5:6:7:8] 50[:] error invalid token: \"9\": Invalid option value [zx.Error:68]"},
        {"prefixes", "10.0.0.0/8 1::/64", "80[10.0.0.0/8] 1[ ] 80[1::/64] end"},
        {"slash without digits", "1.2.3.4/",
         "80[1.2.3.4] error invalid token: \"/\": Invalid option value [zx.Error:68]"},
        {"punctuation", ",:;=()+{}", "49[,] 50[:] 51[;] 52[=] 53[(] 54[)] 84[+] 89[{] 90[}] end"},
        {"hyphen after a word", "a-b", "78[a] error invalid token: \"-\": Invalid option value [zx.Error:68]"},
        {"unterminated string fails at its quote", "\"abc",
         "error invalid token: \"\"\": Invalid option value [zx.Error:68]"},
        {"string with a line break", "'a\nb'", "error invalid token: \"'\": Invalid option value [zx.Error:68]"},
        {"hash", "#", "error invalid token: \"#\": Invalid option value [zx.Error:68]"},
        {"vertical tab", "a\vb", "78[a] error invalid token: \"\v\": Invalid option value [zx.Error:68]"},
        {"digit 2 begins only addresses", "2", "error invalid token: \"2\": Invalid option value [zx.Error:68]"},
        {"at sign cannot begin", "@a", "error invalid token: \"@\": Invalid option value [zx.Error:68]"},
    };
    // Many rows show where a token stops when the longer reading fails. After a leading 1 a number
    // takes only zeros as decimals, so "1.5" yields "1." and the 5 that is left cannot begin a
    // token. "1:2:3:4:5:6:7:8:9" yields an address of eight runs, then a colon, then an error at
    // the 9. A failing row is reported by name and the loop goes on.
    for (const auto& row : rows)
        EXPECT_EQ(tokens_of(row.text), row.want) << row.name;
}

// Builds the expected rule set from protobuf text. A mistake in that text is reported with
// EXPECT_TRUE, because the fatal ASSERT forms cannot be used in a function that returns a value.
// The caller thus goes on with whatever was read and will usually report a mismatch too.
zx::RuleSet from_text_format(const std::string& text)
{
    zx::RuleSet rules;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &rules)) << text;
    return rules;
}

// Collects the printer's output in a string, so that the round trip can give it back to the
// parser.
std::string printed(const zx::RuleSet& rules)
{
    std::ostringstream out;
    print_rule_set(out, rules);
    return out.str();
}

// Compares field by field, with repeated fields in order. A sub-message that is set but empty is
// not equal to one that is unset, which is why the row for "src_ip in ()" must spell out both
// net_list {} and addr_list {}.
bool same(const zx::RuleSet& a, const zx::RuleSet& b)
{
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// One rule text and the rule set it must give. The parse test reads both members, while the round
// trip starts from want and uses text only through the printer's own spelling.
struct good_row_t {
    // A comma between actions starts a new rule that repeats the conditions, so "url_host in ('a',
    // 'b') : REJECT, PASS" gives two rules with the same list. A semicolon drops the conditions,
    // so what follows it must bring its own or has none.
    const char* text;
    const char* want;  // protobuf text format
};

// Shared by the parse table and the round trip.
const good_row_t good_rows[] = {
    {"", ""},
    {"PASS", "rule { action { pass {} } }"},
    {": PASS", "rule { action { pass {} } }"},
    {"PASS ;", "rule { action { pass {} } }"},
    {"PASS;;", "rule { action { pass {} } }"},
    {"  PASS", "rule { action { pass {} } }"},
    {" : PASS", "rule { action { pass {} } }"},
    {"url_host in ('a', 'b') : REJECT, PASS",
     "rule { condition { url_host_in_list { item: 'a' item: 'b' } } action { reject {} } }"
     "rule { condition { url_host_in_list { item: 'a' item: 'b' } } action { pass {} } }"},
    {"REJECT ''", "rule { action { reject {} } }"},
    {"REJECT 'it''s'", "rule { action { reject { description: \"it's\" } } }"},
    {"url_host not not in ('a') : PASS", "rule { condition { url_host_in_list { item: 'a' } } action { pass {} } }"},
    {"url_host not in ('a') : PASS",
     "rule { condition { negative: true url_host_in_list { item: 'a' } } action { pass {} } }"},
    {"url_host in dnsxl('z' : mask 127.0.0.2) : PASS",
     "rule { condition { url_host_dnsxl_in_list { item { zone: 'z' mask: 2130706434 value: 2130706434 } } } "
     "action { pass {} } }"},
    {"url_host in dnsxl('z' : 127.0.0.2) : PASS",
     "rule { condition { url_host_dnsxl_in_list { item { zone: 'z' mask: 4294967295 value: 2130706434 } } } "
     "action { pass {} } }"},
    {"url_host in dnsxl('z'):PASS",
     "rule { condition { url_host_dnsxl_in_list { item { zone: 'z' mask: 0 value: 0 } } } action { pass {} } }"},
    {"src_ip in dnsxl( 'a' , \"b\":1.2.3.4 ) : DISCARD",
     "rule { condition { src_ip_dnsxl_in_list { item { zone: 'a' mask: 0 value: 0 } "
     "item { zone: 'b' mask: 4294967295 value: 16909060 } } } action { discard {} } }"},
    {"src_ip in (10.0.0.0/8, ::1) : PASS",
     "rule { condition { src_ip_in_list { net_list { network { address: '10.0.0.0' mask: 8 } } "
     "addr_list { ip { address: '::1' } } } } action { pass {} } }"},
    {"src_ip in () : PASS", "rule { condition { src_ip_in_list { net_list {} addr_list {} } } action { pass {} } }"},
    {"src_ip in file('/etc/nets') : PASS",
     "rule { condition { src_ip_in_list { net_list {} addr_list {} } list_file: '/etc/nets' } action { pass {} } }"},
    {"src_ip in local_nets : PASS", "rule { condition { src_ip_lookup: 'local_nets' } action { pass {} } }"},
    {"total_spam_score gt 0.5 : PASS", "rule { condition { total_spam_score_gt: 0.5 } action { pass {} } }"},
    {"total_spam_score not lt 1 : TEMPFAIL 'later'",
     "rule { condition { negative: true total_spam_score_lt: 1 } action { tempfail { description: 'later' } } }"},
    {"smtp_rcpt_to not all match ('a') : PASS",
     "rule { condition { negative: true smtp_rcpt_to_all_match { item: 'a' } } action { pass {} } }"},
    {"smtp_rcpt_to match('@x$'), smtp_mail_from match ('^a') : PASS",
     "rule { condition { smtp_rcpt_to_match { item: '@x$' } } condition { smtp_mail_from_match { item: '^a' } } "
     "action { pass {} } }"},
    {"(proc, url)match'x':PASS", "rule { condition { connection_match_by_url_lookup: 'x' } action { pass {} } }"},
    {"( proc , dst_address ) not match ({'p', '1.2.3.4'}, { 'q' , 'r' }) : BLOCK as _match",
     "rule { condition { negative: true connection_match_by_ip { item { first: 'p' second: '1.2.3.4' } "
     "item { first: 'q' second: 'r' } } } action { block_as_match {} } }"},
    {"(proc, sni_host) match ({'p', 'h'}) : BLOCK as BlackList",
     "rule { condition { connection_match_by_sni_host { item { first: 'p' second: 'h' } } } "
     "action { block_as_blacklist {} } }"},
    {"header match ('^Subject:') : CHANGE_HEADER('Subject', '[x] ' + _value)",
     "rule { condition { header_match { item: '^Subject:' } } action { change_header { name: 'Subject' "
     "value_components { literal: '[x] ' } value_components { original_value {} } } } }"},
    {"url_host in ('a') : REJECT 'x', REJECT",
     "rule { condition { url_host_in_list { item: 'a' } } action { reject { description: 'x' } } }"
     "rule { condition { url_host_in_list { item: 'a' } } action { reject {} } }"},
    {"url_host in ('a') : CHANGE_HEADER('A', 'x'), CHANGE_HEADER('B', 'y'); CHANGE_HEADER('C', 'z')",
     "rule { condition { url_host_in_list { item: 'a' } } action { change_header { name: 'A' "
     "value_components { literal: 'x' } } } }"
     "rule { condition { url_host_in_list { item: 'a' } } action { change_header { name: 'B' "
     "value_components { literal: 'y' } } } }"
     "rule { action { change_header { name: 'C' value_components { literal: 'z' } } } }"},
    {"url_category in (adult_content, gambling), total_spam_score gt 0.75 : REPACK 'spam', "
     "ADD_HEADER('X-Flag', '1'); src_ip not in (10.0.0.0/8) : REJECT",
     "rule { condition { url_category_in_list { item: LX_ADULT_CONTENT item: LX_GAMBLING } } "
     "condition { total_spam_score_gt: 0.75 } action { repack { description: 'spam' } } }"
     "rule { condition { url_category_in_list { item: LX_ADULT_CONTENT item: LX_GAMBLING } } "
     "condition { total_spam_score_gt: 0.75 } action { add_header { name: 'X-Flag' value: '1' } } }"
     "rule { condition { negative: true src_ip_in_list { net_list { network { address: '10.0.0.0' mask: 8 } } "
     "addr_list {} } } action { reject {} } }"},
    {"threat_category in (KnownVirus, virus_modification, unknownvirus, adware, dialer, joke, riskware, hacktool)"
     " : REPACK as _match",
     "rule { condition { threat_category_in_list { item: SE_KNOWN_VIRUS item: SE_VIRUS_MODIFICATION "
     "item: SE_UNKNOWN_VIRUS item: SE_ADWARE item: SE_DIALER item: SE_JOKE item: SE_RISKWARE item: SE_HACKTOOL } } "
     "action { repack_as_match {} } }"},
    {"sni_category in (infection_source, not_recommended, violence, weapons, drugs, obscene_language, chats, "
     "terrorism, free_email, social_networks, owners_notice, copyright_notice, online_games, anonymizers, "
     "cryptocurrency_mining_pools, jobs) : ASK",
     "rule { condition { sni_category_in_list { item: LX_INFECTION_SOURCE item: LX_NOT_RECOMMENDED "
     "item: LX_VIOLENCE item: LX_WEAPONS item: LX_DRUGS item: LX_OBSCENE_LANGUAGE item: LX_CHATS "
     "item: LX_TERRORISM item: LX_FREE_EMAIL item: LX_SOCIAL_NETWORKS item: LX_OWNERS_NOTICE "
     "item: LX_OWNERS_NOTICE item: LX_ONLINE_GAMES item: LX_ANONYMIZERS item: LX_CRYPTOCURRENCY_MINING_POOLS "
     "item: LX_JOBS } } action { ask {} } }"},
    {"protocol in (smtp, pop3, imap, http, ftp), direction not request, divert forward, user in \"team\" : "
     "set UnwrapSSL = true",
     "rule { condition { protocol_in_list { item: SMTP item: POP3 item: IMAP item: HTTP item: FTP } } "
     "condition { negative: true direction: D_REQUEST } condition { divert: D_FORWARD } "
     "condition { user_lookup: 'team' } action { set_unwrap_ssl: true } }"},
    {"proc in ('/bin/a'), content_type in file( '/l' ), sni_host in sni.list@x, url match ('u'), "
     "body match ('b'), body_part_header match ('p'), attachment_name match ('\\.exe$') : "
     "set HttpTemplatesDir='/h', set MailTemplatesDir = 'm'",
     "rule { condition { proc_in_list { path: '/bin/a' } } condition { content_type_in_list {} list_file: '/l' } "
     "condition { sni_host_lookup: 'sni.list@x' } condition { url_match_list { item: 'u' } } "
     "condition { body_match { item: 'b' } } condition { body_part_header_match { item: 'p' } } "
     "condition { attachment_name_match { item: '\\\\.exe$' } } action { set_http_templates_dir: '/h' } }"
     "rule { condition { proc_in_list { path: '/bin/a' } } condition { content_type_in_list {} list_file: '/l' } "
     "condition { sni_host_lookup: 'sni.list@x' } condition { url_match_list { item: 'u' } } "
     "condition { body_match { item: 'b' } } condition { body_part_header_match { item: 'p' } } "
     "condition { attachment_name_match { item: '\\\\.exe$' } } action { set_mail_templates_dir: 'm' } }"},
    {"PASS\n;\tDISCARD:ASK", "rule { action { pass {} } } rule { action { discard {} } } rule { action { ask {} } }"},
};

// Parses each shared text and compares the result with its protobuf form. A row that throws or
// differs is reported and the loop continues, so one run shows the state of the whole table.
TEST(RuleParser, TextsAndRuleSets)
{
    for (const auto& row : good_rows) {
        // A null want cannot be made into the std::string that from_text_format takes, so such a
        // row is passed over before anything is built from it.
        if (row.want == nullptr)
            continue;
        // The set has to be new for each row, because cf_rule_parse appends and rules of an
        // earlier row would otherwise stay in the comparison.
        zx::RuleSet got;
        try {
            cf_rule_parse(row.text, got);
        } catch (const std::exception& e) {
            // Catching std::exception here keeps an unexpected error of any standard type tied to
            // the text that caused it, where an escaping exception would end the test at the first
            // bad row.
            ADD_FAILURE() << row.text << ": got error " << e.what();
            continue;
        }
        const zx::RuleSet want = from_text_format(row.want);
        // Both sets are printed on one line each, so that a missing or extra field can be found by
        // eye.
        EXPECT_TRUE(same(got, want)) << row.text << "\ngot  " << got.ShortDebugString() << "\nwant "
                                     << want.ShortDebugString();
    }
}

// Covers keywords, operators, category names and actions in one text. Nothing here is quoted, so
// the test says nothing about the case of strings.
TEST(RuleParser, LetterCaseDoesNotMatter)
{
    zx::RuleSet upper, lower;
    cf_rule_parse("URL_CATEGORY IN (ADULT_CONTENT) : Pass", upper);
    cf_rule_parse("url_category in (adult_content) : pass", lower);
    EXPECT_TRUE(same(upper, lower)) << upper.ShortDebugString();
    // Two empty sets would also compare equal, so the count proves that the texts really produced
    // a rule.
    EXPECT_EQ(upper.rule_size(), 1);
}

// Fixes the different contracts of the two entry points: cf_rule_parse adds to the set it is
// given, while cf_lex_cast replaces its contents with the rules of a list of texts.
TEST(RuleParser, AppendsAndLexCastClears)
{
    zx::RuleSet rules;
    cf_rule_parse("PASS", rules);
    cf_rule_parse("DISCARD", rules);
    EXPECT_EQ(rules.rule_size(), 2);
    // The two texts give one and two rules, so 3 must remain. Without the clearing there would be
    // 5, and rule 0 would still be the PASS parsed first.
    cf_lex_cast(&rules, {"ASK", "PASS; PASS"});
    // The fatal form stops the test before rule(0) is read from a set that might be empty.
    ASSERT_EQ(rules.rule_size(), 3);
    EXPECT_TRUE(rules.rule(0).action().has_ask());
}

// Compares complete error strings, so the wording, the quoted piece of text and the error code are
// all part of the contract. "invalid token" comes from the lexer, "syntax error" names a token in
// the wrong place, and the address messages quote the whole address or network.
TEST(RuleParser, BadTexts)
{
    // The ending shared by errors that have a context in front. When the text ends too early there
    // is no token to quote, so rows such as "PASS, " expect the message without the leading colon.
    const std::string invalid = ": Invalid option value [zx.Error:68]";
    struct row_t {
        std::string text;
        std::string want;
    } rows[] = {
        {" ", "Invalid option value [zx.Error:68]"},
        {";", "syntax error: \";\"" + invalid},
        {",PASS", "syntax error: \",\"" + invalid},
        {"REJECT'x'", "syntax error: \"'x'\"" + invalid},
        {"url_host in dnsxl ('z') : PASS", "syntax error: \" \"" + invalid},
        {"src_ip in (10.0.0.1/8) : PASS",
         "IP network \"10.0.0.1/8\": address bits set beyond the prefix: Invalid option value [zx.Error:68]"},
        {"src_ip in (fe80::/1099999999999999999999) : PASS",
         "IP network \"fe80::/1099999999999999999999\": prefix too long" + invalid},
        {"src_ip in (10.0.0.0/33) : PASS", "IP network \"10.0.0.0/33\": prefix too long" + invalid},
        {"src_ip in (10.0.0.256/8) : PASS", "IP network \"10.0.0.256/8\": bad address" + invalid},
        {"src_ip in (192.0.2.0/24, 300.0.0.0/8) : PASS", "IP network \"300.0.0.0/8\": bad address" + invalid},
        {"src_ip in (::ffff:10.0.0.256/120) : PASS", "IP network \"::ffff:10.0.0.256/120\": bad address" + invalid},
        {"src_ip in (fd00:12345::/32) : PASS", "IP network \"fd00:12345::/32\": bad address" + invalid},
        {"src_ip in (fd00::/129) : PASS", "IP network \"fd00::/129\": prefix too long" + invalid},
        {"src_ip in (300.1.1.1) : PASS", "IP address \"300.1.1.1\"" + invalid},
        {"total_spam_score gt 5", "invalid token: \"5\"" + invalid},
        {"smtp_rcpt_to all not match ('a') : PASS", "syntax error: \"not\"" + invalid},
        {"url match'x' : PASS", "syntax error: \"'x'\"" + invalid},
        {"url_host in ('a')", "Invalid option value [zx.Error:68]"},
        {"url_host in ('a' : PASS", "syntax error: \":\"" + invalid},
        {"url_host in ('a') PASS", "syntax error: \"PASS\"" + invalid},
        {"url_hostin ('a') : PASS", "syntax error: \"url_hostin\"" + invalid},
        {"header in ('a') : PASS", "syntax error: \"in\"" + invalid},
        {"header match x : PASS", "syntax error: \"x\"" + invalid},
        {"protocol in (smtp, gopher) : PASS", "syntax error: \"gopher\"" + invalid},
        {"url_category in (BlackList) : PASS", "syntax error: \"BlackList\"" + invalid},
        {"src_ip in dnsxl('z' : ::1) : PASS", "Invalid argument [system:22]"},
        {"src_ip in dnsxl('z' : 1.2.3.4/8) : PASS", "Invalid argument [system:22]"},
        {"src_ip in dnsxl('z' : 1.2.3.256) : PASS", "Invalid argument [system:22]"},
        {"src_ip in (10.0.0.1/8#", "invalid token: \"#\"" + invalid},
        {"src_ip in (10.0.0.1/8x", "syntax error: \"x\"" + invalid},
        {"PASS, ", "Invalid option value [zx.Error:68]"},
        {"CHANGE_HEADER('A', )", "syntax error: \")\"" + invalid},
        {"BLOCK as x", "syntax error: \"x\"" + invalid},
        {"set UnwrapSSL = yes", "syntax error: \"yes\"" + invalid},
        {"direction sideways : PASS", "syntax error: \"sideways\"" + invalid},
        {"(proc, user) match 'x' : PASS", "syntax error: \"user\"" + invalid},
        {"url_host in dnsxl('z' : mask ::1) : PASS", "Invalid argument [system:22]"},
    };
    for (const auto& row : rows) {
        zx::RuleSet rules;
        // A text that is wrongly accepted leaves this value in place, so it shows up as an
        // ordinary mismatch next to the error that was expected.
        std::string got = "no error";
        try {
            cf_rule_parse(row.text, rules);
        } catch (const boost::system::system_error& e) {
            // Bad addresses in dnsxl zones arrive here with the system category, "Invalid argument
            // [system:22]", and not with the zx.Error code of the other rows. Both are
            // system_error, so one handler serves them.
            got = e.what();
        }
        EXPECT_EQ(got, row.want) << row.text;
    }
}

// The parser writes straight into the caller's set and does not undo its work on failure. A caller
// that catches the error still holds a rule with conditions and no action, and must not use the
// set as if the parse had succeeded.
TEST(RuleParser, EndOfTextAfterConditionsLeavesTheRule)
{
    zx::RuleSet rules;
    EXPECT_THROW(cf_rule_parse("url_host in ('a')", rules), boost::system::system_error);
    // The count must be certain before rule(0) is read below, hence the fatal form.
    ASSERT_EQ(rules.rule_size(), 1);
    EXPECT_EQ(rules.rule(0).condition_size(), 1);
    // The missing action is what tells this leftover from a finished rule.
    EXPECT_FALSE(rules.rule(0).has_action());
}

TEST(RuleParser, RoundTripThroughThePrinter)
{
    for (const auto& row : good_rows) {
        if (row.want == nullptr)
            continue;
        const zx::RuleSet want = from_text_format(row.want);
        // The printed text is kept in a variable because it, and not the row's own text, is what a
        // failure has to show.
        const std::string text = printed(want);
        zx::RuleSet got;
        try {
            cf_rule_parse(text, got);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "printed " << text << ": got error " << e.what();
            continue;
        }
        // A mismatch can come from the printer or from the parser. The parse test checks the same
        // rows without the printer, so a row that fails only here points to the printed spelling.
        EXPECT_TRUE(same(got, want)) << "printed " << text << "\ngot  " << got.ShortDebugString();
    }
}

TEST(RuleParser, NestingAndRepetitionStayBounded)
{
    // Deep parentheses and very long rule sets neither recurse nor hang.
    std::string deep = "url_host in " + std::string(100000, '(');
    zx::RuleSet rules;
    // The 100000 open parentheses must end in an ordinary error. A parser that called itself for
    // each one could run out of stack, which no handler here would catch.
    EXPECT_THROW(cf_rule_parse(deep, rules), boost::system::system_error);

    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "url_host in ('h" + std::to_string(i) + "') : REJECT, PASS; ";
    // A failed parse can leave a started rule behind, which would make the count below too high.
    rules.Clear();
    cf_rule_parse(many, rules);
    // Each of the 20000 groups has two actions and so gives two rules, 40000 in total. The text
    // ends in a semicolon and a space, which must be accepted as a proper end.
    EXPECT_EQ(rules.rule_size(), 40000);

    std::string long_list = "src_ip in (";
    // The last two octets are the quotient and the remainder of i by 256, so the addresses stay
    // valid and differ from each other. The last one, i = 49999, is 10.0.195.79.
    for (int i = 0; i < 50000; ++i)
        long_list += "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ", ";
    long_list += "::1) : PASS";
    // Without this, rule(0) below would still be the first rule of the previous text, which has no
    // address list.
    rules.Clear();
    cf_rule_parse(long_list, rules);
    // The 50000 generated addresses and the closing ::1 make 50001. None has a prefix, so they
    // belong in addr_list and not in net_list.
    EXPECT_EQ(rules.rule(0).condition(0).src_ip_in_list().addr_list().ip_size(), 50001);

    // A single word of 1048576 letters, to show that token length has no small limit and that a
    // long word is not cut in pieces.
    std::string long_word(1 << 20, 'a');
    std::string seen;
    // The callback keeps only the kinds, so a failure prints a short string and not a megabyte of
    // letters.
    EXPECT_NO_THROW(
        cf_rule_lexer(long_word.data(), long_word.data() + long_word.size(),
                      [&](cf_rule_token_t kind, const char*, const char*) { seen += std::to_string(kind) + " "; }));
    // One word token, 78, and then the end token, whose number is 0. A word split in two would
    // show a second 78.
    EXPECT_EQ(seen, "78 0 ");
}

}  // namespace
