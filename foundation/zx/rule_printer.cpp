// Rule-language text of rule sets: conditions joined by ", ", then " : ",
// then the action.
#include "foundation/zx/rule_printer.hpp"

#include "foundation/lex_print.hpp"

#include "list.pb.h"
#include "rules.pb.h"

#include <algorithm>
#include <cstdint>
#include <locale>
#include <ostream>
#include <sstream>
#include <string_view>

namespace {

// The shared list form: "(", items joined by ", ", ")".
template <typename ItemPrinter>
void print_list(std::ostream& out, int count, ItemPrinter&& print_item)
{
    // The parentheses are written even for a count of zero, so an empty list prints as "()". The
    // callback gets an index rather than an item, which lets one list run over two fields, as the
    // IPList printer does.
    out << '(';
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out << ", ";
        print_item(out, i);
    }
    out << ')';
}

// SMTP -> Smtp, ADULT_CONTENT -> AdultContent: the spelling of the rule
// language's keywords without their underscores.
std::string capitalised(std::string_view name)
{
    std::string text;
    text.reserve(name.size());
    // Starting with true makes the first letter a capital. In ADULT_CONTENT the "A" stays, "DULT"
    // is lowered, the underscore is dropped and raises the flag again, so "C" stays and "ONTENT"
    // is lowered.
    bool upper_next = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A leading underscore is kept and counts as the first character, so "_MATCH" would give
        // "_match"; later underscores vanish.
        if (c == '_' && i > 0) {
            upper_next = true;
            continue;
        }
        // ASCII only: enum names are identifiers, and the global locale must
        // not change the text of a log line.
        if (upper_next) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper_next = false;
        text += c;
    }
    return text;
}

// Category and threat value names share a three-character prefix ("LX_",
// "SE_") that the rule language does not write.
void print_enum_item(std::ostream& out, const google::protobuf::EnumDescriptor* type, int number, std::size_t prefix)
{
    const auto* value = type->FindValueByNumber(number);
    // Numbers the descriptor doesn't know are printed in decimal, so a value from a newer peer
    // still leaves a trace in the text.
    if (value == nullptr) {
        out << number;
        return;
    }
    std::string_view name = value->name();
    // The clamp matters because remove_prefix beyond the end of a view is undefined. With a prefix
    // of 3, LX_ADULT_CONTENT becomes AdultContent.
    name.remove_prefix(std::min(prefix, name.size()));
    out << capitalised(name);
}

// Direction and divert print their display texts.
void print_lex(std::ostream& out, const google::protobuf::EnumDescriptor* type, int number)
{
    const auto* value = type->FindValueByNumber(number);
    // The null test is made here because, unlike cf_enum_to_lex with its empty result, this
    // printer must still show the number.
    if (value == nullptr) {
        out << number;
        return;
    }
    const auto& options = value->options();
    if (options.HasExtension(zx::lex))
        out << options.GetExtension(zx::lex);
    else
        out << value->name();
}

// Fixed, two decimals, at least four characters padded with zeros: 5 -> 5.00.
void print_score(std::ostream& out, float score)
{
    // A private stream keeps the fixed format, precision and fill from leaking into the caller's
    // stream, and the classic locale keeps the decimal point a dot whatever the global locale is.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.setf(std::ios::fixed, std::ios::floatfield);
    text.precision(2);
    text.fill('0');
    text.width(4);
    text << score;
    out << text.str();
}

void print_ipv4(std::ostream& out, std::uint32_t address)
{
    // The most significant byte comes first, so 0x7F000002 prints as 127.0.0.2. The address must
    // therefore be in host order as a number.
    out << ((address >> 24) & 0xff) << '.' << ((address >> 16) & 0xff) << '.' << ((address >> 8) & 0xff) << '.'
        << (address & 0xff);
}

void print_dnsxl(std::ostream& out, const zx::DNSxL& entry)
{
    cf_write_quoted(out, entry.zone());
    if (entry.mask() != entry.value()) {
        out << " : ";
        print_ipv4(out, entry.value());
    } else if (entry.mask() != 0) {
        out << " : mask ";
        print_ipv4(out, entry.mask());
    }
}

// Prints one condition; the operand printers below receive the condition for
// its list_file.
class condition_printer_t {
public:
    // Both arguments are kept as references, so the stream and the condition must outlive the
    // printer; cf_print_rule_condition uses it as a temporary within one statement.
    condition_printer_t(std::ostream& out, const zx::RuleCondition& condition) : out_(out), condition_(condition) {}

    void print();

private:
    void head(const char* subject, const char* op)
    {
        // The negation goes between subject and operator, giving "url_host not in ". Subject and
        // operator bring their own trailing blanks, so an empty operator leaves no double blank.
        out_ << subject;
        if (condition_.negative())
            out_ << "not ";
        out_ << op;
    }

    // In-list and match operands may come from a file instead.
    template <typename List>
    void listed(const List& list)
    {
        // A file reference takes precedence: when it is set, the items of the inline list are not
        // printed.
        if (condition_.has_list_file()) {
            out_ << "file(";
            cf_write_quoted(out_, condition_.list_file());
            out_ << ')';
        } else {
            // The list's own stream operator supplies the parentheses and the spelling of its
            // items.
            out_ << list;
        }
    }

    // Lookup operands are written as one quoted name and never consult list_file, in contrast to
    // listed().
    void name(const std::string& lookup) { cf_write_quoted(out_, lookup); }

    std::ostream& out_;
    const zx::RuleCondition& condition_;
};

// Each case writes the head and then one operand, so a negated category list reads "url_category
// not in (AdultContent)". The operand is a protobuf oneof, so at most one case applies. There is
// no default label, which lets a compiler with switch warnings point out a newly added operand
// that has no case here.
void condition_printer_t::print()
{
    using C = zx::RuleCondition;
    const C& c = condition_;
    switch (c.condition_case()) {
    case C::kProtocolInList:
        head("protocol ", "in ");
        listed(c.protocol_in_list());
        break;
    case C::kSniHostInList:
        head("sni_host ", "in ");
        listed(c.sni_host_in_list());
        break;
    case C::kSniHostLookup:
        head("sni_host ", "in ");
        name(c.sni_host_lookup());
        break;
    case C::kSniCategoryInList:
        head("sni_category ", "in ");
        listed(c.sni_category_in_list());
        break;
    case C::kSniCategoryLookup:
        head("sni_category ", "in ");
        name(c.sni_category_lookup());
        break;
    case C::kUrlHostInList:
        head("url_host ", "in ");
        listed(c.url_host_in_list());
        break;
    case C::kUrlHostLookup:
        head("url_host ", "in ");
        name(c.url_host_lookup());
        break;
    case C::kUrlCategoryInList:
        head("url_category ", "in ");
        listed(c.url_category_in_list());
        break;
    case C::kUrlCategoryLookup:
        head("url_category ", "in ");
        name(c.url_category_lookup());
        break;
    case C::kThreatCategoryInList:
        head("threat_category ", "in ");
        listed(c.threat_category_in_list());
        break;
    case C::kThreatCategoryLookup:
        head("threat_category ", "in ");
        name(c.threat_category_lookup());
        break;
    case C::kUserInList:
        head("user ", "in ");
        listed(c.user_in_list());
        break;
    case C::kUserLookup:
        head("user ", "in ");
        name(c.user_lookup());
        break;
    case C::kSrcIpInList:
        head("src_ip ", "in ");
        listed(c.src_ip_in_list());
        break;
    case C::kSrcIpLookup:
        head("src_ip ", "in ");
        name(c.src_ip_lookup());
        break;
    case C::kTotalSpamScoreGt:
        // Scores are single numbers with no list or file form, as in "total_spam_score gt 5.00".
        head("total_spam_score ", "gt ");
        print_score(out_, c.total_spam_score_gt());
        break;
    case C::kTotalSpamScoreLt:
        head("total_spam_score ", "lt ");
        print_score(out_, c.total_spam_score_lt());
        break;
    case C::kProcInList:
        head("proc ", "in ");
        listed(c.proc_in_list());
        break;
    case C::kProcLookup:
        head("proc ", "in ");
        name(c.proc_lookup());
        break;
    case C::kDirection:
        // There is no operator word here, so a negated condition reads "direction not " followed
        // by the value.
        head("direction ", "");
        print_lex(out_, zx::Direction_descriptor(), c.direction());
        break;
    case C::kDivert:
        head("divert ", "");
        print_lex(out_, zx::Divert_descriptor(), c.divert());
        break;
    case C::kContentTypeInList:
        head("content_type ", "in ");
        listed(c.content_type_in_list());
        break;
    case C::kContentTypeLookup:
        head("content_type ", "in ");
        name(c.content_type_lookup());
        break;
    case C::kSmtpMailFromMatch:
        head("smtp_mail_from ", "match ");
        listed(c.smtp_mail_from_match());
        break;
    case C::kSmtpRcptToMatch:
        head("smtp_rcpt_to ", "match ");
        listed(c.smtp_rcpt_to_match());
        break;
    case C::kSmtpRcptToAllMatch:
        // The subject is the same as for the plain match above; only the word "all" tells the two
        // conditions apart in the text.
        head("smtp_rcpt_to ", "all match ");
        listed(c.smtp_rcpt_to_all_match());
        break;
    case C::kUrlMatchList:
        head("url ", "match ");
        listed(c.url_match_list());
        break;
    case C::kUrlMatchLookup:
        head("url ", "match ");
        name(c.url_match_lookup());
        break;
    case C::kHeaderMatch:
        head("header ", "match ");
        listed(c.header_match());
        break;
    case C::kBodyMatch:
        head("body ", "match ");
        listed(c.body_match());
        break;
    case C::kBodyPartHeaderMatch:
        head("body_part_header ", "match ");
        listed(c.body_part_header_match());
        break;
    case C::kAttachmentNameMatch:
        head("attachment_name ", "match ");
        listed(c.attachment_name_match());
        break;
    // Pair and block-list operands have no file form.
    case C::kConnectionMatchByIp:
        head("(proc, dst_address) ", "match ");
        // The list is streamed directly instead of through listed(), so a list_file on such a
        // condition has no effect on the text.
        out_ << c.connection_match_by_ip();
        break;
    case C::kConnectionMatchByIpLookup:
        head("(proc, dst_address) ", "match ");
        name(c.connection_match_by_ip_lookup());
        break;
    case C::kConnectionMatchBySniHost:
        head("(proc, sni_host) ", "match ");
        out_ << c.connection_match_by_sni_host();
        break;
    case C::kConnectionMatchBySniHostLookup:
        head("(proc, sni_host) ", "match ");
        name(c.connection_match_by_sni_host_lookup());
        break;
    case C::kConnectionMatchByUrl:
        head("(proc, url) ", "match ");
        out_ << c.connection_match_by_url();
        break;
    case C::kConnectionMatchByUrlLookup:
        head("(proc, url) ", "match ");
        name(c.connection_match_by_url_lookup());
        break;
    // "dnsxl(" with no blank: the grammar allows none there.
    case C::kSrcIpDnsxlInList:
        head("src_ip ", "in dnsxl");
        // The opening parenthesis comes from the list printer, which completes the text to
        // "dnsxl(" and closes it after the last entry.
        out_ << c.src_ip_dnsxl_in_list();
        break;
    case C::kUrlHostDnsxlInList:
        head("url_host ", "in dnsxl");
        out_ << c.url_host_dnsxl_in_list();
        break;
    // Without an operand nothing is written, not even "not "; cf_print_rule still puts its
    // separators around the empty text.
    case C::CONDITION_NOT_SET:
        break;
    }
}

void print_description(std::ostream& out, const char* verb, bool has, const std::string& description)
{
    out << verb;
    // Presence decides, not content: a description that is set but empty is still written after
    // the verb, while an unset one leaves the verb alone.
    if (has) {
        out << ' ';
        cf_write_quoted(out, description);
    }
}

void print_component(std::ostream& out, const zx::RuleActionChangeHeader_Value& component)
{
    // Literals are quoted and _value is not, so a literal that happens to contain the text _value
    // stays distinguishable from the keyword.
    switch (component.value_case()) {
    case zx::RuleActionChangeHeader_Value::kLiteral:
        cf_write_quoted(out, component.literal());
        break;
    case zx::RuleActionChangeHeader_Value::kOriginalValue:
        out << "_value";
        break;
    case zx::RuleActionChangeHeader_Value::VALUE_NOT_SET:
        break;
    }
}

}  // namespace

namespace zx {

std::ostream& operator<<(std::ostream& out, const ProtocolList& list)
{
    // Protocol names carry no shared prefix to drop, hence the 0: SMTP is printed as Smtp.
    print_list(out, list.item_size(),
               [&](std::ostream& o, int i) { print_enum_item(o, Protocol_descriptor(), list.item(i), 0); });
    return out;
}

std::ostream& operator<<(std::ostream& out, const UrlCategoryList& list)
{
    print_list(out, list.item_size(),
               [&](std::ostream& o, int i) { print_enum_item(o, UrlCategory_descriptor(), list.item(i), 3); });
    return out;
}

std::ostream& operator<<(std::ostream& out, const VirusTypeList& list)
{
    print_list(out, list.item_size(),
               [&](std::ostream& o, int i) { print_enum_item(o, VirusType_descriptor(), list.item(i), 3); });
    return out;
}

std::ostream& operator<<(std::ostream& out, const StringList& list)
{
    print_list(out, list.item_size(), [&](std::ostream& o, int i) { cf_write_quoted(o, list.item(i)); });
    return out;
}

std::ostream& operator<<(std::ostream& out, const PathList& list)
{
    print_list(out, list.path_size(), [&](std::ostream& o, int i) { cf_write_quoted(o, list.path(i)); });
    return out;
}

// Networks first, then single addresses; neither is quoted.
std::ostream& operator<<(std::ostream& out, const IPList& list)
{
    const auto& networks = list.net_list();
    const auto& addresses = list.addr_list();
    const int n = networks.network_size();
    // One index runs over both fields: with two networks and three addresses the count is 5,
    // indices 0 and 1 select networks, and 2 to 4 select addresses 0 to 2.
    print_list(out, n + addresses.ip_size(), [&](std::ostream& o, int i) {
        if (i < n)
            o << cf_lex_print(networks.network(i)).front();
        else
            o << addresses.ip(i - n).address();
    });
    return out;
}

std::ostream& operator<<(std::ostream& out, const StringPairList& list)
{
    // The pair's text is the first element of what cf_lex_print returns, so this relies on that
    // result not being empty.
    print_list(out, list.item_size(), [&](std::ostream& o, int i) { o << cf_lex_print(list.item(i)).front(); });
    return out;
}

std::ostream& operator<<(std::ostream& out, const DNSxLList& list)
{
    print_list(out, list.item_size(), [&](std::ostream& o, int i) { print_dnsxl(o, list.item(i)); });
    return out;
}

}  // namespace zx

void cf_print_rule_condition(std::ostream& out, const zx::RuleCondition& condition)
{
    condition_printer_t(out, condition).print();
}

void cf_print_rule_action(std::ostream& out, const zx::RuleAction& action)
{
    using A = zx::RuleAction;
    // As with conditions, the action is a oneof, so a single case writes the whole text. REJECT,
    // TEMPFAIL and REPACK may be followed by a quoted description; the other actions have fixed
    // words or their own operands.
    switch (action.action_case()) {
    case A::kBlockAsMatch:
        out << "BLOCK as _match";
        break;
    case A::kBlockAsBlacklist:
        out << "BLOCK as BlackList";
        break;
    case A::kReject:
        print_description(out, "REJECT", action.reject().has_description(), action.reject().description());
        break;
    case A::kDiscard:
        out << "DISCARD";
        break;
    case A::kTempfail:
        print_description(out, "TEMPFAIL", action.tempfail().has_description(), action.tempfail().description());
        break;
    case A::kRepack:
        print_description(out, "REPACK", action.repack().has_description(), action.repack().description());
        break;
    case A::kPass:
        out << "PASS";
        break;
    case A::kSetUnwrapSsl:
        // The words are chosen explicitly, so the result does not depend on the stream's boolalpha
        // flag.
        out << "set UnwrapSSL = " << (action.set_unwrap_ssl() ? "true" : "false");
        break;
    case A::kSetHttpTemplatesDir:
        out << "set HttpTemplatesDir = ";
        cf_write_quoted(out, action.set_http_templates_dir());
        break;
    case A::kSetMailTemplatesDir:
        out << "set MailTemplatesDir = ";
        cf_write_quoted(out, action.set_mail_templates_dir());
        break;
    case A::kRepackAsMatch:
        out << "REPACK as _match";
        break;
    case A::kAddHeader:
        out << "ADD_HEADER(";
        cf_write_quoted(out, action.add_header().name());
        out << ", ";
        cf_write_quoted(out, action.add_header().value());
        out << ')';
        break;
    case A::kChangeHeader: {
        const auto& change = action.change_header();
        out << "CHANGE_HEADER(";
        cf_write_quoted(out, change.name());
        out << ", ";
        // The components are joined in stored order, which is the order of the new header value. A
        // name Subject with the literal "[SPAM] " and the original value gives
        // CHANGE_HEADER("Subject", "[SPAM] " + _value).
        for (int i = 0; i < change.value_components_size(); ++i) {
            if (i > 0)
                out << " + ";
            print_component(out, change.value_components(i));
        }
        out << ')';
        break;
    }
    case A::kAsk:
        out << "ASK";
        break;
    // A rule without an action thus ends right after the " : " that cf_print_rule writes.
    case A::ACTION_NOT_SET:
        break;
    }
}

void cf_print_rule(std::ostream& out, const zx::Rule& rule)
{
    // Conditions keep their stored order. The separator before the action is written even when
    // there are none, so an unconditional pass rule reads " : PASS" with a leading blank.
    for (int i = 0; i < rule.condition_size(); ++i) {
        if (i > 0)
            out << ", ";
        cf_print_rule_condition(out, rule.condition(i));
    }
    out << " : ";
    cf_print_rule_action(out, rule.action());
}

std::vector<std::string> print_rule_set(const zx::RuleSet& rules)
{
    std::vector<std::string> texts;
    // The minimum of 1 leaves room for the empty text added below when the set has no rules.
    texts.reserve(rules.rule_size() > 0 ? rules.rule_size() : 1);
    for (const auto& rule : rules.rule()) {
        // Each rule gets a fresh stream, so its text becomes an element of its own, in the order
        // of the set.
        std::ostringstream out;
        cf_print_rule(out, rule);
        texts.push_back(std::move(out).str());
    }
    // An empty set yields one empty string, so callers may take front() of the result without a
    // test.
    if (texts.empty())
        texts.emplace_back();
    return texts;
}

// The single-line form: rules are joined by "; " with none after the last, and an empty set writes
// nothing at all.
void print_rule_set(std::ostream& out, const zx::RuleSet& rules)
{
    for (int i = 0; i < rules.rule_size(); ++i) {
        if (i > 0)
            out << "; ";
        cf_print_rule(out, rules.rule(i));
    }
}

std::vector<std::string> cf_rule_condition_text(const zx::RuleCondition& condition)
{
    std::ostringstream out;
    cf_print_rule_condition(out, condition);
    // The vector holds exactly one text, the same shape as print_rule_set returns; for a condition
    // with no operand that text is empty.
    return {std::move(out).str()};
}

std::vector<std::string> cf_rule_action_text(const zx::RuleAction& action)
{
    std::ostringstream out;
    cf_print_rule_action(out, action);
    // Again one element, which is an empty string if no action is set.
    return {std::move(out).str()};
}
