/*
 * Header names are ordered without regard to ASCII case, and the lookup leans on that same order.
 */
#include "filters/rspamd/records.hpp"

#include <algorithm>

namespace ks::rspamd {

namespace {

char lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool header_less_t::operator()(std::string_view a, std::string_view b) const noexcept
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Unsigned, so bytes from 128 up sort after ASCII even where char is signed.
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

const std::string* find_header(const header_map_t& headers, std::string_view name)
{
    const auto it = headers.lower_bound(std::string(name));
    // lower_bound gives the first key not less than name; if name is less than that key, the two
    // differ. Equal keys keep their order of arrival.
    if (it == headers.end() || header_less_t()(name, it->first))
        return nullptr;
    return &it->second;
}

std::string strip_angle_brackets(const std::string& value)
{
    // The size test comes first because front and back need a non-empty string.
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>')
        return value.substr(1, value.size() - 2);
    return value;
}

}  // namespace ks::rspamd
