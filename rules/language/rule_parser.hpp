// The rule-language parser: text form of a rule set to zx::RuleSet. The
// daemon receives rule sets structured; this reads the text that its log
// lines and operators write.
#pragma once

#include "foundation/lex_cast.hpp"

#include <string>
#include <vector>

namespace zx {
class RuleSet;
}

// Appends the rules of [begin, end) to `rules` (never clears it). Failures
// throw boost::system::system_error with EC_INVALID_OPTION_VALUE: "syntax
// error: \"<token>\"" for a token the grammar does not allow, no text of its
// own when the text ends inside a rule, the lexer's "invalid token" error;
// a bad "src_ip" item throws the address converter's error, a bad zone
// address EINVAL. After a failure `rules` holds what was appended so far.
void cf_rule_parse(const char* begin, const char* end, zx::RuleSet& rules);
void cf_rule_parse(const std::string& text, zx::RuleSet& rules);

// Clears the rule set, then parses every token in order into it.
template <>
void cf_lex_cast<zx::RuleSet>(zx::RuleSet* target, const std::vector<std::string>& tokens);
