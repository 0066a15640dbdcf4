// Messages through the pipeline against the mail queue stand-in process:
// stored durably, deferred, handed back by the per-status queues, checked
// again or only sent, and gone from the queue once delivered.
#include "smtp/pipeline/task.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "mailq/queue.hpp"
#include "smtp/server/server_session.hpp"
#include "tests/mailq/standin_process.hpp"
#include "tests/smtp/pipeline/pipeline_support.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

namespace ks::smtp::test {
namespace {

// Set field by field: GCC 12 warns of every member a designated initialiser leaves out.
ks::smtp::connect_t connect_with_proto(const char* value)
{
    ks::smtp::connect_t c;
    c.proto = value;
    return c;
}

using proc::accept_t;
using proc::tempfail_t;
using proc::verdict_t;
using when_t = script_t::when_t;

class standin_link_t : public ks::mailq::mailq_t::link_provider_t {
public:
    standin_link_t(boost::asio::io_context& loop, std::string path) : loop_(loop), path_(std::move(path)) {}
    void get_mailq_link(
        std::function<void(std::unique_ptr<ks::mailq::mailq_t::socket_t>, std::exception_ptr)> callback) override
    {
        // Each call opens a new connection to the socket path. The connect is synchronous and the
        // callback runs before this function returns, with either a socket or an error, never
        // both.
        auto socket = std::make_unique<ks::mailq::mailq_t::socket_t>(loop_);
        boost::system::error_code ec;
        socket->connect(boost::asio::local::stream_protocol::endpoint(path_), ec);
        if (ec)
            callback(nullptr, std::make_exception_ptr(std::runtime_error("Cannot connect to " + path_)));
        else
            callback(std::move(socket), nullptr);
    }

private:
    boost::asio::io_context& loop_;
    std::string path_;
};

// Plays the SMTP service around the pipeline: a session's data starts a new task, and entries
// handed out by the queues start tasks that resume them. Session, tasks, queues and store share
// one event loop, so nothing moves unless a test runs it.
class standin_entrance_t : public ::testing::Test, public ks::mailq::queue_t::delegate_t {
protected:
    // The order of declaration matters: link needs the socket path of standin, mailq needs link,
    // and store needs mailq. The loop comes first so that it is destroyed last, after everything
    // that refers to it.
    boost::asio::io_context loop;
    log_capture_t log;
    ks::mailq::test::standin_t standin;
    standin_link_t link{loop, standin.socket()};
    ks::mailq::mailq_t mailq{loop, link};
    ks::mailq::store_t store{loop, mailq};
    driver_factory_t drivers{loop};
    performer_t performer{loop};
    temp_dir_t spool;
    task_owner_t owner;
    // Given to the session and to its first task, and expected back as the session id of a resumed
    // entry.
    std::shared_ptr<const std::string> id = std::make_shared<const std::string>("stndin-000000-000001");
    // Deferred entries are due again after the shortest interval there is.
    std::uint64_t retry_ms = 1000;
    std::vector<std::unique_ptr<ks::mailq::queue_t>> queues;
    std::vector<std::string> resumed_ids;

    std::shared_ptr<server::session_t> session;
    int client = -1;
    std::string replies;

    void TearDown() override
    {
        // Session and queues go first, then the loop runs briefly so that handlers already posted
        // can finish. Only then must no task be left and no store entry be in use.
        if (client >= 0)
            ::close(client);
        session.reset();
        queues.clear();
        settle(loop, 10ms);
        EXPECT_EQ(owner.tasks.size(), 0u) << log.all();
        EXPECT_EQ(store.in_use_count(), 0u);
    }

    std::shared_ptr<proc::task_t> make_task(std::shared_ptr<const std::string> task_id)
    {
        // The storage entry has to exist before the task, whose constructor takes it. Storing the
        // task in entry.job then makes the storage its owner, so callers may let go of the
        // returned pointer.
        auto& entry = owner.tasks.add();
        auto task =
            std::make_shared<proc::task_t>(entry, loop, drivers, performer, retry_ms, std::nullopt, proc::discard_t{},
                                           std::move(task_id), mq::SMTP_FRESH, mq::SMTP_ACCEPTED);
        entry.job = task;
        return task;
    }

    // As the SMTP service does with the entries its queues hand out.
    void on_entry(ks::mailq::entry_t entry) override
    {
        // The session id and the status are read before the entry is moved into the task; the
        // status is needed once more below to find the queue.
        resumed_ids.push_back(entry.record().session_id());
        auto task = make_task(std::make_shared<const std::string>(entry.record().session_id()));
        auto status = entry.status();
        // A fresh entry goes through a driver again, while an accepted one is only delivered.
        if (status == mq::SMTP_FRESH)
            task->start_fresh(std::move(entry));
        else
            task->start_accepted(std::move(entry));
        // Starts the queue that handed out this entry again so that it goes on looking; the other
        // status's queue is left alone.
        for (auto& q : queues)
            if (q->status() == status)
                q->start();
    }
    void on_error(mq::Status, std::exception_ptr e) override { ADD_FAILURE() << what(e); }

    void follow_queues()
    {
        // Called after the first attempt has ended, so a test can inspect the deferred entry
        // before a queue picks it up.
        for (auto status : {mq::SMTP_FRESH, mq::SMTP_ACCEPTED}) {
            queues.push_back(store.make_queue(status, *this));
            queues.back()->set_poll_interval(20ms, 20ms);
            queues.back()->start();
        }
    }

    class delegate_t : public server::session_t::delegate_t {
    public:
        explicit delegate_t(standin_entrance_t& test) : test_(test) {}
        void on_data() override
        {
            // The session is passed twice because it fills two roles for the task. The fixture's
            // pointer is already set here, since send_message() assigns it before it runs the
            // loop.
            test_.make_task(test_.id)->start_new(test_.store, boost::filesystem::path(test_.spool.path.string()),
                                                 test_.session, test_.session);
        }
        void on_finished() override
        {
            // The session owns this delegate and is calling it, so it must not be destroyed here.
            // The handler captures the fixture and not this, because the delegate is destroyed
            // along with the session.
            boost::asio::post(test_.loop, [&t = test_] { t.session.reset(); });
        }

    private:
        standin_entrance_t& test_;
    };

    void pump()
    {
        // Takes what has arrived and returns. Client and server share one thread, so a blocking
        // read would keep the loop from producing the reply it waits for.
        char buf[4096];
        for (ssize_t n; (n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            replies.append(buf, static_cast<std::size_t>(n));
    }

    // One message on its own connection; returns the replies received.
    std::string send_message(const std::string& body)
    {
        // The server session gets sv[0] as an asio socket; the test keeps sv[1] as a plain
        // descriptor and plays the client on it.
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (client >= 0)
            ::close(client);
        client = sv[1];
        replies.clear();
        boost::asio::local::stream_protocol::socket socket(loop);
        socket.assign(boost::asio::local::stream_protocol(), sv[0]);
        auto config = std::make_shared<server::config_t>();
        config->hostname = "mx.test";
        session = std::make_shared<server::session_t>(
            std::make_unique<delegate_t>(*this), id, connect_with_proto("SMTP"),
            std::make_unique<ks::util::local_stream_socket_t>(std::move(socket)), config);
        std::string head = "EHLO c.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n";
        EXPECT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        // The message may follow only after the 354 reply. The condition pumps each time it is
        // checked, so replies grows while the loop runs.
        EXPECT_TRUE(run_until(loop, [&] {
            pump();
            return replies.find("354 ") != std::string::npos;
        }));
        // The body must end in CRLF, so that "body\r\n" and ".\r\n" together form the end of the
        // data. It is sent as it is, without dot-stuffing, so none of its lines may begin with a
        // dot.
        std::string rest = body + ".\r\nQUIT\r\n";
        EXPECT_EQ(::send(client, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        // QUIT is sent along with the body, and its 221 comes after the answer to the message, so
        // replies is complete once it is seen.
        EXPECT_TRUE(run_until(loop, [&] {
            pump();
            return replies.find("221 ") != std::string::npos;
        }));
        return replies;
    }

    bool queue_empty(std::chrono::milliseconds limit = 15000ms)
    {
        // The stand-in answers on its own time: let the loop run between looks.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            settle(loop, 20ms);
            // All three must hold in the same look: a deferred message has no task but still has
            // an entry, and a delivered one may still be waiting for its removal to be answered.
            if (owner.tasks.size() == 0 && mailq.pending() == 0 && standin.entries().empty())
                return true;
        }
        return false;
    }
};

// TEMPFAIL keeps the message; the fresh queue hands it back, it is checked
// again, accepted, delivered and gone.
TEST_F(standin_entrance_t, DeferredFreshEntryComesBackAndIsDelivered)
{
    drivers.script = {when_t::after_mail, verdict_t(tempfail_t{})};
    auto replies = send_message("Subject: later\r\n\r\nbody\r\n");
    // The client hears success in spite of the temporary failure, because the message is now
    // stored and the pipeline is responsible for trying again.
    EXPECT_NE(replies.find("250 Ok\r\n"), std::string::npos) << replies;
    ASSERT_TRUE(run_until(loop, [&] { return owner.tasks.size() == 0 && mailq.pending() == 0; })) << log.all();
    auto entries = standin.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second["attempts"], "1");
    EXPECT_TRUE(performer.sent.empty());

    // reset() also sets made to 0, so the 1 expected below counts the second check alone.
    drivers.reset({when_t::after_mail, verdict_t(accept_t{})});
    follow_queues();
    ASSERT_TRUE(queue_empty()) << log.all();
    EXPECT_EQ(drivers.made, 1);
    ASSERT_EQ(performer.sent.size(), 1u);
    EXPECT_EQ(performer.sent[0].bytes, "Subject: later\r\n\r\nbody\r\n");
    EXPECT_EQ(*performer.sent[0].context.id, *id);
    EXPECT_EQ(resumed_ids, std::vector<std::string>{*id});
}

// A failed delivery comes back through the accepted queue and is only sent.
TEST_F(standin_entrance_t, AcceptedEntryIsRetriedWithoutACheck)
{
    drivers.script = {when_t::after_mail, verdict_t(accept_t{})};
    int calls = 0;
    // The first delivery fails and later ones succeed: calls becomes 1 and gives the error, then 2
    // and gives null.
    performer.failure = [&calls]() -> std::exception_ptr {
        if (++calls == 1)
            return std::make_exception_ptr(std::runtime_error("Connection refused"));
        return nullptr;
    };
    send_message("Subject: retry\r\n\r\nbody\r\n");
    ASSERT_TRUE(run_until(loop, [&] { return owner.tasks.size() == 0 && mailq.pending() == 0; })) << log.all();
    auto entries = standin.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second["status"], "SMTP_ACCEPTED") << entries.begin()->second["status"];

    follow_queues();
    ASSERT_TRUE(queue_empty()) << log.all();
    // drivers was not reset, so this 1 is the driver of the first attempt, and the retry made
    // none.
    EXPECT_EQ(drivers.made, 1) << "accepted entries are not checked again";
    ASSERT_EQ(performer.sent.size(), 2u);
    EXPECT_EQ(performer.sent[1].bytes, performer.sent[0].bytes);
    // The resumed delivery has the same bytes but no connection data in its context.
    EXPECT_FALSE(performer.sent[1].context.connect);
}

// The stand-in refuses to store: the client hears the temporary failure and
// nothing is relayed.
TEST_F(standin_entrance_t, RefusedSaveIsAnsweredTemporarily)
{
    drivers.script = {when_t::on_mail, verdict_t(accept_t{})};
    // Given before the message is sent, so that the refusal is in force when the PUT arrives.
    standin.control("alarm put");
    auto replies = send_message("Subject: refused\r\n\r\nbody\r\n");
    // The verdict was accept, so this reply comes from the failed save and not from the driver.
    EXPECT_NE(replies.find("471 Try again later\r\n"), std::string::npos) << replies;
    ASSERT_TRUE(queue_empty()) << log.all();
    EXPECT_TRUE(performer.sent.empty());
}

}  // namespace
}  // namespace ks::smtp::test
