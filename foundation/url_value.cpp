/*
 * Splits a URL text into components, decodes them, and writes them back as text, converting
 * international host labels from and to Punycode on the way. Parsing cuts the text into pieces
 * before it removes percent escapes, so an escaped separator does not split anything. Writing goes
 * through to_string, which has render build each form once and then returns the stored copy; the
 * fields must therefore hold their final values before a form is first asked for. The Punycode
 * helpers report failure as false, and the label functions turn that into an empty label.
 */
#include "foundation/url_value.hpp"

#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace ks::util {

namespace {

// RFC 3492 parameters.
constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72, initial_n = 128;
// Both limits bound the work on one label: decoding inserts into the middle of a vector, and
// encoding rescans the whole input for each new code point value.
constexpr std::size_t max_ascii = 256;  // characters of an encoded label
constexpr std::size_t max_points = 63;  // code points of a decoded label

// Gives the bias for the next number from the delta just coded; points must not be 0. The first
// delta is divided by damp because it also covers the jump from ASCII to the first other
// character. With delta 869, 7 points and first set, 869 / 700 is 1, 1 / 7 adds 0, the loop is
// skipped, and 36 * 1 / 39 gives bias 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first)
{
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// Must stay the inverse of decode_digit: 0 to 25 give a to z, 26 to 35 give 0 to 9. A larger d has
// no digit.
char encode_digit(std::uint32_t d)
{
    return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

// Both letter cases have the same value, and -1 marks a character that is no digit.
int decode_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0' + 26;
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    return -1;
}

// Each number read from in holds both the next code point and its position; out must be empty on
// entry. For "mnchen-3ya" the plain part gives six points, and the digits 29, 24 and 0 give i = 29
// + 24 * 35 = 869. With 7 points, 869 / 7 = 124 raises n from 128 to 252 (U+00FC), and 869 % 7 = 1
// inserts it after the "m". On false, out may be partly filled.
bool punycode_decode(std::string_view in, std::vector<std::uint32_t>& out)
{
    std::uint32_t n = initial_n, i = 0, bias = initial_bias;
    const auto delim = in.rfind('-');
    // The last '-' ends the plain characters, since they may contain '-' themselves. Without one,
    // the digits start at index 0.
    std::size_t b = delim == std::string_view::npos ? 0 : delim;
    for (std::size_t j = 0; j < b; ++j) {
        if (static_cast<unsigned char>(in[j]) >= 0x80)
            return false;
        out.push_back(static_cast<unsigned char>(in[j]));
    }
    for (std::size_t in_pos = b > 0 ? b + 1 : 0; in_pos < in.size();) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in_pos >= in.size())
                return false;
            const int digit = decode_digit(static_cast<unsigned char>(in[in_pos++]));
            if (digit < 0)
                return false;
            // Dividing first keeps i + digit * w within 32 bits; a test after the multiplication
            // would see a value that had already wrapped.
            if (static_cast<std::uint32_t>(digit) > (UINT32_MAX - i) / w)
                return false;
            i += static_cast<std::uint32_t>(digit) * w;
            // A digit below t ends the number. As t stays between 1 and 26, base - t is never 0
            // and w keeps growing.
            const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
            if (static_cast<std::uint32_t>(digit) < t)
                break;
            if (w > UINT32_MAX / (base - t))
                return false;
            w *= base - t;
        }
        const auto points = static_cast<std::uint32_t>(out.size() + 1);
        // old_i is 0 only for the first insertion, because the ++i at the end of each round leaves
        // i at 1 or more.
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > UINT32_MAX - n)
            return false;
        n += i / points;
        // The remainder is at most out.size(), so the insertion below stays within the vector or
        // at its end.
        i %= points;
        if (out.size() >= max_points)
            return false;
        out.insert(out.begin() + i, n);
        ++i;
    }
    return true;
}

bool punycode_encode(const std::vector<std::uint32_t>& in, std::string& out)
{
    std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
    for (const auto c : in)
        if (c < 0x80)
            out += static_cast<char>(c);
    // The size of out is taken as the number of plain characters, so out must be empty on entry.
    const auto b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0)
        out += '-';
    while (h < in.size()) {
        // Finds the smallest code point not yet written. One exists as long as h is below
        // in.size(), so m is always replaced.
        std::uint32_t m = UINT32_MAX;
        for (const auto c : in)
            if (c >= n && c < m)
                m = c;
        if (m - n > (UINT32_MAX - delta) / (h + 1))
            return false;
        delta += (m - n) * (h + 1);
        n = m;
        for (const auto c : in) {
            // A smaller code point is already in the decoder's output and counts as one skipped
            // position; a delta that wraps to 0 is refused.
            if (c < n && ++delta == 0)
                return false;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = base;; k += base) {
                    const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                    if (q < t)
                        break;
                    out += encode_digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                out += encode_digit(q);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        // The decoder moves on by one position and one code point value after a full round, and
        // both counters have to follow it.
        ++delta;
        ++n;
        if (out.size() > max_ascii)
            return false;
    }
    return true;
}

// Does not check c; the caller keeps out surrogates and values above 0x10FFFF. U+00FC gives 0xC0 |
// 3 and 0x80 | 0x3C, the bytes C3 BC.
void append_utf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Ill-formed sequences are left out.
std::vector<std::uint32_t> utf8_points(std::string_view s)
{
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Moving on by one byte, not by the expected length, keeps a valid character that follows
        // a broken lead byte: C3 41 still yields "A".
        if (len == 0 || i + len > s.size()) {
            ++i;
            continue;
        }
        std::uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            v = (v << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
        // min_of holds the smallest value that needs each length, so overlong forms are refused:
        // C0 80 gives 0, which is below 0x80.
        if (!ok || v < min_of[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            ++i;
            continue;
        }
        out.push_back(v);
        i += len;
    }
    return out;
}

// Calls f for each label between dots, empty ones included; an empty host gives one call with an
// empty label.
template <typename F>
std::string map_labels(std::string_view host, F f)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!out.empty())
            out += '.';
        out += f(label);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// The casts matter because std::tolower is undefined for negative values, which a plain char can
// hold.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits at '&' and at the first '=' before decoding. "a=1&b&c=2=3" gives (a, 1), (b, empty) and
// (c, 2=3). A trailing '&' adds no pair, while "&&" in the middle adds an empty one.
url_value_t::query_t split_query(std::string_view q)
{
    url_value_t::query_t out;
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view part = q.substr(0, amp);
        const auto eq = part.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(url_value_t::percent_decode(part), std::string());
        else
            out.emplace_back(url_value_t::percent_decode(part.substr(0, eq)),
                             url_value_t::percent_decode(part.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

url_value_t::url_value_t(std::string_view text, addresses_t addresses) : addresses(std::move(addresses))
{
    std::string_view rest = text;
    if (!text.empty() && text.front() != '/' && text.front() != '?')
        if (const auto sep = text.find("://"); sep != std::string_view::npos) {
            scheme = std::string(text.substr(0, sep));
            rest = text.substr(sep + 3);
        }
    // The fragment is cut off before the query is looked for, so a '?' behind the last '#' stays
    // in the fragment.
    if (const auto hash = rest.rfind('#'); hash != std::string_view::npos) {
        fragment = percent_decode(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    std::string_view query_text;
    if (const auto q = rest.rfind('?'); q != std::string_view::npos) {
        query_text = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (const auto colon = userinfo.rfind(':'); colon != std::string_view::npos) {
            user = percent_decode(userinfo.substr(0, colon));
            password = percent_decode(userinfo.substr(colon + 1));
        } else {
            user = percent_decode(userinfo);
        }
    }
    if (!rest.empty()) {
        std::string_view host_port;
        if (rest.front() == '/') {
            path = percent_decode(rest);
        } else {
            const auto slash = rest.find('/');
            // Ending at the first slash keeps a ':' in the path from being taken for the port
            // separator.
            host_port = rest.substr(0, slash);
            if (slash != std::string_view::npos)
                path = percent_decode(rest.substr(slash));
            std::string_view port_text;
            if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
                port_text = host_port.substr(colon + 1);
                host_port = host_port.substr(0, colon);
            }
            // Dots at either end are dropped, so "example.com." and "example.com" give the same
            // host.
            while (!host_port.empty() && host_port.front() == '.')
                host_port.remove_prefix(1);
            while (!host_port.empty() && host_port.back() == '.')
                host_port.remove_suffix(1);
            host = host_from_ascii(host_port);
            for (auto& c : host)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // "host:" has an empty port text and leaves port unset instead of throwing.
            if (!port_text.empty())
                port = boost::lexical_cast<std::uint16_t>(port_text);
        }
        if (!path.empty() && path.front() != '/')
            path.insert(0, 1, '/');
    }
    query = split_query(query_text);
}

// Takes the components as they are, without decoding or lower-casing. They should be unescaped,
// because render escapes them for the encoded form.
url_value_t::url_value_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
                         query_t query, std::string fragment, std::optional<std::uint16_t> port, addresses_t addresses)
    : scheme(std::move(scheme)),
      user(std::move(user)),
      password(std::move(password)),
      host(std::move(host)),
      path(std::move(path)),
      query(std::move(query)),
      fragment(std::move(fragment)),
      port(port),
      addresses(std::move(addresses))
{}

url_value_t::url_value_t(addresses_t addresses) : addresses(std::move(addresses)) {}

// A const call may write texts_, so threads that share an object need a lock of their own around
// it.
const std::string& url_value_t::to_string(text_mode_t mode) const
{
    // A negative mode becomes a very large index here and is refused by the same test as one that
    // is too high.
    const auto i = static_cast<std::size_t>(mode);
    if (i >= texts_.size())
        throw std::invalid_argument("url_value_t: unknown text mode");
    if (!texts_[i])
        texts_[i] = render(mode);
    return *texts_[i];
}

// The scheme is stored as it was written, so "HTTP" has to match as well.
std::optional<std::uint16_t> url_value_t::default_port() const
{
    if (iequals(scheme, "http"))
        return 80;
    if (iequals(scheme, "https"))
        return 443;
    return std::nullopt;
}

// The encoded form escapes its parts and writes a port whenever one is set. The two display forms
// leave the text unescaped and differ only in how they treat the port.
std::string url_value_t::render(text_mode_t mode) const
{
    std::string out;
    if (!scheme.empty())
        out += scheme + "://";
    if (mode == text_mode_t::encoded) {
        if (!user.empty() || !password.empty()) {
            out += percent_encode(user);
            if (!password.empty())
                out += ":" + percent_encode(password);
            out += '@';
        }
        if (!host.empty())
            out += host_to_ascii(host);
        if (port)
            out += ":" + std::to_string(*port);
        if (!path.empty())
            out += percent_encode(path, '/');
        if (!query.empty()) {
            out += '?';
            for (std::size_t i = 0; i < query.size(); ++i) {
                if (i)
                    out += '&';
                out += percent_encode(query[i].first);
                // split_query reads "a" as a name with an empty value, so leaving out the '='
                // loses nothing when the text is parsed again.
                if (!query[i].second.empty())
                    out += "=" + percent_encode(query[i].second);
            }
        }
        if (!fragment.empty())
            out += "#" + percent_encode(fragment);
        return out;
    }
    // The display forms never show the password.
    if (!user.empty() || !password.empty())
        out += user + "@";
    out += host;
    // The form with a port falls back to the scheme's default and then to 0: "https" gives ":443",
    // an unknown scheme ":0". The plain display form hides a port equal to the default; with no
    // default, a set port is always shown.
    const auto defaulted = default_port();
    if (mode == text_mode_t::with_port)
        out += ":" + std::to_string(port ? *port : defaulted ? *defaulted : 0);
    else if (port && port != defaulted)
        out += ":" + std::to_string(*port);
    // A lone "/" is hidden unless a query or fragment follows it.
    const bool more = !query.empty() || !fragment.empty();
    if (!path.empty() && (path != "/" || more))
        out += path;
    if (!query.empty()) {
        out += '?';
        for (std::size_t i = 0; i < query.size(); ++i) {
            if (i)
                out += '&';
            out += query[i].first;
            if (!query[i].second.empty())
                out += "=" + query[i].second;
        }
    }
    if (!fragment.empty())
        out += "#" + fragment;
    return out;
}

std::string url_value_t::percent_encode(std::string_view text, std::optional<char> keep)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // std::isalnum depends on the locale, so the second test makes sure bytes from 0x80 up are
        // escaped.
        if (std::isalnum(c) && c < 0x80) {
            out += ch;
        } else if (std::strchr("-_*+.", ch) && ch != '\0') {
            // std::strchr also finds the terminating zero of its list; the extra test sends a zero
            // byte to the escaping branch.
            out += ch;
        } else if (keep && ch == *keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string url_value_t::percent_decode(std::string_view text)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // One malformed escape returns the whole input unchanged, with earlier escapes and '+'
            // signs undone too: "a+b%4" stays "a+b%4".
            if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0)
                return std::string(text);
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string url_value_t::host_from_ascii(std::string_view host)
{
    return map_labels(host, [](std::string_view label) -> std::string {
        if (label.substr(0, 4) != "xn--")
            return std::string(label);
        const std::string_view encoded = label.substr(4);
        std::vector<std::uint32_t> points;
        if (encoded.size() > max_ascii || !punycode_decode(encoded, points))
            return {};
        std::string out;
        // The decoder can yield values that are not characters; these are left out while the rest
        // of the label is kept.
        for (const auto c : points)
            if (c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF))
                append_utf8(out, c);
        return out;
    });
}

std::string url_value_t::host_to_ascii(std::string_view host)
{
    return map_labels(host, [](std::string_view label) -> std::string {
        bool plain = true;
        for (const char ch : label) {
            const auto c = static_cast<unsigned char>(ch);
            if (!(c < 0x80 && (std::isalnum(c) || c == '-')))
                plain = false;
        }
        if (plain)
            return std::string(label);
        // Counts the UTF-8 bytes of the label, not its characters, and applies only to labels that
        // need conversion.
        if (label.size() > 63)
            return {};
        std::string out;
        if (!punycode_encode(utf8_points(label), out))
            return {};
        return "xn--" + out;
    });
}

}  // namespace ks::util
