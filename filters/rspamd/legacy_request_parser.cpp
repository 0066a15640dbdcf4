/*
 * Turns the bytes of one request, cut into reads at whatever point, into a request_t. parse drives
 * step byte by byte until state 34, then gives the rest of that read, and each later read, to
 * feed_body. The state number and token_ carry an unfinished line from one read to the next.
 * end_of_headers stands between the two phases and sets length and compression before the first
 * body byte. A request leaves through is_complete and take_request when its length is known, or
 * through finish at the end of the stream.
 */
#include "filters/rspamd/legacy_request_parser.hpp"

#include "filters/common/request_text.hpp"
#include "foundation/ascii.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ks::rspamd {

namespace {

using ks::filters::is_digit;
using ks::filters::is_printable;
using ks::filters::parse_length;

// Tested on the first byte of a line, so a header name cannot be empty.
bool is_name_byte(char c)
{
    return is_printable(c) && c != ':';
}

// The bytes each keyword state wants, and where they lead.
struct expect_t {
    int state;
    char byte;
    int next;
};
// One row for each byte that has a single legal successor; choices and repeats are in the switch
// of step. CHECK runs through 1 to 5 and SYMBOLS through 1 and 27 to 32; both meet in state 6, and
// 7 to 13 match "RSPAMC/".
constexpr expect_t fixed_bytes[] = {
    {2, 'H', 3},   {3, 'E', 4},   {4, 'C', 5},   {5, 'K', 6},   {7, 'R', 8},   {8, 'S', 9},
    {9, 'P', 10},  {10, 'A', 11}, {11, 'M', 12}, {12, 'C', 13}, {13, '/', 14}, {27, 'Y', 28},
    {28, 'M', 29}, {29, 'B', 30}, {30, 'O', 31}, {31, 'L', 32}, {32, 'S', 6},
};

}  // namespace

void legacy_body_reader_t::enable_zstd()
{
    body_.decompress(ks::util::make_zstd_decompressor(), limits::decompress_chunk, "Incomplete zstd stream");
}

void legacy_body_reader_t::feed(const char* data, std::size_t n)
{
    body_.feed(data, n);
    // Counted before decompression, as Content-Length is, and only once body_ has taken the bytes
    // without throwing.
    received_ += n;
}

void legacy_body_reader_t::feed_past_end(const char* data, std::size_t announced)
{
    body_.feed_past_end(data, announced);
}

ks::memory::const_buffer_t legacy_body_reader_t::take()
{
    return body_.take(false);
}

void legacy_request_parser_t::fail_command()
{
    // State 0 has no row in the table, so a further byte, or finish, ends in "parser error".
    state_ = 0;
    throw std::runtime_error("invalid command: \"" + token_ + "\"");
}

void legacy_request_parser_t::fail_header()
{
    state_ = 0;
    throw std::runtime_error("invalid header: \"" + token_ + "\"");
}

void legacy_request_parser_t::end_of_headers()
{
    headers_complete_ = true;
    state_ = 34;
    if (const std::string* length = find_header(request_.headers, "Content-Length")) {
        const auto value = parse_length(*length);
        if (!value)
            throw std::runtime_error("invalid Content-Length header: \"" + *length + "\"");
        // Tested before reserve, so a length above the limit costs no memory.
        if (*value > max_message_size_)
            throw std::runtime_error("message too long");
        content_length_ = *value;
        body_.reserve(*value);
    }
    if (const std::string* compression = find_header(request_.headers, "Compression")) {
        if (!ks::util::iequals(*compression, "zstd"))
            throw std::runtime_error("invalid Compression header: \"" + *compression + "\"");
        body_.enable_zstd();
        compressed_ = true;
    }
}

void legacy_request_parser_t::step(char c)
{
    // Line ends count too. With a limit of 100 the 100th byte passes and the 101st throws.
    if (++header_bytes_ > max_header_bytes_) {
        state_ = 0;
        throw std::runtime_error("header section too long");
    }
    // c is appended further down, so token_ is still the bare command word.
    if (state_ == 6)
        request_.command = token_;
    // A header is stored on the byte after its LF, when token_ holds the whole line. In "From:
    // a\r\n" the colon is at 4 and the CR at 7, so the value is substr(6, 1), "a". The CR of the
    // empty line passes here as well, which puts the last header into the map before
    // end_of_headers looks for it.
    if (state_ == 26) {
        const auto colon = token_.find(':');
        const auto cr = token_.find('\r');
        request_.headers.emplace(token_.substr(0, colon), token_.substr(colon + 2, cr - colon - 2));
        token_.clear();
    }
    if (state_ != 20)
        token_.push_back(c);
    switch (state_) {
    case 1:
        state_ = c == 'C' ? 2 : c == 'S' ? 27 : -1;
        break;
    case 6:
        state_ = c == ' ' ? 7 : -1;
        break;
    case 14:
        state_ = is_digit(c) ? 15 : -1;
        break;
    case 15:
        state_ = is_digit(c) ? 15 : c == '.' ? 16 : -1;
        break;
    case 16:
        state_ = is_digit(c) ? 17 : -1;
        break;
    case 17:
        state_ = is_digit(c) ? 17 : c == '\r' ? 18 : -1;
        break;
    case 18:
        if (c != '\n')
            fail_command();
        token_.clear();
        state_ = 19;
        return;
    case 19:
        state_ = c == '\r' ? 20 : is_name_byte(c) ? 21 : -1;
        break;
    case 20:
        if (c != '\n') {
            state_ = 0;
            throw std::runtime_error("parser error");
        }
        // The header block is complete at this LF: a request that ends with
        // it (a length of 0, or a read that ends here) needs no further byte.
        state_ = 33;
        end_of_headers();
        return;
    case 21:
        if (c == ':')
            state_ = 22;
        else if (!is_printable(c))
            fail_header();
        return;
    case 22:
        // The colon + 2 that finds the value relies on this space.
        if (c != ' ')
            fail_header();
        state_ = 23;
        return;
    case 23:
        if (!is_printable(c))
            fail_header();
        state_ = 24;
        return;
    case 24:
        if (c == '\r')
            state_ = 25;
        else if (!is_printable(c))
            fail_header();
        return;
    case 25:
        if (c != '\n')
            fail_header();
        state_ = 26;
        return;
    case 26:
        if (c == '\r')
            state_ = 20;
        else if (is_name_byte(c))
            state_ = 21;
        else
            fail_header();
        return;
    default: {
        const auto* row = std::find_if(std::begin(fixed_bytes), std::end(fixed_bytes),
                                       [&](const expect_t& e) { return e.state == state_; });
        if (row == std::end(fixed_bytes)) {
            state_ = 0;
            throw std::runtime_error("parser error");
        }
        state_ = c == row->byte ? row->next : -1;
        break;
    }
    }
    // Rejected bytes are gathered here, after c went into token_, so the message shows the byte
    // that failed.
    if (state_ == -1)
        fail_command();
}

void legacy_request_parser_t::feed_body(const char* data, std::size_t n)
{
    if (n == 0)
        return;
    // With a length of 10, 8 bytes received and 5 more in this read, 13 is over 10: the first 2
    // are fed and the call throws.
    if (content_length_ && body_.received() + n > *content_length_)
        body_.feed_past_end(data, *content_length_ - body_.received());
    body_.feed(data, n);
}

void legacy_request_parser_t::parse(const char* data, std::size_t size)
{
    std::size_t at = 0;
    // Stops right after the LF of the empty line, so one read may hold both headers and the start
    // of the body.
    while (at < size && state_ != 34)
        step(data[at++]);
    feed_body(data + at, size - at);
}

bool legacy_request_parser_t::is_complete() const noexcept
{
    return headers_complete_ && content_length_ && body_.received() == *content_length_;
}

request_t legacy_request_parser_t::take_request()
{
    // Empties the parser: request_ is moved from, so a request can be taken once.
    request_.message = body_.take();
    return std::move(request_);
}

request_t legacy_request_parser_t::finish()
{
    if (state_ == 33)
        end_of_headers();
    if (state_ == 20)
        throw std::runtime_error("not enough data");
    if (state_ != 34) {
        // State 26 belongs here too: its header line is whole, but the empty line has not come.
        // Earlier states blame the request line.
        if (state_ >= 21 && state_ <= 26)
            fail_header();
        if (state_ == 0)
            throw std::runtime_error("parser error");
        fail_command();
    }
    return take_request();
}

}  // namespace ks::rspamd
