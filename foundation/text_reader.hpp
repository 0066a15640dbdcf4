// Conversion of text in any character set to UTF-8 while it is read, so that a
// part of any size is converted through fixed buffers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/basic_reader.hpp"

namespace ks::util {

class text_conversion_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reader that yields the bytes of source converted from charset to UTF-8.
// "utf-8-sig" stands for UTF-8; a leading Unicode signature is dropped for
// charsets whose name begins with "utf". Throws text_conversion_error_t for a
// charset that cannot be opened.
std::unique_ptr<basic_reader_t<char>> make_text_reader(std::unique_ptr<basic_reader_t<char>> source,
                                                       char const* charset);
std::unique_ptr<basic_reader_t<char>> make_text_reader(std::unique_ptr<basic_reader_t<char>> source,
                                                       std::string const& charset);

// The whole text converted to UTF-8.
std::string to_utf8(std::string_view text, char const* charset);
std::string to_utf8(std::string_view text, std::string const& charset);

// Never fails for the charset: invalid sequences become U+FFFD, and a
// charset that cannot be opened reads as UTF-8 (so ASCII stays whole).
// Content checks use these, so that no charset hides a part's text.
std::unique_ptr<basic_reader_t<char>> make_lenient_text_reader(std::unique_ptr<basic_reader_t<char>> source,
                                                               std::string const& charset);
std::string to_utf8_lenient(std::string_view text, std::string const& charset);

// Advances view past its leading characters that belong to set.
void trim_left(std::string_view& view, char const* set);

}  // namespace ks::util
