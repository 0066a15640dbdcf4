// The anti-spam client against a scripted engine on a socket pair: uploads in
// pieces or as a passed descriptor, answers routed by serial, the error
// signal, cancels, and failures of the link.
#include "clients/antispam/antispam.hpp"

#include "tests/clients/sibling_peer.hpp"

#include "antispam_client_ipc.pb.h"
#include "error.pb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using ks::antispam::antispam_t;
using ks::test::local;

// Joins the interface the client asks for a link with the test's own provider. A request just
// stores the callback, so the test picks the moment and the outcome with connect() or fail().
struct provider_t final : antispam_t::link_provider_t, ks::test::provider_t<local::socket> {
    using ks::test::provider_t<local::socket>::provider_t;
    void get_antispam_link(callback_t callback) override { request(std::move(callback)); }
};

// The order of the members matters: the provider is built on io, and the client takes both io and
// the address of the provider.
class antispam_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    provider_t provider{io};
    antispam_t client{io, &provider};
    // Empty until a test stores the result of provider.connect(). sent() and answer() use it
    // without a check, so they must come after that.
    std::unique_ptr<ks::test::peer_t> peer;
    std::vector<std::string> signals;
    struct result_t {
        std::string error;
        bool has_score;
    };
    std::vector<result_t> results;

    void SetUp() override
    {
        // The signal also fires on success, with a null exception that is recorded as an empty
        // text. An empty signals list therefore means that it did not fire at all.
        client.error_signal.connect([this](std::exception_ptr e) { signals.push_back(ks::test::text_of(e)); });
    }
    // Every job given this callback appends to the same list, so the number of results shows how
    // many jobs have ended.
    antispam_t::spam_callback_t callback()
    {
        return [this](std::exception_ptr e, zx::SpamReport r) {
            results.push_back({ks::test::text_of(e), r.has_score()});
        };
    }
    std::vector<ase::ClientMessage> sent()
    {
        // The client writes through io, so its pending work has to run before the peer can read
        // anything.
        ks::test::settle(io);
        return peer->messages<ase::ClientMessage>();
    }
    // The report and the error are set independently, so a test can send either one or both under
    // a chosen serial.
    void answer(std::uint32_t serial, bool report, bool error, zx::ErrorCode code = zx::EC_PROTOCOL_VIOLATION)
    {
        ase::ServerMessage m;
        m.set_tag(ase::ServerMessage::GET_SPAM_REPORT_RESPONSE);
        m.set_serial(serial);
        if (report) {
            m.mutable_spam_report()->mutable_score()->set_state(zx::SP_SPAM);
            m.mutable_spam_report()->mutable_score()->set_score(1000);
            m.mutable_spam_report()->set_details("GTUBE");
            m.mutable_spam_report()->set_version("1");
        }
        if (error) {
            m.mutable_error()->set_code(code);
            m.mutable_error()->set_what("engine error");
        }
        peer->write(m);
    }
};

TEST_F(antispam_test, messages_go_in_pieces_then_the_request)
{
    // 70000 bytes make two pieces of 32768 and a last one of 4464.
    const std::string big(70000, 'm');
    client.get_spam_report(ase::ProtocolInfo(), big.data(), big.size(), callback());
    // An empty message still sends one piece of size 0 ahead of its request. has_chunk() is true
    // for it, which is why "/0" shows up in the expected text.
    client.get_spam_report(ase::ProtocolInfo(), "", 0, callback());
    // Two jobs are waiting by now, but they share a single request for a link.
    EXPECT_EQ(provider.requests.size(), 1u);
    peer = provider.connect();
    std::string got;
    for (const auto& m : sent()) {
        got += ase::ClientMessage::MessageTag_Name(m.tag()) + ":" + std::to_string(m.serial());
        if (m.has_chunk())
            got += "/" + std::to_string(m.chunk().size());
        got += " ";
    }
    // The pieces of the two jobs are not mixed: the second upload starts after the first request
    // has gone out.
    EXPECT_EQ(got, "UPLOAD_CHUNK:0/32768 UPLOAD_CHUNK:0/32768 UPLOAD_CHUNK:0/4464 GET_SPAM_REPORT_REQUEST:0 "
                   "UPLOAD_CHUNK:1/0 GET_SPAM_REPORT_REQUEST:1 ");
}

TEST_F(antispam_test, a_file_range_passes_the_descriptor)
{
    char name[] = "/tmp/ks_antispam_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    auto shared = std::make_shared<const zx::util::scoped_fd_t>(fd);
    // The last two numbers are the start and the end of the range, not a start and a length, as
    // file_end() below is 8 and not 10.
    client.get_spam_report_of_file(ase::ProtocolInfo(), shared, 2, 8, callback());
    peer = provider.connect();
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].tag(), ase::ClientMessage::UPLOAD_FILE);
    EXPECT_EQ(messages[0].file_start(), 2u);
    EXPECT_EQ(messages[0].file_end(), 8u);
    ASSERT_EQ(peer->fds.size(), 1u);
    // A descriptor passed over a socket arrives under a number of its own, so the inode numbers
    // are compared instead.
    struct stat a {
    }, b{};
    ::fstat(fd, &a);
    ::fstat(peer->fds[0], &b);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the engine got the same file";
    ::close(peer->fds[0]);
}

TEST_F(antispam_test, answers_by_kind)
{
    struct row_t {
        const char* name;
        bool report, error;
        zx::ErrorCode code;
        std::string want_error;
        bool want_score;
    };
    // When both fields are set the report wins and the error is dropped. An error field holding
    // EC_OK ends the job with neither an error nor a score.
    const std::vector<row_t> rows = {
        {"report", true, false, zx::EC_OK, "", true},
        {"both fields count as a report", true, true, zx::EC_PROTOCOL_VIOLATION, "", true},
        {"error", false, true, zx::EC_PROTOCOL_VIOLATION, "engine error", false},
        {"error with EC_OK is no error", false, true, zx::EC_OK, "", false},
    };
    // This job gets the link asked for, so that the peer is there before the rows start. It stays
    // unanswered with a callback that records nothing, so the answers below must reach the job
    // they name and not the oldest one.
    client.get_spam_report(ase::ProtocolInfo(), "x", 1, [](std::exception_ptr, zx::SpamReport) {});
    peer = provider.connect();
    for (const auto& r : rows) {
        results.clear();
        signals.clear();
        // The serial is taken from the call because the job above has already used one up.
        const auto serial = client.get_spam_report(ase::ProtocolInfo(), "x", 1, callback());
        answer(serial, r.report, r.error, r.code);
        ks::test::run_until(io, [&] { return !results.empty(); });
        ASSERT_EQ(results.size(), 1u) << r.name;
        EXPECT_EQ(results[0].error, r.want_error) << r.name;
        EXPECT_EQ(results[0].has_score, r.want_score) << r.name;
        // One answer gives one signal with the same text as the callback, so a good report leaves
        // a single empty string here.
        EXPECT_EQ(signals, std::vector<std::string>{r.want_error}) << r.name;
    }
}

TEST_F(antispam_test, cancelled_and_unknown_answers_are_ignored)
{
    const auto serial = client.get_spam_report(ase::ProtocolInfo(), "x", 1, callback());
    peer = provider.connect();
    // The cancel drops the job without calling its callback, so the answer that follows finds
    // nobody waiting.
    client.cancel(serial);
    answer(serial, true, false);
    // No job was given the serial 77. Such an answer must be skipped and not treated as a broken
    // link, as the last check shows.
    answer(77, true, false);
    ks::test::settle(io);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(signals.empty());
    EXPECT_TRUE(client.linked());
}

TEST_F(antispam_test, failures_fail_every_job_and_signal_once)
{
    // Partial serialising leaves out the check for required fields, so an incomplete message can
    // be put on the wire.
    auto missing = [] {
        ase::ServerMessage m;
        m.set_tag(ase::ServerMessage::GET_SPAM_REPORT_RESPONSE);
        return m.SerializePartialAsString();
    };
    // With the serial present the client gets past the first check and fails on the missing
    // content instead.
    auto neither = [] {
        ase::ServerMessage m;
        m.set_tag(ase::ServerMessage::GET_SPAM_REPORT_RESPONSE);
        m.set_serial(0);
        return m.SerializePartialAsString();
    };
    const std::string type = "message ase.ServerMessage tagged GET_SPAM_REPORT_RESPONSE";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\x08\x63", "ase.ServerMessage: invalid message format"},
        {missing(), type + " does not have field serial set"},
        {neither(), type + " has neither spam_report nor error fields set"},
    };
    for (const auto& [frame, want] : rows) {
        results.clear();
        signals.clear();
        // The row before left the client unlinked, so these jobs ask for a new link and the peer
        // is replaced below.
        client.get_spam_report(ase::ProtocolInfo(), "a", 1, callback());
        client.get_spam_report(ase::ProtocolInfo(), "b", 1, callback());
        peer = provider.connect();
        // A single bad frame ends both jobs, even when it names one serial, because the whole link
        // is given up. The signal fires once for the link and not once for each job.
        peer->write_frame(frame);
        ks::test::run_until(io, [&] { return results.size() == 2; });
        ASSERT_EQ(results.size(), 2u) << want;
        EXPECT_EQ(results[0].error, want);
        EXPECT_EQ(results[1].error, want);
        EXPECT_EQ(signals, std::vector<std::string>{want});
        EXPECT_FALSE(client.linked());
    }
}

TEST_F(antispam_test, serials_survive_a_failed_link)
{
    EXPECT_EQ(client.get_spam_report(ase::ProtocolInfo(), "a", 1, callback()), 0u);
    EXPECT_EQ(client.get_spam_report(ase::ProtocolInfo(), "b", 1, callback()), 1u);
    // The provider fails before there is a peer, so both waiting jobs end with its text. As with a
    // bad frame, two results come with one signal.
    provider.fail("engine absent");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error, "engine absent");
    EXPECT_EQ(signals.size(), 1u);
    EXPECT_EQ(client.get_spam_report(ase::ProtocolInfo(), "c", 1, callback()), 1u);
}

TEST_F(antispam_test, the_link_closes_at_the_first_idle_look)
{
    // Set before the first job, so the short period already holds when the link comes up.
    client.set_idle_period(std::chrono::milliseconds(40));
    const auto serial = client.get_spam_report(ase::ProtocolInfo(), "x", 1, callback());
    peer = provider.connect();
    // A job pending at a look keeps the link.
    ks::test::settle(io);
    ks::test::settle(io);
    ks::test::settle(io);
    EXPECT_TRUE(client.linked());
    answer(serial, true, false);
    // The answer leaves no job pending, but the link goes down at a later look and not with the
    // answer itself, so the test has to wait for it.
    EXPECT_TRUE(ks::test::run_until(io, [&] { return !client.linked(); }));
}

}  // namespace
