/*
 * Composes the message once in the constructor and keeps it as a member, so the pointer from
 * what() stays valid as long as the exception does.
 */
#include "rules/utils/strings_parser_exception.hpp"

namespace ks::legacy::utils {

namespace {

std::string make_message(const std::string& text, int line, int column)
{
    // The line is tested first: line -1 with column 5 gives the bare text.
    if (line < 0)
        return text;
    if (column < 0)
        return "line " + std::to_string(line) + ": " + text;
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + text;
}

}  // namespace

strings_parser_exception_t::strings_parser_exception_t(const std::string& text, int line, int column)
    : message_(make_message(text, line, column)), line_(line), column_(column)
{}

strings_parser_exception_t::~strings_parser_exception_t() = default;

const char* strings_parser_exception_t::what() const noexcept
{
    return message_.c_str();
}

}  // namespace ks::legacy::utils
