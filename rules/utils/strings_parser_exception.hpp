// The syntax error of a translation file, with the line and column of the
// byte that was refused.
#pragma once

#include <exception>
#include <string>

namespace ks::legacy::utils {

class strings_parser_exception_t : public std::exception {
public:
    // The message is "line L, column C: text"; a negative column leaves out
    // the column, a negative line leaves out the position altogether.
    strings_parser_exception_t(const std::string& text, int line, int column);
    ~strings_parser_exception_t() override;

    const char* what() const noexcept override;
    int line() const noexcept { return line_; }
    int column() const noexcept { return column_; }

private:
    std::string message_;
    int line_;
    int column_;
};

}  // namespace ks::legacy::utils
