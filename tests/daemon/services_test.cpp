// The small services and containers of the daemon shell: statistics and
// state reporters, the client pool with the client counter, job storage and
// the readers over message buffers.
#include "daemon/appinfo_reporter.hpp"
#include "daemon/appstat_reporter.hpp"
#include "foundation/buffer_reader.hpp"
#include "daemon/client_counter.hpp"
#include "foundation/client_pool.hpp"
#include "foundation/job_storage.hpp"
#include "daemon/quorad/tie.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "kestrad_appinfo.pb.h"
#include "kestrad_appstat.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using local = boost::asio::local::stream_protocol;

// Counts the errors the tie reports and drops the exception itself. A tie error does not fail a
// test on its own; a test that cares has to look at errors.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override { ++errors; }
    int errors = 0;
};

// A tie over a socket pair whose far end the test reads.
struct tie_fixture_t {
    tie_fixture_t() : ours(io), theirs(io)
    {
        boost::asio::local::connect_pair(ours, theirs);
        // release() takes the descriptor away from asio, so sent() can read it with plain ::read
        // and the destructor has to close it. The O_NONBLOCK set next lets that read loop end once
        // the socket is drained; without it the last read would hang.
        peer = theirs.release();
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
        tie = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
    }
    ~tie_fixture_t() { ::close(peer); }

    // Gives the messages completed since the previous call. Each travels as a four-byte length in
    // host byte order, then that many bytes of protobuf. A frame cut short stays in pending for
    // the next call.
    std::vector<zx::Kestrad2QuoradMessage> sent()
    {
        // poll() runs what is ready and does not wait; restart() is needed because a context that
        // ran out of work stays stopped and would run nothing.
        for (int i = 0; i < 10; ++i) {
            io.restart();
            io.poll();
        }
        char buf[65536];
        ssize_t n;
        while ((n = ::read(peer, buf, sizeof buf)) > 0)
            pending.append(buf, n);
        std::vector<zx::Kestrad2QuoradMessage> out;
        while (pending.size() >= 4) {
            std::uint32_t len;
            std::memcpy(&len, pending.data(), 4);
            // With a length of 10 and 12 bytes pending, 14 are needed, so the frame waits.
            if (pending.size() < 4 + len)
                break;
            out.emplace_back();
            out.back().ParseFromString(pending.substr(4, len));
            pending.erase(0, 4 + len);
        }
        return out;
    }

    // io comes first so that it is destroyed last, after the sockets and the tie that use it;
    // delegate likewise stands before tie and outlives it.
    boost::asio::io_context io;
    local::socket ours, theirs;
    int peer = -1;
    std::string pending;
    null_delegate_t delegate;
    std::unique_ptr<ks::quorad::tie_t> tie;
};

// Runs the loop until n statistics reports have gone out.
std::vector<zx::KestradAppStat> reports(tie_fixture_t& f, std::size_t n)
{
    std::vector<zx::KestradAppStat> out;
    // At most 200 rounds of 5 ms, about a second, so a silent reporter gives a short result
    // instead of a hang. The last round may bring more than n, since every report in it is taken.
    for (int i = 0; i < 200 && out.size() < n; ++i) {
        f.io.restart();
        f.io.run_for(std::chrono::milliseconds(5));
        for (auto& m : f.sent())
            if (m.tag() == zx::Kestrad2QuoradMessage::MY_STAT_NOTIFICATION)
                out.push_back(m.stat());
    }
    return out;
}

// All counting happens before the loop runs, so it lands in the first period. The second report
// then shows what is carried over: three milter requests in and one passed leave a base of 2.
TEST(AppstatReporter, PendingRequestsCarryIntoTheNextPeriod)
{
    tie_fixture_t f;
    ks::service::appstat_reporter_t reporter(f.io, *f.tie, std::chrono::milliseconds(20));
    using namespace ks::service;
    for (int i = 0; i < 3; ++i)
        reporter.count_in(fe_milter);
    reporter.count_passed(fe_milter);
    // More finishes than starts: base stays 0, never wraps.
    reporter.count_passed(fe_spamd);
    reporter.count_error(fe_spamd);
    reporter.count_rejected(fe_smtp, 1);
    reporter.count_repacked(fe_smtp, block_category("whatever"));
    reporter.count_in(7);  // not a front end: ignored
    reporter.client_connected();

    auto got = reports(f, 2);
    ASSERT_EQ(got.size(), 2u);
    const auto& first = got[0];
    EXPECT_EQ(first.milter().in(), 3u);
    EXPECT_EQ(first.milter().out().passed(), 1u);
    EXPECT_EQ(first.smtp().out().rejected().url(), 1u);
    EXPECT_EQ(first.smtp().out().repacked().other(), 1u);
    // Presence matters here, not value: a field that was not counted is absent, which its value
    // alone could not tell from 0.
    EXPECT_FALSE(first.has_native()) << "the first report holds only what was counted";
    EXPECT_TRUE(first.milter().out().has_rejected()) << "outcome records exist once counted";
    EXPECT_FALSE(first.milter().out().rejected().has_url());
    EXPECT_EQ(first.clients(), 1u);

    const auto& second = got[1];
    struct row_t {
        const char* name;
        const zx::RequestStat& stat;
        unsigned want_base;
    };
    const row_t rows[] = {{"native", second.native(), 0},
                          {"milter", second.milter(), 2},
                          {"spamd", second.spamd(), 0},
                          {"rspamd", second.rspamd(), 0},
                          {"smtp", second.smtp(), 0}};
    // In the second report all five front ends carry a base, even a 0, while in is absent because
    // nothing started in that period. On smtp one rejected and one repacked request finished
    // without a start, and its base is held at 0 as for spamd.
    for (const auto& row : rows) {
        EXPECT_TRUE(row.stat.has_base()) << row.name;
        EXPECT_EQ(row.stat.base(), row.want_base) << row.name;
        EXPECT_FALSE(row.stat.has_in()) << row.name;
    }
    EXPECT_TRUE(second.has_native());
    EXPECT_EQ(second.clients(), 1u) << "clients is a level, not a count per period";
}

TEST(AppstatReporter, BlockCategories)
{
    const std::pair<const char*, int> rows[] = {{"threat", 0}, {"url", 1}, {"spam", 2}, {"Spam", 3}, {"", 3}};
    for (const auto& [text, want] : rows)
        EXPECT_EQ(ks::service::block_category(text), want) << text;
}

TEST(AppstatReporter, DestroyedReporterSendsNothingMore)
{
    tie_fixture_t f;
    {
        // Created and destroyed before the loop runs. A timer left behind could fire about five
        // times in the 50 ms that follow, on an object that is gone.
        ks::service::appstat_reporter_t reporter(f.io, *f.tie, std::chrono::milliseconds(10));
    }
    f.io.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.sent().empty());
}

TEST(AppinfoReporter, SendsOnChangeAndOnApply)
{
    tie_fixture_t f;
    // The reporter follows this variable rather than copying its value: the plain assignment of 5
    // below shows up in the next message. It must therefore outlive the reporter.
    unsigned revision = 4;
    ks::service::appinfo_reporter_t reporter(*f.tie, revision);
    ks::service::state_signal_t scanner, smtp;
    using source_t = ks::service::appinfo_reporter_t::source_t;
    reporter.watch(source_t::scan, scanner);
    reporter.watch(source_t::smtp, smtp);
    EXPECT_TRUE(f.sent().empty()) << "nothing at construction";

    // The code inside the exception becomes the reported state; a null exception_ptr stands for
    // success and is reported as EC_OK.
    const auto down = std::make_exception_ptr(cf_proto_exception_t(zx::EC_NOT_READY, "down"));
    scanner(down);
    scanner(down);               // same state: no second message
    smtp(std::exception_ptr());  // unchanged EC_OK
    revision = 5;
    scanner(std::exception_ptr());  // back to success
    reporter.apply();

    auto got = f.sent();
    // Of the five calls three send: the first failure, the recovery, and apply(), which sends
    // although nothing has changed since.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].info().scan_state(), zx::EC_NOT_READY);
    EXPECT_EQ(got[0].config_revision(), 4u);
    EXPECT_EQ(got[1].info().scan_state(), zx::EC_OK);
    EXPECT_EQ(got[1].config_revision(), 5u);
    EXPECT_EQ(got[2].config_revision(), 5u);
    EXPECT_TRUE(got[2].info().has_bcc_state());
    EXPECT_EQ(got[2].info().zxs_state(), zx::EC_OK);
}

TEST(AppinfoReporter, SourcesOutliveTheReporter)
{
    tie_fixture_t f;
    unsigned revision = 1;
    ks::service::state_signal_t scanner;
    {
        ks::service::appinfo_reporter_t reporter(*f.tie, revision);
        reporter.watch(ks::service::appinfo_reporter_t::source_t::scan, scanner);
    }
    scanner(std::make_exception_ptr(std::runtime_error("x")));  // must not reach the dead reporter
    EXPECT_TRUE(f.sent().empty());
}

// A session that ends when told to, as the filter protocol sessions do.
struct fake_session_t {
    struct delegate_t {
        virtual ~delegate_t() = default;
        virtual void on_finished() = 0;
    };
    // The pool supplies the delegate; the arguments of emplace() fill the rest, so the nullptr the
    // test passes first is the socket.
    fake_session_t(delegate_t& d, std::unique_ptr<ks::util::stream_socket_t> s, std::string id, int* alive)
        : delegate(d), socket(std::move(s)), id(std::move(id)), alive(alive)
    {
        ++*alive;
    }
    ~fake_session_t() { --*alive; }
    // The pool destroys the session inside this call, so nothing here may touch a member after it.
    void finish() { delegate.on_finished(); }

    delegate_t& delegate;
    std::unique_ptr<ks::util::stream_socket_t> socket;
    std::string id;
    int* alive;
};

TEST(ClientPool, CountsConnectionsOfTheWatchedServers)
{
    tie_fixture_t f;
    ks::service::appstat_reporter_t reporter(f.io, *f.tie);
    int alive = 0;
    auto milter = std::make_unique<ks::util::client_pool_t<fake_session_t>>();
    ks::util::client_pool_t<fake_session_t> spamd, smtp_like;
    fake_session_t* s1 = nullptr;
    {
        ks::service::client_counter_t counter(reporter);
        counter.watch(milter->connected, milter->disconnected);
        counter.watch(spamd.connected, spamd.disconnected);

        std::vector<fake_session_t*> sessions;
        for (const char* id : {"m1", "m2", "m3"})
            sessions.push_back(&milter->emplace(nullptr, id, &alive));
        s1 = &spamd.emplace(nullptr, "s1", &alive);
        smtp_like.emplace(nullptr, "not counted", &alive);
        // Five sessions are alive but four are counted: three on milter, one on spamd, none on the
        // unwatched smtp_like.
        EXPECT_EQ(counter.count(), 4);
        EXPECT_EQ(reporter.current().clients(), 4u);

        sessions[1]->finish();  // the pool destroys it, the others run on
        EXPECT_EQ(milter->size(), 2u);
        EXPECT_EQ(alive, 4);
        EXPECT_EQ(counter.count(), 3);
        EXPECT_EQ(reporter.current().clients(), 3u);

        // Destroying a pool with open sessions fires nothing.
        milter.reset();
        // m1 and m3 went with the pool, leaving s1 and the uncounted one. The counter keeps 3, as
        // no disconnected signal came to lower it.
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(counter.count(), 3);
    }
    // The counter is gone before the servers: their signals must not reach it.
    s1->finish();
    EXPECT_EQ(spamd.size(), 0u);
    EXPECT_EQ(reporter.current().clients(), 3u);
}

struct fake_job_t : ks::util::job_t {
    explicit fake_job_t(int* alive) : alive(alive) { ++*alive; }
    ~fake_job_t() override { --*alive; }
    ks::util::job_t::delegate_t* delegate = nullptr;
    int* alive;
};

TEST(JobStorage, EmptyFiresOnEveryTransitionToEmpty)
{
    // {name, order in which the two jobs finish}
    const std::pair<const char*, std::vector<int>> rows[] = {{"first then second", {0, 1}},
                                                             {"second then first", {1, 0}}};
    for (const auto& [name, order] : rows) {
        int alive = 0, empties = 0;
        ks::util::job_storage_t storage;
        storage.empty.connect([&] { ++empties; });
        // Weak pointers leave the entry as the sole owner once job goes out of scope, so alive
        // falls as soon as the storage lets go.
        std::vector<std::weak_ptr<fake_job_t>> jobs;
        for (int i = 0; i < 2; ++i) {
            // The entry is both owner and delegate of its job. The first job keeps its entry's
            // address while a second is added, so entries must not move when the storage grows.
            auto& entry = storage.add();
            auto job = std::make_shared<fake_job_t>(&alive);
            job->delegate = &entry;
            entry.job = job;
            jobs.push_back(job);
        }
        EXPECT_EQ(storage.size(), 2u) << name;
        // lock() makes a temporary owner that lasts to the end of the statement, so the job is
        // destroyed only after on_finished() has returned.
        jobs[order[0]].lock()->delegate->on_finished();
        EXPECT_EQ(empties, 0) << name;
        EXPECT_EQ(alive, 1) << name << ": a finished job is released";
        jobs[order[1]].lock()->delegate->on_finished();
        EXPECT_EQ(empties, 1) << name;
        EXPECT_EQ(alive, 0) << name;
        // A new job after empty fires again when it ends.
        auto& entry = storage.add();
        entry.job = std::make_shared<fake_job_t>(&alive);
        entry.on_finished();
        EXPECT_EQ(empties, 2) << name;
    }
}

TEST(JobStorage, DestroyingReleasesRunningJobsSilently)
{
    int alive = 0, empties = 0;
    {
        ks::util::job_storage_t storage;
        storage.empty.connect([&] { ++empties; });
        for (int i = 0; i < 3; ++i)
            storage.add().job = std::make_shared<fake_job_t>(&alive);
        EXPECT_EQ(alive, 3);
    }
    EXPECT_EQ(alive, 0);
    // Teardown does not count as a transition to empty, so listeners are not called from a storage
    // that is being destroyed.
    EXPECT_EQ(empties, 0);
}

// Reads up to n bytes at a time, collects them in out and returns the size of each read. It stops
// after two reads of 0 in a row, which shows that the end is lasting, or after ten reads.
std::vector<std::size_t> read_all(ks::util::basic_reader_t<char>& reader, std::size_t n, std::string& out)
{
    std::vector<std::size_t> counts;
    std::string buf(n, '\0');
    for (int i = 0; i < 10; ++i) {
        const auto got = reader.read(buf.data(), n);
        counts.push_back(got);
        out.append(buf.data(), got);
        if (got == 0 && counts.size() >= 2 && counts[counts.size() - 2] == 0)
            break;
    }
    return counts;
}

TEST(BufferReader, ReadsInChunksThenStaysAtTheEnd)
{
    struct row_t {
        const char* name;
        std::string content;
        std::size_t n;
        std::vector<std::size_t> want;
    };
    const row_t rows[] = {
        {"ten bytes by four", "0123456789", 4, {4, 4, 2, 0, 0}},
        {"empty", "", 4, {0, 0}},
        {"exact", "abcd", 4, {4, 0, 0}},
    };
    for (const auto& row : rows) {
        ks::util::raw_buffer_reader_t raw(row.content.data(), row.content.size());
        std::string got_raw;
        EXPECT_EQ(read_all(raw, row.n, got_raw), row.want) << row.name;
        EXPECT_EQ(got_raw, row.content) << row.name;

        ks::memory::buffer_t buffer;
        buffer.append(row.content);
        auto shared = std::make_shared<ks::memory::const_buffer_t>(std::move(buffer));
        ks::util::buffer_reader_t reader(shared);
        shared.reset();  // the reader keeps the buffer alive
        std::string got;
        EXPECT_EQ(read_all(reader, row.n, got), row.want) << row.name;
        EXPECT_EQ(got, row.content) << row.name;
    }
}

}  // namespace
