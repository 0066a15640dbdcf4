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
    return i != 0 && i < line.size() && line[i] == ':';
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
        if (first && !starts_header_field(line))
            return {pos, pos};
        // The parser passes over a later line that is no field and drops it;
        // readers that show the message (and the next hop) take it as the
        // first body line, so it stays in the body. A line with an empty
        // name is dropped by both.
        if (!first && line[0] != ' ' && line[0] != '\t' && line[0] != ':' && !starts_header_field(line))
            return {pos, pos};
        first = false;
        pos = next;
    }
    return {text.size(), text.size()};
}

}  // namespace ks::util
