/*
 * Recognizes SMTP command lines with a byte-driven state machine and takes their arguments apart.
 * parse_command_line keeps its place in command_parser_t, so a line may arrive split over several
 * reads; at the LF, finish hands out the command and resets the parser. The argument goes in a
 * separate step to parse_mail_from, parse_rcpt_to or parse_xforward, which share next_token for
 * splitting. Addresses are unquoted before their bytes are checked, and XFORWARD values go through
 * a table of rules keyed by attribute name.
 */
#include "smtp/server/command_parser.hpp"

#include "foundation/ascii.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace ks::smtp::server {

namespace {

// How a verb continues after its letters.
enum class form_t {
    optional_argument,  // HELO, EHLO, NOOP, XFORWARD: SP/TAB then an argument, or the end
    colon_argument,     // MAIL FROM:, RCPT TO:: the argument follows the colon
    bare,               // STARTTLS, DATA, RSET, QUIT: nothing may follow
};

// The text includes the inner space and the colon, so "MAIL FROM:" with two blanks in the middle
// is refused at the second one. Matching stops at the first complete text, so a verb that began
// with another entry's whole text could not be reached.
struct verb_form_t {
    std::string_view text;  // upper case; no text is a prefix of another
    verb_t verb;
    form_t form;
};

constexpr std::array<verb_form_t, 14> verb_forms{{
    {"HELO", verb_t::helo, form_t::optional_argument},
    {"EHLO", verb_t::ehlo, form_t::optional_argument},
    {"XFORWARD", verb_t::xforward, form_t::optional_argument},
    {"STARTTLS", verb_t::starttls, form_t::bare},
    {"MAIL FROM:", verb_t::mail, form_t::colon_argument},
    {"SEND FROM:", verb_t::mail, form_t::colon_argument},
    {"SOML FROM:", verb_t::mail, form_t::colon_argument},
    {"SAML FROM:", verb_t::mail, form_t::colon_argument},
    {"RCPT TO:", verb_t::rcpt, form_t::colon_argument},
    {"DATA", verb_t::data, form_t::bare},
    {"RSET", verb_t::rset, form_t::bare},
    {"QUIT", verb_t::quit, form_t::bare},
    {"NOOP", verb_t::noop, form_t::optional_argument},
}};

// Parser states.
enum : std::uint32_t {
    s_line_start = 0,
    s_verb,           // matching the verb; the argument holds its bytes so far
    s_skip,           // discarding the rest of a refused line
    s_after_verb,     // optional_argument form, right after the letters
    s_after_blank,    // optional_argument form, after the SP or TAB
    s_argument,       // collecting the argument
    s_after_verb_cr,  // a CR right after the verb: only LF may follow
    s_after_colon,    // colon_argument form, right after the colon
    s_after_bare,     // bare form, right after the letters
};

using ks::util::ascii_upper;

void reset(command_parser_t& p)
{
    p.state = s_line_start;
    p.verb = verb_t::unsupported;
    p.argument.clear();
    p.length = 0;
    p.too_long = false;
}

// Builds the command for a finished line and resets the parser before returning, so that no state
// carries over. An over-long or unsupported line gives an empty argument.
command_t finish(command_parser_t& p, verb_t verb)
{
    command_t command;
    command.too_long = p.too_long;
    if (!p.too_long && verb != verb_t::unsupported) {
        command.verb = verb;
        if (p.state == s_argument) {
            // The CR before the LF was collected like any other byte and is cut here with trailing
            // blanks: "host \r" becomes "host". If only blanks and CR were collected, npos becomes
            // 0 and the argument is empty.
            auto end = p.argument.find_last_not_of(" \t\r");
            p.argument.erase(end == std::string::npos ? 0 : end + 1);
            command.argument = std::move(p.argument);
        }
    }
    reset(p);
    return command;
}

void skip(command_parser_t& p)
{
    p.state = s_skip;
    p.verb = verb_t::unsupported;
    p.argument.clear();
}

}  // namespace

const char* to_string(verb_t verb) noexcept
{
    switch (verb) {
    case verb_t::helo:
        return "HELO";
    case verb_t::ehlo:
        return "EHLO";
    case verb_t::xforward:
        return "XFORWARD";
    case verb_t::starttls:
        return "STARTTLS";
    case verb_t::mail:
        return "MAIL";
    case verb_t::rcpt:
        return "RCPT";
    case verb_t::data:
        return "DATA";
    case verb_t::rset:
        return "RSET";
    case verb_t::quit:
        return "QUIT";
    case verb_t::noop:
        return "NOOP";
    case verb_t::unsupported:
        break;
    }
    return "unsupported";
}

// Stops after the first LF, so further pipelined commands in the same read need another call from
// data + consumed. Without an LF all bytes are used and p carries the state: "EH" and then "LO
// x\r\n" give the same command as one read would.
parse_result_t parse_command_line(command_parser_t& p, const char* data, std::size_t size)
{
    parse_result_t result;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            result.consumed = i + 1;
            verb_t verb = verb_t::unsupported;
            // These states stand for a complete line. "DATA\r\n" ends in s_after_verb_cr and is
            // accepted, while "DAT\n" is still in s_verb and is not. "MAIL FROM:\r\n" counts as
            // complete with an empty argument, because its CR has already moved the state to
            // s_argument.
            switch (p.state) {
            case s_after_verb:
            case s_after_verb_cr:
            case s_after_bare:
            case s_argument:
                verb = p.verb;
                break;
            default:  // a line that ends in a verb, after a blank or a colon, or skipped
                break;
            }
            result.command = finish(p, verb);
            return result;
        }
        // The CR counts towards the bound, the LF does not: with a bound of 10, ten bytes and an
        // LF pass, and an eleventh byte trips it. Skipping the rest of the line also keeps the
        // argument from growing without limit.
        if (++p.length > p.max_line_length && !p.too_long) {
            p.too_long = true;
            skip(p);
        }
        switch (p.state) {
        case s_line_start:
        case s_verb: {
            // The argument doubles as the match buffer and each byte narrows the candidates: "S"
            // fits STARTTLS, SEND, SOML and SAML, "ST" only STARTTLS.
            p.argument.push_back(ascii_upper(c));
            const verb_form_t* complete = nullptr;
            bool prefix = false;
            for (const auto& f : verb_forms) {
                if (f.text.size() >= p.argument.size() && f.text.compare(0, p.argument.size(), p.argument) == 0) {
                    prefix = true;
                    if (f.text.size() == p.argument.size())
                        complete = &f;
                }
            }
            if (!prefix) {
                skip(p);
            } else if (complete != nullptr) {
                p.verb = complete->verb;
                p.argument.clear();
                p.state = complete->form == form_t::optional_argument ? s_after_verb
                          : complete->form == form_t::colon_argument  ? s_after_colon
                                                                      : s_after_bare;
            } else {
                p.state = s_verb;
            }
            break;
        }
        case s_skip:
            break;
        case s_after_verb:
            if (c == ' ' || c == '\t')
                p.state = s_after_blank;
            else if (c == '\r')
                p.state = s_after_verb_cr;
            else
                skip(p);
            break;
        case s_after_blank:
        case s_after_colon:
        case s_argument:
            p.argument.push_back(c);
            p.state = s_argument;
            break;
        case s_after_verb_cr:
            skip(p);  // only LF (handled above) may follow
            break;
        case s_after_bare:
            if (c == '\r')
                p.state = s_after_verb_cr;
            else
                skip(p);
            break;
        default:
            skip(p);
            break;
        }
    }
    result.consumed = size;
    return result;
}

namespace detail {

// Moves the cursor past the returned token. An empty result means the end of the text, as a token
// has at least one byte. Blanks inside <> or quotes do not split: <"a b"@host> BODY=7BIT gives <"a
// b"@host> and then BODY=7BIT. A bracket or quote left open runs to the end.
std::string next_token(const std::string& text, std::size_t& cursor)
{
    const std::size_t n = text.size();
    while (cursor < n && (text[cursor] == ' ' || text[cursor] == '\t'))
        ++cursor;
    const std::size_t start = cursor;
    // The closing characters still awaited, innermost last. A < opens only outside everything, and
    // a quote only there or directly inside <>, so the depth never exceeds two.
    boost::container::small_vector<char, 4> closers;
    while (cursor < n) {
        const char c = text[cursor];
        if (closers.empty()) {
            if (c == ' ' || c == '\t')
                break;
            if (c == '\\') {
                // A backslash takes the next byte with it, so an escaped blank or quote neither
                // ends the token nor opens anything; min stops a final backslash from moving the
                // cursor past the text.
                cursor = std::min(n, cursor + 2);
                continue;
            }
            if (c == '<')
                closers.push_back('>');
            else if (c == '"')
                closers.push_back('"');
            ++cursor;
            continue;
        }
        if (c == '\\') {
            cursor = std::min(n, cursor + 2);
            continue;
        }
        if (c == closers.back())
            closers.pop_back();
        else if (c == '"')
            closers.push_back('"');
        ++cursor;
    }
    return text.substr(start, cursor - start);
}

// Removes the quotes and, inside them, the backslash of each quoted pair: "a\"b"@host becomes
// a"b@host. Outside quotes a backslash is copied as it is. A quote left open throws, and so does a
// text that ends in a backslash inside quotes.
std::string unquote(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!quoted) {
            if (c == '"')
                quoted = true;
            else
                out.push_back(c);
            continue;
        }
        if (c == '"') {
            quoted = false;
        } else if (c == '\\') {
            if (i + 1 < text.size())
                out.push_back(text[++i]);
        } else {
            out.push_back(c);
        }
    }
    if (quoted)
        throw syntax_error_t("Invalid quoted string");
    return out;
}

// Strips <> only when both are there, so an address without them is accepted too. The token <>
// gives an empty string, the null sender of SMTP.
std::string parse_address(const std::string& token)
{
    if (token.size() >= 2 && token.front() == '<' && token.back() == '>')
        return unquote(token.substr(1, token.size() - 2));
    return unquote(token);
}

namespace {

bool unavailable(std::string_view value) noexcept
{
    return ks::util::iequals(value, "[UNAVAILABLE]");
}

}  // namespace

// nullopt stands for [UNAVAILABLE], in upper or lower case, and clears the field in set_text; that
// is not the same as an empty string. Otherwise + and two hex digits make one byte: in a+2Bb they
// give 2 * 16 + 11 = 43, a plus sign, so the result is a+b.
std::optional<std::string> decode_xtext(const std::string& value)
{
    if (unavailable(value))
        return std::nullopt;
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x21 || c > 0x7E)
            throw syntax_error_t("Invalid syntax");
        if (c != '+') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= value.size())
            throw syntax_error_t("Invalid syntax");
        const int hi = ks::util::hex_digit_value(value[i + 1]);
        const int lo = ks::util::hex_digit_value(value[i + 2]);
        if (hi < 0 || lo < 0)
            throw syntax_error_t("Invalid syntax");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace detail

namespace {

// Control bytes and 8-bit bytes have no place in an address: SMTPUTF8 is
// not offered, and the next hop would refuse what the client was told was
// accepted. Checked after unquoting, so a quoted pair cannot smuggle one in.
void check_address_bytes(const std::string& address)
{
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            throw syntax_error_t("Invalid character in address");
    }
}

// Shared by MAIL and RCPT: the member pointer selects the field that receives the address. The
// first token is the address, even when empty; the others are kept uninterpreted for the command
// handlers to judge.
template <typename Result, std::string Result::*Address>
Result parse_path(const std::string& argument)
{
    Result result;
    std::size_t cursor = 0;
    result.*Address = detail::parse_address(detail::next_token(argument, cursor));
    check_address_bytes(result.*Address);
    for (;;) {
        std::string token = detail::next_token(argument, cursor);
        if (token.empty())
            break;
        result.esmtp.push_back(std::move(token));
    }
    return result;
}

struct iless_t {
    bool operator()(std::string_view a, std::string_view b) const noexcept
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return ascii_upper(x) < ascii_upper(y); });
    }
};

// Decimal digits after at most one sign, at most 65535; a minus negates
// modulo 65536. Leading zeros are digits like any other.
std::uint16_t parse_port(const std::string& text)
{
    std::string_view digits(text);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        throw std::invalid_argument("no digits");
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            throw std::invalid_argument("not a digit");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF)
            throw std::out_of_range("above 65535");
    }
    // -1 gives 0x10000 - 1 = 65535; the mask turns the 0x10000 of -0 into 0.
    return static_cast<std::uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

using xforward_rule_t = std::function<void(connect_t&, const std::string&)>;

void set_text(std::optional<std::string>& field, const std::string& value)
{
    field = detail::decode_xtext(value);
}

// Built once, on first use, and constant afterwards. A rule sets at most one field of the copy
// that parse_xforward works on and reports a bad value by throwing. SOURCE is accepted and its
// value ignored. The names must agree with the XFORWARD line that handle_ehlo offers.
const std::map<std::string, xforward_rule_t, iless_t>& xforward_attributes()
{
    static const std::map<std::string, xforward_rule_t, iless_t> table{
        {"NAME", [](connect_t& f, const std::string& v) { set_text(f.name, v); }},
        {"HELO", [](connect_t& f, const std::string& v) { set_text(f.helo, v); }},
        {"PROTO", [](connect_t& f, const std::string& v) { set_text(f.proto, v); }},
        {"IDENT", [](connect_t& f, const std::string& v) { set_text(f.ident, v); }},
        {"ADDR",
         [](connect_t& f, const std::string& v) {
             if (detail::unavailable(v)) {
                 f.address.reset();
             } else if (v.size() >= 5 && ks::util::iequals(std::string_view(v).substr(0, 5), "IPV6:")) {
                 // Without the prefix only IPv4 text is accepted. Both conversions throw on
                 // malformed text, which parse_xforward turns into a syntax_error_t.
                 f.address = boost::asio::ip::make_address_v6(v.substr(5));
             } else {
                 f.address = boost::asio::ip::make_address_v4(v);
             }
         }},
        {"PORT",
         [](connect_t& f, const std::string& v) {
             if (detail::unavailable(v))
                 f.port.reset();
             else
                 f.port = parse_port(v);
         }},
        {"SOURCE", [](connect_t&, const std::string&) {}},
    };
    return table;
}

}  // namespace

mail_t parse_mail_from(const std::string& argument)
{
    return parse_path<mail_t, &mail_t::sender>(argument);
}

rcpt_t parse_rcpt_to(const std::string& argument)
{
    return parse_path<rcpt_t, &rcpt_t::recipient>(argument);
}

// Attributes apply from left to right, so a repeated one overrides the earlier value, and those
// not named keep what facts held. An empty argument only sets xforwarded.
connect_t parse_xforward(const connect_t& facts, const std::string& argument)
{
    connect_t result = facts;
    result.xforwarded = true;
    const auto& attributes = xforward_attributes();
    std::size_t cursor = 0;
    for (;;) {
        const std::string token = detail::next_token(argument, cursor);
        if (token.empty())
            break;
        const auto eq = token.find('=');
        // The split is at the first =, so later ones belong to the value. An empty name passes
        // here and fails at the lookup below.
        if (eq == std::string::npos || eq + 1 == token.size())
            throw syntax_error_t("Invalid syntax");
        const std::string name = token.substr(0, eq);
        const auto rule = attributes.find(name);
        if (rule == attributes.end())
            throw syntax_error_t("Unsupported option: " + name);
        try {
            rule->second(result, token.substr(eq + 1));
        } catch (const std::exception&) {
            // Port, address and xtext errors arrive as different exception types; the session's
            // handler catches only this one.
            throw syntax_error_t("Invalid parameter value: " + name);
        }
    }
    return result;
}

// A backslash is doubled so that it cannot be read as the start of an escape. A byte such as 0x07
// becomes \x07, its two halves indexing the hex table.
std::ostream& operator<<(std::ostream& out, const escaped_t& text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size; ++i) {
        const auto c = static_cast<unsigned char>(text.data[i]);
        switch (c) {
        case '\t':
            out << "\\t";
            break;
        case '\n':
            out << "\\n\n";
            break;
        case '\r':
            out << "\\r";
            break;
        case '\\':
            out << "\\\\";
            break;
        default:
            if (c >= 0x20 && c <= 0x7E)
                out << static_cast<char>(c);
            else
                out << '\\' << 'x' << hex[c >> 4] << hex[c & 0x0F];
        }
    }
    return out;
}

std::string escape(const char* data, std::size_t size)
{
    std::ostringstream out;
    out << escaped_t(data, size);
    return std::move(out).str();
}

}  // namespace ks::smtp::server
