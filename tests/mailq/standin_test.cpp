// The client, store and queues against the mail queue stand-in process, over a real socket.
#include "mailq/store.hpp"

#include "fake_service.hpp"
#include "standin_process.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/memory/const_buffer.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem.hpp>
#include <boost/variant/get.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <map>
#include <sstream>

namespace {

namespace fs = boost::filesystem;
using namespace ks::mailq::test;
using ks::mailq::entry_t;

// Connects to the stand-in as the daemon's mail queue service does.
struct socket_provider_t : ks::mailq::mailq_t::link_provider_t {
    socket_provider_t(boost::asio::io_context& loop, const standin_t& standin) : loop(loop), standin(standin) {}
    void
    get_mailq_link(std::function<void(std::unique_ptr<ks::mailq::mailq_t::socket_t>, std::exception_ptr)> cb) override
    {
        ++calls;
        int fd = standin.connect(standin.socket());
        if (fd < 0)
            return cb(nullptr, std::make_exception_ptr(std::runtime_error("Cannot connect to " + standin.socket())));
        auto s = std::make_unique<ks::mailq::mailq_t::socket_t>(loop);
        s->assign(boost::asio::local::stream_protocol(), fd);
        cb(std::move(s), nullptr);
    }
    boost::asio::io_context& loop;
    const standin_t& standin;
    int calls = 0;
};

struct delegate_t : ks::mailq::queue_t::delegate_t {
    std::vector<entry_t> entries;
    std::vector<std::string> errors;
    void on_entry(entry_t entry) override { entries.push_back(std::move(entry)); }
    void on_error(mq::Status, std::exception_ptr error) override { errors.push_back(what(error)); }
};

// A daemon-side message buffer in an unlinked temporary file.
std::shared_ptr<ks::memory::const_buffer_t> message(const fs::path& dir, const std::string& bytes)
{
    ks::memory::buffer_t b;
    b.append(bytes);
    b.move_to_temp_file(dir / "msg-%%%%%%%%.eml");
    return std::make_shared<ks::memory::const_buffer_t>(std::move(b));
}

std::string sha256_of(const std::string& bytes)
{
    fs::path tmp = fs::temp_directory_path() / fs::unique_path("sha-%%%%%%%%");
    std::ofstream(tmp.string(), std::ios::binary) << bytes;
    std::string out;
    if (FILE* p = ::popen(("sha256sum " + tmp.string()).c_str(), "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, p))
            out.assign(buf, 64);
        ::pclose(p);
    }
    fs::remove(tmp);
    return out;
}

class standin_test : public ::testing::Test {
protected:
    struct daemon_t {
        daemon_t(boost::asio::io_context& loop, const standin_t& s)
            : provider(loop, s), client(loop, provider), store(loop, client)
        {}
        socket_provider_t provider;
        ks::mailq::mailq_t client;
        ks::mailq::store_t store;
        delegate_t delegate;
    };

    std::unique_ptr<daemon_t> daemon() { return std::make_unique<daemon_t>(loop_, standin_); }

    boost::variant<std::exception_ptr, entry_t> store_message(daemon_t& d, const std::string& bytes)
    {
        boost::optional<boost::variant<std::exception_ptr, entry_t>> got;
        mq::Entry record;
        record.set_session_id("sess-1");
        record.add_smtp_recipient()->set_recipient("rcpt@example");
        d.store.new_entry(mq::SMTP_FRESH, record, message(standin_.dir(), bytes),
                          [&](auto r) { got.emplace(std::move(r)); });
        EXPECT_TRUE(run_until(loop_, [&] { return got.has_value(); }));
        return got ? std::move(*got) : boost::variant<std::exception_ptr, entry_t>(std::exception_ptr());
    }

    boost::asio::io_context loop_;
    standin_t standin_;
};

TEST_F(standin_test, put_passes_exactly_the_message_and_get_maps_the_same_bytes)
{
    auto d = daemon();
    std::string bytes = "Subject: hi\r\n\r\n" + std::string(10000, 'b') + "\r\n";
    auto stored = store_message(*d, bytes);
    ASSERT_EQ(stored.which(), 1) << what(boost::get<std::exception_ptr>(stored));
    std::uint64_t id = boost::get<entry_t>(stored).id();
    auto listed = standin_.entries();
    ASSERT_EQ(listed.count(id), 1u);
    EXPECT_EQ(listed[id]["size"], std::to_string(bytes.size()));
    EXPECT_EQ(listed[id]["sha256"], sha256_of(bytes)) << "the file is page-sized; only the message's bytes are kept";
    EXPECT_EQ(listed[id]["status"], "SMTP_FRESH");
    EXPECT_EQ(listed[id]["rcpt"], "rcpt@example");

    // A second process (a restarted daemon) resumes it through its queue.
    auto other = daemon();
    auto q = other->store.make_queue(mq::SMTP_FRESH, other->delegate);
    q->start();
    ASSERT_TRUE(run_until(loop_, [&] { return !other->delegate.entries.empty(); }));
    const entry_t& e = other->delegate.entries[0];
    EXPECT_EQ(e.id(), id);
    EXPECT_EQ(e.record().session_id(), "sess-1");
    EXPECT_EQ(e.message()->view(), bytes);
}

TEST_F(standin_test, entries_survive_a_killed_stand_in_and_updates_and_removals_stick)
{
    auto d = daemon();
    auto a = store_message(*d, "first");
    auto b = store_message(*d, "second");
    ASSERT_EQ(a.which(), 1);
    ASSERT_EQ(b.which(), 1);
    entry_t& first = boost::get<entry_t>(a);
    {
        auto u = first.update();
        u.defer(std::chrono::milliseconds(60000));
        u.set_status(mq::SMTP_ACCEPTED);
    }
    boost::get<entry_t>(b).remove();
    ASSERT_TRUE(run_until(loop_, [&] { return d->client.pending() == 0; }));

    standin_.stop(SIGKILL);  // answers go out only after the commit: nothing answered may be lost
    standin_.start();
    auto listed = standin_.entries();
    ASSERT_EQ(listed.size(), 1u);
    auto& f = listed.begin()->second;
    EXPECT_EQ(listed.begin()->first, first.id());
    EXPECT_EQ(f["status"], "SMTP_ACCEPTED");
    EXPECT_EQ(f["attempts"], "1");
    EXPECT_EQ(f["sha256"], sha256_of("first"));

    // The client notices the dead link and finds the stand-in again on its next request.
    ASSERT_TRUE(run_until(loop_, [&] { return !d->client.linked(); }));
    auto c = store_message(*d, "third");
    EXPECT_EQ(c.which(), 1) << what(boost::get<std::exception_ptr>(c));
}

// A daemon killed right after it wrote its requests has still made them: a
// removal left undone would send a delivered message again.
TEST_F(standin_test, requests_written_before_the_daemon_goes_are_served)
{
    auto d = daemon();
    auto a = store_message(*d, "delivered");
    auto b = store_message(*d, "deferred");
    ASSERT_EQ(a.which(), 1);
    ASSERT_EQ(b.which(), 1);
    const auto removed = boost::get<entry_t>(a).id();
    const auto deferred = boost::get<entry_t>(b).id();
    // The stand-in finds the requests and the end of the link in one read.
    standin_.pause(true);
    boost::get<entry_t>(a).remove();
    {
        auto u = boost::get<entry_t>(b).update();
        u.defer(std::chrono::milliseconds(60000));
    }
    loop_.restart();
    while (loop_.poll() > 0) {
    }
    d.reset();
    standin_.pause(false);
    ASSERT_TRUE(run_until(loop_, [&] {
        auto listed = standin_.entries();
        return listed.count(removed) == 0 && listed.count(deferred) == 1 && listed[deferred]["attempts"] == "1";
    })) << "entries: " << standin_.entries().size();
}

TEST_F(standin_test, faults_reach_the_requests_as_the_protocol_says)
{
    auto d = daemon();
    ASSERT_EQ(store_message(*d, "seed").which(), 1);
    struct row_t {
        const char* name;
        const char* fault;
        std::string want;
        bool link_kept;
    };
    std::vector<row_t> rows = {
        {"alarm", "alarm put EC_IO_ERROR disk full", "disk full", true},
        {"alarm with code only", "alarm put EC_NOT_READY", "Not ready", true},
        {"dropped link", "drop put", "read failed: End of file [asio.misc:2]", false},
        {"garbage answer", "garbage put", "mq.MailQuarantine2KestradMessage: invalid message format", false},
        {"unknown serial", "wrong-serial put", "map::at", false},
        {"wrong answer kind", "wrong-kind put", "boost::bad_get: failed value get using boost::get", false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        standin_.control(row.fault);
        auto r = store_message(*d, "payload");
        ASSERT_EQ(r.which(), 0);
        EXPECT_EQ(what(boost::get<std::exception_ptr>(r)), row.want);
        EXPECT_EQ(d->client.linked(), row.link_kept);
        auto ok = store_message(*d, "after");
        EXPECT_EQ(ok.which(), 1) << "the next request works again";
    }
}

TEST_F(standin_test, a_response_without_descriptor_and_a_delayed_answer)
{
    auto d = daemon();
    ASSERT_EQ(store_message(*d, "m").which(), 1);
    auto q_owner = daemon();
    auto q = q_owner->store.make_queue(mq::SMTP_FRESH, q_owner->delegate);
    q->set_poll_interval(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    standin_.control("nofd");
    q->start();
    ASSERT_TRUE(run_until(loop_, [&] { return !q_owner->delegate.errors.empty(); }));
    EXPECT_EQ(q_owner->delegate.errors[0], "GET_ENTRY_RESPONSE does not have fd");
    // The queue tries again by itself and gets the entry; the delayed answer still arrives.
    standin_.control("delay get 300");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(loop_, [&] { return !q_owner->delegate.entries.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(q_owner->delegate.entries[0].message()->view(), "m");
}

// The save times out and the client is told so (it sends the message again),
// but the service stores the entry and answers late: that copy must not stay
// in the queue, or it is resumed and delivered as well.
TEST_F(standin_test, a_save_answered_after_its_time_limit_is_taken_back)
{
    auto d = daemon();
    d->client.set_request_timeout(std::chrono::milliseconds(200));
    standin_.control("delay put 600");
    auto late = store_message(*d, "late");
    ASSERT_EQ(late.which(), 0) << "the save must fail at its time limit";
    EXPECT_EQ(standin_.entries().size(), 1u) << "stored by the service all the same";
    const bool gone = run_until(
        loop_, [&] { return standin_.entries().empty(); }, std::chrono::milliseconds(3000));
    EXPECT_TRUE(gone) << "got " << standin_.entries().size() << " entries, want 0";
    // The client goes on over a fresh link, with a limit a busy machine
    // does not reach: only the late save was meant to run out of time.
    d->client.set_request_timeout(std::chrono::seconds(30));
    auto next = store_message(*d, "next");
    ASSERT_EQ(next.which(), 1) << what(boost::get<std::exception_ptr>(next));
    auto listed = standin_.entries();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->second["sha256"], sha256_of("next"));
}

TEST_F(standin_test, short_and_empty_message_files)
{
    auto d = daemon();
    // A file shorter than the size it is announced with: refused, nothing stored.
    int fd = ::memfd_create("short", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, "12345", 5), 5);
    mq::Entry record;
    record.set_message_size(100);
    std::exception_ptr error;
    bool done = false;
    d->client.put_entry(mq::SMTP_FRESH, record, std::make_shared<zx::util::scoped_fd_t>(fd),
                        [&](std::exception_ptr e, std::uint64_t) { error = e, done = true; });
    ASSERT_TRUE(run_until(loop_, [&] { return done; }));
    EXPECT_EQ(what(error), "message file is shorter than its size");
    EXPECT_TRUE(standin_.entries().empty());

    // An empty message is a message: stored, and resumed as an empty buffer.
    auto empty = store_message(*d, "");
    ASSERT_EQ(empty.which(), 1) << what(boost::get<std::exception_ptr>(empty));
    auto q = d->store.make_queue(mq::SMTP_FRESH, d->delegate);
    boost::get<entry_t>(empty).release();
    auto other = daemon();
    auto q2 = other->store.make_queue(mq::SMTP_FRESH, other->delegate);
    q2->start();
    ASSERT_TRUE(run_until(loop_, [&] { return !other->delegate.entries.empty(); }));
    EXPECT_EQ(other->delegate.entries[0].message()->size(), 0u);
    EXPECT_EQ(standin_.entries().begin()->second["size"], "0");
}

TEST_F(standin_test, a_flush_on_request_restarts_a_waiting_queue)
{
    auto d = daemon();
    auto q = d->store.make_queue(mq::BCC_FRESH, d->delegate);
    q->start();  // empty page: the queue waits for its 60-second poll
    ASSERT_TRUE(run_until(loop_, [&] { return standin_.control("links")[0].find("ids=1") != std::string::npos; }));
    auto other = daemon();
    boost::optional<boost::variant<std::exception_ptr, entry_t>> got;
    other->store.new_entry(mq::BCC_FRESH, mq::Entry(), message(standin_.dir(), "bcc copy"),
                           [&](auto r) { got.emplace(std::move(r)); });
    ASSERT_TRUE(run_until(loop_, [&] { return got.has_value(); }));
    EXPECT_EQ(standin_.control("flush BCC_FRESH")[0], "sent 2");
    ASSERT_TRUE(run_until(loop_, [&] { return !d->delegate.entries.empty(); }));
    EXPECT_EQ(d->delegate.entries[0].message()->view(), "bcc copy");
}

// Fault count: each fault at each request of a short sequence. Every request hears exactly once,
// and the stand-in keeps exactly the entries stored and not removed. A fault that strikes after the
// stand-in did the work (a garbled or misaddressed answer) may leave work done that the client
// thinks failed: a put the client does not know (found again through its queue), or a removal.
TEST(standin_fault_count, no_entry_is_lost_whichever_request_fails)
{
    struct op_t {
        const char* kind;
        char what;  // P put, U update, R remove
        int entry;
    };
    const std::vector<op_t> ops = {{"put", 'P', 0},    {"put", 'P', 1}, {"update", 'U', 0},
                                   {"remove", 'R', 0}, {"put", 'P', 2}, {"remove", 'R', 1}};
    const std::vector<std::string> faults = {"drop", "alarm", "garbage", "wrong-serial"};
    for (std::size_t n = 0; n < ops.size(); ++n) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(fault + " at request " + std::to_string(n + 1));
            const bool work_done = fault == "garbage" || fault == "wrong-serial";
            boost::asio::io_context loop;
            standin_t standin;
            socket_provider_t provider(loop, standin);
            ks::mailq::mailq_t client(loop, provider);
            std::map<int, std::uint64_t> ids;  // entry -> id, for puts the client saw succeed
            std::set<int> gone;                // entries removed, or whose removal may have been done
            std::vector<int> calls(ops.size(), 0);
            for (std::size_t i = 0; i < ops.size(); ++i) {
                const op_t& op = ops[i];
                if (i == n)
                    standin.control(fault + " " + op.kind);
                std::exception_ptr error;
                auto done = [&, i](std::exception_ptr e) { ++calls[i], error = e; };
                if (op.what == 'P') {
                    int fd = ::memfd_create("m", MFD_CLOEXEC);
                    ASSERT_EQ(::write(fd, "body", 4), 4);
                    mq::Entry e;
                    e.set_message_size(4);
                    client.put_entry(mq::SMTP_FRESH, e, std::make_shared<zx::util::scoped_fd_t>(fd),
                                     [&, entry = op.entry](std::exception_ptr err, std::uint64_t id) {
                                         done(err);
                                         if (!err)
                                             ids[entry] = id;
                                     });
                } else if (!ids.count(op.entry)) {
                    continue;  // its put failed: the daemon would not hold the entry
                } else if (op.what == 'U') {
                    mq::EntryUpdate u;
                    u.set_attempts(1);
                    client.update_entry(ids[op.entry], u, nullptr, done);
                } else {
                    client.remove_entry(ids[op.entry], [&, entry = op.entry](std::exception_ptr err) {
                        done(err);
                        if (!err || work_done)
                            gone.insert(entry);
                    });
                }
                ASSERT_TRUE(run_until(loop, [&] { return calls[i] > 0; })) << "request " << i + 1 << " unanswered";
                EXPECT_EQ(error != nullptr, i == n) << "request " << i + 1 << ": " << what(error);
                if (i == n && fault != "alarm") {
                    ASSERT_TRUE(run_until(loop, [&] { return !client.linked(); })) << "the link ends";
                }
            }
            run_until(
                loop, [] { return false; }, std::chrono::milliseconds(5));
            for (std::size_t i = 0; i < ops.size(); ++i)
                EXPECT_LE(calls[i], 1) << "request " << i + 1 << " answered twice";
            auto stored = standin.entries();
            for (auto& [entry, id] : ids) {
                EXPECT_EQ(stored.count(id) != 0, gone.count(entry) == 0) << "entry " << entry;
                stored.erase(id);
            }
            EXPECT_TRUE(stored.empty() || (work_done && ops[n].what == 'P')) << stored.size() << " unknown entries";
        }
    }
}

}  // namespace
