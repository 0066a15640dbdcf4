// Text forms of the network and string-pair values and the quoting rule.
#include "foundation/lex_print.hpp"

#include "network.pb.h"
#include "pair.pb.h"

#include <ostream>

std::string cf_lex_quote(std::string_view text)
{
    std::string quoted;
    // Room for the text and its two outer quotes; each doubled quote inside needs one more.
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (char c : text) {
        // The extra quote goes in ahead of the original: a"b becomes "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void cf_write_quoted(std::ostream& out, std::string_view text)
{
    out << cf_lex_quote(text);
}

std::vector<std::string> cf_lex_print(const zx::IPNetwork& network)
{
    return {network.address() + "/" + std::to_string(network.mask())};
}

std::vector<std::string> cf_lex_print(const zx::StringPair& pair)
{
    return {"{" + cf_lex_quote(pair.first()) + ", " + cf_lex_quote(pair.second()) + "}"};
}
