// Longest-match scanner of the rule language. Keywords ignore letter case
// and may be written with all their inner underscores or none; the IP forms
// are checked for shape only, the parser decides whether they are addresses.
#include "rules/language/rule_lexer.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ks::rules::language {
namespace {

struct keyword_row_t {
    const char* text;
    cf_rule_token_t kind;
};

constexpr keyword_row_t keyword_rows[] = {
    {"protocol", RT_PROTOCOL},
    {"sni_host", RT_SNI_HOST},
    {"sni_category", RT_SNI_CATEGORY},
    {"url_host", RT_URL_HOST},
    {"url_category", RT_URL_CATEGORY},
    {"threat_category", RT_THREAT_CATEGORY},
    {"user", RT_USER},
    {"src_ip", RT_SRC_IP},
    {"total_spam_score", RT_TOTAL_SPAM_SCORE},
    {"proc", RT_PROC},
    {"direction", RT_DIRECTION},
    {"divert", RT_DIVERT},
    {"content_type", RT_CONTENT_TYPE},
    {"smtp_mail_from", RT_SMTP_MAIL_FROM},
    {"smtp_rcpt_to", RT_SMTP_RCPT_TO},
    {"header", RT_HEADER},
    {"body", RT_BODY},
    {"url", RT_URL},
    {"http", RT_HTTP},
    {"smtp", RT_SMTP},
    {"pop3", RT_POP3},
    {"imap", RT_IMAP},
    {"infection_source", RT_INFECTION_SOURCE},
    {"not_recommended", RT_NOT_RECOMMENDED},
    {"adult_content", RT_ADULT_CONTENT},
    {"violence", RT_VIOLENCE},
    {"weapons", RT_WEAPONS},
    {"gambling", RT_GAMBLING},
    {"drugs", RT_DRUGS},
    {"obscene_language", RT_OBSCENE_LANGUAGE},
    {"chats", RT_CHATS},
    {"terrorism", RT_TERRORISM},
    {"free_email", RT_FREE_EMAIL},
    {"social_networks", RT_SOCIAL_NETWORKS},
    {"owners_notice", RT_OWNERS_NOTICE},
    {"copyright_notice", RT_OWNERS_NOTICE},
    {"known_virus", RT_KNOWN_VIRUS},
    {"virus_modification", RT_VIRUS_MODIFICATION},
    {"unknown_virus", RT_UNKNOWN_VIRUS},
    {"adware", RT_ADWARE},
    {"dialer", RT_DIALER},
    {"joke", RT_JOKE},
    {"riskware", RT_RISKWARE},
    {"hacktool", RT_HACKTOOL},
    {"request", RT_REQUEST},
    {"response", RT_RESPONSE},
    {"input", RT_INPUT},
    {"output", RT_OUTPUT},
    {"not", RT_NOT},
    {"match", RT_MATCH},
    {"all", RT_ALL},
    {"in", RT_IN},
    {"gt", RT_GT},
    {"lt", RT_LT},
    {"reject", RT_REJECT},
    {"discard", RT_DISCARD},
    {"temp_fail", RT_TEMP_FAIL},
    {"repack", RT_REPACK},
    {"pass", RT_PASS},
    {"block", RT_BLOCK},
    {"as", RT_AS},
    {"_match", RT_UMATCH},
    {"black_list", RT_BLACK_LIST},
    {"set", RT_SET},
    {"unwrap_ssl", RT_UNWRAP_SSL},
    {"true", RT_TRUE},
    {"false", RT_FALSE},
    {"http_templates_dir", RT_HTTP_TEMPLATES_DIR},
    {"mail_templates_dir", RT_MAIL_TEMPLATES_DIR},
    {"add_header", RT_ADD_HEADER},
    {"change_header", RT_CHANGE_HEADER},
    {"_value", RT_UVALUE},
    {"body_part_header", RT_BODY_PART_HEADER},
    {"attachment_name", RT_ATTACHMENT_NAME},
    {"dst_address", RT_DST_ADDRESS},
    {"ask", RT_ASK},
    {"dnsxl", RT_DNSXL},
    {"mask", RT_MASK},
    {"file", RT_FILE},
    {"online_games", RT_ONLINE_GAMES},
    {"anonymizers", RT_ANONYMIZERS},
    {"cryptocurrency_mining_pools", RT_CRYPTOCURRENCY_MINING_POOLS},
    {"forward", RT_FORWARD},
    {"ftp", RT_FTP},
    {"jobs", RT_JOBS},
};

// Words longer than this skip the table lookup, so a longer keyword would never be recognised
// unless this grows with it.
constexpr std::size_t longest_keyword = 27;  // cryptocurrency_mining_pools

// Every keyword in its full form and, where it has inner underscores, in the
// form without them ("url_host", "urlhost"). A word that mixes the two
// forms matches neither key.
const std::unordered_map<std::string, cf_rule_token_t>& keyword_table()
{
    static const auto table = [] {
        std::unordered_map<std::string, cf_rule_token_t> map;
        for (const auto& row : keyword_rows) {
            std::string full = row.text;
            map.emplace(full, row.kind);
            std::string bare;
            // A leading underscore stays: without it "_match" would also be entered as "match",
            // which is a keyword of its own.
            for (std::size_t i = 0; i < full.size(); ++i)
                if (full[i] != '_' || i == 0)
                    bare += full[i];
            // For a keyword without inner underscores this is the same key again, and emplace
            // leaves the first entry alone.
            map.emplace(bare, row.kind);
        }
        return map;
    }();
    return table;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads *p unchecked, as the other length functions below mostly do, so the caller must have at
// least one character left. Dots and "@" may follow the first character, which makes "a.b@c" a
// single word of length 5.
std::size_t word_length(const char* p, const char* end)
{
    if (!is_letter(*p) && *p != '_')
        return 0;
    const char* q = p + 1;
    while (q < end && (is_letter(*q) || is_digit(*q) || *q == '_' || *q == '.' || *q == '@'))
        ++q;
    return static_cast<std::size_t>(q - p);
}

// "0" ["." up to two digits] or "1" ["." up to two zeros].
std::size_t number_length(const char* p, const char* end)
{
    if (*p != '0' && *p != '1')
        return 0;
    // Keeps the value within 0 to 1: after "1." just zeros are taken. "0.75" gives 4, while "1.05"
    // gives 3 and leaves the "5" to the next token. A bare "0." is accepted with length 2.
    const char place = *p == '0' ? 'd' : '0';
    const char* q = p + 1;
    if (q < end && *q == '.') {
        ++q;
        for (int i = 0; i < 2 && q < end && (place == 'd' ? is_digit(*q) : *q == '0'); ++i)
            ++q;
    }
    return static_cast<std::size_t>(q - p);
}

// The length includes both quotes. A doubled quote stands for one inside the string, so 'it''s'
// gives 7; the pair is stepped over here but not reduced. A line break or the end of input before
// the closing quote gives 0, and next() then throws, as no other token starts with a quote.
std::size_t string_length(const char* p, const char* end)
{
    const char quote = *p;
    if (quote != '"' && quote != '\'')
        return 0;
    const char* q = p + 1;
    while (q < end) {
        if (*q == quote) {
            if (q + 1 < end && q[1] == quote) {
                q += 2;
                continue;
            }
            return static_cast<std::size_t>(q + 1 - p);
        }
        if (*q == '\r' || *q == '\n')
            return 0;
        ++q;
    }
    return 0;
}

std::size_t dotted_length(const char* p, const char* end)
{
    const char* q = p;
    for (int run = 0; run < 4; ++run) {
        if (run > 0) {
            if (q >= end || *q != '.')
                return 0;
            ++q;
        }
        const char* start = q;
        while (q < end && is_digit(*q))
            ++q;
        if (q == start)
            return 0;
    }
    return static_cast<std::size_t>(q - p);
}

// The colon form: hexadecimal runs separated by ":", at most one "::", an
// optional dotted tail counting as two runs. Returns the longest complete
// prefix, 0 when there is none.
std::size_t colon_length(const char* p, const char* end)
{
    // Stays 0 until a "::" is seen, because without one only the full eight runs are complete:
    // "a:b" gives 0.
    std::size_t best = 0;
    int before = 0, after = 0;
    bool doubled = false;
    const char* q = p;
    auto at_double = [&](const char* r) { return r + 1 < end && r[0] == ':' && r[1] == ':'; };
    if (at_double(q)) {
        doubled = true;
        q += 2;
        best = 2;
    }
    while (q < end && is_hex(*q)) {
        const std::size_t dotted = dotted_length(q, end);
        if (dotted > 0) {
            const bool fits = doubled ? before + after + 2 <= 8 : before == 6;
            if (fits)
                return static_cast<std::size_t>(q + dotted - p);
        }
        while (q < end && is_hex(*q))
            ++q;
        (doubled ? after : before) += 1;
        if (!doubled && before == 8)
            return static_cast<std::size_t>(q - p);
        if (doubled) {
            if (before + after > 8)
                return best;
            // Once "::" was seen, each run ends a valid form, so its end is remembered. In "1::2:"
            // the last colon has no run after it and the result is 4.
            best = static_cast<std::size_t>(q - p);
        }
        if (at_double(q)) {
            // A second "::" cannot belong to the same address: "1::2::3" ends after "1::2".
            if (doubled || before > 7)
                return best;
            doubled = true;
            q += 2;
            best = static_cast<std::size_t>(q - p);
            continue;
        }
        if (q + 1 < end && *q == ':' && is_hex(q[1])) {
            ++q;
            continue;
        }
        break;
    }
    return best;
}

[[noreturn]] void throw_invalid_token(const char* p)
{
    throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_OPTION_VALUE),
                                      std::string("invalid token: \"") + *p + "\"");
}

// RT_END doubles as "not punctuation"; next() relies on that when it weighs the candidates.
cf_rule_token_t punctuation(char c)
{
    switch (c) {
    case ',':
        return RT_COMMA;
    case ':':
        return RT_COLON;
    case ';':
        return RT_SEMICOLON;
    case '=':
        return RT_EQUALS;
    case '(':
        return RT_LPAREN;
    case ')':
        return RT_RPAREN;
    case '+':
        return RT_PLUS;
    case '{':
        return RT_LBRACE;
    case '}':
        return RT_RBRACE;
    default:
        return RT_END;
    }
}

}  // namespace

std::size_t ip_token_length(const char* p, const char* end)
{
    std::size_t length = std::max(dotted_length(p, end), colon_length(p, end));
    if (length > 0 && p + length + 1 < end && p[length] == '/' && is_digit(p[length + 1])) {
        length += 2;
        while (p + length < end && is_digit(p[length]))
            ++length;
    }
    return length;
}

// Returns one token and moves at_ past it. White space is not dropped: a whole run comes back as
// one RT_SPACE. The token's pointers lead into the scanned text, so that text must outlive the
// token.
rule_scanner_t::token_t rule_scanner_t::next()
{
    if (at_ >= end_)
        return {};
    const char* p = at_;
    if (is_space(*p)) {
        const char* q = p + 1;
        while (q < end_ && is_space(*q))
            ++q;
        at_ = q;
        return {RT_SPACE, p, q};
    }
    if (const std::size_t n = string_length(p, end_); n > 0) {
        at_ = p + n;
        return {RT_STRING, p, at_};
    }
    const std::size_t word = word_length(p, end_);
    const std::size_t number = number_length(p, end_);
    const std::size_t ip = (is_hex(*p) || *p == ':') ? ip_token_length(p, end_) : 0;
    const cf_rule_token_t punct = punctuation(*p);
    const std::size_t best = std::max({word, number, ip, punct != RT_END ? std::size_t{1} : 0});
    if (best == 0)
        throw_invalid_token(p);
    at_ = p + best;
    // best is at least 1 from here on, so a form that did not match, with length 0, cannot be
    // picked by these comparisons.
    if (best == word) {
        // The whole word must be the keyword: "URL_Host" becomes RT_URL_HOST, "url_host2" stays
        // RT_WORD. Lowering works on a copy, so the token keeps the spelling of the input.
        if (word <= longest_keyword) {
            std::string lower(p, word);
            for (auto& c : lower)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            const auto& table = keyword_table();
            if (const auto it = table.find(lower); it != table.end())
                return {it->second, p, at_};
        }
        return {RT_WORD, p, at_};
    }
    if (best == ip)
        return {RT_IP, p, at_};
    if (best == number)
        return {RT_NUMBER, p, at_};
    return {punct, p, at_};
}

}  // namespace ks::rules::language

// The callback also receives the closing RT_END token. An invalid character throws out of here
// after the tokens before it were already delivered, so a callback that builds something must cope
// with a partial run.
void cf_rule_lexer(const char* begin, const char* end, const cf_rule_token_callback_t& callback)
{
    ks::rules::language::rule_scanner_t scanner(begin, end);
    for (;;) {
        const auto token = scanner.next();
        callback(token.kind, token.begin, token.end);
        if (token.kind == RT_END)
            return;
    }
}
