// Text forms of configuration values as the rule printer and the
// configuration framework write them.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zx {
class IPNetwork;
class StringPair;
}  // namespace zx

// A double quote, the text with every double quote doubled, a double quote.
// Nothing else is escaped.
std::string cf_lex_quote(std::string_view text);
void cf_write_quoted(std::ostream& out, std::string_view text);

// address "/" mask, as one token.
std::vector<std::string> cf_lex_print(const zx::IPNetwork& network);
// "{" quoted first ", " quoted second "}", as one token.
std::vector<std::string> cf_lex_print(const zx::StringPair& pair);
