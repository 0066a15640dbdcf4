// The inbound session's command-line parser: fed received bytes, it returns
// how many it used and, at each LF, one command. No I/O; it never fails on
// input (what it does not know is `unsupported`). The argument parsers of
// MAIL FROM, RCPT TO and XFORWARD throw syntax_error_t, answered with 501.
#pragma once

#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"
#include "smtp/server/server_limits.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace ks::smtp::server {

enum class verb_t : std::uint32_t {
    helo = 0,
    ehlo = 1,
    xforward = 2,
    starttls = 3,
    mail = 4,  // also SEND, SOML, SAML FROM:
    rcpt = 5,
    data = 6,
    rset = 7,
    quit = 8,
    noop = 9,
    unsupported = 10,
};

const char* to_string(verb_t verb) noexcept;

struct command_t {
    verb_t verb = verb_t::unsupported;
    std::string argument;
    // The line was longer than the parser's bound and was skipped unread
    // (verb unsupported, empty argument).
    bool too_long = false;
};

struct command_parser_t {
    explicit command_parser_t(std::size_t max_line_length = default_max_line_length) : max_line_length(max_line_length)
    {}

    std::uint32_t state = 0;  // position in the line grammar; 0 at the start of a line
    verb_t verb = verb_t::unsupported;
    // The argument so far; while the verb is being matched, the verb bytes
    // seen so far (upper case).
    std::string argument;
    std::size_t length = 0;  // bytes of the current line so far, LF excluded
    bool too_long = false;
    std::size_t max_line_length;
};

struct parse_result_t {
    std::optional<command_t> command;
    std::size_t consumed = 0;
};

// Consumes bytes up to and including the next LF (one command) or all of
// them (no command; the parser keeps its place). Throws only std::bad_alloc.
parse_result_t parse_command_line(command_parser_t& parser, const char* data, std::size_t size);

class syntax_error_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

mail_t parse_mail_from(const std::string& argument);
rcpt_t parse_rcpt_to(const std::string& argument);
// A copy of `facts` with xforwarded set and the attributes applied; throws
// syntax_error_t, and then nothing of the argument takes effect.
connect_t parse_xforward(const connect_t& facts, const std::string& argument);

// Bytes written to a stream with control and 8-bit bytes escaped, for trace
// and log lines; LF also ends the written line.
struct escaped_t {
    const char* data;
    std::size_t size;
    explicit escaped_t(const std::string& s) : data(s.data()), size(s.size()) {}
    escaped_t(const char* data, std::size_t size) : data(data), size(size) {}
};
std::ostream& operator<<(std::ostream& out, const escaped_t& text);
std::string escape(const char* data, std::size_t size);

namespace detail {
// Exposed for tests: the argument tokenizer and the address unquoting.
std::string next_token(const std::string& text, std::size_t& cursor);
std::string parse_address(const std::string& token);
std::string unquote(const std::string& text);
std::optional<std::string> decode_xtext(const std::string& value);
}  // namespace detail

}  // namespace ks::smtp::server
