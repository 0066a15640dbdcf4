/*
 * Maps command numbers to their protocol words and looks headers up by name. The multimap and
 * find_header use the same comparison, so they agree on which spellings are one header.
 */
#include "filters/spamd/request.hpp"

#include <algorithm>

namespace ks::spamd {

namespace {

char upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

const char* command_name(std::uint32_t command) noexcept
{
    // Indexed by command_t, so the order must follow the enumerators: 7 gives TELL.
    static const char* const names[] = {"CHECK", "SYMBOLS", "REPORT", "REPORT_IFSPAM", "SKIP",
                                        "PING",  "PROCESS", "TELL",   "HEADERS"};
    return command < std::size(names) ? names[command] : "UNKNOWN";
}

bool expects_body(std::uint32_t command) noexcept
{
    return command != SKIP && command != PING;
}

bool header_less_t::operator()(std::string_view a, std::string_view b) const noexcept
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(upper(x)) < static_cast<unsigned char>(upper(y));
    });
}

const std::string* find_header(const header_map_t& headers, std::string_view name)
{
    // Equal names are kept in arrival order; the lower bound is the first.
    const auto it = headers.lower_bound(std::string(name));
    // The lower bound may be a later name: with only "Content-length" stored, a search for
    // "Compress" lands on it and is rejected here.
    if (it == headers.end() || header_less_t()(name, it->first))
        return nullptr;
    return &it->second;
}

}  // namespace ks::spamd
