/*
 * Turns authentication results into one line of field text. format joins the results in the order
 * given and sends names through keyword, reasons through reason_value, and the server id and
 * property values through value. The latter two drop control characters first and judge the
 * cleaned text afterwards, so what is tested is exactly what is written. No state is kept between
 * calls.
 */
#include "auth/authres/authres.hpp"

#include <cstring>

namespace ks::authres {
namespace {

// Bytes from 0x80 up do not count as controls, so UTF-8 text survives and ends up in the quoted
// form.
bool is_ctl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// RFC 2045 token: printable ASCII except space and tspecials.
bool is_token_char(unsigned char c)
{
    // strchr also matches the terminating NUL of its list; the range test in front keeps a zero
    // byte from passing as a token character.
    return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

bool is_atext(unsigned char c)
{
    // A zero byte would match the list's terminator here, so the text must have had its controls
    // dropped first, as value does.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-/=?^_`{|}~", c);
}

bool dot_atoms(std::string_view s, bool domain)
{
    if (s.empty() || s.front() == '.' || s.back() == '.')
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            // Reading one past i stays inside s, because a dot in last place was refused above.
            if (s[i + 1] == '.')
                return false;
        } else if (domain ? !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
                          : !is_atext(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {
std::string quoted(const std::string& clean)
{
    std::string out = "\"";
    for (char c : clean) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string drop_controls(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!is_ctl(static_cast<unsigned char>(c)))
            clean += c;
    return clean;
}

bool is_token(const std::string& s)
{
    bool token = !s.empty();
    for (unsigned char c : s)
        token = token && is_token_char(c);
    return token;
}
}  // namespace

std::string reason_value(std::string_view text)
{
    const std::string clean = drop_controls(text);
    return is_token(clean) ? clean : quoted(clean);
}

std::string value(std::string_view text)
{
    const std::string clean = drop_controls(text);
    if (is_token(clean))
        return clean;
    // The last "@" splits the address. For "a@b@c" the local part is "a@b", which is no dot-atom,
    // so the text is quoted. An empty local part is let through: "@example.org" stays bare.
    const std::size_t at = clean.rfind('@');
    if (at != std::string::npos && (at == 0 || dot_atoms(std::string_view(clean).substr(0, at), false)) &&
        dot_atoms(std::string_view(clean).substr(at + 1), true))
        return clean;
    return quoted(clean);
}

std::string keyword(std::string_view text)
{
    std::string out;
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.')
            out += c;
    return out;
}

std::string format(std::string_view authserv_id, const std::vector<result_t>& results)
{
    // An empty id is no token and so comes out as a pair of quotes, which keeps the field's first
    // element present.
    std::string out = value(authserv_id);
    if (results.empty())
        return out + "; none";
    for (const auto& r : results) {
        // A method "spf" with result "pass" and property "smtp.helo" of value "mx.example.org"
        // gives "; spf=pass smtp.helo=mx.example.org".
        out += "; " + keyword(r.method) + "=" + keyword(r.result);
        if (!r.reason.empty())
            out += " reason=" + reason_value(r.reason);
        // An empty value tells nothing and trips up some readers.
        for (const auto& p : r.properties)
            if (!drop_controls(p.value).empty())
                out += " " + keyword(p.name) + "=" + value(p.value);
    }
    return out;
}

}  // namespace ks::authres
