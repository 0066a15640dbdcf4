// The sandbox client's parked connections: the cap and which one goes, the
// newest handed out first, the age limit, the sweep that follows each
// expiry, and a clear while an expiry is queued.
#include "sandbox/tavrix/connection_pool.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace zx::tavrix {
namespace {

using namespace std::chrono_literals;

// A connection that only knows its name and whether it still exists.
class named_socket_t final : public util::stream_socket_t {
public:
    named_socket_t(boost::asio::io_context& io, std::string name, std::set<std::string>& alive)
        : io_(io), name(std::move(name)), alive_(alive)
    {
        alive_.insert(this->name);
    }
    ~named_socket_t() override { alive_.erase(name); }
    void close() override {}
    executor_type get_executor() override { return io_.get_executor(); }
    void async_read_some(util::buffer_sequence_t<boost::asio::mutable_buffer>, io_completion_t) override {}
    void async_write_some(util::buffer_sequence_t<boost::asio::const_buffer>, io_completion_t) override {}

    boost::asio::io_context& io_;
    const std::string name;

private:
    std::set<std::string>& alive_;
};

class counting_connector_t final : public connector_t {
public:
    void connect(stream_callback_t) override { ++connects; }
    void connect_ws(websocket_callback_t) override {}
    int connects = 0;
};

struct pool_test_t : ::testing::Test {
    boost::asio::io_context io;
    counting_connector_t connector;
    std::set<std::string> alive;

    std::unique_ptr<util::stream_socket_t> socket(const std::string& name)
    {
        return std::make_unique<named_socket_t>(io, name, alive);
    }

    // The name of what get() hands over ("" for a fresh connect).
    std::string take(connection_pool_t& pool)
    {
        std::string got = "none yet";
        if (!pool.get([&](std::unique_ptr<util::stream_socket_t> s, std::exception_ptr) {
                got = static_cast<named_socket_t&>(*s).name;
            }))
            return "";
        EXPECT_EQ(got, "none yet") << "handed over within get";
        run_until([&] { return got != "none yet"; });
        return got;
    }

    bool run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(5ms);
        }
        return done();
    }
};

TEST_F(pool_test_t, CapEvictsTheOldestAndTheNewestGoesFirst)
{
    connection_pool_t pool(io, connector, 2, 1h);
    pool.put(socket("a"));
    pool.put(socket("b"));
    pool.put(socket("c"));
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(alive, (std::set<std::string>{"b", "c"})) << "the oldest goes when one more comes back";
    EXPECT_EQ(take(pool), "c");
    EXPECT_EQ(take(pool), "b");
    EXPECT_EQ(connector.connects, 0);
    EXPECT_EQ(take(pool), "") << "an empty pool connects afresh";
    EXPECT_EQ(connector.connects, 1);

    connection_pool_t none(io, connector, 0, 1h);
    none.put(socket("d"));
    EXPECT_EQ(none.idle(), 0u) << "a pool of 0 parks nothing";
    EXPECT_FALSE(alive.count("d"));
}

TEST_F(pool_test_t, AgedConnectionsAreNeverHandedOut)
{
    connection_pool_t pool(io, connector, 8, 50ms);
    pool.put(socket("a"));
    const auto parked = std::chrono::steady_clock::now();
    // Without turning the loop, so that only get() itself can drop it.
    while (std::chrono::steady_clock::now() - parked <= 60ms)
        ;
    EXPECT_EQ(take(pool), "");
    EXPECT_EQ(connector.connects, 1);
    EXPECT_TRUE(alive.empty());
}

TEST_F(pool_test_t, EachSweepArmsTheNext)
{
    connection_pool_t pool(io, connector, 8, 200ms);
    pool.put(socket("a"));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return std::chrono::steady_clock::now() - first >= 100ms; }));
    pool.put(socket("b"));
    // Nothing but the timer runs: the first sweep takes a, and must leave
    // itself armed for b.
    ASSERT_TRUE(run_until([&] { return !alive.count("a"); }));
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_TRUE(run_until([&] { return pool.idle() == 0; })) << "b outlived the age limit";
    EXPECT_TRUE(alive.empty());
}

TEST_F(pool_test_t, ClearWithAnExpiryQueued)
{
    auto pool = std::make_unique<connection_pool_t>(io, connector, 8, 100ms);
    pool->put(socket("a"));
    pool->clear();
    EXPECT_EQ(pool->idle(), 0u);
    EXPECT_TRUE(alive.empty());
    // Parked after the clear: swept by a timer of its own.
    pool->put(socket("b"));
    EXPECT_TRUE(run_until([&] { return pool->idle() == 0; }));
    EXPECT_TRUE(alive.empty());
    // Cleared and destroyed with a sweep still due.
    pool->put(socket("c"));
    pool->clear();
    pool->put(socket("d"));
    pool.reset();
    EXPECT_TRUE(alive.empty());
    // The cancelled waits complete now and must touch nothing.
    io.restart();
    io.run();
}

}  // namespace
}  // namespace zx::tavrix
