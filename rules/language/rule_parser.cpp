// Recursive descent over the token stream, pulling one token at a time from
// the scanner, so that the first failure in text order is the one reported:
// a token the grammar refuses, the lexer's invalid token, or a value checked
// when the token after it arrives.
#include "rules/language/rule_parser.hpp"

#include "rules/language/rule_lexer.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "list.pb.h"
#include "rules.pb.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace {

using ks::rules::language::rule_scanner_t;
using token_t = rule_scanner_t::token_t;

// What the items of a subject's list are.
enum class items_t { strings, paths, protocols, categories, threats, addresses };

// A row ties a subject keyword to the operator that condition() accepts after it and to the
// zx::RuleCondition fields that take its operand. The fields are given by name and found through
// reflection, so a name that differs from the message definition is not caught at compile time:
// FindFieldByName returns null for it at run time.
struct subject_t {
    cf_rule_token_t keyword;
    cf_rule_token_t op;  // RT_IN or RT_MATCH
    // Has to agree with the message type of the list_case field, because list() picks its cast by
    // it.
    items_t items;
    const char* list_case;
    const char* lookup_case;  // null: no name operand
    const char* dnsxl_case;   // null: no block-list operand
};

// condition() scans this table for the subject's keyword, so a subject with an ordinary operand
// needs a row here and no code of its own. RT_TOTAL_SPAM_SCORE, RT_DIRECTION and RT_DIVERT have
// operands of another shape and are handled before the scan. RT_SMTP_RCPT_TO has a second list
// field, smtp_rcpt_to_all_match, which condition() substitutes when RT_ALL precedes RT_MATCH.
constexpr subject_t subjects[] = {
    {RT_PROTOCOL, RT_IN, items_t::protocols, "protocol_in_list", nullptr, nullptr},
    {RT_SNI_HOST, RT_IN, items_t::strings, "sni_host_in_list", "sni_host_lookup", nullptr},
    {RT_SNI_CATEGORY, RT_IN, items_t::categories, "sni_category_in_list", "sni_category_lookup", nullptr},
    {RT_URL_HOST, RT_IN, items_t::strings, "url_host_in_list", "url_host_lookup", "url_host_dnsxl_in_list"},
    {RT_URL_CATEGORY, RT_IN, items_t::categories, "url_category_in_list", "url_category_lookup", nullptr},
    {RT_THREAT_CATEGORY, RT_IN, items_t::threats, "threat_category_in_list", "threat_category_lookup", nullptr},
    {RT_USER, RT_IN, items_t::strings, "user_in_list", "user_lookup", nullptr},
    {RT_SRC_IP, RT_IN, items_t::addresses, "src_ip_in_list", "src_ip_lookup", "src_ip_dnsxl_in_list"},
    {RT_PROC, RT_IN, items_t::paths, "proc_in_list", "proc_lookup", nullptr},
    {RT_CONTENT_TYPE, RT_IN, items_t::strings, "content_type_in_list", "content_type_lookup", nullptr},
    {RT_SMTP_MAIL_FROM, RT_MATCH, items_t::strings, "smtp_mail_from_match", nullptr, nullptr},
    {RT_SMTP_RCPT_TO, RT_MATCH, items_t::strings, "smtp_rcpt_to_match", nullptr, nullptr},
    {RT_URL, RT_MATCH, items_t::strings, "url_match_list", "url_match_lookup", nullptr},
    {RT_HEADER, RT_MATCH, items_t::strings, "header_match", nullptr, nullptr},
    {RT_BODY, RT_MATCH, items_t::strings, "body_match", nullptr, nullptr},
    {RT_BODY_PART_HEADER, RT_MATCH, items_t::strings, "body_part_header_match", nullptr, nullptr},
    {RT_ATTACHMENT_NAME, RT_MATCH, items_t::strings, "attachment_name_match", nullptr, nullptr},
};

// Zero means that the token is no protocol, and list() refuses the item on it. A protocol whose
// constant is 0 could therefore not be used in a list.
int protocol_of(cf_rule_token_t kind)
{
    switch (kind) {
    case RT_SMTP:
        return zx::SMTP;
    case RT_POP3:
        return zx::POP3;
    case RT_IMAP:
        return zx::IMAP;
    case RT_HTTP:
        return zx::HTTP;
    case RT_FTP:
        return zx::FTP;
    default:
        return 0;
    }
}

// The tokens from RT_INFECTION_SOURCE to RT_OWNERS_NOTICE are numbered by distance:
// RT_INFECTION_SOURCE (24) gives 24 - 24 + 1 = 1 and RT_OWNERS_NOTICE (36) gives 13. A token
// inserted into that run, or a change of its order, would silently renumber the categories behind
// it.
int category_of(cf_rule_token_t kind)
{
    if (kind >= RT_INFECTION_SOURCE && kind <= RT_OWNERS_NOTICE)
        return kind - RT_INFECTION_SOURCE + 1;
    // These tokens stand outside the run, so their numbers are written out and go on from 13. Zero
    // marks a token that is no category.
    switch (kind) {
    case RT_ONLINE_GAMES:
        return 14;
    case RT_ANONYMIZERS:
        return 15;
    case RT_CRYPTOCURRENCY_MINING_POOLS:
        return 16;
    case RT_JOBS:
        return 17;
    default:
        return 0;
    }
}

// Distance again, so the token order matters here too: RT_KNOWN_VIRUS (37) gives 1, RT_HACKTOOL
// (44) gives 8, and a token outside the run gives 0, which list() refuses.
int threat_of(cf_rule_token_t kind)
{
    return kind >= RT_KNOWN_VIRUS && kind <= RT_HACKTOOL ? kind - RT_KNOWN_VIRUS + 1 : 0;
}

// rule() asks this to tell a rule without conditions from one that opens with a subject. The cases
// have to match the verbs of action(): a verb handled there but absent here would, at the start of
// a rule, be read as a subject and refused by condition().
bool starts_action(cf_rule_token_t kind)
{
    switch (kind) {
    case RT_BLOCK:
    case RT_REJECT:
    case RT_DISCARD:
    case RT_TEMP_FAIL:
    case RT_REPACK:
    case RT_PASS:
    case RT_ASK:
    case RT_SET:
    case RT_ADD_HEADER:
    case RT_CHANGE_HEADER:
        return true;
    default:
        return false;
    }
}

// Keeps one token of lookahead and the rule being filled. Control runs from parse() through rule()
// to conditions() and actions(), and the lookahead tells a level whether its construct goes on or
// ends. A condition is built in a local message and moved into the rule once complete, so one that
// fails adds nothing, while the rules and conditions finished before it stay in rules_.
class parser_t {
public:
    // Tokens point into [begin, end) and the rule set is held by reference, so both have to
    // outlive the parser.
    parser_t(const char* begin, const char* end, zx::RuleSet& rules) : scanner_(begin, end), rules_(rules) {}

    void parse();

private:
    // Fetches a token on the first call after take() and returns the same one until the next
    // take(). The result refers to look_, which the next fetch overwrites, so code that needs the
    // token for longer copies it.
    const token_t& peek()
    {
        if (!have_) {
            look_ = scanner_.next();
            have_ = true;
        }
        return look_;
    }
    // Returns a copy and marks the lookahead as used. look_ itself keeps its content, so a
    // reference from peek() still reads the taken token until the following fetch.
    token_t take()
    {
        peek();
        have_ = false;
        return look_;
    }
    [[noreturn]] static void fail(const token_t& token)
    {
        const auto code = cf_make_error_code(zx::EC_INVALID_OPTION_VALUE);
        // RT_END has null text pointers, so there is no token to quote and the error goes out
        // without a syntax message.
        if (token.kind == RT_END)
            throw boost::system::system_error(code);
        throw boost::system::system_error(code, "syntax error: \"" + std::string(token.begin, token.end) + "\"");
    }
    token_t expect(cf_rule_token_t kind)
    {
        token_t token = take();
        if (token.kind != kind)
            fail(token);
        return token;
    }
    // Optional parts and list endings are tested this way: on a mismatch the token stays in the
    // lookahead for the next test.
    bool accept(cf_rule_token_t kind)
    {
        if (peek().kind != kind)
            return false;
        take();
        return true;
    }
    void space() { expect(RT_SPACE); }
    void opt_space() { accept(RT_SPACE); }
    // A value is taken when the token after it arrives; that token must be
    // one the grammar allows there.
    void require_item_end()
    {
        // list() calls this before it converts or stores an item, so a wrong token right after an
        // address is reported ahead of an error in the address itself. When the text ends here the
        // kind is RT_END, which fails as well.
        const auto kind = peek().kind;
        if (kind != RT_SPACE && kind != RT_COMMA && kind != RT_RPAREN)
            fail(take());
    }

    static std::string string_value(const token_t& token);
    std::string string_operand() { return string_value(expect(RT_STRING)); }

    // The rule is created on first need, by its first finished condition or by actions() when it
    // has none. Text that fails inside a rule's first condition therefore leaves no empty rule
    // behind.
    zx::Rule& current_rule()
    {
        if (current_ == nullptr)
            current_ = rules_.add_rule();
        return *current_;
    }

    void rule();
    void conditions();
    void condition();
    void connection_condition();
    void negations();
    void in_or_match_operand(const subject_t& subject, const char* list_case, zx::RuleCondition& c);
    void list(items_t items, google::protobuf::Message* target);
    void file(items_t items, google::protobuf::Message* target, zx::RuleCondition& c);
    void dnsxl(zx::DNSxLList* zones);
    void pairs(zx::StringPairList* pairs);
    void add_condition(zx::RuleCondition&& c);

    void actions();
    bool action(zx::RuleAction& a);  // true when it took the blank after it

    rule_scanner_t scanner_;
    // The token fetched last; it is still unread while have_ is true.
    token_t look_;
    bool have_ = false;
    zx::RuleSet& rules_;
    // Null between rules, which makes current_rule() open a new one.
    zx::Rule* current_ = nullptr;
    // True after an odd number of RT_NOT tokens in the condition being read; add_condition()
    // applies and resets it.
    bool negate_ = false;
};

// The token includes both delimiters, so the loop covers the bytes between them. Whichever
// character opens the string is the one that is doubled inside it: "a""b" yields a"b, the first
// inner quote being copied and the second skipped by the extra step.
std::string parser_t::string_value(const token_t& token)
{
    const char quote = *token.begin;
    std::string value;
    value.reserve(static_cast<std::size_t>(token.end - token.begin));
    for (const char* p = token.begin + 1; p + 1 < token.end; ++p) {
        value += *p;
        if (*p == quote)
            ++p;  // a doubled delimiter stands for one
    }
    return value;
}

void parser_t::parse()
{
    // Text without a single token adds no rules. Once any token has been seen, even a blank, a
    // rule is required.
    if (peek().kind == RT_END)
        return;
    opt_space();
    for (;;) {
        rule();
        // Blanks and semicolons between rules may be mixed and repeated, and a trailing run of
        // them does not start another rule. They are optional as well: without any, the next token
        // simply opens the next rule.
        while (peek().kind == RT_SPACE || peek().kind == RT_SEMICOLON)
            take();
        if (peek().kind == RT_END)
            return;
    }
}

// Takes three shapes: conditions, a colon and actions; a colon and actions; actions alone. The
// first token decides, and one that is neither a colon nor an action verb is taken as the start of
// a condition. The last two shapes give a rule without conditions.
void parser_t::rule()
{
    const auto kind = peek().kind;
    if (kind == RT_COLON) {
        take();
        opt_space();
    } else if (!starts_action(kind)) {
        conditions();
        expect(RT_COLON);
        opt_space();
    }
    actions();
}

// The blank after a condition is taken before the comma test, so rule() finds the colon next
// whether or not a blank precedes it. After a comma another condition is required.
void parser_t::conditions()
{
    for (;;) {
        condition();
        opt_space();
        if (!accept(RT_COMMA))
            return;
        opt_space();
    }
}

// Runs between the subject and its operator, before the condition is complete, so the result waits
// in negate_. Two negations cancel out, and the blank after RT_NOT is mandatory.
void parser_t::negations()
{
    while (peek().kind == RT_NOT) {
        take();
        space();
        negate_ = !negate_;
    }
}

// The negative field is set for an odd number of negations and otherwise left alone. Without the
// reset the next condition would inherit the negation.
void parser_t::add_condition(zx::RuleCondition&& c)
{
    if (negate_)
        c.set_negative(true);
    negate_ = false;
    *current_rule().add_condition() = std::move(c);
}

void parser_t::condition()
{
    // A copy, because the tokens read below overwrite look_ while the subject is still needed for
    // the switch, the table scan and the error.
    const token_t subject_token = peek();
    if (subject_token.kind == RT_LPAREN)
        return connection_condition();
    take();
    zx::RuleCondition c;
    switch (subject_token.kind) {
    case RT_TOTAL_SPAM_SCORE: {
        space();
        negations();
        const token_t op = take();
        if (op.kind != RT_GT && op.kind != RT_LT)
            fail(op);
        space();
        const token_t number = expect(RT_NUMBER);
        double value = 0;
        // from_chars works on the token's range without a terminating null and does not depend on
        // the locale. The number is read as double and narrowed to the float that the field takes.
        std::from_chars(number.begin, number.end, value);
        if (op.kind == RT_GT)
            c.set_total_spam_score_gt(static_cast<float>(value));
        else
            c.set_total_spam_score_lt(static_cast<float>(value));
        return add_condition(std::move(c));
    }
    case RT_DIRECTION: {
        space();
        negations();
        const token_t value = take();
        if (value.kind == RT_REQUEST)
            c.set_direction(zx::D_REQUEST);
        else if (value.kind == RT_RESPONSE)
            c.set_direction(zx::D_RESPONSE);
        else
            fail(value);
        return add_condition(std::move(c));
    }
    case RT_DIVERT: {
        space();
        negations();
        const token_t value = take();
        if (value.kind == RT_INPUT)
            c.set_divert(zx::D_INPUT);
        else if (value.kind == RT_OUTPUT)
            c.set_divert(zx::D_OUTPUT);
        else if (value.kind == RT_FORWARD)
            c.set_divert(zx::D_FORWARD);
        else
            fail(value);
        return add_condition(std::move(c));
    }
    default:
        break;
    }
    const subject_t* subject = nullptr;
    for (const auto& row : subjects)
        if (row.keyword == subject_token.kind)
            subject = &row;
    // An unknown subject fails before the blank after it is asked for, so the error quotes the
    // subject itself.
    if (subject == nullptr)
        fail(subject_token);
    space();
    negations();
    const char* list_case = subject->list_case;
    const token_t op = take();
    // RT_ALL is accepted for this subject alone, must be followed by RT_MATCH, and changes nothing
    // but the field that receives the list. After another subject it lands in the else branch and
    // fails.
    if (subject->keyword == RT_SMTP_RCPT_TO && op.kind == RT_ALL) {
        space();
        expect(RT_MATCH);
        list_case = "smtp_rcpt_to_all_match";
    } else if (op.kind != subject->op) {
        fail(op);
    }
    in_or_match_operand(*subject, list_case, c);
    add_condition(std::move(c));
}

// The operand is a list, a file, a name or a block list, the last two only where the table row has
// a field for them. A list may follow the operator directly; the other forms need a blank first.
// What fits none of these reaches the final fail(), for example a name after a subject whose
// lookup_case is null.
void parser_t::in_or_match_operand(const subject_t& subject, const char* list_case, zx::RuleCondition& c)
{
    const auto* descriptor = zx::RuleCondition::descriptor();
    const auto* reflection = zx::RuleCondition::GetReflection();
    // Put off in a lambda because MutableMessage creates the list it returns. Calling it before
    // the form is known would mark the list as present in a condition that turns out to hold a
    // name or a block list.
    auto list_target = [&] { return reflection->MutableMessage(&c, descriptor->FindFieldByName(list_case)); };
    if (peek().kind == RT_LPAREN)
        return list(subject.items, list_target());
    const token_t after = take();
    if (after.kind != RT_SPACE)
        fail(after);
    const token_t& next = peek();
    if (next.kind == RT_LPAREN)
        return list(subject.items, list_target());
    if (next.kind == RT_FILE)
        return file(subject.items, list_target(), c);
    // A quoted name loses its delimiters and its doubled quotes, a bare word is taken byte for
    // byte, and both go to the same field.
    if ((next.kind == RT_STRING || next.kind == RT_WORD) && subject.lookup_case != nullptr) {
        const token_t name = take();
        const std::string value = name.kind == RT_STRING ? string_value(name) : std::string(name.begin, name.end);
        reflection->SetString(&c, descriptor->FindFieldByName(subject.lookup_case), value);
        return;
    }
    if (next.kind == RT_DNSXL && subject.dnsxl_case != nullptr)
        return dnsxl(static_cast<zx::DNSxLList*>(
            reflection->MutableMessage(&c, descriptor->FindFieldByName(subject.dnsxl_case))));
    fail(take());
}

// The static_casts below rely on items naming the real type of target, so a wrong pair in a row of
// subjects would be undefined behaviour. An empty pair of parentheses is a valid list. After a
// comma a further item is required, so a trailing comma fails.
void parser_t::list(items_t items, google::protobuf::Message* target)
{
    expect(RT_LPAREN);
    opt_space();
    if (items == items_t::addresses) {
        // Present even when empty.
        auto* ips = static_cast<zx::IPList*>(target);
        ips->mutable_net_list();
        ips->mutable_addr_list();
    }
    if (accept(RT_RPAREN))
        return;
    for (;;) {
        const token_t item = take();
        switch (items) {
        case items_t::strings:
            if (item.kind != RT_STRING)
                fail(item);
            require_item_end();
            static_cast<zx::StringList*>(target)->add_item(string_value(item));
            break;
        case items_t::paths:
            if (item.kind != RT_STRING)
                fail(item);
            require_item_end();
            static_cast<zx::PathList*>(target)->add_path(string_value(item));
            break;
        case items_t::protocols: {
            // The item's kind is tested before the token after it, so a wrong item is reported
            // rather than what follows it.
            const int value = protocol_of(item.kind);
            if (value == 0)
                fail(item);
            require_item_end();
            static_cast<zx::ProtocolList*>(target)->add_item(static_cast<zx::Protocol>(value));
            break;
        }
        case items_t::categories: {
            const int value = category_of(item.kind);
            if (value == 0)
                fail(item);
            require_item_end();
            static_cast<zx::UrlCategoryList*>(target)->add_item(static_cast<zx::UrlCategory>(value));
            break;
        }
        case items_t::threats: {
            const int value = threat_of(item.kind);
            if (value == 0)
                fail(item);
            require_item_end();
            static_cast<zx::VirusTypeList*>(target)->add_item(static_cast<zx::VirusType>(value));
            break;
        }
        case items_t::addresses: {
            if (item.kind != RT_IP)
                fail(item);
            require_item_end();
            const std::string text(item.begin, item.end);
            auto* ips = static_cast<zx::IPList*>(target);
            if (text.find('/') != std::string::npos) {
                zx::IPNetwork network;
                cf_lex_cast(&network, {text});
                *ips->mutable_net_list()->add_network() = std::move(network);
            } else {
                zx::IPAddress address;
                // The converted address is not used further; the call is there for the error it
                // throws on bad text. The list keeps the spelling of the rule.
                cf_lex_cast(&address, {text});
                ips->mutable_addr_list()->add_ip()->set_address(text);
            }
            break;
        }
        }
        opt_space();
        if (accept(RT_RPAREN))
            return;
        expect(RT_COMMA);
        opt_space();
    }
}

// The string in parentheses goes to list_file, and target stays without items. The caller created
// target just before, and its presence is what ties the file to a subject. Address lists also get
// their two empty sublists, as in list().
void parser_t::file(items_t items, google::protobuf::Message* target, zx::RuleCondition& c)
{
    expect(RT_FILE);
    opt_space();
    expect(RT_LPAREN);
    opt_space();
    c.set_list_file(string_operand());
    opt_space();
    expect(RT_RPAREN);
    if (items == items_t::addresses) {
        auto* ips = static_cast<zx::IPList*>(target);
        ips->mutable_net_list();
        ips->mutable_addr_list();
    }
}

// A zone's address is read with the ordinary IPv4 conversion; anything else
// (IPv6, a prefix, an octet above 255) is EINVAL.
std::uint32_t zone_address(const token_t& token)
{
    // With an error_code argument make_address_v4 reports through ec instead of throwing, which
    // lets the code below raise EINVAL in its place.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(std::string(token.begin, token.end), ec);
    if (ec)
        throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()));
    return address.to_uint();
}

// Unlike in file(), the parenthesis has to follow the keyword without a blank. A zone is a string,
// optionally followed by a colon and an address or by a colon, RT_MASK and an address.
void parser_t::dnsxl(zx::DNSxLList* zones)
{
    expect(RT_DNSXL);
    expect(RT_LPAREN);
    opt_space();
    if (accept(RT_RPAREN))
        return;
    for (;;) {
        zx::DNSxL* zone = zones->add_item();
        zone->set_zone(string_operand());
        // Both numbers are set before the optional part is looked at, so a zone without an address
        // carries explicit zeros.
        zone->set_mask(0);
        zone->set_value(0);
        opt_space();
        if (accept(RT_COLON)) {
            opt_space();
            const token_t t = take();
            if (t.kind == RT_IP) {
                require_item_end();
                zone->set_value(zone_address(t));
                zone->set_mask(0xFFFFFFFFu);
            } else if (t.kind == RT_MASK) {
                space();
                const token_t ip = expect(RT_IP);
                require_item_end();
                const auto value = zone_address(ip);
                zone->set_mask(value);
                zone->set_value(value);
            } else {
                fail(t);
            }
            opt_space();
        }
        if (accept(RT_RPAREN))
            return;
        expect(RT_COMMA);
        opt_space();
    }
}

// An item is two strings in braces, as in ({"a", "b"}, {"c", "d"}). The pairs are stored in text
// order and duplicates are kept. Empty parentheses are valid; a trailing comma is not, since a
// brace must follow it.
void parser_t::pairs(zx::StringPairList* list)
{
    expect(RT_LPAREN);
    opt_space();
    if (accept(RT_RPAREN))
        return;
    for (;;) {
        expect(RT_LBRACE);
        opt_space();
        auto* pair = list->add_item();
        pair->set_first(string_operand());
        opt_space();
        expect(RT_COMMA);
        opt_space();
        pair->set_second(string_operand());
        opt_space();
        expect(RT_RBRACE);
        opt_space();
        if (accept(RT_RPAREN))
            return;
        expect(RT_COMMA);
        opt_space();
    }
}

// Reads the condition that opens with a parenthesis: RT_PROC and a target inside it, then optional
// negations, RT_MATCH and a pair list or a name. Blanks are optional between these parts except
// after RT_NOT, where negations() demands one.
void parser_t::connection_condition()
{
    expect(RT_LPAREN);
    opt_space();
    expect(RT_PROC);
    opt_space();
    expect(RT_COMMA);
    opt_space();
    const token_t target = take();
    opt_space();
    expect(RT_RPAREN);
    opt_space();
    negations();
    expect(RT_MATCH);
    opt_space();
    zx::RuleCondition c;
    // A name is read at once, because it is handled alike for the three targets. A pair list stays
    // in the scanner until the switch has picked the message that pairs() fills.
    const bool by_list = peek().kind == RT_LPAREN;
    std::string name;
    if (!by_list) {
        const token_t t = take();
        if (t.kind == RT_STRING)
            name = string_value(t);
        else if (t.kind == RT_WORD)
            name.assign(t.begin, t.end);
        else
            fail(t);
    }
    switch (target.kind) {
    case RT_DST_ADDRESS:
        by_list ? pairs(c.mutable_connection_match_by_ip()) : c.set_connection_match_by_ip_lookup(name);
        break;
    case RT_SNI_HOST:
        by_list ? pairs(c.mutable_connection_match_by_sni_host()) : c.set_connection_match_by_sni_host_lookup(name);
        break;
    case RT_URL:
        by_list ? pairs(c.mutable_connection_match_by_url()) : c.set_connection_match_by_url_lookup(name);
        break;
    default:
        fail(target);
    }
    add_condition(std::move(c));
}

// With conditions C and the actions X and Y the result is two rules, C with X and then C with Y.
void parser_t::actions()
{
    zx::RuleAction* a = current_rule().mutable_action();
    for (;;) {
        // A copied rule still holds the action before it. Without the Clear a second
        // RT_CHANGE_HEADER would add its value components to those of the first.
        a->Clear();
        const bool spaced = action(*a);
        if (!spaced)
            opt_space();
        if (!accept(RT_COMMA))
            break;
        opt_space();
        // Each further action gets a copy of the rule, conditions and all.
        zx::Rule copy = rules_.rule(rules_.rule_size() - 1);
        current_ = rules_.add_rule();
        *current_ = std::move(copy);
        a = current_->mutable_action();
    }
    // Without this the conditions of the next rule would be added to this one.
    current_ = nullptr;
}

// A verb creates its message even when there is nothing to fill in, since the presence of the
// message is what records the action.
bool parser_t::action(zx::RuleAction& a)
{
    const token_t verb = take();
    // REJECT, TEMPFAIL and REPACK take an optional description; the blank
    // before it may as well be the one before "," or the next rule.
    auto description = [&](auto* target) {
        if (!accept(RT_SPACE))
            return false;
        // The blank cannot be put back, so true tells actions() that it is gone. RT_REJECT, a
        // blank and a comma return true; RT_REJECT with the comma right behind it returns false.
        if (peek().kind != RT_STRING)
            return true;
        std::string text = string_operand();
        // An empty string is accepted and leaves the description unset, as if none had been
        // written.
        if (!text.empty())
            target->set_description(std::move(text));
        return false;
    };
    switch (verb.kind) {
    case RT_BLOCK: {
        space();
        expect(RT_AS);
        space();
        const token_t what = take();
        if (what.kind == RT_UMATCH)
            a.mutable_block_as_match();
        else if (what.kind == RT_BLACK_LIST)
            a.mutable_block_as_blacklist();
        else
            fail(what);
        return false;
    }
    case RT_REJECT:
        return description(a.mutable_reject());
    case RT_TEMP_FAIL:
        return description(a.mutable_tempfail());
    case RT_REPACK: {
        if (!accept(RT_SPACE)) {
            a.mutable_repack();
            return false;
        }
        // Tested before mutable_repack() is called, so that this form fills repack_as_match alone.
        if (accept(RT_AS)) {
            space();
            expect(RT_UMATCH);
            a.mutable_repack_as_match();
            return false;
        }
        auto* repack = a.mutable_repack();
        if (peek().kind != RT_STRING)
            return true;
        std::string text = string_operand();
        if (!text.empty())
            repack->set_description(std::move(text));
        return false;
    }
    case RT_DISCARD:
        a.mutable_discard();
        return false;
    case RT_PASS:
        a.mutable_pass();
        return false;
    case RT_ASK:
        a.mutable_ask();
        return false;
    case RT_SET: {
        space();
        const token_t what = take();
        // The setting is checked before the equals sign, so an unknown setting is the token that
        // the error quotes.
        if (what.kind != RT_UNWRAP_SSL && what.kind != RT_HTTP_TEMPLATES_DIR && what.kind != RT_MAIL_TEMPLATES_DIR)
            fail(what);
        opt_space();
        expect(RT_EQUALS);
        opt_space();
        if (what.kind == RT_UNWRAP_SSL) {
            const token_t value = take();
            if (value.kind == RT_TRUE)
                a.set_set_unwrap_ssl(true);
            else if (value.kind == RT_FALSE)
                a.set_set_unwrap_ssl(false);
            else
                fail(value);
        } else if (what.kind == RT_HTTP_TEMPLATES_DIR) {
            a.set_set_http_templates_dir(string_operand());
        } else {
            a.set_set_mail_templates_dir(string_operand());
        }
        return false;
    }
    case RT_ADD_HEADER: {
        opt_space();
        expect(RT_LPAREN);
        opt_space();
        auto* add = a.mutable_add_header();
        add->set_name(string_operand());
        opt_space();
        expect(RT_COMMA);
        opt_space();
        add->set_value(string_operand());
        opt_space();
        expect(RT_RPAREN);
        return false;
    }
    case RT_CHANGE_HEADER: {
        opt_space();
        expect(RT_LPAREN);
        opt_space();
        auto* change = a.mutable_change_header();
        change->set_name(string_operand());
        opt_space();
        expect(RT_COMMA);
        opt_space();
        // At least one component is required, and another after RT_PLUS. They are stored one by
        // one in text order: a string, RT_PLUS and RT_UVALUE give a literal followed by an
        // original_value.
        for (;;) {
            const token_t component = take();
            if (component.kind == RT_STRING)
                change->add_value_components()->set_literal(string_value(component));
            else if (component.kind == RT_UVALUE)
                change->add_value_components()->mutable_original_value();
            else
                fail(component);
            opt_space();
            if (accept(RT_PLUS)) {
                opt_space();
                continue;
            }
            expect(RT_RPAREN);
            return false;
        }
    }
    default:
        fail(verb);
    }
}

}  // namespace

// A fresh parser serves one text, so no lookahead or pending negation carries over to the next
// call.
void cf_rule_parse(const char* begin, const char* end, zx::RuleSet& rules)
{
    parser_t(begin, end, rules).parse();
}

void cf_rule_parse(const std::string& text, zx::RuleSet& rules)
{
    cf_rule_parse(text.data(), text.data() + text.size(), rules);
}

template <>
void cf_lex_cast<zx::RuleSet>(zx::RuleSet* target, const std::vector<std::string>& tokens)
{
    // The rules of the tokens accumulate after this, but a token is a text of its own: a rule
    // cannot begin in one and end in the next. When a token fails, the rules read from those
    // before it remain in target.
    target->Clear();
    for (const auto& token : tokens)
        cf_rule_parse(token, *target);
}
