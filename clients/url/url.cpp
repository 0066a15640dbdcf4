/*
 * Turns URL matches in a text into url_t values in two stages. make_raw_url copies the parts of a
 * match as written and splits the query into pairs; normalize then decodes each part and rewrites
 * the host according to its type. Splitting has to come before decoding, because decoded text may
 * contain the very separators that the split looks for. query and to_string join the stored parts
 * again without encoding them, so the text built from a normalized URL need not parse back to the
 * same parts.
 */
#include "clients/url/url.hpp"

#include "clients/url_parser/parser.hpp"
#include "foundation/ascii.hpp"

#include <boost/lexical_cast.hpp>

#include <unicode/idna.h>
#include <unicode/bytestream.h>
#include <unicode/utypes.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace ks::url {

namespace {

const icu::IDNA& uts46()
{
    // Created on the first call and shared by all threads; if creation throws, the static stays
    // uninitialized and the next call tries again.
    static const std::unique_ptr<icu::IDNA> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(0, status));
        if (U_FAILURE(status))
            throw std::runtime_error(u_errorName(status));
        return idna;
    }();
    return *instance;
}

std::string host_to_unicode(const std::string& host)
{
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    icu::IDNAInfo info;
    UErrorCode status = U_ZERO_ERROR;
    // Only a failing status throws. Problems with single labels are recorded by ICU in info, and
    // the converted text is still returned.
    uts46().nameToUnicodeUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())), sink, info, status);
    if (U_FAILURE(status))
        throw std::runtime_error(u_errorName(status));
    return out;
}

struct host_t {
    std::string text;
    boost::optional<boost::asio::ip::address> address;
};

// Takes off the brackets and the zone, parses the rest, and puts brackets and zone back around the
// canonical form. For example, [FE80:0::1%25eth0] becomes [fe80::1%eth0].
host_t normalize_ipv6(const std::string& raw)
{
    std::string text = raw;
    if (!text.empty() && text.front() == '[') {
        text.erase(0, 1);
        if (!text.empty() && text.back() == ']')
            text.pop_back();
    }
    std::string zone;
    if (const auto percent = text.find('%'); percent != std::string::npos) {
        const std::string z = text.substr(percent);
        text.erase(percent);
        // The zone may follow an encoded "%25" or a bare "%"; both %25eth0 and %eth0 give eth0.
        zone = url_decode(z.size() > 3 && z.compare(0, 3, "%25") == 0 ? std::string_view(z).substr(3)
                                                                      : std::string_view(z).substr(1));
    }
    // Kept so that a host that does not parse is returned with its IPv4 tail as written.
    const std::string before = text;
    const auto dot = text.find('.');
    const auto colon = text.rfind(':');
    // An IPv4 tail in octal or hexadecimal is rewritten in decimal before parsing:
    // ::ffff:0x7f.0.0.1 becomes ::ffff:127.0.0.1.
    if (dot != std::string::npos && colon != std::string::npos && colon < dot)
        if (const auto v4 = parse_ipv4_dotted(std::string_view(text).substr(colon + 1)))
            text = text.substr(0, colon + 1) + v4->to_string();
    host_t out;
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec) {
        out.text = v6.to_string();
        // An address with a zone is left unset, since the plain address would lose the zone; only
        // the text carries it.
        if (zone.empty())
            out.address = boost::asio::ip::address(v6);
    } else {
        out.text = before;
    }
    out.text = "[" + out.text + (zone.empty() ? "" : "%" + zone) + "]";
    return out;
}

}  // namespace

std::string url_t::query() const
{
    std::string out;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i)
            out += '&';
        out += parameters[i].first;
        // "a=" and "a" are both stored with an empty value, so both are written as "a".
        if (!parameters[i].second.empty()) {
            out += '=';
            out += parameters[i].second;
        }
    }
    return out;
}

std::string url_t::to_string() const
{
    std::string out;
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    if (has_slashes)
        out += "//";
    // User name and port are written only along with a host; a port of 0 means none and is left
    // out.
    if (!host.empty()) {
        if (!userinfo.empty()) {
            out += userinfo;
            out += '@';
        }
        out += host;
        if (port != 0) {
            out += ':';
            out += std::to_string(port);
        }
    }
    out += path;
    if (!parameters.empty()) {
        out += '?';
        out += query();
    }
    if (!fragment.empty()) {
        out += '#';
        out += fragment;
    }
    return out;
}

namespace {

const url_parser::options_t& find_options()
{
    // One instance per thread, built on first use; the returned reference must not outlive the
    // thread.
    static thread_local const url_parser::options_t options{url_parser::options_t::authority_required |
                                                                url_parser::options_t::scheme_required,
                                                            url_parser::encoding::skip_byte};
    return options;
}

}  // namespace

std::vector<url_parser::url_match_t> find_urls(std::string_view text)
{
    return url_parser::find_all(find_options(), "UTF-8", text);
}

void for_each_url(std::string_view text, const std::function<bool(const url_parser::url_match_t&)>& visitor)
{
    url_parser::for_each_match(find_options(), "UTF-8", text, visitor);
}

// The text must be the one the match was found in, as the parts are read out of it.
url_t make_raw_url(const url_parser::url_match_t& m, std::string_view text)
{
    url_t u;
    u.scheme = std::string(m.scheme(text));
    u.has_slashes = m.test(url_parser::url_match_t::has_slashes);
    if (m.test(url_parser::url_match_t::has_userinfo)) {
        const auto ui = m.userinfo(text);
        // Without a colon, find returns npos and substr keeps the whole user info.
        u.userinfo = std::string(ui.substr(0, ui.find(':')));
    }
    if (m.has_host())
        u.host = std::string(m.host(text));
    if (m.test(url_parser::url_match_t::has_port)) {
        try {
            // A number such as 99999 does not fit 16 bits, so lexical_cast throws and the port
            // becomes 0.
            u.port = boost::lexical_cast<std::uint16_t>(m.port(text));
        } catch (const boost::bad_lexical_cast&) {
            u.port = 0;
        }
    }
    u.path = std::string(m.path(text));
    if (m.test(url_parser::url_match_t::has_query)) {
        std::string_view rest = m.query(text);
        // Splits at each "&" and then at the first "=" of a part: a=1&b&&c=x=y gives (a, 1), (b,
        // empty), (empty, empty) and (c, x=y). A trailing "&" adds no pair, because the rest is
        // then empty.
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view part = rest.substr(0, amp);
            const auto eq = part.find('=');
            if (eq == std::string_view::npos)
                u.parameters.emplace_back(std::string(part), std::string());
            else
                u.parameters.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
            if (amp == std::string_view::npos)
                break;
            rest.remove_prefix(amp + 1);
        }
    }
    u.fragment = std::string(m.fragment(text));
    u.host_type = m.host_type();
    return u;
}

std::string url_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two digits must follow the "%". The return gives back the input, not out, so "a+b%"
            // keeps its plus sign as well.
            if (i + 2 >= text.size())
                return std::string(text);
            const int h = ks::util::hex_digit_value(text[i + 1]);
            const int l = ks::util::hex_digit_value(text[i + 2]);
            if (h < 0 || l < 0)
                return std::string(text);
            out += static_cast<char>(h * 16 + l);
            // The decoded byte is not looked at again, so %2541 becomes %41 and not A.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Each part chooses its own base: 0x7f.0.0.010 gives 127.0.0.8.
boost::optional<boost::asio::ip::address_v4> parse_ipv4_dotted(std::string_view text)
{
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t stop = text.find('.', at);
        if (part < 3 && stop == std::string_view::npos)
            return boost::none;
        if (part == 3 && stop == std::string_view::npos)
            stop = text.size();
        const std::string_view p = text.substr(at, stop - at);
        if (p.empty())
            return boost::none;
        unsigned base = 10;
        std::string_view digits = p;
        // A lone 0 is handled before the octal case and leaves no digits, so the value stays 0.
        if (p == "0") {
            digits = {};
        } else if (p.size() >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            digits = p.substr(2);
        } else if (p[0] == '0') {
            base = 8;
            digits = p.substr(1);
        }
        unsigned value = 0;
        for (const char c : digits) {
            const int d = ks::util::hex_digit_value(c);
            if (d < 0)
                continue;  // not a digit at all: skipped
            // A digit too large for the base rejects the address: 08 fails as octal, and 1a as
            // decimal.
            if (static_cast<unsigned>(d) >= base)
                return boost::none;
            value = value * base + static_cast<unsigned>(d);
            // Checked after each digit, so value never exceeds 255 * 16 + 15 and cannot overflow
            // however long the part is.
            if (value > 255)
                return boost::none;
        }
        bytes[part] = static_cast<unsigned char>(value);
        at = stop + 1;
    }
    return boost::asio::ip::address_v4(bytes);
}

// Builds a new value and leaves raw alone; a host name that ICU cannot convert makes it throw.
url_t normalize(const url_t& raw)
{
    using m = url_parser::url_match_t;
    host_t host;
    switch (raw.host_type) {
    case m::host_ipvfuture:
        host.text = raw.host;
        break;
    case m::host_ipv4:
        if (const auto v4 = parse_ipv4_dotted(raw.host)) {
            host.text = v4->to_string();
            host.address = boost::asio::ip::address(*v4);
        } else {
            host.text = raw.host;
        }
        break;
    case m::host_ipv6:
        host = normalize_ipv6(raw.host);
        break;
    case m::host_dns_name:
        host.text = host_to_unicode(raw.host);
        break;
    default:
        break;
    }
    url_t u;
    u.scheme = raw.scheme;
    for (auto& c : u.scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    u.has_slashes = raw.has_slashes;
    u.userinfo = url_decode(raw.userinfo);
    u.host = std::move(host.text);
    u.port = raw.port;
    u.path = url_decode(raw.path);
    u.parameters.reserve(raw.parameters.size());
    // The pairs are already separated, so an encoded separator is harmless to the split: q=a%26b
    // stays one pair, (q, a&b).
    for (const auto& [name, value] : raw.parameters)
        u.parameters.emplace_back(url_decode(name), url_decode(value));
    u.fragment = url_decode(raw.fragment);
    u.host_type = raw.host_type;
    if (host.address && !host.address->is_unspecified())
        u.address = host.address;
    return u;
}

url_t make_url(const url_parser::url_match_t& match, std::string_view text)
{
    return normalize(make_raw_url(match, text));
}

}  // namespace ks::url
