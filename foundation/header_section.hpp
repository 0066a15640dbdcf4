// Where a message's header section ends and its body starts, read from its
// raw bytes the way the MIME parser reads them: lines end at LF (a lone CR is
// a byte of its line), and a text whose first line is no header field has
// no header section at all: all of it is body.
#pragma once

#include <cstddef>
#include <string_view>

namespace ks::util {

struct header_section_t {
    std::size_t fields_end = 0;  // where the last header line ends
    std::size_t body = 0;        // the first body byte, after the empty line
};

// A line that starts a header field: a name of printable non-space bytes
// (8-bit ones too) right before ":".
bool starts_header_field(std::string_view line) noexcept;

// The header section of text: up to the first empty line ("\n" or "\r\n"),
// which belongs to neither part, or up to a line that is neither a field nor
// a fold, which starts the body (a sender that left out the empty line). A
// leading mbox "From " line is skipped as the parser skips it. Without an
// empty line the whole text is header.
header_section_t find_header_section(std::string_view text) noexcept;

}  // namespace ks::util
