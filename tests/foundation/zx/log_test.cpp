// The process-wide log function: swapping, the threshold idiom, and the
// address prefix comparison that shares its unit.
#include "foundation/zx/log.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zx::util::log_level_t;

// Exercises a log function and a level that the whole process shares, and then two address prefix
// comparisons that have no state. The fixture swaps in a recorder before a test and puts the old
// function and level back afterwards, so tests do not see each other's changes. A log call hands
// its level and text to whatever function is installed at that moment; comparing with the
// threshold is left to the caller.
struct recorded_t {
    log_level_t level;
    std::string text;
};

// Installs a recording function and puts the previous one back afterwards.
class LogFunction : public ::testing::Test {
protected:
    // The recorder captures this and appends without a lock of its own, so it depends on log calls
    // being serialized and must be uninstalled before the fixture is destroyed.
    void SetUp() override
    {
        previous_ = zx::util::exchange_log_function([this](log_level_t level, const std::string& text) {
            lines_.push_back({level, text});
        });
        previous_level_ = zx::util::get_log_level();
    }
    // Runs after a failed assertion too, so the recorder does not stay behind with a dangling
    // pointer.
    void TearDown() override
    {
        zx::util::exchange_log_function(std::move(previous_));
        zx::util::set_log_level(previous_level_);
    }

    std::vector<recorded_t> lines_;
    zx::util::log_function_t previous_;
    int previous_level_ = 0;
};

TEST(LogFunctionDefault, WritesNothingAndDoesNotFail)
{
    // A fresh process holds the do-nothing function.
    EXPECT_EQ(zx::util::get_log_level(), 0);
    // An empty std::function would throw when called, so the default has to be a real function
    // that does nothing.
    EXPECT_TRUE(static_cast<bool>(zx::util::get_log_function()));
    EXPECT_NO_THROW(zx::util::log(log_level_t::error, "dropped"));
}

// The level is set above debug, yet the line arrives: log() does not filter, and a caller that
// omits the check gets its line written.
TEST_F(LogFunction, ForwardsLevelAndTextWithoutThresholdTest)
{
    zx::util::set_log_level(4);
    zx::util::log(log_level_t::debug, "still forwarded");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].level, log_level_t::debug);
    EXPECT_EQ(lines_[0].text, "still forwarded");
}

// "to other" reaches the replacement, then the swap back returns that replacement as theirs.
// Calling it directly still appends to other, while "to fixture" goes to the recorder.
TEST_F(LogFunction, ExchangeReturnsThePreviousFunction)
{
    std::vector<std::string> other;
    auto mine =
        zx::util::exchange_log_function([&other](log_level_t, const std::string& text) { other.push_back(text); });
    zx::util::log(log_level_t::info, "to other");
    // What came back is the recorder of the fixture: putting it back restores it.
    auto theirs = zx::util::exchange_log_function(std::move(mine));
    zx::util::log(log_level_t::info, "to fixture");
    theirs(log_level_t::info, "direct");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].text, "to fixture");
    EXPECT_EQ(other, (std::vector<std::string>{"to other", "direct"}));
}

// Arguments are evaluated before a call, so the level test has to stand outside log() to save the
// cost of the text. With threshold 3, warning and error pass and the three lower levels build
// nothing.
TEST_F(LogFunction, ThresholdIdiomSkipsTextBuilding)
{
    zx::util::set_log_level(3);
    struct row_t {
        log_level_t level;
        bool built;
    } rows[] = {
        {log_level_t::debug, false},  {log_level_t::info, false}, {log_level_t::notice, false},
        {log_level_t::warning, true}, {log_level_t::error, true},
    };
    for (const auto& row : rows) {
        int builds = 0;
        auto build = [&] {
            ++builds;
            return std::string("line");
        };
        if (zx::util::get_log_level() <= row.level)
            zx::util::log(row.level, build());
        EXPECT_EQ(builds == 1, row.built) << "level " << static_cast<int>(row.level);
    }
    EXPECT_EQ(lines_.size(), 2u);
}

// Installing an empty function is accepted, and the failure appears at the next log call. The lock
// has to be released while the exception unwinds, or the teardown would block as well.
TEST_F(LogFunction, EmptyFunctionThrowsAndReleasesTheLock)
{
    zx::util::exchange_log_function(nullptr);
    EXPECT_THROW(zx::util::log(log_level_t::info, "x"), std::bad_function_call);
    // The mutex was released: these would hang otherwise.
    zx::util::set_log_level(1);
    EXPECT_EQ(zx::util::get_log_level(), 1);
}

// Four threads write 2000 lines each while the main thread swaps functions. A line may land in the
// recorder or in the counter, but the two must add up to 8000.
TEST_F(LogFunction, LinesFromManyThreadsAreAllDelivered)
{
    constexpr int threads = 4, per_thread = 2000;
    std::atomic<int> other_count{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([] {
            for (int i = 0; i < per_thread; ++i)
                zx::util::log(log_level_t::info, "line");
        });
    // Swap functions back and forth while lines are being written.
    for (int i = 0; i < 100; ++i) {
        auto saved =
            zx::util::exchange_log_function([&other_count](log_level_t, const std::string&) { ++other_count; });
        zx::util::exchange_log_function(std::move(saved));
    }
    // Joined before the vector is read, since reading it is not protected by the log lock.
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(static_cast<int>(lines_.size()) + other_count.load(), threads * per_thread);
}

// Unlike cf_exception_text, this function leaves the "boost::" prefix in place.
TEST(ExceptionText, WhatOrUnexpected)
{
    EXPECT_EQ(zx::util::exception_text(std::make_exception_ptr(std::runtime_error("boost::x"))), "boost::x");
    EXPECT_EQ(zx::util::exception_text(std::make_exception_ptr(7)), "Unexpected exception");
}

// The bytes are in network order, so the prefix starts at the first one. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::vector<std::uint8_t> v4(const char* text)
{
    std::vector<std::uint8_t> bytes(4);
    EXPECT_EQ(inet_pton(AF_INET, text, bytes.data()), 1) << text;
    return bytes;
}

std::vector<std::uint8_t> v6(const char* text)
{
    std::vector<std::uint8_t> bytes(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

// 200 and 10 differ in the top bit of the last byte, so 24 bits match and 25 do not. Zero bits
// match anything, and lengths over 32 compare the whole address.
TEST(PrefixEqual, IPv4)
{
    struct row_t {
        const char* a;
        const char* b;
        unsigned bits;
        bool want;
    } rows[] = {
        {"192.168.1.200", "192.168.1.10", 24, true}, {"192.168.1.200", "192.168.1.10", 25, false},
        {"10.0.0.1", "11.0.0.1", 7, true},           {"10.0.0.1", "11.0.0.1", 8, false},
        {"1.2.3.4", "200.9.9.9", 0, true},           {"1.2.3.4", "1.2.3.4", 32, true},
        {"1.2.3.4", "1.2.3.5", 32, false},           {"1.2.3.4", "1.2.3.5", 31, true},
        {"1.2.3.4", "1.2.3.5", 200, false},          {"1.2.3.4", "1.2.3.4", 200, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(zx::util::ipv4_prefix_equal(v4(row.a).data(), v4(row.b).data(), row.bits), row.want)
            << row.a << " " << row.b << "/" << row.bits;
}

// db8 and db9 differ in bit 32, so 31 bits match. The endings 1 and 2 differ from bit 127 on, so
// 126 match.
TEST(PrefixEqual, IPv6)
{
    struct row_t {
        const char* a;
        const char* b;
        unsigned bits;
        bool want;
    } rows[] = {
        {"2001:db8::1", "2001:db8::1", 128, true},   {"2001:db8::1", "2001:db8::2", 128, false},
        {"2001:db8::1", "2001:db8::2", 126, true},   {"2001:db8::1", "ffff::", 0, true},
        {"2001:db8::", "2001:db9::", 31, true},      {"2001:db8::", "2001:db9::", 32, false},
        {"2001:db8::1", "2001:db8::2", 1000, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(zx::util::ipv6_prefix_equal(v6(row.a).data(), v6(row.b).data(), row.bits), row.want)
            << row.a << " " << row.b << "/" << row.bits;
}

}  // namespace
