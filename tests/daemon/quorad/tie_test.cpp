// The quorad link over a socket pair: requests and their FIFO answers, the
// state notifications, and every way a frame from quorad can be wrong.
#include "daemon/quorad/tie.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"
#include "quorad_kestrad_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using in_t = zx::Quorad2KestradMessage;
using out_t = zx::Kestrad2QuoradMessage;
using local = boost::asio::local::stream_protocol;

// Errors are kept in a list and not as a last value, so a test can also prove that a fault was
// reported exactly once.
struct recording_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr e) override { errors.push_back(std::move(e)); }
    std::vector<std::exception_ptr> errors;
};

class TieTest : public ::testing::Test {
protected:
    TieTest() : ours(io), theirs(io)
    {
        boost::asio::local::connect_pair(ours, theirs);
        // release() hands over the bare descriptor and its ownership, so the destructor has to
        // close it. The tests then act as quorad with plain read and write calls, independent of
        // the loop that drives the tie.
        peer = theirs.release();
        tie = std::make_unique<ks::quorad::tie_t>(
            io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
    }
    ~TieTest() override
    {
        // The tie is destroyed while the loop, the delegate and the peer descriptor still exist.
        tie.reset();
        ::close(peer);
    }

    // A frame is a four-byte length in host byte order followed by the body. The length does not
    // count itself: a body of 3 bytes gives a frame of 7. Taking raw bytes allows bodies that are
    // not valid messages.
    void send_raw(const std::string& bytes)
    {
        const std::uint32_t n = bytes.size();
        std::string frame(reinterpret_cast<const char*>(&n), 4);
        frame += bytes;
        ASSERT_EQ(::write(peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    void send(const in_t& message) { send_raw(message.SerializeAsString()); }

    // Runs the loop until it has nothing left to do right now.
    void pump()
    {
        // poll() runs only handlers that are ready and never waits. Once the context has run out
        // of work it counts as stopped and ignores further polls until restart(). Several rounds
        // let a handler that starts another operation see that one finish too.
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.poll();
        }
    }

    // Every frame the tie has written so far.
    std::vector<out_t> received()
    {
        // Writes started by the tie may still be waiting for the loop, so it runs before the peer
        // end is read.
        pump();
        std::vector<out_t> out;
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
        // The descriptor is non-blocking by now, so the read loop ends with -1 when the socket is
        // empty and does not hang.
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(peer, buf, sizeof buf)) > 0)
            bytes.append(buf, n);
        std::size_t pos = 0;
        // Stream reads ignore frame borders, so all bytes are collected first and split here.
        // Bodies of 5 and 3 bytes give frames starting at 0 and 9, and pos ends at 16.
        while (bytes.size() - pos >= 4) {
            std::uint32_t len;
            // Copying the length out avoids a misaligned read, as a frame can start at any offset.
            std::memcpy(&len, bytes.data() + pos, 4);
            out_t m;
            EXPECT_TRUE(m.ParseFromString(bytes.substr(pos + 4, len)));
            out.push_back(m);
            pos += 4 + len;
        }
        // Reading consumes the frames, so the next call returns only what was written since.
        // SocketAnswers relies on this when it expects one frame in each row.
        return out;
    }

    static in_t config_response(unsigned revision, const std::string& hostname)
    {
        in_t m;
        m.set_tag(in_t::GET_CONFIG_RESPONSE);
        m.set_config_revision(revision);
        m.mutable_config()->set_hostname(hostname);
        return m;
    }

    // Members are destroyed in reverse order, so the loop must stay first: the sockets and the tie
    // are built on it.
    boost::asio::io_context io;
    local::socket ours, theirs;
    int peer = -1;
    recording_delegate_t delegate;
    std::unique_ptr<ks::quorad::tie_t> tie;
};

TEST_F(TieTest, ConfigAnswersReachRequestsInOrder)
{
    std::vector<std::pair<std::string, unsigned>> got;
    // Two calls must produce two requests; the second is not merged into the one still unanswered.
    for (int i = 0; i < 2; ++i)
        tie->get_config([&](zx::KestradConfig& c, unsigned r) { got.emplace_back(c.hostname(), r); });
    auto sent = received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tag(), out_t::GET_CONFIG_REQUEST);
    // Both answers carry revision 7, so the hostname alone shows which callback received which
    // answer.
    send(config_response(7, "first"));
    send(config_response(7, "second"));
    pump();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("first"), 7u));
    EXPECT_EQ(got[1], std::make_pair(std::string("second"), 7u));
    EXPECT_TRUE(delegate.errors.empty());
}

TEST_F(TieTest, SocketAnswers)
{
    struct row_t {
        const char* name;
        bool has_error;
        zx::ErrorCode code;
        const char* path;  // nullptr: absent
        bool want_error;
        std::string want_path;
    };
    // An error whose code is EC_OK counts as no error: the callback gets a null exception and an
    // empty path. Such an answer is valid without a path, unlike one that has neither field, which
    // is treated as a fault in BadFramesEndTheLink.
    const row_t rows[] = {
        {"path", false, zx::EC_OK, "/run/ostrav.sock", false, "/run/ostrav.sock"},
        {"error without path", true, zx::EC_NOT_INSTALLED, nullptr, true, ""},
        {"EC_OK error without path", true, zx::EC_OK, nullptr, false, ""},
    };
    for (const auto& row : rows) {
        std::exception_ptr error;
        // The starting value differs from every expected path, so a callback that never ran fails
        // the row even where an empty path is wanted.
        std::string path = "unset";
        tie->get_ostrav_socket([&](std::exception_ptr e, std::string p) {
            error = e;
            path = p;
        });
        auto sent = received();
        ASSERT_EQ(sent.size(), 1u) << row.name;
        EXPECT_EQ(sent[0].tag(), out_t::GET_OSTRAV_REQUEST) << row.name;
        in_t answer;
        answer.set_tag(in_t::GET_OSTRAV_RESPONSE);
        if (row.has_error)
            answer.mutable_error()->set_code(row.code);
        // Leaving the field unset is different from setting it to an empty string, and the rows
        // with a null path need it absent.
        if (row.path)
            answer.set_socket_path(row.path);
        send(answer);
        pump();
        EXPECT_EQ(bool(error), row.want_error) << row.name;
        EXPECT_EQ(path, row.want_path) << row.name;
    }
    EXPECT_TRUE(delegate.errors.empty());
}

TEST_F(TieTest, EachSiblingHasItsOwnQueue)
{
    std::vector<std::string> got;
    tie->get_mailq_socket([&](std::exception_ptr, std::string p) { got.push_back("mailq " + p); });
    tie->get_cantod_socket([&](std::exception_ptr, std::string p) { got.push_back("cantod " + p); });
    auto sent = received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tag(), out_t::GET_MAIL_QUARANTINE_KESTRAD_REQUEST);
    EXPECT_EQ(sent[1].tag(), out_t::GET_CANTOD_KESTRAD_REQUEST);
    // The answers come back in the opposite order to the requests. With a single shared queue the
    // mailq callback would receive "/c"; with one queue per kind each answer finds its own
    // callback, and got follows the order of the answers.
    in_t a;
    a.set_tag(in_t::GET_CANTOD_KESTRAD_RESPONSE);
    a.set_socket_path("/c");
    send(a);
    a.set_tag(in_t::GET_MAIL_QUARANTINE_KESTRAD_RESPONSE);
    a.set_socket_path("/m");
    send(a);
    pump();
    EXPECT_EQ(got, (std::vector<std::string>{"cantod /c", "mailq /m"}));
}

TEST_F(TieTest, NotificationsCarryWhatTheyReport)
{
    zx::KestradAppInfo info;
    // The setters share one signature, so they can be listed as member pointers and called in a
    // loop. These states are all EC_OK, which leaves scan_state as the one with a different value
    // for the check below.
    for (auto set : {&zx::KestradAppInfo::set_zxs_state, &zx::KestradAppInfo::set_antispam_state,
                     &zx::KestradAppInfo::set_dnsxl_state, &zx::KestradAppInfo::set_milter_state,
                     &zx::KestradAppInfo::set_spamd_state, &zx::KestradAppInfo::set_rspamd_state})
        (info.*set)(zx::EC_OK);
    info.set_scan_state(zx::EC_NOT_READY);
    tie->send_info(info, 9);
    zx::NetIncident incident;
    incident.set_origin(zx::APP_KESTRAD);
    incident.set_origin_pid(1);
    incident.mutable_mail_incident()->set_mail_from("a@example.org");
    // A single incident travels in a repeated field, so the receiver finds a list of one.
    tie->send_incident(incident);
    auto sent = received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tag(), out_t::MY_INFO_NOTIFICATION);
    EXPECT_EQ(sent[0].config_revision(), 9u);
    EXPECT_EQ(sent[0].info().scan_state(), zx::EC_NOT_READY);
    EXPECT_EQ(sent[1].tag(), out_t::MY_INCIDENTS_NOTIFICATION);
    ASSERT_EQ(sent[1].incident_size(), 1);
    EXPECT_EQ(sent[1].incident(0).mail_incident().mail_from(), "a@example.org");
}

TEST_F(TieTest, AppinfoNotificationReachesTheSignal)
{
    // Starting at -1 tells a signal that never fired from one that delivered an empty list.
    int records = -1;
    tie->appinfo_signal.connect([&](const ks::quorad::tie_t::appinfo_list_t& list) { records = list.size(); });
    in_t m;
    m.set_tag(in_t::APPINFO_NOTIFICATION);
    for (auto app : {zx::APP_ROOT, zx::APP_OSTRAV}) {
        auto* r = m.add_appinfo();
        r->set_app(app);
        r->set_pid(5);
    }
    send(m);
    pump();
    EXPECT_EQ(records, 2);
    EXPECT_TRUE(delegate.errors.empty());
}

TEST_F(TieTest, SuspensionEndsWithoutCallingAnyone)
{
    bool called = false;
    tie->get_config([&](zx::KestradConfig&, unsigned) { called = true; });
    // The frame is both a complete config answer and a suspension. The request is pending, so only
    // the suspension can keep its callback from running.
    in_t m = config_response(3, "x");
    m.mutable_control()->set_app(zx::APP_KESTRAD);
    m.mutable_control()->set_suspended(true);
    send(m);
    // The suspension leaves the link as an exception thrown from a handler, which asio passes on
    // to the caller of poll(). What is thrown is the bare ErrorCode, not a std::exception, so it
    // needs its own catch clause.
    bool thrown = false;
    try {
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.poll();
        }
    } catch (zx::ErrorCode code) {
        thrown = code == zx::EC_APP_SUSPENDED;
    }
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(called);
    // Suspension is not a link fault, so it must not reach the delegate as well.
    EXPECT_TRUE(delegate.errors.empty());
}

TEST_F(TieTest, NotSuspendedIsApplied)
{
    bool called = false;
    tie->get_config([&](zx::KestradConfig&, unsigned) { called = true; });
    in_t m = config_response(3, "x");
    m.mutable_control()->set_app(zx::APP_KESTRAD);
    // The control block is present but the flag is false: only the value suspends, and the config
    // in the same frame is still delivered.
    m.mutable_control()->set_suspended(false);
    send(m);
    pump();
    EXPECT_TRUE(called);
}

// Every malformed or unexpected frame ends the link once, with the error the
// application turns into the exit status.
TEST(TieFaults, BadFramesEndTheLink)
{
    auto tagged = [](in_t::MessageTag tag) {
        in_t m;
        m.set_tag(tag);
        return m.SerializeAsString();
    };
    // Each of these two answers lacks exactly one required part, so the expected text can name the
    // field that is missing.
    in_t no_config;
    no_config.set_tag(in_t::GET_CONFIG_RESPONSE);
    no_config.set_config_revision(1);
    in_t no_revision;
    no_revision.set_tag(in_t::GET_CONFIG_RESPONSE);
    // Calling mutable_config() marks the field as present even though nothing is set in it.
    no_revision.mutable_config();
    struct row_t {
        const char* name;
        std::string frame;
        bool ask_ostrav;  // make a request first
        zx::ErrorCode want_code;
        std::string want_text;
    };
    const std::string prefix = "message zx.Quorad2KestradMessage tagged ";
    // The rows also fix the order of checks. A config answer is checked for its fields first:
    // without config it is a protocol violation even though nobody asked. A socket answer is
    // matched to a request first: with neither path nor request it is an unexpected message, and
    // the missing path is reported only when a request is pending.
    const row_t rows[] = {
        {"garbage", "\xff\xff\xff", false, zx::EC_UNEXPECTED_ERROR, "zx.Quorad2KestradMessage: invalid message format"},
        {"tag outside the enum", std::string("\x08\x04", 2), false, zx::EC_UNEXPECTED_ERROR,
         "zx.Quorad2KestradMessage: invalid message format"},
        {"unsolicited socket answer", tagged(in_t::GET_OSTRAV_RESPONSE), false, zx::EC_UNEXPECTED_MESSAGE,
         "GET_OSTRAV_RESPONSE"},
        {"unsolicited config answer",
         [] {
             in_t m;
             m.set_tag(in_t::GET_CONFIG_RESPONSE);
             m.set_config_revision(1);
             m.mutable_config();
             return m.SerializeAsString();
         }(),
         false, zx::EC_UNEXPECTED_MESSAGE, "GET_CONFIG_RESPONSE"},
        {"socket answer without path or error", tagged(in_t::GET_OSTRAV_RESPONSE), true, zx::EC_PROTOCOL_VIOLATION,
         prefix + "GET_OSTRAV_RESPONSE does not have field socket_path set"},
        {"config answer without config", no_config.SerializeAsString(), false, zx::EC_PROTOCOL_VIOLATION,
         prefix + "GET_CONFIG_RESPONSE does not have field config set"},
        {"config answer without revision", no_revision.SerializeAsString(), false, zx::EC_PROTOCOL_VIOLATION,
         prefix + "GET_CONFIG_RESPONSE does not have field config_revision set"},
        {"empty appinfo", tagged(in_t::APPINFO_NOTIFICATION), false, zx::EC_PROTOCOL_VIOLATION,
         prefix + "APPINFO_NOTIFICATION does not have any appinfo"},
    };
    for (const auto& row : rows) {
        // A fault ends the link for good, so each row gets its own loop, socket pair and tie.
        boost::asio::io_context io;
        local::socket ours(io), theirs(io);
        boost::asio::local::connect_pair(ours, theirs);
        recording_delegate_t delegate;
        ks::quorad::tie_t tie(io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
        // A faulty answer must not complete the pending request, so this has to stay false in the
        // row that makes one.
        bool called = false;
        if (row.ask_ostrav)
            tie.get_ostrav_socket([&](std::exception_ptr, std::string) { called = true; });
        const std::uint32_t n = row.frame.size();
        std::string frame(reinterpret_cast<const char*>(&n), 4);
        frame += row.frame;
        // The frame is small enough for the socket buffer, so this blocking write finishes before
        // the loop has run.
        boost::asio::write(theirs, boost::asio::buffer(frame));
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.poll();
        }
        ASSERT_EQ(delegate.errors.size(), 1u) << row.name;
        EXPECT_FALSE(called) << row.name;
        // An exception_ptr can be inspected only by rethrowing it. The code and the text are then
        // checked separately.
        try {
            std::rethrow_exception(delegate.errors[0]);
        } catch (const std::exception& e) {
            EXPECT_EQ(cf_proto_code_of(e), row.want_code) << row.name;
            // Only the beginning of the text is compared, so the message may go on after the
            // expected part.
            EXPECT_EQ(std::string(e.what()).substr(0, row.want_text.size()), row.want_text)
                << row.name << ": got " << e.what();
        }
        // The link is gone: sending is a no-op and nothing else is reported.
        tie.get_config([](zx::KestradConfig&, unsigned) {});
        io.restart();
        io.poll();
        EXPECT_EQ(delegate.errors.size(), 1u) << row.name;
    }
}

// A close by the peer is reported through the same delegate as a bad frame, but as a system_error
// that keeps the end-of-file code.
TEST(TieFaults, PeerClosingIsAReadFailure)
{
    boost::asio::io_context io;
    local::socket ours(io), theirs(io);
    boost::asio::local::connect_pair(ours, theirs);
    recording_delegate_t delegate;
    ks::quorad::tie_t tie(io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
    theirs.close();
    // Two seconds is an upper limit: run_for returns as soon as the loop has no work left, which
    // is the case once the read has failed.
    io.run_for(std::chrono::seconds(2));
    ASSERT_EQ(delegate.errors.size(), 1u);
    try {
        std::rethrow_exception(delegate.errors[0]);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::eof);
        // The exception text has to say which operation failed, since the code alone does not.
        EXPECT_NE(std::string(e.what()).find("read failed"), std::string::npos) << e.what();
        EXPECT_EQ(cf_proto_code_of(e), zx::EC_UNEXPECTED_ERROR);
    }
}

}  // namespace
