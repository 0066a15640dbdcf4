/*
 * Parses the text of one SPF record into a record_t of directives, with a redirect or an
 * explanation. parse_record checks the version, splits the rest at spaces and classifies terms by
 * name and by the "=" that marks a modifier; parser_t turns domain specs into macro parts, and the
 * free functions check numbers and addresses. Parsing is all or nothing: a syntax error in a term,
 * even one whose result would be dropped, throws std::runtime_error. The parser_t object is local
 * to the call, which is why it may hold references to the arguments.
 */
#include "auth/spf/record_parser.hpp"

#include "auth/spf/helpers.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ks::spf {
namespace {

namespace ip = boost::asio::ip;
using parts_t = std::vector<macro_string_t::part_t>;

// valid_domain_spec relies on this being a std::runtime_error, which it catches to tell a bad
// split from a good one; a type outside that family would escape from it and end the parse.
[[noreturn]] void syntax_error()
{
    throw std::runtime_error("Cannot parse txt record");
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_alnum(char c)
{
    return is_alpha(c) || is_digit(c);
}
bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only a is folded to lower case, so b must be given in lower case; an upper-case letter in it
// would never match.
bool iequal(std::string_view a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

// A decimal number without leading zero, at most max; the whole view.
std::optional<unsigned> number(std::string_view s, unsigned max)
{
    // Three digits at most bound v at 999, so the sum cannot overflow. "0" passes, "08" and "" do
    // not, nor does a sign, since only digits are accepted.
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c))
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max)
        return std::nullopt;
    return v;
}

bool is_ip4_text(std::string_view s)
{
    for (int i = 0; i < 4; ++i) {
        // The first three numbers end at a dot, the fourth at the end of the text, so "1.2.3"
        // fails for want of a third dot and "1.2.3.4.5" because its last piece, "4.5", is no
        // number.
        const std::size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos || !number(s.substr(0, dot), 255))
            return false;
        s.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return s.empty();
}

// Groups of 1 to 4 hex digits separated by ":", the last possibly an IPv4
// address when ip4_allowed; counts groups (IPv4 not counted) and tells
// whether an IPv4 address ended it.
bool groups(std::string_view s, bool ip4_allowed, unsigned& count, bool& ended_ip4)
{
    count = 0;
    ended_ip4 = false;
    // Empty text is good with a count of zero, because either side of "::" may be empty.
    if (s.empty())
        return true;
    while (true) {
        const std::size_t colon = s.find(':');
        const std::string_view g = s.substr(0, colon);
        if (colon == std::string_view::npos && ip4_allowed && g.find('.') != std::string_view::npos) {
            if (!is_ip4_text(g))
                return false;
            ended_ip4 = true;
            return count <= 8;
        }
        if (g.empty() || g.size() > 4)
            return false;
        for (char c : g)
            if (!is_hex(c))
                return false;
        if (++count > 8)
            return false;
        if (colon == std::string_view::npos)
            return true;
        s.remove_prefix(colon + 1);
    }
}

bool is_ip6_text(std::string_view s)
{
    // The text is cut at the first "::" and both sides are checked as group lists; only the right
    // one may end in an IPv4 address, since that has to come last.
    const std::size_t dc = s.find("::");
    unsigned n = 0;
    bool ip4 = false;
    if (dc == std::string_view::npos)
        return groups(s, true, n, ip4) && n >= 1 && !(ip4 && n == 0);
    const std::string_view before = s.substr(0, dc);
    const std::string_view after = s.substr(dc + 2);
    if (after.find("::") != std::string_view::npos)
        return false;
    unsigned nb = 0, na = 0;
    bool ip4_before = false, ip4_after = false;
    if (!groups(before, false, nb, ip4_before) || !groups(after, true, na, ip4_after))
        return false;
    // "::" directly followed by an IPv4 address only without groups before it.
    if (ip4_after && na == 0 && nb > 0)
        return false;
    return true;
}

class parser_t {
public:
    parser_t(macro_string_t::delegate_t& md, dns_resolver_t& resolver, const std::string& domain,
             const ip::address& client)
        : md_(md), resolver_(resolver), domain_(domain), client_(client)
    {}

    // A macro-string; domain_spec asks for a domain-end as well.
    parts_t macro_string(std::string_view s, bool domain_spec)
    {
        parts_t parts;
        std::string run;
        std::size_t tail_start = 0;  // where the trailing literal bytes begin
        bool ends_in_expand = false;
        std::size_t i = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c != '%') {
                if (c < 0x21 || c > 0x7e)
                    syntax_error();
                run += c;
                ++i;
                ends_in_expand = false;
                continue;
            }
            if (i + 1 >= s.size())
                syntax_error();
            const char e = s[i + 1];
            if (e == '%' || e == '_' || e == '-') {
                flush(parts, run);
                // An escape is a part of its own, as is each literal run.
                parts.emplace_back(macro_escape_text(e));
                i += 2;
                ends_in_expand = true;
                tail_start = i;
                continue;
            }
            if (e != '{')
                syntax_error();
            i += 2;
            macro(s, i, parts, run);
            ends_in_expand = true;
            tail_start = i;
        }
        flush(parts, run);
        // The tail is what follows the last escape or macro: ".example.com" in "%{i}.example.com",
        // which passes, while "%{d}example" fails because its tail has no dot. A spec that ends in
        // an escape or macro needs no such check.
        if (domain_spec && !ends_in_expand && !domain_end(s.substr(tail_start)))
            syntax_error();
        if (domain_spec && s.empty())
            syntax_error();
        return parts;
    }

    // The parts of one macro after "%{", up to and including "}".
    void macro(std::string_view s, std::size_t& i, parts_t& parts, std::string& run)
    {
        if (i >= s.size() || !std::strchr("slodiphcrtvSLODIPHCRTV", s[i]) || s[i] == 0)
            syntax_error();
        const char letter = s[i++];
        std::optional<unsigned> digits;
        if (i < s.size() && is_digit(s[i])) {
            std::size_t j = i;
            while (j < s.size() && is_digit(s[j]))
                ++j;
            auto v = number(s.substr(i, j - i), 127);
            // Zero would ask for no parts at all: transform_macro would return an empty text.
            if (!v || *v == 0)
                syntax_error();
            digits = v;
            i = j;
        }
        bool reverse = false;
        if (i < s.size() && (s[i] == 'r' || s[i] == 'R')) {
            reverse = true;
            ++i;
        }
        delimiter_set_t delimiters;
        while (i < s.size() && std::strchr(".-+,/_=", s[i]) && s[i] != 0)
            delimiters.insert(s[i++]);
        if (i >= s.size() || s[i] != '}')
            syntax_error();
        ++i;
        // Without delimiters transform_macro would not split the value, so the digits and the
        // reversal would have no effect; the dot is the default.
        if (delimiters.empty())
            delimiters.insert('.');
        flush(parts, run);
        if (letter == 'p' || letter == 'P')
            parts.emplace_back(
                macro_string_t::p_macro_t(resolver_, domain_, client_, letter, reverse, digits, std::move(delimiters)));
        else
            parts.emplace_back(macro_string_t::macro_t(letter, reverse, digits, std::move(delimiters)));
    }

    static void flush(parts_t& parts, std::string& run)
    {
        if (!run.empty())
            parts.emplace_back(std::move(run));
        run.clear();
    }

    // "." toplabel ["."] at the end of the trailing literal bytes.
    static bool domain_end(std::string_view t)
    {
        // One final dot may follow the top label, so "example.com." is judged by "com"; with two,
        // the label is empty and toplabel refuses it.
        if (!t.empty() && t.back() == '.')
            t.remove_suffix(1);
        const std::size_t dot = t.rfind('.');
        if (dot == std::string_view::npos)
            return false;
        return toplabel(t.substr(dot + 1));
    }

    static bool toplabel(std::string_view l)
    {
        if (l.empty() || !is_alnum(l.front()) || !is_alnum(l.back()))
            return false;
        bool letter = false, hyphen = false;
        for (char c : l) {
            if (c == '-')
                hyphen = true;
            else if (is_alpha(c))
                letter = true;
            else if (!is_digit(c))
                return false;
        }
        return letter || hyphen;
    }

    static bool dual_cidr(std::string_view s, std::uint16_t& p4, std::uint16_t& p6)
    {
        // Both lengths start at the full width and stay there unless the text gives them: "/24"
        // yields 24 and 128, "//64" yields 32 and 64, "/24//64" yields 24 and 64. On failure p4
        // may already be changed, so the outputs count only after true.
        p4 = 32;
        p6 = 128;
        if (s.empty())
            return true;
        if (s.substr(0, 2) == "//") {
            auto v = number(s.substr(2), 128);
            if (!v)
                return false;
            p6 = static_cast<std::uint16_t>(*v);
            return true;
        }
        if (s[0] != '/')
            return false;
        s.remove_prefix(1);
        const std::size_t slash = s.find('/');
        auto v = number(s.substr(0, slash), 32);
        if (!v)
            return false;
        p4 = static_cast<std::uint16_t>(*v);
        if (slash == std::string_view::npos)
            return true;
        // The slash found stays in s, so the remainder must begin with two: "/24/64" is refused.
        s.remove_prefix(slash);
        if (s.substr(0, 2) != "//")
            return false;
        auto w = number(s.substr(2), 128);
        if (!w)
            return false;
        p6 = static_cast<std::uint16_t>(*w);
        return true;
    }

    // For a and mx: the domain spec and prefix lengths of the text after ":".
    // Only the last three slashes can start a dual-cidr-length.
    parts_t spec_with_cidr(std::string_view s, std::uint16_t& p4, std::uint16_t& p6)
    {
        std::size_t cut = s.size();
        int slashes = 0;
        // Candidates are tried from the right. For "example.com/24//64", "/64" is over 32 and
        // fails; "//64" is a good length, but "example.com/24" has the last label "com/24", which
        // is no top label; "/24//64" leaves "example.com" and sets cut = 11, p4 = 24 and p6 = 64.
        // A slash inside a macro, as in "%{l/}.example.com", fails because no number follows it.
        for (std::size_t k = s.size(); k-- > 0 && slashes < 3;) {
            if (s[k] != '/')
                continue;
            ++slashes;
            std::uint16_t a = 32, b = 128;
            if (dual_cidr(s.substr(k), a, b) && valid_domain_spec(s.substr(0, k))) {
                cut = k;
                p4 = a;
                p6 = b;
            }
        }
        if (cut == s.size()) {
            p4 = 32;
            p6 = 128;
        }
        return macro_string(s.substr(0, cut), true);
    }

    bool valid_domain_spec(std::string_view s)
    {
        // A trial parse whose parts are thrown away. It has no lasting effect: constructing a p
        // macro only stores its arguments, and the look-ups begin in start.
        try {
            macro_string(s, true);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    parts_t current_domain() const
    {
        parts_t parts;
        // A term without a domain means the current one, written as a lower-case d macro without
        // delimiters, so that transform_macro passes the value on unsplit and unescaped.
        parts.emplace_back(macro_string_t::macro_t('d', false, std::nullopt, {}));
        return parts;
    }

    macro_string_t::delegate_t& md_;
    dns_resolver_t& resolver_;
    const std::string& domain_;
    const ip::address& client_;
};

}  // namespace

record_t parse_record(macro_string_t::delegate_t& md, directive_t::delegate_t& dd, explain_t::delegate_t& ed,
                      include_t::domain_checker_t& checker, dns_resolver_t& resolver, const std::string& domain,
                      const ip::address& client, const std::string& text)
{
    const std::string_view all_text(text);
    // Zero bytes are refused before anything else: strchr in the code below takes a zero byte for
    // a match, and inet_pton would stop reading at one.
    if (all_text.find('\0') != std::string_view::npos)
        syntax_error();
    if (all_text.size() < 6 || !iequal(all_text.substr(0, 6), "v=spf1"))
        syntax_error();
    std::string_view rest = all_text.substr(6);
    // The version must be a word of its own: "v=spf10" stops here, while "v=spf1" alone is a valid
    // record without terms.
    if (!rest.empty() && rest[0] != ' ')
        syntax_error();

    parser_t p(md, resolver, domain, client);
    std::list<std::unique_ptr<directive_t>> directives;
    std::list<std::unique_ptr<redirect_t>> redirects;
    std::list<std::unique_ptr<explain_t>> exps;
    bool seen_all = false;

    while (!rest.empty()) {
        // Runs of spaces, also at the end, separate terms without making empty ones, so term has
        // at least one character and term[0] can be read.
        std::size_t k = 0;
        while (k < rest.size() && rest[k] == ' ')
            ++k;
        rest.remove_prefix(k);
        if (rest.empty())
            break;
        const std::size_t end = rest.find(' ');
        std::string_view term = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);

        // Zero records that no qualifier was written; a modifier must not have one, and a
        // directive falls back to "+" further down.
        char qualifier = 0;
        if (std::strchr("+-?~", term[0])) {
            qualifier = term[0];
            term.remove_prefix(1);
        }
        std::size_t n = 0;
        if (!term.empty() && is_alpha(term[0])) {
            n = 1;
            while (n < term.size() && (is_alnum(term[n]) || term[n] == '-' || term[n] == '_' || term[n] == '.'))
                ++n;
        }
        if (n == 0)
            syntax_error();
        const std::string_view name = term.substr(0, n);
        std::string_view arg = term.substr(n);

        if (!arg.empty() && arg[0] == '=') {
            if (qualifier)
                syntax_error();
            arg.remove_prefix(1);
            if (iequal(name, "redirect")) {
                redirects.push_back(std::make_unique<redirect_t>(p.macro_string(arg, true), &md));
            } else if (iequal(name, "exp")) {
                exps.push_back(
                    std::make_unique<explain_t>(p.macro_string(arg, true), &md, ed, resolver, domain, client));
            } else {
                p.macro_string(arg, false);  // checked, then discarded
            }
            continue;
        }
        if (!qualifier)
            qualifier = '+';

        std::unique_ptr<directive_t> d;
        if (iequal(name, "all")) {
            if (!arg.empty())
                syntax_error();
            d = std::make_unique<all_t>(dd, resolver, qualifier);
        } else if (iequal(name, "include") || iequal(name, "exists")) {
            if (arg.empty() || arg[0] != ':')
                syntax_error();
            auto parts = p.macro_string(arg.substr(1), true);
            if (iequal(name, "include"))
                d = std::make_unique<include_t>(dd, resolver, qualifier, std::move(parts), &md, checker);
            else
                d = std::make_unique<exists_t>(dd, resolver, qualifier, std::move(parts), &md);
        } else if (iequal(name, "a") || iequal(name, "mx")) {
            std::uint16_t p4 = 32, p6 = 128;
            parts_t parts;
            if (!arg.empty() && arg[0] == ':') {
                parts = p.spec_with_cidr(arg.substr(1), p4, p6);
            } else {
                if (!parser_t::dual_cidr(arg, p4, p6))
                    syntax_error();
                parts = p.current_domain();
            }
            if (iequal(name, "a"))
                d = std::make_unique<a_t>(dd, resolver, qualifier, std::move(parts), &md, client, p4, p6);
            else
                d = std::make_unique<mx_t>(dd, resolver, qualifier, std::move(parts), &md, client, p4, p6);
        } else if (iequal(name, "ptr")) {
            parts_t parts;
            if (arg.empty())
                parts = p.current_domain();
            else if (arg[0] == ':')
                parts = p.macro_string(arg.substr(1), true);
            else
                syntax_error();
            d = std::make_unique<ptr_t>(dd, resolver, qualifier, std::move(parts), &md, client);
        } else if (iequal(name, "ip4") || iequal(name, "ip6")) {
            if (arg.empty() || arg[0] != ':')
                syntax_error();
            arg.remove_prefix(1);
            const std::size_t slash = arg.find('/');
            const std::string_view net = arg.substr(0, slash);
            const bool v4 = iequal(name, "ip4");
            unsigned prefix = v4 ? 32 : 128;
            if (slash != std::string_view::npos) {
                // The bound is the width of the family, so "/33" fails for ip4 and passes for ip6.
                // A slash with nothing after it fails as well.
                auto v = number(arg.substr(slash + 1), prefix);
                if (!v)
                    syntax_error();
                prefix = *v;
            }
            if (v4) {
                // Checked first, because make_address_v4 would answer bad text with the all-zero
                // address instead of an error.
                if (!is_ip4_text(net))
                    syntax_error();
                d = std::make_unique<ip4_t>(dd, resolver, qualifier, client, make_address_v4(std::string(net)),
                                            static_cast<std::uint16_t>(prefix));
            } else {
                if (!is_ip6_text(net))
                    syntax_error();
                d = std::make_unique<ip6_t>(dd, resolver, qualifier, client, make_address_v6(std::string(net)),
                                            static_cast<std::uint16_t>(prefix));
            }
        } else {
            syntax_error();
        }
        // Directives after the first all are parsed, so their syntax errors count, but they are
        // not kept, since all matches whatever gets as far as it.
        if (!seen_all) {
            seen_all = dynamic_cast<all_t*>(d.get()) != nullptr;
            directives.push_back(std::move(d));
        }
    }

    // Counted after the loop, over the whole record, so a second redirect is an error even when an
    // all directive makes redirects void.
    if (redirects.size() > 1)
        throw std::runtime_error("Redirect modifier cannot appear in a record more than once");
    if (exps.size() > 1)
        throw std::runtime_error("Exp modifier cannot appear in a record more than once");

    record_t record;
    record.directives = std::move(directives);
    // An all directive leaves a redirect without use, so it is dropped: "v=spf1 -all
    // redirect=_spf.example.com" yields one directive and no redirect.
    if (!seen_all && !redirects.empty())
        record.redirect.emplace(std::move(*redirects.front()));
    else if (!exps.empty())
        record.explanation.emplace(std::move(*exps.front()));
    return record;
}

}  // namespace ks::spf
