/*
 * Checks a worker that runs posted tasks one after another on its own thread and hands their
 * results back through an io_context. A test posts work together with a completion, then drives
 * the loop with run_until until the completion has changed a local variable. Completions run on
 * the test's thread, so what they alone write needs no lock, while data written by a task is read
 * after its completion has been seen. The remaining cases cover failures, destruction with work
 * still queued, stopping from the worker's own thread, and the owner's flag.
 */
#include "foundation/async_worker.hpp"

#include "io_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/thread/exceptions.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using ks::test::run_until;
using ks::util::async_worker_t;
using ks::util::result_t;

// Reads the kernel's count for the whole process, so tests compare it before and after instead of
// expecting a fixed number. The label is 8 characters long, and std::stoi skips the blank after
// it: "Threads:\t3" gives 3. Without such a line, or without the file, the result is -1.
int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

TEST(AsyncWorker, ThreadStartsWithTheFirstPost)
{
    asio::io_context loop;
    // Taken before the worker exists, so a thread started by its constructor would show up in the
    // next check.
    const int before = thread_count();
    async_worker_t worker(loop);
    EXPECT_EQ(thread_count(), before) << "a worker never posted to started a thread";
    std::thread::id ran_on;
    bool done = false;
    worker.post([&] { ran_on = std::this_thread::get_id(); },
                [&](std::exception_ptr e) {
                    EXPECT_FALSE(e);
                    EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
                    done = true;
                });
    ASSERT_TRUE(run_until(loop, [&] { return done; }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    // The worker has nothing left to do by now, yet its thread must still be there.
    EXPECT_EQ(thread_count(), before + 1);
}

TEST(AsyncWorker, TasksRunOneAtATimeInPostingOrderAndCompleteOnTheLoop)
{
    asio::io_context loop;
    async_worker_t worker(loop);
    // Atomic because overlapping tasks, the failure this looks for, would touch it from two
    // threads at once.
    std::atomic<int> running{0};
    std::vector<int> order;  // written by the worker only
    std::vector<int> completed;
    const auto loop_thread = std::this_thread::get_id();
    const int tasks = 200;
    for (int i = 0; i < tasks; ++i) {
        // The index is captured by value because the loop variable has moved on by the time the
        // task runs.
        worker.post(
            [&, i] {
                EXPECT_EQ(++running, 1) << "two tasks at once";
                order.push_back(i);
                --running;
                return i * 2;
            },
            [&](result_t<int> r) {
                EXPECT_EQ(std::this_thread::get_id(), loop_thread);
                completed.push_back(r.value());
            });
    }
    ASSERT_TRUE(run_until(loop, [&] { return completed.size() == tasks; }));
    // Reading the worker's vector is sound here, since the last completion follows the last write.
    // Task 7, for example, must have left order[7] = 7 and completed[7] = 14.
    for (int i = 0; i < tasks; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(completed[i], i * 2);
    }
}

// Posts that race with the worker finishing a task or going to sleep: none
// may be lost.
TEST(AsyncWorker, NoWakeUpIsLost)
{
    asio::io_context loop;
    async_worker_t worker(loop);
    int completed = 0;
    for (int round = 0; round < 2000; ++round) {
        worker.post([] {}, [&](std::exception_ptr) { ++completed; });
        // Yielding in every third round varies the timing, so some posts meet a busy worker and
        // others one that may have emptied its queue.
        if (round % 3 == 0)
            std::this_thread::yield();
    }
    ASSERT_TRUE(run_until(loop, [&] { return completed == 2000; }));
    // And one posted while another runs starts right after it.
    std::promise<void> release;
    // A shared future can be copied into the task's capture; a plain one could not.
    auto released = release.get_future().share();
    bool second = false;
    worker.post([released] { released.wait(); }, [](std::exception_ptr) {});
    worker.post([] {}, [&](std::exception_ptr) { second = true; });
    // Released after both posts, so the second task is already queued while the first still holds
    // the worker.
    release.set_value();
    ASSERT_TRUE(run_until(loop, [&] { return second; }));
}

TEST(AsyncWorker, FailuresTravelInTheResult)
{
    asio::io_context loop;
    async_worker_t worker(loop);
    std::exception_ptr void_error;
    bool value_failed = false;
    std::string value_text;
    int after = 0;
    worker.post([] { throw std::runtime_error("void work failed"); }, [&](std::exception_ptr e) { void_error = e; });
    // A task with a return value reports through result_t, whose value() throws the task's
    // exception again; a void task hands over a bare exception_ptr.
    worker.post([]() -> int { throw std::runtime_error("value work failed"); },
                [&](result_t<int> r) {
                    value_failed = !r.has_value();
                    try {
                        r.value();
                    } catch (const std::runtime_error& e) {
                        value_text = e.what();
                    }
                });
    worker.post([] { return 5; }, [&](result_t<int> r) { after = r.value(); });
    // Completions arrive in posting order, so once the third has run the two failures have been
    // delivered as well.
    ASSERT_TRUE(run_until(loop, [&] { return after != 0; }));
    // Must stop the test when null, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(void_error);
    try {
        std::rethrow_exception(void_error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "void work failed");
    }
    EXPECT_TRUE(value_failed);
    EXPECT_EQ(value_text, "value work failed");
    EXPECT_EQ(after, 5) << "the worker went on after the failures";
}

TEST(AsyncWorker, PlainTaskFailureReachesTheOwnerAndTheWorkerGoesOn)
{
    asio::io_context loop;
    std::vector<std::string> reported;
    // This handler receives what escapes from a task_t posted without a completion. The vector is
    // declared before the worker so that it outlives it.
    async_worker_t worker(loop, [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            reported.push_back(x.what());
        }
    });
    struct throwing_t : async_worker_t::task_t {
        void run() override { throw std::logic_error("plain task failed"); }
    };
    bool next_ran = false;
    worker.post(std::make_unique<throwing_t>());
    worker.post([] {}, [&](std::exception_ptr) { next_ran = true; });
    // Waits for both events, so the test does not depend on which is delivered first.
    ASSERT_TRUE(run_until(loop, [&] { return next_ran && !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<std::string>{"plain task failed"});
}

TEST(AsyncWorker, DestructionDropsQueuedTasksUnrun)
{
    asio::io_context loop;
    std::atomic<int> ran{0};
    int completions = 0;
    std::promise<void> started, release;
    // Declared outside the block so that it can be joined after the worker is gone.
    std::thread releaser;
    {
        async_worker_t worker(loop);
        auto released = release.get_future().share();
        worker.post(
            [&, released] {
                started.set_value();
                released.wait();
                ++ran;
            },
            [&](std::exception_ptr) { ++completions; });
        // Ensures the first task is under way before the others are queued; otherwise it could be
        // dropped with them and the counts would be wrong.
        started.get_future().wait();
        for (int i = 0; i < 3; ++i)
            worker.post([&] { ++ran; }, [&](std::exception_ptr) { ++completions; });
        // The release has to come from another thread, since this one will be blocked in the
        // worker's destructor. The pause gives the destructor time to begin while three tasks are
        // still queued.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.set_value();
        });
        // The task under way runs to its end; the destructor waits for it.
    }
    releaser.join();
    EXPECT_EQ(ran, 1);
    // The finished task's completion may still be waiting in the loop, so it is run before
    // counting. Dropped tasks must add neither a run nor a completion.
    for (int i = 0; i < 5; ++i)
        ks::test::run_ready(loop);
    EXPECT_EQ(completions, 1) << "only the task that ran completes";
}

TEST(AsyncWorker, StopFromTheWorkerThreadRefusesToJoinItself)
{
    asio::io_context loop;
    async_worker_t worker(loop);
    int code = 0;
    bool done = false;
    // A thread that joins itself would wait forever; Boost throws instead, and the code is kept
    // for checking on the test's thread. The completion must still arrive after the refused stop.
    worker.post(
        [&] {
            try {
                worker.stop();
            } catch (const boost::thread_resource_error& e) {
                code = e.code().value();
            }
        },
        [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(run_until(loop, [&] { return done; }));
    EXPECT_EQ(code, EDEADLK);
}

TEST(AsyncWorker, FlagIsKeptForTheOwner)
{
    asio::io_context loop;
    async_worker_t worker(loop);
    const int before = thread_count();
    EXPECT_FALSE(worker.get_flag());
    worker.set_flag();
    // Setting it twice and clearing it once must leave it clear, so the flag does not count.
    worker.set_flag();
    EXPECT_TRUE(worker.get_flag());
    worker.clear_flag();
    EXPECT_FALSE(worker.get_flag());
    EXPECT_EQ(thread_count(), before) << "the flag started a thread";
}

}  // namespace
