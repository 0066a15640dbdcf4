/*
 * Runs a spamd request through a state machine, one character at a time up to the empty line that
 * ends the headers, then passes the rest of each chunk to the body reader in one piece. The line
 * being read collects in token_, from which the command or header is cut and which error messages
 * quote. The end of the headers sets up the body reader from Content-length and Compress, so that
 * must come before any body byte is fed. A caller ends with take_request once is_complete holds,
 * or with finish when the stream ends.
 */
#include "filters/spamd/request_parser.hpp"

#include "filters/common/request_text.hpp"
#include "foundation/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ks::spamd {

namespace {

constexpr std::string_view protocol_text = "SPAMC/";

struct keyword_t {
    std::string_view text;
    command_t command;
};

constexpr keyword_t keywords[] = {
    {"CHECK", CHECK},     {"SYMBOLS", SYMBOLS}, {"REPORT", REPORT},   {"REPORT_IFSPAM", REPORT_IFSPAM},
    {"SKIP", SKIP},       {"PING", PING},       {"PROCESS", PROCESS}, {"TELL", TELL},
    {"HEADERS", HEADERS},
};

bool is_keyword_prefix(std::string_view token)
{
    // A token longer than the keyword never matches, since substr then yields the whole keyword.
    // "REPORT" is also a prefix of "REPORT_IFSPAM", so only the space after the word settles which
    // command it is.
    return std::any_of(std::begin(keywords), std::end(keywords),
                       [&](const keyword_t& k) { return k.text.substr(0, token.size()) == token; });
}

std::optional<command_t> keyword_of(std::string_view token)
{
    for (const auto& k : keywords)
        if (k.text == token)
            return k.command;
    return std::nullopt;
}

using ks::filters::is_digit;
using ks::filters::is_printable;
using ks::filters::parse_length;

}  // namespace

void body_reader_t::setup(std::uint32_t length, bool compressed, std::size_t max_size)
{
    remaining_ = length;
    body_.set_max_size(max_size);
    if (compressed) {
        body_.decompress(ks::util::make_zlib_decompressor(), limits::inflate_chunk, "Inconsistent zlib stream");
        return;
    }
    // A plain length is also the final size, so it can be checked and reserved up front. A
    // compressed length counts only the bytes before inflation and gives no size to reserve.
    if (length > max_size)
        throw std::runtime_error("message too long");
    body_.reserve(length);
}

void body_reader_t::feed(const char* data, std::size_t size)
{
    // With 10 bytes due and 12 offered, this call ends in an exception. Past it size is at most
    // remaining_, so the cast below loses nothing and the subtraction cannot wrap.
    if (remaining_ < size)
        body_.feed_past_end(data, remaining_);
    body_.feed(data, size);
    remaining_ -= static_cast<std::uint32_t>(size);
}

ks::memory::const_buffer_t body_reader_t::finish()
{
    if (remaining_ != 0)
        throw std::runtime_error("not enough data");
    return body_.take(true);
}

void request_parser_t::fail_command()
{
    // Set before the throw, so that a later parse or finish fails too instead of resuming in the
    // middle of a line.
    state_ = state_t::error;
    throw std::runtime_error("invalid command: \"" + token_ + "\"");
}

void request_parser_t::fail_header()
{
    state_ = state_t::error;
    throw std::runtime_error("invalid header: \"" + token_ + "\"");
}

void request_parser_t::end_of_headers()
{
    headers_complete_ = true;
    state_ = state_t::body;
    // SKIP and PING stop here: their Content-length is not looked at, and body_bound_ stays 0.
    if (!expects_body(request_.command))
        return;
    // If the header was sent more than once, the first one received counts.
    const std::string* length = find_header(request_.headers, "Content-length");
    if (length == nullptr)
        throw std::runtime_error("Content-length not found");
    const auto value = parse_length(*length);
    if (!value)
        throw std::runtime_error("invalid Content-length header: " + *length);
    bool compressed = false;
    if (const std::string* compress = find_header(request_.headers, "Compress")) {
        if (!ks::util::iequals(*compress, "zlib"))
            throw std::runtime_error("invalid Compress header: " + *compress);
        compressed = true;
    }
    body_.setup(*value, compressed, max_message_size_);
    body_bound_ = compressed ? max_message_size_ : *value;
}

bool request_parser_t::answer_carries_message() const noexcept
{
    return request_.command == PROCESS || request_.command == HEADERS;
}

void request_parser_t::step(char c)
{
    // Counts every byte up to the empty line, line ends included, and is not reset with token_.
    // Many short headers therefore reach the limit just as one long line does.
    if (++header_bytes_ > max_header_bytes_) {
        state_ = state_t::error;
        throw std::runtime_error("header section too long");
    }
    token_.push_back(c);
    switch (state_) {
    case state_t::keyword:
        // The size test keeps out a leading space, which then fails as no keyword's prefix. The
        // space is already in token_ and has to be cut off before the lookup.
        if (c == ' ' && token_.size() > 1) {
            const auto command = keyword_of(std::string_view(token_).substr(0, token_.size() - 1));
            if (!command)
                fail_command();
            request_.command = *command;
            protocol_at_ = 0;
            state_ = state_t::protocol;
            return;
        }
        if (!is_keyword_prefix(token_))
            fail_command();
        return;
    case state_t::protocol:
        if (c != protocol_text[protocol_at_])
            fail_command();
        if (++protocol_at_ == protocol_text.size())
            state_ = state_t::major_first;
        return;
    case state_t::major_first:
    // The first digit has its own state so that a point or line end cannot stand where a number
    // must begin.
    case state_t::major:
        if (is_digit(c)) {
            request_.version = request_.version * 10 + static_cast<std::uint32_t>(c - '0');
            state_ = state_t::major;
        } else if (c == '.' && state_ == state_t::major) {
            // Makes room for the minor part: "1.10" runs through 1, 100, 1001 and ends as 10010.
            request_.version *= 100;
            state_ = state_t::minor_first;
        } else {
            fail_command();
        }
        return;
    case state_t::minor_first:
    case state_t::minor:
        if (is_digit(c)) {
            request_.version = request_.version * 10 + static_cast<std::uint32_t>(c - '0');
            state_ = state_t::minor;
        } else if (c == '\r' && state_ == state_t::minor) {
            state_ = state_t::line_cr;
        } else {
            fail_command();
        }
        return;
    case state_t::line_cr:
        if (c != '\n')
            fail_command();
        // From here on token_ holds one header line at a time, which the offsets computed in
        // value_cr rely on.
        token_.clear();
        state_ = state_t::line_start;
        return;
    case state_t::line_start:
        if (c == '\r') {
            state_ = state_t::empty_cr;
        } else if (is_printable(c) && c != ':') {
            state_ = state_t::name;
        } else if (first_header_) {
            // Until one header has been accepted, a bad line start is reported as an invalid
            // command.
            fail_command();
        } else {
            fail_header();
        }
        return;
    case state_t::name:
        if (c == ':')
            state_ = state_t::colon;
        else if (!is_printable(c))
            fail_header();
        return;
    case state_t::colon:
        if (c != ' ')
            fail_header();
        state_ = state_t::value_first;
        return;
    case state_t::value_first:
        // Unlike the value state, this one gives '\r' no way to end the line.
        if (!is_printable(c))
            fail_header();
        state_ = state_t::value;
        return;
    case state_t::value:
        if (c == '\r')
            state_ = state_t::value_cr;
        else if (!is_printable(c))
            fail_header();
        return;
    case state_t::value_cr: {
        if (c != '\n')
            fail_header();
        // For "Compress: zlib" the colon is at 8 and the '\r' at 14, so the value starts at 10 and
        // has 14 - 8 - 2 = 4 characters. The first colon is the one that ended the name; later
        // ones belong to the value.
        const auto colon = token_.find(':');
        const auto cr = token_.find('\r');
        request_.headers.emplace(token_.substr(0, colon), token_.substr(colon + 2, cr - colon - 2));
        token_.clear();
        first_header_ = false;
        state_ = state_t::line_start;
        return;
    }
    case state_t::empty_cr:
        if (c != '\n') {
            state_ = state_t::error;
            throw std::runtime_error("parser error");
        }
        token_.clear();
        end_of_headers();
        return;
    // parse stops calling step in the body state, so a byte that gets here follows an earlier
    // failure.
    case state_t::body:
    case state_t::error:
        break;
    }
    state_ = state_t::error;
    throw std::runtime_error("parser error");
}

void request_parser_t::parse(const char* data, std::size_t size)
{
    std::size_t at = 0;
    while (at < size && state_ != state_t::body)
        step(data[at++]);
    // Bytes after the headers of a command without a body are dropped without an error.
    if (at < size && expects_body(request_.command))
        body_.feed(data + at, size - at);
}

bool request_parser_t::is_complete() const noexcept
{
    // With a Content-length of 0 nothing is due, so the request is complete at its empty line.
    return headers_complete_ && (!expects_body(request_.command) || body_.remaining() == 0);
}

request_t request_parser_t::take_request()
{
    // Call this only after the headers are complete: before that remaining_ is still 0, and the
    // check for missing bytes would pass with no body read. The request is moved out, so it can be
    // taken once.
    if (expects_body(request_.command))
        request_.message = body_.finish();
    return std::move(request_);
}

request_t request_parser_t::finish()
{
    switch (state_) {
    case state_t::keyword:
    case state_t::protocol:
    case state_t::major_first:
    case state_t::major:
    case state_t::minor_first:
    case state_t::minor:
    case state_t::line_cr:
        // Does not return, so the cases below are not entered. A stream that ends without a single
        // byte also lands here, with an empty token in the message.
        fail_command();
    case state_t::name:
    case state_t::colon:
    case state_t::value_first:
    case state_t::value:
    case state_t::value_cr:
        fail_header();
    case state_t::line_start:
    case state_t::empty_cr:
        // The stream ended between two lines: the header section ends here,
        // so a command that needs a body still needs its Content-length.
        end_of_headers();
        break;
    case state_t::body:
        // A body cut short is reported by take_request, through body_reader_t::finish.
        break;
    case state_t::error:
        throw std::runtime_error("parser error");
    }
    return take_request();
}

}  // namespace ks::spamd
