/*
 * Turns the text lines of an EHLO reply into typed extension values, and can rebuild a line from
 * such a value. parse_extensions picks the type by keyword; for XFORWARD and AUTH the constructor
 * gets the whole line, cuts the keyword off and lets parse_tokens set a bit for each known
 * parameter. line_pieces goes the other way through pieces_of and reads the same tables, so a
 * word's place in its table, its bit number and its enum value must stay equal.
 */
#include "smtp/proto/extensions.hpp"

#include "foundation/ascii.hpp"

#include <stdexcept>

namespace ks::smtp::proto::ext {

const boost::string_view xforward_t::attr_keywords[attr_count] = {"NAME", "ADDR",  "PORT",  "PROTO",
                                                                  "HELO", "IDENT", "SOURCE"};
const boost::string_view auth_t::sasl_keywords[sasl_count] = {"GSSAPI", "DIGEST-MD5", "PLAIN"};

namespace {

bool iequals(boost::string_view a, boost::string_view b)
{
    return ks::util::iequals(std::string_view(a.data(), a.size()), std::string_view(b.data(), b.size()));
}

bool istarts_with(boost::string_view line, boost::string_view keyword)
{
    return line.size() >= keyword.size() && iequals(line.substr(0, keyword.size()), keyword);
}

void skip(boost::string_view& rest, const char* set)
{
    const auto n = rest.find_first_not_of(set);
    // npos means that rest holds nothing but characters of the set, so all of it goes.
    rest.remove_prefix(n == boost::string_view::npos ? rest.size() : n);
}

// Sets the bit of each known token; the tokens end at any of `ends`.
template <std::size_t N>
void parse_tokens(boost::string_view rest, const char* ends, const boost::string_view (&keywords)[N],
                  std::bitset<N>& bits)
{
    for (;;) {
        skip(rest, " \t");
        if (rest.empty())
            return;
        // After skip the token has at least one character, so each round shortens rest. This holds
        // while `ends` names no character that skip leaves standing; otherwise an empty token
        // would repeat forever. With no end found, substr takes all that remains.
        const auto end = rest.find_first_of(ends);
        const auto token = rest.substr(0, end);
        for (std::size_t i = 0; i < N; ++i)
            if (iequals(token, keywords[i]))
                bits.set(i);
        rest.remove_prefix(token.size());
    }
}

// The order is that of the table, not of the parsed line, and unknown words are gone: "AUTH PLAIN
// LOGIN GSSAPI" comes back as "AUTH GSSAPI PLAIN".
template <std::size_t N>
std::list<boost::string_view> pieces_of(boost::string_view keyword, const boost::string_view (&keywords)[N],
                                        const std::bitset<N>& bits)
{
    std::list<boost::string_view> pieces{keyword};
    for (std::size_t i = 0; i < N; ++i)
        if (bits.test(i)) {
            pieces.emplace_back(" ");
            pieces.push_back(keywords[i]);
        }
    return pieces;
}

}  // namespace

xforward_t::xforward_t(boost::string_view line) : xforward_t()
{
    if (!istarts_with(line, keyword))
        throw std::runtime_error("wrong extension");
    line.remove_prefix(keyword.size());
    parse_tokens(line, " \t", attr_keywords, attrs);
}

std::list<boost::string_view> xforward_t::line_pieces() const
{
    return pieces_of(keyword, attr_keywords, attrs);
}

auth_t::auth_t(boost::string_view line) : auth_t()
{
    if (!istarts_with(line, keyword))
        throw std::runtime_error("wrong extension");
    line.remove_prefix(keyword.size());
    // Only a blank ends a mechanism name: a tab is taken as part of it.
    parse_tokens(line, " ", sasl_keywords, mechanisms);
}

std::list<boost::string_view> auth_t::line_pieces() const
{
    return pieces_of(keyword, sasl_keywords, mechanisms);
}

std::vector<extension_t> parse_extensions(const std::vector<std::string>& lines)
{
    std::vector<extension_t> extensions;
    for (const auto& text : lines) {
        const boost::string_view line(text);
        // The first two keywords must fill the line, while the other two may be followed by
        // parameters. A repeated line adds a further element; nothing is merged.
        if (iequals(line, "PIPELINING"))
            extensions.emplace_back(pipelining_t());
        else if (iequals(line, "STARTTLS"))
            extensions.emplace_back(starttls_t());
        else if (istarts_with(line, "XFORWARD"))
            extensions.emplace_back(xforward_t(line));
        else if (istarts_with(line, "AUTH"))
            extensions.emplace_back(auth_t(line));
    }
    return extensions;
}

bool offers_size(const std::vector<std::string>& lines)
{
    for (const auto& text : lines) {
        const boost::string_view line(text);
        // A bare "SIZE" is caught by the first test, so line[4] is read from lines of five or more
        // characters. The blank keeps out longer keywords such as "SIZEX".
        if (iequals(line, "SIZE") || (istarts_with(line, "SIZE") && line[4] == ' '))
            return true;
    }
    return false;
}

}  // namespace ks::smtp::proto::ext
