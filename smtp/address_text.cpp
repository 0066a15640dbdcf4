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

}  // namespace ks::smtp
