/*
 * Does the name and address work that the SPF parsers and the p macro share: composing PTR query
 * names, comparing names without regard to ASCII case, checking name lengths and reading
 * addresses. The functions keep no state. Bad input is answered by a value, such as false, an
 * all-zero address or an empty string; reverse_name throws instead.
 */
#include "auth/spf/helpers.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace ks::spf {
namespace {
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string reverse_name(const boost::asio::ip::address& ip)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        for (int i = 3; i >= 0; --i)
            out += std::to_string(b[i]) + ".";
        return out + "in-addr.arpa.";
    }
    if (ip.is_v6()) {
        const auto b = ip.to_v6().to_bytes();
        for (int i = 15; i >= 0; --i) {
            // The low nibble goes first, as the whole name runs backwards: byte 0x2f adds "f.2.".
            out += hex[b[i] & 0xf];
            out += '.';
            out += hex[b[i] >> 4];
            out += '.';
        }
        return out + "ip6.arpa.";
    }
    throw boost::asio::ip::bad_address_cast();
}

bool iequals(const std::string& a, const std::string& b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool is_subdomain(const std::string& a, const std::string& b) noexcept
{
    if (b.size() >= a.size())
        return false;
    // "mail.example.com" against "example.com" gives off = 16 - 11 = 5, and a[4] is the dot. The
    // size test above keeps off at 1 or more, so a[off - 1] exists; without the dot test
    // "badexample.com" would pass.
    const std::size_t off = a.size() - b.size();
    for (std::size_t i = 0; i < b.size(); ++i)
        if (lower(a[off + i]) != lower(b[i]))
            return false;
    return a[off - 1] == '.';
}

bool is_queryable_name(const std::string& name) noexcept
{
    std::size_t size = name.size();
    if (size != 0 && name[size - 1] == '.')
        --size;
    if (size == 0 || size > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (name[i] != '.') {
            if (++label > 63)
                return false;
            continue;
        }
        // An empty label comes from a leading dot or from two dots in a row.
        if (label == 0)
            return false;
        label = 0;
    }
    // Zero here means that a dot is still last after one was removed, as in "a..".
    return label != 0;
}

boost::asio::ip::address_v4 make_address_v4(const std::string& text)
{
    boost::asio::ip::address_v4::bytes_type bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1)
        return {};
    return boost::asio::ip::address_v4(bytes);
}

boost::asio::ip::address_v6 make_address_v6(const std::string& text)
{
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return {};
    return boost::asio::ip::address_v6(bytes);
}

std::string macro_escape_text(char c)
{
    switch (c) {
    case '%':
        return "%";
    case '_':
        return " ";
    case '-':
        return "%20";
    }
    return {};
}

}  // namespace ks::spf
