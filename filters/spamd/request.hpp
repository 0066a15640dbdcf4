// One parsed spamd request: its command, protocol version, header lines and
// message, handed from the parser through the session to a policy driver.
#pragma once

#include "foundation/memory/const_buffer.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ks::spamd {

enum command_t : std::uint32_t {
    CHECK = 0,
    SYMBOLS = 1,
    REPORT = 2,
    REPORT_IFSPAM = 3,
    SKIP = 4,
    PING = 5,
    PROCESS = 6,
    TELL = 7,
    HEADERS = 8,
};

// "CHECK" ... "HEADERS"; "UNKNOWN" for any other value.
const char* command_name(std::uint32_t command) noexcept;
// Whether the command carries a message body (all but SKIP and PING).
bool expects_body(std::uint32_t command) noexcept;

// Header names compare without regard to ASCII case.
struct header_less_t {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using header_map_t = std::multimap<std::string, std::string, header_less_t>;

// The first value received under name, or null.
const std::string* find_header(const header_map_t& headers, std::string_view name);

// The protocol version "1.5" as the number 1005 (digits before the point,
// times 100 at the point, then times 10 plus each digit after it).
inline constexpr std::uint32_t version_1_2 = 1002;

struct request_t {
    request_t() = default;
    request_t(request_t&&) noexcept = default;
    request_t& operator=(request_t&&) noexcept = default;

    std::uint32_t command = CHECK;
    std::uint32_t version = 0;
    header_map_t headers;
    ks::memory::const_buffer_t message;
};

}  // namespace ks::spamd
