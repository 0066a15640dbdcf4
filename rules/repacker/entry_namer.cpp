#include "rules/repacker/entry_namer.hpp"

namespace ks::legacy::repacker {

namespace {

constexpr std::size_t max_kept_extension = 32;

// Start of the UTF-8 sequence holding byte `at` (continuation bytes are 10xxxxxx).
std::size_t utf8_boundary(std::string_view text, std::size_t at)
{
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
        --at;
    return at;
}

}  // namespace

std::string safe_entry_name(std::string_view name)
{
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);

    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        out += (c < 0x20 || c == 0x7f || c == ':') ? '_' : ch;
    }
    if (out == "." || out == "..")
        out.clear();

    if (out.size() > max_entry_name) {
        const auto dot = out.rfind('.');
        std::string extension;
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= max_kept_extension)
            extension = out.substr(dot);
        const std::size_t keep = utf8_boundary(out, max_entry_name - extension.size());
        out = out.substr(0, keep) + extension;
    }
    return out;
}

entry_namer_t::entry_namer_t()
{
    // The empty stem starts at 1: a file without a name is "(1)".
    counters_.emplace(std::string(), 1);
}

std::string entry_namer_t::unique_name(std::string_view name)
{
    const std::string safe = safe_entry_name(name);
    // Stem and extension as in boost::filesystem v3: ".profile" has an empty
    // stem and the extension ".profile".
    const auto dot = safe.rfind('.');
    const std::string stem = dot == std::string::npos ? safe : safe.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : safe.substr(dot);

    std::string candidate;
    do {
        const auto counter = counters_.find(stem);
        if (counter == counters_.end()) {
            counters_.emplace(stem, 1);
            candidate = safe;
        } else {
            candidate = stem + "(" + std::to_string(counter->second++) + ")" + extension;
        }
        // A name taken verbatim earlier (a part really called a(1).txt) is
        // skipped, so no two entries share a name.
    } while (used_.count(candidate) != 0);
    used_.insert(candidate);
    return candidate;
}

}  // namespace ks::legacy::repacker
