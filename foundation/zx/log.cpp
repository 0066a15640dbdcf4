// The process-wide log function and its threshold.
#include "foundation/zx/log.hpp"
#include "foundation/zx/error.hpp"

#include <mutex>

namespace zx::util {

namespace {

// One object reached through an accessor: it exists before the first line is
// logged (even from another static initialiser) and is never destroyed, so
// lines logged during static destruction still find it.
struct log_state_t {
    std::mutex mutex;
    int threshold = 0;
    // The initial function discards its input, so logging before one is installed is harmless,
    // whereas an empty std::function would make log() throw.
    log_function_t function = [](log_level_t, const std::string&) {};
};

log_state_t& state()
{
    static auto* instance = new log_state_t;
    return *instance;
}

bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t size, unsigned bits)
{
    // For 20 bits, two whole bytes are compared, then the third under the mask 0xF0. Zero bits
    // always agree, and counts beyond the address length stop at its last byte.
    for (std::size_t i = 0; i < size && bits > 0; ++i) {
        if (bits >= 8) {
            if (a[i] != b[i])
                return false;
            bits -= 8;
        } else {
            const auto mask = static_cast<std::uint8_t>(~(0xFFu >> bits));
            if ((a[i] & mask) != (b[i] & mask))
                return false;
            bits = 0;
        }
    }
    return true;
}

}  // namespace

void log(log_level_t level, const std::string& text)
{
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (!s.function) {
        lock.unlock();
        throw std::bad_function_call();
    }
    // Since the call runs under the mutex, lines never overlap, and once exchange_log_function
    // returns, the previous function is no longer running on behalf of log().
    s.function(level, text);
}

int get_log_level()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.threshold;
}

void set_log_level(int level)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.threshold = level;
}

log_function_t exchange_log_function(log_function_t function)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The old function leaves through the parameter, so its captured state is destroyed by the
    // caller and not under the lock.
    std::swap(s.function, function);
    return function;
}

log_function_t get_log_function()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.function;
}

std::string exception_text(const std::exception_ptr& e)
{
    if (!e)
        return "Success";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // Unlike cf_exception_text, this keeps library prefixes such as "boost::filesystem::".
        return cf_plain_what(ex);
    } catch (...) {
        return "Unexpected exception";
    }
}

bool ipv4_prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits)
{
    return prefix_equal(a, b, 4, bits);
}

bool ipv6_prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits)
{
    return prefix_equal(a, b, 16, bits);
}

}  // namespace zx::util
