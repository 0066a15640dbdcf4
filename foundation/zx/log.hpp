// The process-wide log function. Daemon code never writes log lines itself:
// it tests the threshold, then calls zx::util::log; which function stands
// behind it (nothing, the logger service, a policy driver) is set at run time.
//
//   if (zx::util::get_log_level() <= zx::util::log_level_t::info)
//       zx::util::log(zx::util::log_level_t::info, "SMTP: " + text);
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace zx::util {

enum class log_level_t : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4 };

// The threshold is a plain int; these let it be compared with a level directly.
constexpr bool operator<(int a, log_level_t b) noexcept
{
    return a < static_cast<int>(b);
}
constexpr bool operator<=(int a, log_level_t b) noexcept
{
    return a <= static_cast<int>(b);
}
constexpr bool operator>(int a, log_level_t b) noexcept
{
    return a > static_cast<int>(b);
}
constexpr bool operator>=(int a, log_level_t b) noexcept
{
    return a >= static_cast<int>(b);
}
constexpr bool operator<(log_level_t a, int b) noexcept
{
    return static_cast<int>(a) < b;
}
constexpr bool operator<=(log_level_t a, int b) noexcept
{
    return static_cast<int>(a) <= b;
}
constexpr bool operator>(log_level_t a, int b) noexcept
{
    return static_cast<int>(a) > b;
}
constexpr bool operator>=(log_level_t a, int b) noexcept
{
    return static_cast<int>(a) >= b;
}

using log_function_t = std::function<void(log_level_t, const std::string&)>;

// Calls the current function under the process-wide log mutex; no threshold
// test here. The function must not call back into this unit (it would wait on
// its own lock). Throws std::bad_function_call when the function is empty.
void log(log_level_t level, const std::string& text);

int get_log_level();
void set_log_level(int level);

// Installs a function and hands back the previous one, so that a caller can
// put it back later.
log_function_t exchange_log_function(log_function_t function);
log_function_t get_log_function();

// what() of a std::exception, else "Unexpected exception". An empty pointer
// gives "Success".
std::string exception_text(const std::exception_ptr& e);

// Whether the first `bits` bits of two addresses (network byte order) agree.
bool ipv4_prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits);
bool ipv6_prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits);

}  // namespace zx::util
