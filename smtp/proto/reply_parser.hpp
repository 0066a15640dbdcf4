// The outbound client's reply parser: fed received text, it returns how many
// bytes it used and at most one complete reply, "need more" or an error. No
// I/O; the receiver feeds it what arrives.
#pragma once

#include "smtp/client/client_limits.hpp"
#include "smtp/proto/reply_code.hpp"

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ks::smtp::proto {

// One complete reply: the code shared by every line and each line's text
// after the code and its separator, without the line end.
struct raw_reply_t {
    reply_code_t code;
    std::vector<std::string> lines;
};

struct need_more_t {};

struct parse_result_t {
    std::size_t consumed = 0;
    std::variant<need_more_t, std::exception_ptr, raw_reply_t> outcome;
};

class reply_parser_t {
public:
    enum class phase_t { expect_code, expect_separator, expect_text, failed };

    explicit reply_parser_t(std::size_t max_line_length = client::default_max_reply_line,
                            std::size_t max_lines = client::default_max_reply_lines)
        : max_line_length_(max_line_length), max_lines_(max_lines)
    {}

    // text starts exactly where the previous call's consumed count ended.
    // Never throws for bad input: the error is the outcome, and the parser is
    // then failed and must not be called again.
    parse_result_t parse(boost::string_view text);

    phase_t phase() const noexcept { return phase_; }

private:
    phase_t phase_ = phase_t::expect_code;
    std::optional<reply_code_t> code_;
    bool last_ = false;
    std::vector<std::string> lines_;
    std::size_t max_line_length_;
    std::size_t max_lines_;
};

}  // namespace ks::smtp::proto
