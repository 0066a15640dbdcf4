// The incremental parser of one spamd request: fed the connection's bytes in
// chunks split anywhere, it checks the request line and header lines byte by
// byte, keeps only the line being read, and writes the body (inflated when it
// is sent with "Compress: zlib") straight into a message buffer. No I/O.
#pragma once

#include "filters/common/body_buffer.hpp"
#include "filters/spamd/limits.hpp"
#include "filters/spamd/request.hpp"
#include "foundation/decompressor.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ks::spamd {

// Receives the body: counts the bytes still due as they come over the wire
// (before inflation) and appends them, or what they inflate to, to buffer.
class body_reader_t {
public:
    body_reader_t() noexcept { body_.set_max_size(limits::max_message_size); }
    explicit body_reader_t(zx::util::scoped_fd_t file) noexcept : body_(std::move(file))
    {
        body_.set_max_size(limits::max_message_size);
    }
    body_reader_t(body_reader_t&&) noexcept = default;
    body_reader_t& operator=(body_reader_t&&) noexcept = default;

    void setup(std::uint32_t length, bool compressed, std::size_t max_size);
    // Throws "message too long" when more arrives than was announced, once
    // the announced bytes were fed (their own error comes first).
    void feed(const char* data, std::size_t size);
    // Throws "not enough data" while bytes are due, or the inflater's error.
    ks::memory::const_buffer_t finish();
    std::uint32_t remaining() const noexcept { return remaining_; }

private:
    std::uint32_t remaining_ = 0;
    ks::filters::body_buffer_t body_;
};

class request_parser_t {
public:
    // The body in anonymous memory, or in file (taken over).
    request_parser_t() = default;
    explicit request_parser_t(zx::util::scoped_fd_t file) noexcept : body_(std::move(file)) {}
    request_parser_t(request_parser_t&&) noexcept = default;
    request_parser_t& operator=(request_parser_t&&) noexcept = default;

    // Throws std::runtime_error for a malformed request; the parser is not
    // used again afterwards.
    void parse(const char* data, std::size_t size);
    // The header section is complete and every body byte has come. The
    // section counts as complete at the LF of its empty line, so a request
    // whose last byte ends a read is complete without another byte.
    bool is_complete() const noexcept;
    request_t take_request();
    // The client ended its stream: completes what can be completed.
    request_t finish();

    // Once the header section is complete: the most body bytes the request
    // can make the daemon hold (the declared length, or the largest message
    // when it comes compressed), 0 for a command without a body; and
    // whether its answer carries the message back (PROCESS, HEADERS).
    bool headers_complete() const noexcept { return headers_complete_; }
    std::size_t body_bound() const noexcept { return body_bound_; }
    bool answer_carries_message() const noexcept;

    // Bounds for tests; the defaults are those of limits.hpp.
    void set_limits(std::size_t max_header_bytes, std::size_t max_message_size) noexcept
    {
        max_header_bytes_ = max_header_bytes;
        max_message_size_ = max_message_size;
    }

private:
    enum class state_t {
        error,
        keyword,
        protocol,
        major_first,
        major,
        minor_first,
        minor,
        line_cr,
        line_start,
        name,
        colon,
        value_first,
        value,
        value_cr,
        empty_cr,
        body,
    };

    void step(char c);
    void end_of_headers();
    [[noreturn]] void fail_command();
    [[noreturn]] void fail_header();

    state_t state_ = state_t::keyword;
    std::string token_;
    bool headers_complete_ = false;
    bool first_header_ = true;
    std::size_t protocol_at_ = 0;
    std::size_t header_bytes_ = 0;
    std::size_t max_header_bytes_ = limits::max_header_bytes;
    std::size_t max_message_size_ = limits::max_message_size;
    std::size_t body_bound_ = 0;
    body_reader_t body_;
    request_t request_;
};

}  // namespace ks::spamd
