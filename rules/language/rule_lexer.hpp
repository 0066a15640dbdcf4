// Tokens of the rule language, the text form of rule sets: a longest-match
// scanner over bytes that hands each token to the parser as it is found.
#pragma once

#include <cstddef>
#include <functional>

enum cf_rule_token_t : int {
    RT_END = 0,
    RT_SPACE = 1,
    RT_PROTOCOL = 2,
    RT_SNI_HOST,
    RT_SNI_CATEGORY,
    RT_URL_HOST,
    RT_URL_CATEGORY,
    RT_THREAT_CATEGORY,
    RT_USER,
    RT_SRC_IP,
    RT_TOTAL_SPAM_SCORE,
    RT_PROC,
    RT_DIRECTION,
    RT_DIVERT,
    RT_CONTENT_TYPE,
    RT_SMTP_MAIL_FROM,
    RT_SMTP_RCPT_TO,
    RT_HEADER,
    RT_BODY,
    RT_URL,
    RT_HTTP = 20,
    RT_SMTP,
    RT_POP3,
    RT_IMAP,
    RT_INFECTION_SOURCE = 24,
    RT_NOT_RECOMMENDED,
    RT_ADULT_CONTENT,
    RT_VIOLENCE,
    RT_WEAPONS,
    RT_GAMBLING,
    RT_DRUGS,
    RT_OBSCENE_LANGUAGE,
    RT_CHATS,
    RT_TERRORISM,
    RT_FREE_EMAIL,
    RT_SOCIAL_NETWORKS,
    RT_OWNERS_NOTICE = 36,
    RT_KNOWN_VIRUS = 37,
    RT_VIRUS_MODIFICATION,
    RT_UNKNOWN_VIRUS,
    RT_ADWARE,
    RT_DIALER,
    RT_JOKE,
    RT_RISKWARE,
    RT_HACKTOOL = 44,
    RT_REQUEST = 45,
    RT_RESPONSE,
    RT_INPUT,
    RT_OUTPUT = 48,
    RT_COMMA = 49,
    RT_COLON,
    RT_SEMICOLON,
    RT_EQUALS,
    RT_LPAREN,
    RT_RPAREN = 54,
    RT_NOT = 55,
    RT_MATCH,
    RT_ALL,
    RT_IN,
    RT_GT,
    RT_LT,
    RT_REJECT,
    RT_DISCARD = 62,
    RT_TEMP_FAIL = 64,
    RT_REPACK,
    RT_PASS,
    RT_BLOCK,
    RT_AS,
    RT_UMATCH,
    RT_BLACK_LIST,
    RT_SET,
    RT_UNWRAP_SSL,
    RT_TRUE,
    RT_FALSE,
    RT_HTTP_TEMPLATES_DIR,
    RT_MAIL_TEMPLATES_DIR = 76,
    RT_STRING = 77,
    RT_WORD = 78,
    RT_NUMBER = 79,
    RT_IP = 80,
    RT_ADD_HEADER = 81,
    RT_CHANGE_HEADER,
    RT_UVALUE = 83,
    RT_PLUS = 84,
    RT_BODY_PART_HEADER = 85,
    RT_ATTACHMENT_NAME,
    RT_DST_ADDRESS,
    RT_ASK = 88,
    RT_LBRACE = 89,
    RT_RBRACE = 90,
    RT_DNSXL = 91,
    RT_MASK,
    RT_FILE,
    RT_ONLINE_GAMES,
    RT_ANONYMIZERS,
    RT_CRYPTOCURRENCY_MINING_POOLS,
    RT_FORWARD,
    RT_FTP,
    RT_JOBS = 99,
};

using cf_rule_token_callback_t = std::function<void(cf_rule_token_t, const char*, const char*)>;

// Calls `callback` for every token of [begin, end), white space included,
// then once with RT_END and two null pointers. A byte where no token starts
// throws boost::system::system_error (EC_INVALID_OPTION_VALUE, "invalid
// token: \"<byte>\""); an exception of the callback passes through.
void cf_rule_lexer(const char* begin, const char* end, const cf_rule_token_callback_t& callback);

namespace ks::rules::language {

// One token at a time, for the parser; the same scanner as cf_rule_lexer.
class rule_scanner_t {
public:
    rule_scanner_t(const char* begin, const char* end) : at_(begin), end_(end) {}

    struct token_t {
        cf_rule_token_t kind = RT_END;
        const char* begin = nullptr;
        const char* end = nullptr;
    };

    // The next token; RT_END (null text) once the text is used up. Throws
    // the invalid-token error.
    token_t next();

private:
    const char* at_;
    const char* end_;
};

// Length of the IP address token at the start of [p, end), 0 when none.
std::size_t ip_token_length(const char* p, const char* end);

}  // namespace ks::rules::language
