/*
 * Builds session identifiers from the clock and a random engine kept per thread, so no lock is
 * needed. make_session_id seeds the engine on a thread's first call, then hands the current second
 * and a random draw to format_session_id.
 */
#include "foundation/session_id.hpp"

#include <chrono>
#include <random>

namespace ks::util {

namespace {

constexpr char alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

void append_digits(std::string& out, std::uint64_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i)
        out.push_back(alphabet[(value >> (5 * i)) & 0x1F]);
}

struct generator_t {
    bool seeded = false;
    std::minstd_rand engine;
};

thread_local generator_t generator;

}  // namespace

std::int64_t now_seconds()
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ns.count() / 1'000'000'000;
}

std::string format_session_id(std::int64_t t, std::uint64_t r)
{
    const auto time = static_cast<std::uint64_t>(t);
    // The head takes the time without its low three bits; those go to bits 57 to 59 of the tail,
    // above r. For t = 9 and r = 0 the head is 1 and the tail 1 << 57, giving
    // "yyyyyb-ryyyyy-yyyyyy".
    const std::uint64_t head = (time >> 3) & ((std::uint64_t{1} << 30) - 1);
    const std::uint64_t tail = ((time << 57) | r) & ((std::uint64_t{1} << 60) - 1);
    std::string digits;
    append_digits(digits, head, 6);
    append_digits(digits, tail, 12);
    std::string id;
    id.reserve(20);
    id.append(digits, 0, 6).append("-").append(digits, 6, 6).append("-").append(digits, 12, 6);
    return id;
}

std::string make_session_id()
{
    if (!generator.seeded) {
        std::random_device device("default");
        const auto d = static_cast<std::uint32_t>(device());
        const auto t0 = static_cast<std::uint32_t>(now_seconds());
        // The engine multiplies modulo 2147483647 and would stay at 0 forever, so 0 becomes 1.
        std::uint32_t seed = static_cast<std::uint32_t>(d + t0) % 2147483647u;
        generator.engine.seed(seed == 0 ? 1 : seed);
        generator.seeded = true;
    }
    const std::int64_t t = now_seconds();
    std::uniform_int_distribution<std::uint64_t> random(0, (std::uint64_t{1} << 57) - 1);
    return format_session_id(t, random(generator.engine));
}

}  // namespace ks::util
