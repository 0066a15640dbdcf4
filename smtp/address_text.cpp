#include "smtp/address_text.hpp"

#include <cstring>

namespace ks::smtp {

namespace {

constexpr const char* control_byte = "control byte in address";
constexpr const char* angle_bracket = "angle bracket in address";
constexpr const char* unterminated = "unterminated quoted local part";
constexpr const char* space_outside = "space outside a quoted local part";
constexpr const char* empty_address = "empty address";

// The fault of a byte wherever it stands, or null: one look per byte of
// every path the server takes and the client writes.
constexpr std::array<const char*, 256> byte_faults = [] {
    std::array<const char*, 256> table{};
    for (std::size_t byte = 0; byte < 0x20; ++byte)
        table[byte] = control_byte;
    table[0x7F] = control_byte;
    table['<'] = angle_bracket;
    table['>'] = angle_bracket;
    return table;
}();

// The last '@' of address, or npos.
std::size_t last_at(std::string_view address) noexcept
{
    const void* at = address.empty() ? nullptr : ::memrchr(address.data(), '@', address.size());
    return at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - address.data())
                         : std::string_view::npos;
}

}  // namespace

const std::array<const char*, 5> address_fault_texts{control_byte, angle_bracket, unterminated, space_outside,
                                                     empty_address};

const char* address_fault(std::string_view address) noexcept
{
    for (const char c : address)
        if (const char* fault = byte_faults[static_cast<unsigned char>(c)])
            return fault;
    // RFC 5321 4.1.2: white space belongs only inside a quoted local part.
    std::size_t i = 0;
    if (!address.empty() && address.front() == '"') {
        for (i = 1; i < address.size() && address[i] != '"'; ++i)
            if (address[i] == '\\')
                ++i;
        if (i >= address.size())
            return unterminated;
        ++i;
    }
    if (address.find(' ', i) != std::string_view::npos)
        return space_outside;
    return nullptr;
}

namespace {

// A space or one of RFC 5322's specials: the local part is no atom and
// cannot go out unquoted. Dots stay as they are, as lenient next hops take
// them raw. A table: this runs for every path the server takes and the
// client writes.
constexpr std::array<bool, 256> quote_bytes = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view(" \"\\<>()[],;:@"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool needs_quotes(std::string_view local) noexcept
{
    for (const char c : local)
        if (quote_bytes[static_cast<unsigned char>(c)])
            return true;
    return false;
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

enum class path_form_t { as_it_stands, empty_local_part, quoted_local_part };

// How path_text writes address.
path_form_t path_form(std::string_view address) noexcept
{
    const std::size_t at = last_at(address);
    // An empty local part is what the server kept of "": written bare, the
    // path would have no mailbox. A source route also starts with '@'.
    if (at == 0 && address.find(':') == std::string_view::npos)
        return path_form_t::empty_local_part;
    if (at == std::string_view::npos || address.front() == '@')
        return path_form_t::as_it_stands;
    const std::string_view local = address.substr(0, at);
    if (!needs_quotes(local) || quoted_string(local))
        return path_form_t::as_it_stands;
    return path_form_t::quoted_local_part;
}

}  // namespace

std::string path_text(std::string_view address)
{
    switch (path_form(address)) {
    case path_form_t::as_it_stands:
        return std::string(address);
    case path_form_t::empty_local_part:
        return "\"\"" + std::string(address);
    case path_form_t::quoted_local_part:
        break;
    }
    const std::size_t at = last_at(address);
    std::string out = "\"";
    for (const char c : address.substr(0, at)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    out += address.substr(at);
    return out;
}

const char* sending_fault(std::string_view address, address_role_t role)
{
    if (role == address_role_t::recipient && address.empty())
        return empty_address;
    // Most paths go out as they came: judged where they are, without a copy.
    if (path_form(address) == path_form_t::as_it_stands)
        return address_fault(address);
    return address_fault(path_text(address));
}

}  // namespace ks::smtp
