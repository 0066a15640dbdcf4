// One URL found in a text: which components it has and where each lies, as
// byte offsets into the searched text. A match means nothing without that text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace url_parser {

struct url_match_t {
    enum flag_t : std::uint16_t {
        has_scheme = 0x0001,
        has_slashes = 0x0002,
        has_userinfo = 0x0004,
        host_ipv4 = 0x0008,
        host_ipv6 = 0x0010,
        host_ipvfuture = 0x0020,
        host_reg_name = 0x0040,
        host_dns_name = 0x0080,
        has_port = 0x0100,
        path_abempty = 0x0200,
        path_absolute = 0x0400,
        path_noscheme = 0x0800,
        path_rootless = 0x1000,
        path_empty = 0x2000,
        has_query = 0x4000,
        has_fragment = 0x8000,
    };
    static constexpr std::uint16_t host_flags = host_ipv4 | host_ipv6 | host_ipvfuture | host_reg_name | host_dns_name;
    static constexpr std::uint16_t path_flags =
        path_abempty | path_absolute | path_noscheme | path_rootless | path_empty;

    struct span_t {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;  // exclusive
    };

    std::uint16_t flags = 0;
    span_t scheme_span, slashes_span, userinfo_span, host_span, port_span, path_span, query_span, fragment_span;

    bool test(std::uint16_t f) const noexcept { return (flags & f) != 0; }
    bool has_host() const noexcept { return test(host_flags); }
    bool has_path() const noexcept { return test(path_flags); }
    // The first of dns name, reg-name, IPv4, IPv6, IPvFuture that is set, or 0.
    std::uint16_t host_type() const noexcept;

    std::string_view scheme(std::string_view text) const { return cut(text, scheme_span); }
    std::string_view slashes(std::string_view text) const { return cut(text, slashes_span); }
    std::string_view userinfo(std::string_view text) const { return cut(text, userinfo_span); }
    std::string_view host(std::string_view text) const { return cut(text, host_span); }
    std::string_view port(std::string_view text) const { return cut(text, port_span); }
    std::string_view path(std::string_view text) const
    {
        return test(path_empty) ? std::string_view() : cut(text, path_span);
    }
    std::string_view query(std::string_view text) const { return cut(text, query_span); }
    std::string_view fragment(std::string_view text) const { return cut(text, fragment_span); }

    // The span of the whole URL; 0 when no component is present.
    std::uint32_t begin() const noexcept;
    std::uint32_t end() const noexcept;
    bool is_empty() const noexcept;
    std::string to_string(std::string_view text) const;

private:
    static std::string_view cut(std::string_view text, span_t s)
    {
        if (s.end <= s.begin || s.end > text.size())
            return {};
        return text.substr(s.begin, s.end - s.begin);
    }
};

}  // namespace url_parser
