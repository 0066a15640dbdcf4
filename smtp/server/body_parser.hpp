// The DATA body framing of the inbound session: fed received bytes, it hands
// back the message content piece by piece, the dot of each stuffed line
// removed, and says where the body ended. No I/O, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks::smtp::server {

struct body_parser_t {
    enum class state_t : std::uint32_t {
        in_line = 0,
        line_start = 1,  // after CR LF: a dot line may end the body
        after_dot = 2,
        after_dot_cr = 3,
        bare_line_start = 4,  // after a bare LF: a leading dot is removed, the body goes on
    };
    // The body starts as if after a CR LF: a first line "." ends it at once.
    state_t state = state_t::line_start;
    bool last_cr = false;  // in_line: the last byte handed on was CR
};

struct body_result_t {
    std::size_t consumed = 0;
    // Content to hand on: bytes of the input, or the CR held back after a dot
    // that did not end the body.
    const char* content = nullptr;
    std::size_t size = 0;
    bool end = false;  // CR LF . CR LF was consumed; the bytes after it are not the body's
};

// Each call with size > 0 consumes bytes or hands back the held CR (then
// consuming none); call again while bytes remain and the body has not ended.
// Content stays valid while `data` does.
body_result_t parse_body(body_parser_t& parser, const char* data, std::size_t size) noexcept;

}  // namespace ks::smtp::server
