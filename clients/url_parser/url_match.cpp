/*
 * Works out from a match's flag bits and spans where the URL starts and ends, which kind of host
 * it has and how it reads when joined again. begin() and end() share for_present(), which passes
 * over spans whose flag is clear, so a leftover offset can't widen the result. to_string() cuts
 * the components out of the searched text and writes the delimiters itself.
 */
#include "clients/url_parser/url_match.hpp"

#include <algorithm>

namespace url_parser {

namespace {

template <typename F>
void for_present(const url_match_t& m, F f)
{
    if (m.test(url_match_t::has_scheme))
        f(m.scheme_span);
    if (m.test(url_match_t::has_slashes))
        f(m.slashes_span);
    if (m.test(url_match_t::has_userinfo))
        f(m.userinfo_span);
    if (m.has_host())
        f(m.host_span);
    if (m.test(url_match_t::has_port))
        f(m.port_span);
    if (m.has_path())
        f(m.path_span);
    if (m.test(url_match_t::has_query))
        f(m.query_span);
    if (m.test(url_match_t::has_fragment))
        f(m.fragment_span);
}

}  // namespace

std::uint16_t url_match_t::host_type() const noexcept
{
    for (const std::uint16_t f : {host_dns_name, host_reg_name, host_ipv4, host_ipv6, host_ipvfuture})
        if (test(f))
            return f;
    return 0;
}

std::uint32_t url_match_t::begin() const noexcept
{
    bool any = false;
    std::uint32_t b = 0;
    for_present(*this, [&](span_t s) {
        // The first present span sets the start outright; std::min against the initial 0 would
        // give 0. Spans 8..12 and 13..20 give 8.
        b = any ? std::min(b, s.begin) : s.begin;
        any = true;
    });
    return b;
}

std::uint32_t url_match_t::end() const noexcept
{
    std::uint32_t e = 0;
    for_present(*this, [&](span_t s) { e = std::max(e, s.end); });
    return e;
}

bool url_match_t::is_empty() const noexcept
{
    // Slashes, user info or a port without a host don't make the match non-empty.
    if (test(has_scheme) || has_host() || test(has_query) || test(has_fragment))
        return false;
    return !has_path() || test(path_empty) || path_span.end == path_span.begin;
}

std::string url_match_t::to_string(std::string_view text) const
{
    std::string out;
    if (test(has_scheme)) {
        out += scheme(text);
        out += ':';
    }
    if (has_host()) {
        if (test(has_slashes))
            out += "//";
        if (test(has_userinfo)) {
            out += userinfo(text);
            out += '@';
        }
        out += host(text);
        if (test(has_port)) {
            out += ':';
            out += port(text);
        }
    }
    // Needs no flag test: path() yields an empty view for path_empty and for an unset 0..0 span.
    out += path(text);
    if (test(has_query)) {
        out += '?';
        out += query(text);
    }
    if (test(has_fragment)) {
        out += '#';
        out += fragment(text);
    }
    return out;
}

}  // namespace url_parser
