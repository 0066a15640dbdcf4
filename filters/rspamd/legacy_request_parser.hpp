// The parser of one request of the text form of the rspamd protocol: a byte
// machine over the request line ("CHECK" or "SYMBOLS" with "RSPAMC/" and a
// version) and the header lines that keeps only the current line; the body
// goes straight into a message buffer, decompressed on arrival when it is
// announced as zstd. No I/O.
#pragma once

#include "filters/common/body_buffer.hpp"
#include "filters/rspamd/limits.hpp"
#include "filters/rspamd/records.hpp"
#include "foundation/decompressor.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ks::rspamd {

class legacy_body_reader_t {
public:
    legacy_body_reader_t() noexcept { body_.set_max_size(limits::max_message_size); }
    explicit legacy_body_reader_t(zx::util::scoped_fd_t file) noexcept : body_(std::move(file))
    {
        body_.set_max_size(limits::max_message_size);
    }
    legacy_body_reader_t(legacy_body_reader_t&&) noexcept = default;
    legacy_body_reader_t& operator=(legacy_body_reader_t&&) noexcept = default;

    void reserve(std::size_t n) { body_.reserve(n); }
    void enable_zstd();
    void set_max_size(std::size_t n) noexcept { body_.set_max_size(n); }
    void feed(const char* data, std::size_t n);
    // Feeds the announced bytes of a read that holds more, then refuses it.
    [[noreturn]] void feed_past_end(const char* data, std::size_t announced);
    // Bytes consumed so far, as they came over the connection.
    std::uint64_t received() const noexcept { return received_; }
    ks::memory::const_buffer_t take();

private:
    std::uint64_t received_ = 0;
    ks::filters::body_buffer_t body_;
};

class legacy_request_parser_t {
public:
    legacy_request_parser_t() = default;
    explicit legacy_request_parser_t(zx::util::scoped_fd_t file) noexcept : body_(std::move(file)) {}
    legacy_request_parser_t(legacy_request_parser_t&&) noexcept = default;
    legacy_request_parser_t& operator=(legacy_request_parser_t&&) noexcept = default;

    // Throws std::runtime_error; the parser is not used again afterwards.
    void parse(const char* data, std::size_t size);
    // The header block ended (at the LF of its empty line) and all of
    // Content-Length has come; without Content-Length only the end of the
    // stream completes a request.
    bool is_complete() const noexcept;
    request_t take_request();
    // The peer ended its stream.
    request_t finish();

    // Bounds for tests; the defaults are those of limits.hpp.
    void set_limits(std::size_t max_header_bytes, std::size_t max_message_size) noexcept
    {
        max_header_bytes_ = max_header_bytes;
        max_message_size_ = max_message_size;
        body_.set_max_size(max_message_size);
    }

    int state() const noexcept { return state_; }

    // Once the header block is complete: the most body bytes the request can
    // make the daemon hold (its Content-Length, or the largest message when
    // it has none or comes compressed).
    bool headers_complete() const noexcept { return headers_complete_; }
    std::size_t body_bound() const noexcept
    {
        return content_length_ && !compressed_ ? *content_length_ : max_message_size_;
    }

private:
    void step(char c);
    void end_of_headers();
    void feed_body(const char* data, std::size_t n);
    [[noreturn]] void fail_command();
    [[noreturn]] void fail_header();

    int state_ = 1;
    std::string token_;
    bool headers_complete_ = false;
    std::optional<std::uint32_t> content_length_;
    bool compressed_ = false;
    std::size_t header_bytes_ = 0;
    std::size_t max_header_bytes_ = limits::max_header_bytes;
    std::size_t max_message_size_ = limits::max_message_size;
    legacy_body_reader_t body_;
    request_t request_;
};

}  // namespace ks::rspamd
