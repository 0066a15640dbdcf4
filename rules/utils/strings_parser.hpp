// Incremental parser of translation files ("key" = "value"; statements with
// C-style comments). Fed chunks of any size, it hands every completed
// statement to a callback and refuses the first bad byte with its position.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ks::legacy::utils {

class strings_parser_t {
public:
    using callback_t = std::function<void(std::string&& key, std::string&& value)>;

    strings_parser_t();

    // Consumes [begin, end), calling `callback` once per statement completed
    // in it; the callback is not kept. Throws strings_parser_exception_t
    // ("Syntax error") at the refused byte, and again at once on every later
    // call. Exceptions of the callback pass through; the statement counts as
    // read.
    void parse(const char* begin, const char* end, const callback_t& callback);

    // True between statements, the only place where input may end.
    bool complete() const noexcept { return state_ == between_statements; }

    int line() const noexcept { return line_; }
    int column() const noexcept { return column_; }

private:
    static constexpr int failed = 0;
    static constexpr int between_statements = 32;

    [[noreturn]] void fail();
    void append_code_point();

    int state_ = between_statements;
    std::uint16_t escape_ = 0;
    std::string buffer_;
    std::string key_;
    std::string value_;
    int line_ = 1;
    int column_ = 1;
};

}  // namespace ks::legacy::utils
