#include "foundation/header_section.hpp"

namespace ks::util {

bool starts_header_field(std::string_view line) noexcept
{
    std::size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == ':' || c == ' ' || c == '\t' || c <= 0x1f || c == 0x7f)
            break;
        ++i;
    }
    if (i == 0)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == ':';
}

header_section_t find_header_section(std::string_view text) noexcept
{
    std::size_t pos = 0;
    if (text.starts_with("From ")) {
        const auto nl = text.find('\n');
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    bool first = true;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, next - pos);
        if (line == "\n" || line == "\r\n")
            return {pos, next};
        // Later lines that are no fields are passed over, as the parser does.
        if (first && !starts_header_field(line))
            return {pos, pos};
        first = false;
        pos = next;
    }
    return {text.size(), text.size()};
}

}  // namespace ks::util
