/*
 * Cuts an explanation text into literal and macro parts in one pass from left to right. Literal
 * bytes gather in a run that is flushed before an escape or macro part is added, which keeps the
 * parts in text order. A syntax error throws explain_str_syntax_error_t, so a macro_string_t comes
 * back only for a text that parsed to its end; its macros are still unexpanded.
 */
#include "auth/spf/explanation.hpp"

#include "auth/spf/helpers.hpp"

#include <cstring>

namespace ks::spf {

macro_string_t parse_explanation(macro_string_t::delegate_t* delegate, dns_resolver_t& resolver,
                                 const std::string& domain, const boost::asio::ip::address& client,
                                 const std::string& text)
{
    std::vector<macro_string_t::part_t> parts;
    std::string run;
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto flush = [&] {
        if (!run.empty())
            parts.emplace_back(std::move(run));
        // A moved-from string has an unspecified value, so the run is emptied before it is used
        // again.
        run.clear();
    };
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            // Space (0x20) is literal text here, whereas the record parser accepts literals only
            // from 0x21.
            if (c < 0x20 || c > 0x7e)
                throw explain_str_syntax_error_t();
            run += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= n)
            throw explain_str_syntax_error_t();
        const char e = text[i + 1];
        if (e == '%' || e == '_' || e == '-') {
            flush();
            parts.emplace_back(macro_escape_text(e));
            i += 2;
            continue;
        }
        if (e != '{' || i + 2 >= n)
            throw explain_str_syntax_error_t();
        i += 2;
        const char letter = text[i++];
        // strchr also finds the terminating zero, so a zero byte needs a test of its own.
        if (!std::strchr("slodiphcrtvSLODIPHCRTV", letter) || letter == 0)
            throw explain_str_syntax_error_t();
        std::optional<unsigned> digits;
        if (i < n && text[i] >= '1' && text[i] <= '9') {
            unsigned v = 0;
            // Stopping once v passes 127 keeps a long digit run from overflowing: for "12800" the
            // loop ends at 128 and the next test throws.
            while (i < n && text[i] >= '0' && text[i] <= '9' && v <= 127)
                v = v * 10 + static_cast<unsigned>(text[i++] - '0');
            if (v > 127)
                throw explain_str_syntax_error_t();
            digits = v;
        }
        bool reverse = false;
        if (i < n && (text[i] == 'r' || text[i] == 'R')) {
            reverse = true;
            ++i;
        }
        delimiter_set_t delimiters;
        while (i < n && std::strchr(".-+,/_=", text[i]) && text[i] != 0)
            delimiters.insert(text[i++]);
        if (i >= n || text[i] != '}')
            throw explain_str_syntax_error_t();
        ++i;
        flush();
        if (delimiters.empty())
            delimiters.insert('.');
        if (letter == 'p' || letter == 'P')
            parts.emplace_back(
                macro_string_t::p_macro_t(resolver, domain, client, letter, reverse, digits, std::move(delimiters)));
        else
            parts.emplace_back(macro_string_t::macro_t(letter, reverse, digits, std::move(delimiters)));
    }
    flush();
    return macro_string_t(std::move(parts), delegate);
}

}  // namespace ks::spf
