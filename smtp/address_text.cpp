#include "smtp/address_text.hpp"

namespace ks::smtp {

const char* address_fault(std::string_view address) noexcept
{
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "control byte in address";
        if (c == '<' || c == '>')
            return "angle bracket in address";
    }
    // RFC 5321 4.1.2: white space belongs only inside a quoted local part.
    std::size_t i = 0;
    if (!address.empty() && address.front() == '"') {
        for (i = 1; i < address.size() && address[i] != '"'; ++i)
            if (address[i] == '\\')
                ++i;
        if (i >= address.size())
            return "unterminated quoted local part";
        ++i;
    }
    if (address.find(' ', i) != std::string_view::npos)
        return "space outside a quoted local part";
    return nullptr;
}

namespace {

// A space or one of RFC 5322's specials: the local part is no atom and
// cannot go out unquoted. Dots stay as they are, as lenient next hops take
// them raw.
bool needs_quotes(std::string_view local) noexcept
{
    return local.find_first_of(" \"\\<>()[],;:@") != std::string_view::npos;
}

// A quote, qtext or quoted pairs, and the closing quote as the last byte.
bool quoted_string(std::string_view text) noexcept
{
    if (text.size() < 2 || text.front() != '"')
        return false;
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\')
            ++i;
    return i == text.size() - 1;
}

}  // namespace

std::string path_text(std::string_view address)
{
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || address.front() == '@')
        return std::string(address);
    const std::string_view local = address.substr(0, at);
    if (!needs_quotes(local) || quoted_string(local))
        return std::string(address);
    std::string out = "\"";
    for (const char c : local) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    out += address.substr(at);
    return out;
}

}  // namespace ks::smtp
